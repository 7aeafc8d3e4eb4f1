// Threads driven from Lua through a small coroutine library that exists
// only here (the sandbox provides none), and from the host.
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/luavm/baselib.h"
#include "internal/luavm/budget.h"
#include "internal/luavm/memwatch.h"
#include "internal/luavm/state.h"

namespace kivo::luavm {
namespace {

// create(fn): a thread that will run fn; the function is kept in the
// registry under the thread until the first resume.
int Create(LState* L) {
  LFunction* fn = L->CheckFunction(1);
  auto [th, cancel] = L->NewThread();
  LValue tv = LValue::Object(th);
  L->G->registry->RawSet(tv, LValue::Object(fn));
  L->Push(tv);
  return 1;
}

// resume(co, ...): true and the yielded or returned values, or false and
// the error value.
int ResumeFn(LState* L) {
  // ToThread gives null for an argument that is missing or no thread, which becomes an argument
  // error here.
  LState* th = L->ToThread(1);
  if (th == nullptr) L->ArgError(1, "thread expected");
  std::vector<LValue> args;
  for (int i = 2; i <= L->GetTop(); i++) args.push_back(L->Get(i));
  LValue key = LValue::Object(th);
  LValue fnv = L->G->registry->RawGet(key);
  // Resume looks at the function only while the thread has not started, so passing it on later
  // resumes does no harm. A null function for a thread that has not started is refused with an
  // error result.
  auto r = L->Resume(th, fnv.IsFunction() ? fnv.func() : nullptr, args);
  L->SetTop(0);
  if (r.state == ResumeState::kError) {
    L->Push(LValue::Bool(false));
    L->Push(r.err->object);
    return 2;
  }
  L->Push(LValue::Bool(true));
  for (const LValue& v : r.values) L->Push(v);
  // The count includes the leading true.
  return static_cast<int>(r.values.size()) + 1;
}

int YieldFn(LState* L) {
  // Yield empties the stack before it pushes the values, so they are copied out first. Its result,
  // -1 instead of a count of values, has to be returned unchanged.
  std::vector<LValue> vals;
  for (int i = 1; i <= L->GetTop(); i++) vals.push_back(L->Get(i));
  return L->Yield(vals);
}

int StatusFn(LState* L) {
  LState* th = L->ToThread(1);
  if (th == nullptr) L->ArgError(1, "thread expected");
  // The question is put to the calling state because the answer depends on it: a thread that is
  // the caller's parent is "normal".
  L->Push(L->Str(L->Status(th)));
  return 1;
}

int Running(LState* L) {
  // A native function receives the state of the thread that called it, so inside a coroutine this
  // is the coroutine's own object and not the main state.
  L->Push(LValue::Object(L));
  return 1;
}

class ThreadTest : public ::testing::Test {
 protected:
  ThreadTest() {
    OpenBase(L.get());
    // Tests start from an empty stack; several of them read a result at index 1, and ScriptCases
    // expects a height of 0 after each case.
    L->SetTop(0);
    L->Register("create", Create);
    L->Register("resume", ResumeFn);
    L->Register("yield", YieldFn);
    L->Register("status", StatusFn);
    L->Register("running", Running);
  }

  // Runs the chunk and returns its first result's text, or "error: " and
  // the error text.
  std::string Run(std::string_view src) {
    auto loaded = L->Load(src, "t.lua");
    // A chunk that does not compile gets its own prefix, so a mistake in a test script cannot pass
    // for an expected runtime error.
    if (auto* e = std::get_if<ApiError>(&loaded)) return "syntax: " + e->Text();
    int top = L->GetTop();
    L->Push(LValue::Object(std::get<LFunction*>(loaded)));
    auto err = L->PCall(0, 1, nullptr);
    if (err) return "error: " + ValueText(err->object);
    // The single requested result sits just above the old top. It is turned into text before the
    // stack is cut back to that height.
    std::string r = ValueText(L->Get(top + 1));
    L->SetTop(top);
    return r;
  }

  // The initializer runs before the constructor body, which already needs the state.
  std::unique_ptr<LState> L = NewState();
};

TEST_F(ThreadTest, ScriptCases) {
  // Each case is a script and the text Run must give for it. In the first, resume(co, 1, 2) starts
  // the function and its yield hands out 3; 10 becomes c, so 20 comes out; 3 and 4 become d and e,
  // and the function returns 7 and "end". The fourth resume finds the thread dead and gets false
  // with a message.
  struct Case {
    const char* name;
    // Some scripts rest on details of Resume. An empty list of values is replaced by one nil, so
    // select("#", ...) counts 2 with the leading true. A yield whose call wants one result keeps x
    // and drops y. A thread whose bottom function is native has no frame left after its yield, so
    // the next resume's values become its results and it ends.
    const char* src;
    // In the nested case each resume runs one level deeper than its resumer; at kMaxNestedRuns the
    // innermost is refused with "stack overflow", and that text is returned unchanged through the
    // outer levels.
    const char* want;
  } cases[] = {
      {"values travel both ways",
       R"(local co = create(function(a, b)
            local c = yield(a + b)
            local d, e = yield(c * 2)
            return d + e, "end"
          end)
          local out = ""
          local function add(...)
            for i = 1, select("#", ...) do out = out .. (i > 1 and " " or "") .. tostring((select(i, ...))) end
            out = out .. "|"
          end
          add(resume(co, 1, 2))
          add(resume(co, 10))
          add(resume(co, 3, 4))
          add(resume(co))
          return out)",
       "true 3|true 20|true 7 end|false can not resume a dead thread|"},
      {"no values give a single nil",
       R"(local co = create(function() yield() end)
          local n1 = select("#", resume(co))
          local n2 = select("#", resume(co))
          return n1 .. "," .. n2)",
       "2,2"},
      {"extra resume values beyond a fixed-result call are dropped",
       R"(local co = create(function() local a = yield(); return a end)
          resume(co)
          local ok, a, b = resume(co, "x", "y")
          return tostring(ok) .. tostring(a) .. tostring(b))",
       "truexnil"},
      {"error inside a thread",
       R"(local co = create(function(x)
            yield(x)
            error("boom")
          end)
          local a, b = resume(co, 1)
          local c, d = resume(co)
          return tostring(a) .. tostring(b) .. "|" .. tostring(c) .. " " .. d .. "|" .. status(co))",
       "true1|false t.lua:3: boom|dead"},
      {"error value that is not a string",
       R"(local t = {}
          local co = create(function() error(t) end)
          local ok, e = resume(co)
          return tostring(ok) .. tostring(e == t))",
       "falsetrue"},
      {"status over a thread's life",
       R"(local co
          co = create(function() yield(status(co)) end)
          local s0 = status(co)
          local _, inside = resume(co)
          local s1 = status(co)
          resume(co)
          return s0 .. " " .. inside .. " " .. s1 .. " " .. status(co))",
       "suspended running suspended dead"},
      {"resuming the running thread",
       R"(local co
          co = create(function() return resume(co) end)
          local ok, ok2, e = resume(co)
          return tostring(ok) .. " " .. tostring(ok2) .. " " .. e)",
       "true false can not resume a running thread"},
      {"resuming a thread that resumed the running one",
       R"(local a, b
          b = create(function() return status(a), resume(a) end)
          a = create(function() return resume(b) end)
          local ok, ok2, st, ok3, e = resume(a)
          return st .. " " .. tostring(ok3) .. " " .. e)",
       "normal false can not resume a running thread"},
      {"yield outside a thread",
       R"(local r = yield(1) return r)",
       "error: t.lua:1: can not yield from outside of a coroutine"},
      {"yield across a protected call is refused",
       R"(local co = create(function() return pcall(yield, 1) end)
          local ok, ok2, e = resume(co)
          return tostring(ok) .. " " .. tostring(ok2) .. " " .. e .. " " .. status(co))",
       "true false t.lua:1: attempt to yield across a native call dead"},
      {"a native bottom function yields then finishes",
       R"(local co = create(yield)
          local _, a, b = resume(co, 1, 2)
          local _, c = resume(co, 3)
          return a .. b .. c .. status(co))",
       "123dead"},
      {"a tail call into yield",
       R"(local co = create(function(x) return yield(x) end)
          local _, a = resume(co, 5)
          local _, b = resume(co, 6)
          return a .. b .. status(co))",
       "56dead"},
      {"loops and closures survive yields",
       R"(local co = create(function()
            local sum = 0
            local function add(v) sum = sum + v end
            for i = 1, 3 do add(yield(i)) end
            return sum
          end)
          local _, i = resume(co)
          local out = ""
          while status(co) ~= "dead" do
            out = out .. i
            _, i = resume(co, i * 10)
          end
          return out .. ":" .. i)",
       "123:60"},
      {"an error after a loop resumed across yields is placed on its own line",
       R"(local co = create(function()
            for i = 1, 3 do yield(i) end
            return nil + 1
          end)
          resume(co) resume(co) resume(co)
          local ok, e = resume(co)
          return tostring(ok) .. " " .. e)",
       "false t.lua:3: cannot perform add operation between nil and number"},
      {"threads share the globals",
       R"(shared = 1
          local co = create(function() shared = shared + 1 end)
          resume(co)
          return shared)",
       "2"},
      {"nested resumes are bounded",
       R"(local function nest(n)
            local co = create(function() return nest(n + 1) end)
            local ok, v = resume(co)
            if not ok then return v end
            return v
          end
          return nest(1))",
       "stack overflow"},
      {"a thread is the running value inside itself",
       R"(local co
          co = create(function() return running() == co end)
          local _, same = resume(co)
          return tostring(same) .. tostring(running() == co))",
       "truefalse"},
  };
  // The cases share one state, so a global set by one script, such as shared, is still there for
  // the ones after it.
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.src), c.want) << c.name;
    EXPECT_EQ(L->GetTop(), 0) << c.name;
  }
}

TEST_F(ThreadTest, BudgetStillAppliesInsideThreads) {
  Budget b;
  b.steps = 10000;
  // The budget is a local while the state belongs to the fixture, so it is detached again before
  // the test ends.
  L->SetBudget(&b);
  std::string r = Run(R"(local co = create(function() while true do end end)
                         local ok, e = resume(co)
                         return "after")");
  L->SetBudget(nullptr);
  // The thread fails with the budget error, and the exhausted budget then
  // stops the resumer too.
  EXPECT_EQ(r, "error: t.lua:3: instruction budget exhausted");
}

// Threads share the budget: a resumed thread's loop takes the granted steps
// the resumer handed back and hands its own back when it yields, so the
// steps charged match those of the watched loop, which takes each step from
// the budget itself, and exactly that many are enough.
TEST_F(ThreadTest, StepsAcrossYieldsAreChargedExactly) {
  const char* src = R"(local co = create(function()
                         for i = 1, 2000 do yield(i) end
                       end)
                       local s = 0
                       for i = 1, 2000 do local _, v = resume(co) s = s + v end
                       return s)";
  auto run = [&](int64_t steps, bool watched) {
    // Setting a context selects the watched loop; RemoveContext below runs in both modes, so the
    // next run starts without one.
    if (watched) L->SetContext(runtime::Context::Background());
    Budget b;
    b.steps = steps;
    L->SetBudget(&b);
    std::string r = Run(src);
    L->SetBudget(nullptr);
    L->RemoveContext();
    return std::pair{r, b.StepsLeft()};
  };
  // A budget of 2^40 steps is far more than the script needs, so what is missing afterwards is the
  // exact cost of the run.
  constexpr int64_t kMany = int64_t{1} << 40;
  auto [counted, left] = run(kMany, false);
  auto [watched, watched_left] = run(kMany, true);
  // The yields hand out 1 to 2000, whose sum is 2000 * 2001 / 2 = 2001000.
  EXPECT_EQ(counted, "2001000");
  EXPECT_EQ(watched, counted);
  EXPECT_EQ(left, watched_left);
  // kMany - left is the number of steps the first run used. Granting just that many must still
  // finish, and one fewer must fail.
  EXPECT_EQ(run(kMany - left, false).first, counted);
  std::string short_run = run(kMany - left - 1, false).first;
  EXPECT_NE(short_run.find("instruction budget exhausted"), std::string::npos) << short_run;
}

TEST_F(ThreadTest, HostResumeAndGarbageCollection) {
  auto loaded = L->Load(R"(return function(n)
      local t = {v = n}
      local get = function() return t.v end
      local m = yield(get)
      t.v = t.v + m
      return t.v
    end)",
                        "t.lua");
  ASSERT_TRUE(std::holds_alternative<LFunction*>(loaded));
  L->Push(LValue::Object(std::get<LFunction*>(loaded)));
  ASSERT_FALSE(L->PCall(0, 1, nullptr).has_value());
  LFunction* body = L->Get(1).func();
  // With the stack cleared, only a C++ pointer holds the function, so the collection below has to
  // name it among its roots.
  L->SetTop(0);

  auto [th, cancel] = L->NewThread();
  // The main state has no context here, so NewThread creates no child context and the cancel
  // function is empty.
  EXPECT_FALSE(cancel);
  EXPECT_EQ(L->Status(th), "suspended");
  auto r1 = L->Resume(th, body, {LValue::Number(5)});
  ASSERT_EQ(r1.state, ResumeState::kYield);
  ASSERT_EQ(r1.values.size(), 1u);
  LValue get = r1.values[0];

  // Only the thread and the closure it yielded are kept: the table lives on
  // the suspended thread's stack, the closure's upvalue is still open over
  // that stack.
  L->CollectGarbage({LValue::Object(th), get, LValue::Object(body)});
  // The closure runs on the main state while the thread is suspended, and reads t through the
  // thread's stack: t.v is still the 5 passed at the start.
  L->Push(get);
  ASSERT_FALSE(L->PCall(0, 1, nullptr).has_value());
  EXPECT_EQ(ValueText(L->Get(1)), "5");
  L->SetTop(0);

  // A started thread needs no function. The 2 becomes the result of yield, so t.v goes from 5 to
  // 7.
  auto r2 = L->Resume(th, nullptr, {LValue::Number(2)});
  ASSERT_EQ(r2.state, ResumeState::kOK);
  EXPECT_EQ(ValueText(r2.values[0]), "7");
  EXPECT_EQ(L->Status(th), "dead");

  // The thread is now unreachable but the closure is not: its upvalue was
  // closed when the thread's function returned, so collecting the thread
  // leaves the closure working.
  L->CollectGarbage({get});
  L->Push(get);
  ASSERT_FALSE(L->PCall(0, 1, nullptr).has_value());
  EXPECT_EQ(ValueText(L->Get(1)), "7");
  L->SetTop(0);
}

// The yielded closure is the only root. Its upvalue x still lives in a slot of the suspended
// thread's stack, so the collector must reach the thread through the open upvalue; otherwise the
// call would work on freed memory. It adds 1 to 41 and returns 42.
TEST_F(ThreadTest, OpenUpvalueKeepsSuspendedThreadAlive) {
  auto loaded = L->Load(R"(return function()
      local x = 41
      yield(function() x = x + 1; return x end)
      return x
    end)",
                        "t.lua");
  ASSERT_TRUE(std::holds_alternative<LFunction*>(loaded));
  L->Push(LValue::Object(std::get<LFunction*>(loaded)));
  ASSERT_FALSE(L->PCall(0, 1, nullptr).has_value());
  LFunction* body = L->Get(1).func();
  L->SetTop(0);
  auto [th, cancel] = L->NewThread();
  auto r = L->Resume(th, body, {});
  ASSERT_EQ(r.state, ResumeState::kYield);
  LValue inc = r.values[0];
  // Neither the thread nor its function is a root any more.
  L->CollectGarbage({inc});
  L->Push(inc);
  ASSERT_FALSE(L->PCall(0, 1, nullptr).has_value());
  EXPECT_EQ(ValueText(L->Get(1)), "42");
  L->SetTop(0);
}

TEST_F(ThreadTest, RefusedResumes) {
  auto [th, cancel] = L->NewThread();
  // This refusal comes before the thread is marked as started or linked to a parent, so the same
  // thread can still be run with a real function below.
  auto r = L->Resume(th, nullptr, {});
  ASSERT_EQ(r.state, ResumeState::kError);
  EXPECT_EQ(ValueText(r.err->object), "attempt to call a non-function object");
  // A state counts as part of its own resume chain, and that check comes before the one for a
  // missing function, so the null here does not decide the message.
  auto self = L->Resume(L.get(), nullptr, {});
  ASSERT_EQ(self.state, ResumeState::kError);
  EXPECT_EQ(ValueText(self.err->object), "can not resume a running thread");
  EXPECT_EQ(self.err->type, ApiErrorType::kRun);
  // A dead thread stays dead however often it is resumed.
  LFunction* noop = L->NewFunction([](LState*) { return 0; });
  EXPECT_EQ(L->Resume(th, noop, {}).state, ResumeState::kOK);
  // A refused resume returns before it changes the nesting depth or the parent link, so the last
  // attempt gets the same answer as the first.
  for (int i = 0; i < 300; i++) {
    auto d = L->Resume(th, noop, {});
    ASSERT_EQ(d.state, ResumeState::kError);
    ASSERT_EQ(ValueText(d.err->object), "can not resume a dead thread");
  }
}

TEST_F(ThreadTest, ThreadApi) {
  auto [th, cancel] = L->NewThread();
  L->Push(LValue::Object(th));
  EXPECT_EQ(L->ToThread(1), th);
  // Index 2 lies above the only value on the stack.
  EXPECT_EQ(L->ToThread(2), nullptr);
  // A new thread starts with its creator's environment table, which is how scripts in both see the
  // same globals.
  EXPECT_EQ(th->env, L->env);
  EXPECT_EQ(th->G, L->G);
  LTable* e = L->NewTable();
  L->SetFEnv(LValue::Object(th), LValue::Object(e));
  EXPECT_EQ(L->GetFEnv(LValue::Object(th)).table(), e);
  L->SetTop(0);
}

TEST_F(ThreadTest, ThreadContextIsChildAndEndsWithThread) {
  auto [ctx, cancel_parent] = runtime::Context::WithCancel(runtime::Context::Background());
  L->SetContext(ctx);
  auto [th, cancel] = L->NewThread();
  // Because the creating state has a context, the thread gets a cancellable child of it, and the
  // cancel function is set.
  ASSERT_TRUE(cancel);
  ASSERT_TRUE(th->Context().has_value());
  // This handle is taken before the context is removed from the thread, so its end can still be
  // observed afterwards.
  runtime::Context tctx = *th->Context();
  EXPECT_FALSE(tctx.Done());
  // Removing the context keeps the thread's cancel function.
  EXPECT_TRUE(th->RemoveContext().has_value());
  EXPECT_EQ(L->Resume(th, L->NewFunction([](LState*) { return 0; }), {}).state, ResumeState::kOK);
  // Finishing the thread goes through the kill branch of SwitchToParentThread, which calls the
  // stored cancel function. The child context therefore ends although the thread no longer holds
  // it and the parent was not cancelled.
  EXPECT_TRUE(tctx.Done());
  L->RemoveContext();
}

TEST_F(ThreadTest, ThreadStopsWhenParentContextEnds) {
  auto [ctx, cancel_parent] = runtime::Context::WithCancel(runtime::Context::Background());
  L->SetContext(ctx);
  auto [th, cancel] = L->NewThread();
  auto loaded = L->Load("return 1", "t.lua");
  ASSERT_TRUE(std::holds_alternative<LFunction*>(loaded));
  // Cancelling the parent also ends the child context that the thread received at creation. Resume
  // does not refuse the thread for this; the error is raised while the chunk runs, hence the
  // "t.lua:1:" position, and it kills the thread.
  cancel_parent();
  auto r = L->Resume(th, std::get<LFunction*>(loaded), {});
  L->RemoveContext();
  ASSERT_EQ(r.state, ResumeState::kError);
  EXPECT_EQ(ValueText(r.err->object), "t.lua:1: context canceled");
  EXPECT_EQ(L->Status(th), "dead");
}

TEST_F(ThreadTest, MemoryLimitOnlyOnTheMainState) {
  // The limit is set on S, the state that makes the call. From a coroutine that is the thread,
  // which has a parent while it runs, so SetMx raises before it touches any watcher.
  L->Register("setmx", [](LState* S) {
    S->SetMx(1 << 20);
    return 0;
  });
  EXPECT_EQ(Run(R"(local co = create(function() setmx() end)
                   return select(2, resume(co)))"),
            "t.lua:1: sub threads are not allowed to set a memory limit");
  // On the main state the watcher starts, and Close stops it at once.
  L->SetMx(1 << 20);
  L->Close();
}

TEST(MemoryWatcherDeathTest, LimitReachedEndsTheProcess) {
  // The "threadsafe" style runs the statement in a freshly started copy of the test program, which
  // suits a test that depends on a second thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto L = NewState();
        L->SetMx(0);
        // Waits for the watcher however long a loaded machine makes it take:
        // only the watcher ends this process.
        for (;;) pause();
      },
      ::testing::ExitedWithCode(3), "");
}

// Throws the C++ exception for a failure in native code, not a Lua error; PCall reports it with
// type kPanic and the message as the error object.
int FailNatively(LState*) { throw NativeFailure("index out of range"); }

TEST(NativeStackTrace, DumpOnlyWhenAsked) {
  for (bool include : {false, true}) {
    Options o;
    o.include_native_stack_trace = include;
    auto L = NewState(&o);
    L->Push(LValue::Object(L->NewFunction(FailNatively)));
    auto err = L->PCall(0, 0, nullptr);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->type, ApiErrorType::kPanic);
    EXPECT_EQ(ValueText(err->object), "index out of range");
    // rfind with position 0 can match only at the start of the text. Without the option the trace
    // begins with "stack traceback:"; with it, other text comes first and that heading follows on
    // a later line.
    if (include) {
      EXPECT_NE(err->stack_trace.rfind("stack traceback:", 0), 0u) << err->stack_trace;
      EXPECT_NE(err->stack_trace.find("\nstack traceback:"), std::string::npos);
    } else {
      EXPECT_EQ(err->stack_trace.rfind("stack traceback:", 0), 0u) << err->stack_trace;
    }
  }
}

}  // namespace
}  // namespace kivo::luavm
