// Whole scripts through the parser, compiler, machine and base library.
#include <gtest/gtest.h>

#include "internal/luavm/baselib.h"
#include "internal/luavm/libs.h"
#include "internal/luavm/state.h"
#include "internal/runtime/context.h"

namespace kivo::luavm {
namespace {

// Runs the chunk named "demo"; its results joined by "," or "error: MSG".
std::string Run(LState* L, std::string_view src) {
  auto loaded = L->Load(src, "demo");
  if (auto* e = std::get_if<ApiError>(&loaded)) return "syntax: " + ValueText(e->object);
  int base = L->reg.Top();
  L->Push(LValue::Object(std::get<LFunction*>(loaded)));
  auto err = L->PCall(0, -1, nullptr);
  if (err) return "error: " + ValueText(err->object);
  std::string out;
  for (int i = base; i < L->reg.Top(); i++) {
    if (i > base) out += ",";
    out += ValueText(L->reg.Get(i));
  }
  L->reg.SetTop(base);
  return out;
}

std::unique_ptr<LState> NewBaseState() {
  auto L = NewState();
  OpenBase(L.get());
  L->reg.SetTop(0);
  return L;
}

struct Case {
  const char* src;
  const char* want;
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto L = NewBaseState();
    EXPECT_EQ(Run(L.get(), c.src), c.want) << c.src;
  }
}

TEST(Scripts, ArithmeticAndNumberText) {
  RunCases({
      {"return 1 + 2 * 3, 2 ^ -1, 7 % 3, -7 % 3, 7.5 % 2", "7,0.5,1,2,1.5"},
      {"return 1/0, -1/0, 0/0 ~= 0/0", "+Inf,-Inf,true"},
      {"return 3.0, -0.0, 0.1, 1e100, 2^63, -2^63", "3,0,0.1,1e+100,9.223372036854776e+18,-9223372036854775808"},
      {"local x = 0; x = x * -1; return 1/x", "+Inf"},
      // The machine's remainder (the operands are not constants): signs,
      // zero results, the largest operands of the quick path and past it,
      // fractions, a zero divisor.
      {"local function m(a, b) return a % b end "
       "return m(7, 3), m(-7, 3), m(7, -3), m(-7, -3), 1/m(-6, 3), m(2147483647, 10), "
       "m(-2147483647, 2147483646), m(2^31, 3), m(2^40 + 3, 7), m(-2^40, 7), m(7.5, 2), m(-7.5, 2), "
       "m(5, 0) ~= m(5, 0), m(1e300, 7) >= 0",
       "1,2,-2,-1,+Inf,7,2147483645,2,5,5,1.5,0.5,true,true"},
      // Sums and differences of a negative zero (the last value shows it is
      // one) give positive zero, in either operand and in a loop index.
      {"local nz, z = tonumber('-0'), 0 local i0 for i = nz, 0 do i0 = i end "
       "return 1/(nz + nz), 1/(nz - z), 1/(z - z), 1/(nz - nz), 1/i0, 1/nz",
       "+Inf,+Inf,+Inf,+Inf,+Inf,-Inf"},
      {"return '10' + 5, '3' * '4', 10 .. 20", "15,12,1020"},
      {"return 'abc' + 1", "error: demo:1: cannot perform add operation between string and number"},
      {"local t = {} return t .. 'x'", "error: demo:1: cannot perform concat operation between table and string"},
      {"return 1 < 'x'", "error: demo:1: attempt to compare number with string"},
      {"return 1 == '1', 'Z' < 'a', 'ab' < 'abc'", "false,true,true"},
      {"return #'abc', -'2'", "3,-2"},
      {"return #5", "error: demo:1: __len undefined"},
  });
}

TEST(Scripts, ControlFlow) {
  RunCases({
      {"local s = 0 for i = 1, 10 do s = s + i end return s", "55"},
      {"local s = '' for i = 3, 1, -1 do s = s .. i end return s", "321"},
      {"local n = 0 for i = 1, 0 do n = n + 1 end return n", "0"},
      {"for i = '1', 2 do end", "error: demo:1: for statement init must be a number"},
      {"local i = 0 while true do i = i + 1 if i == 5 then break end end return i", "5"},
      {"local i = 0 repeat local j = i i = i + 1 until j >= 3 return i", "4"},
      {"local t = {} for k, v in pairs({10, 20, x = 1}) do t[#t+1] = tostring(k) end return table_concat", "nil"},
      {"local r = '' for i, v in ipairs({1, 2, nil, 4}) do r = r .. v end return r", "12"},
      {"local r = '' for k, v in pairs({1, 2, x = 'a', y = 'b'}) do r = r .. k end return r", "12xy"},
      {"if false then return 1 elseif nil then return 2 else return 3 end", "3"},
      {"local a, b = 1 return a, b", "1,nil"},
      {"local a, b = 1, 2 a, b = b, a return a, b", "2,1"},
      {"local function f() return 1, 2, 3 end local a, b = f() return a, b", "1,2"},
      {"local function f() return 1, 2, 3 end return f()", "1,2,3"},
      {"local function f() return 1, 2, 3 end return (f())", "1"},
      {"local function f(...) return select('#', ...) end return f(1, nil, nil)", "3"},
      {"local function f(a, ...) return ... end return f(1, 2, 3)", "2,3"},
      {"local function f(a, ...) return arg.n, arg[1] end return f(1, 2, 3)", "2,2"},
  });
}

TEST(Scripts, GotoAndLabels) {
  RunCases({
      {"local i = 0 ::top:: i = i + 1 if i < 3 then goto top end return i", "3"},
      {"for i = 1, 3 do for j = 1, 3 do if j == 2 then goto continue end end ::continue:: end return 'ok'", "ok"},
      {"goto nowhere", "syntax: compile error near line(2) demo: no visible label 'nowhere' for <goto> at line 1"},
      {"::a:: ::a::", "syntax: compile error near line(2) demo: label 'a' already defined on line 1"},
      {"do goto done local x = 1 ::done:: end return 1", "1"},
      {"do goto done local x = 1 ::done:: x = 2 end",
       "syntax: compile error near line(2) demo: <goto done> at line 1 jumps into the scope of local 'x'"},
      {"break", "syntax: compile error near line(1) demo: no loop to break"},
      {"local function f() return ... end", "syntax: compile error near line(1) demo: cannot use '...' outside a vararg function"},
  });
}

TEST(Scripts, ClosuresAndUpvalues) {
  RunCases({
      {"local function counter() local n = 0 return function() n = n + 1 return n end end "
       "local c = counter() c() c() return c()",
       "3"},
      {"local fs = {} for i = 1, 3 do fs[i] = function() return i end end return fs[1](), fs[2](), fs[3]()", "1,2,3"},
      {"local a = {} local x = 1 local f = function() return x end "
       "local g = function() x = x + 10 end g() return f()",
       "11"},
      {"local function f() return f end return f() == f", "true"},
      {"local x = 1 local f = function() return x end pcall(error, 'boom') x = 2 return f()", "2"},
      {"local fs = {} local i = 1 while i <= 2 do local j = i fs[i] = function() return j end i = i + 1 end "
       "return fs[1](), fs[2]()",
       "1,2"},
  });
}

// A closure reads and writes an open variable straight through its
// register; when the register stack is reallocated under it (here by deep
// recursion on a small, growing stack) it must follow the move.
TEST(Scripts, OpenUpvaluesFollowTheGrowingStack) {
  const Case cases[] = {
      {"local x = 1 local function get() return x end local function set(v) x = v end "
       "local function deep(n) if n == 0 then set(5) return get() end local r = deep(n - 1) return r end "
       "local a = deep(1500) x = x + 1 return a, get(), x",
       "5,6,6"},
      {"local function outer() local y = 10 local g = function() y = y + 1 return y end "
       "local function deep(n) if n == 0 then return g() end local r = deep(n - 1) return r end "
       "local a = deep(1500) return a, g(), y end return outer()",
       "11,12,12"},
  };
  for (const auto& c : cases) {
    Options o;
    o.call_stack_size = 4000;
    o.registry_size = 1024;
    o.registry_max_size = 1 << 16;
    o.registry_grow_step = 32;
    auto L = NewState(&o);
    OpenBase(L.get());
    L->reg.SetTop(0);
    int before = L->reg.Capacity();
    EXPECT_EQ(luavm::Run(L.get(), c.src), c.want) << c.src;
    EXPECT_GT(L->reg.Capacity(), before) << c.src;  // the stack did move
  }
}

// A recursion that leaves a captured variable open on every level: the open
// upvalues are repointed only when the stack's block moves, which happens
// once per doubling, so the work stays linear in the depth (repointing all of
// them at every 32-slot growth made it quadratic).
TEST(Scripts, DeepRecursionWithCapturesRepointsEachUpvalueAFewTimes) {
  constexpr int kDepth = 4000;
  Options o;
  o.call_stack_size = kDepth + 100;
  o.registry_size = 1024;
  o.registry_max_size = 1 << 17;
  o.registry_grow_step = 32;
  auto L = NewState(&o);
  OpenBase(L.get());
  L->reg.SetTop(0);
  std::string src = "local function deep(n) local f = function() return n end if n == 0 then return 0 end "
                    "local r = deep(n - 1) return r + f() end return deep(" + std::to_string(kDepth) + ")";
  EXPECT_EQ(luavm::Run(L.get(), src), std::to_string(kDepth * (kDepth + 1) / 2));
  EXPECT_GT(L->reg.upvalue_moves(), 0);  // the stack did move under open upvalues
  EXPECT_LE(L->reg.upvalue_moves(), 2 * kDepth);
}

TEST(Scripts, TablesAndMetatables) {
  RunCases({
      {"local t = {1, 2, 3, x = 1} return #t, t.x", "3,1"},
      {"local t = {} t[100] = 1 return #t", "100"},
      {"local t = setmetatable({}, {__index = function(t, k) return k .. '!' end}) return t.foo", "foo!"},
      {"local t = setmetatable({}, {__newindex = function(t, k, v) rawset(t, k, v * 2) end}) t.a = 2 return t.a", "4"},
      {"local mt = {__add = function(a, b) return 'added' end} local t = setmetatable({}, mt) return t + 1, 1 + t",
       "added,added"},
      {"local mt = {__eq = function() return true end} return setmetatable({}, mt) == setmetatable({}, mt)", "true"},
      {"local mt = {__lt = function() return 0 end} local a, b = setmetatable({}, mt), setmetatable({}, mt) "
       "return a < b, a <= b",
       "true,false"},
      {"local t = setmetatable({}, {__call = function(self, a) return a * 2 end}) return t(21)", "42"},
      {"local t = setmetatable({}, {__tostring = function() return 5 end}) return tostring(t)", "5"},
      {"local t = {} t[nil] = 1", "error: demo:1: table index is nil"},
      {"local t = {} t[0/0] = 1", "error: demo:1: table index is NaN"},
      {"local x = nil return x.y", "error: demo:1: attempt to index a non-table object(nil) with key 'y'"},
      {"local t = {} for i = 1, 120 do t[i] = i end local u = {unpack(t)} return #u, u[120]", "120,120"},
      {"local mt = {__metatable = 'locked'} local t = setmetatable({}, mt) return getmetatable(t)", "locked"},
      {"local t = setmetatable({}, {__metatable = 1}) setmetatable(t, {})",
       "error: demo:1: cannot change a protected metatable"},
  });
}

TEST(Scripts, BaseLibrary) {
  RunCases({
      {"return assert(1 == 1, 'x')", "true,x"},
      {"assert(false)", "error: demo:1: assertion failed!"},
      {"assert(nil, 42)", "error: demo:1: bad argument #2 to assert (string expected, got number)"},
      {"return pcall(error, 'boom')", "false,demo:1: boom"},
      {"return pcall(error, 'x', 0)", "false,x"},
      {"local ok, e = pcall(function() error('boom') end) return e", "demo:1: boom"},
      {"local ok, e = pcall(function() error('boom', 0) end) return e", "boom"},
      {"local ok, e = pcall(function()\n error('boom', 2) end) return e", "demo:2: boom"},
      {"local ok, e = pcall(error, 42) return type(e), e", "number,42"},
      {"return pcall(nil)", "false,attempt to call a nil value"},
      {"pcall()", "error: demo:1: bad argument #1 to pcall (value expected)"},
      {"return xpcall(function() error('e', 0) end, function(m) return 'handled ' .. m end)", "false,handled e"},
      {"return select('#'), select('#', nil, nil), select(2, 'a', 'b', 'c')", "0,2,b,c"},
      {"return select(-1, 'a', 'b')", "b"},
      {"return select(0, 'a')", "error: demo:1: bad argument #1 to select (index out of range)"},
      {"return select('2', 'a')", "error: demo:1: bad argument #1 to select (invalid string '2')"},
      {"return tonumber('10', 2), tonumber('ff', 16), tonumber('0x'), tonumber(' 5 '), tonumber('5', 99)",
       "2,255,nil,5,nil"},
      {"return tonumber('1e5'), tonumber('1.5e3'), tonumber('  0x1A '), tonumber('-0x10'), tonumber('z', 36)",
       "nil,1500,26,nil,35"},
      {"return tonumber('9223372036854775808'), tonumber({}), tonumber(10, 16)", "nil,nil,10"},
      {"return unpack({1, 2, 3}, 2)", "2,3"},
      {"return unpack({}, 1, 3)", "nil,nil,nil"},
      {"return unpack({1}, 3, 1)", ""},
      {"return next({})", "nil"},
      {"return type(nil), type(print), type({}), type('')", "nil,function,table,string"},
      {"return _VERSION, _BRINDLE_VERSION", "Lua 5.1,Brindle 0.1"},
      {"local f = loadstring('return 1 + 1') return f()", "2"},
      {"return loadstring('x = = 1')", "nil,<string> line:1(column:5) near '=':   syntax error\n"},
  });
}

TEST(Scripts, ErrorsCarryTracebacks) {
  auto L = NewBaseState();
  auto loaded = L->Load("local function f()\n  error('boom')\nend\nf()\n", "demo.lua");
  ASSERT_TRUE(std::holds_alternative<LFunction*>(loaded));
  L->Push(LValue::Object(std::get<LFunction*>(loaded)));
  auto err = L->PCall(0, 0, nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(),
            "demo.lua:2: boom\nstack traceback:\n\t[G]: in function 'error'\n\tdemo.lua:2: in function 'f'\n"
            "\tdemo.lua:4: in main chunk\n\t[G]: ?");
}

// The machine keeps the running instruction's position outside its frame
// and writes it back at every fetch: what reads the frame (error
// positions, traceback lines, a resumed thread) must still see the
// instruction that is running, after jumps, returns into the frame and
// native calls (and yields: ThreadTest).
TEST(Scripts, ErrorPositionsFollowTheRunningInstruction) {
  RunCases({
      {"local function f() return 1 end\nlocal x = f()\nfor i = 1, 3 do\n  x = x + f()\nend\nreturn x + nil",
       "error: demo:6: cannot perform add operation between number and nil"},
      {"local x = 0\nwhile true do\n  x = x + 1\n  if x == 3 then break end\nend\nreturn x .. {}",
       "error: demo:6: cannot perform concat operation between number and table"},
      {"local t = {}\nfor i = 1, 2 do t[i] = tostring(i) end\nlocal s = t[1] .. t[2]\nreturn s < 1",
       "error: demo:4: attempt to compare string with number"},
      {"local function g()\n  local y = 1\n  return y + {}\nend\nlocal ok, e = pcall(g)\nreturn e, 1 + nil",
       "error: demo:6: cannot perform add operation between number and nil"},
  });
}

TEST(Scripts, RecursionAndTailCalls) {
  RunCases({
      {"local function fib(n) if n < 2 then return n end return fib(n-1) + fib(n-2) end return fib(20)", "6765"},
      {"local function f(n) if n == 0 then return 'done' end return f(n - 1) end return f(100000)", "done"},
      {"local function f(n) return 1 + f(n) end return f(1)", "error: demo:1: stack overflow"},
      // Each metamethod call nests a run of the machine on the machine
      // stack; the nesting bound stops it with the same text.
      {"local t = setmetatable({}, {__index = function(t, k) return t[k] end}) return t.x",
       "error: demo:1: stack overflow"},
      {"local t = setmetatable({}, {__index = function(t, k) return tostring(t[k]) end}) return t.x",
       "error: demo:1: stack overflow"},
      {"local n = 0 local function f() n = n + 1 pcall(f) end f() return n > 50", "true"},
      {"local function f() return select(2, pcall(f)) end return f()", "demo:1: stack overflow"},
  });
}

// A chunk run under a budget of `steps` instructions, with the state's own
// context watched or not: its result and the steps left.
struct Budgeted {
  std::string result;
  int64_t left;
};
Budgeted RunBudgeted(std::string_view src, int64_t steps, bool watched, int64_t alloc = int64_t{1} << 40) {
  auto L = NewBaseState();
  for (LGFunction open : {OpenString, OpenTable, OpenMath}) {
    L->Push(LValue::Object(L->NewFunction(open)));
    L->Call(0, 0);
  }
  L->reg.SetTop(0);
  if (watched) L->SetContext(runtime::Context::Background());
  Budget b;
  b.steps = steps;
  b.native = b.bytes = int64_t{1} << 40;
  b.alloc = alloc;
  L->SetBudget(&b);
  std::string r = Run(L.get(), src);
  L->SetBudget(nullptr);
  return {r, b.StepsLeft()};
}

// The machine counts the budget's granted steps in a counter of its own and
// hands the unspent ones back before anything else may charge the budget;
// with a watched context it takes every step from the budget instead. Both
// must charge the same steps and stop on the same instruction, across
// native calls that charge, errors caught by pcall, metamethods, Lua
// iterators and callbacks that run nested loops.
TEST(Scripts, StepsChargedAsTheWatchedLoopChargesThem) {
  const char* scripts[] = {
      "local s = 0 for i = 1, 3000 do s = s + #(string.rep('ab', i % 5) .. 'x') end return s",
      "local n = 0 for i = 1, 2000 do if not pcall(error, 'x') then n = n + 1 end end return n",
      "local function f(i) if i % 3 == 0 then error('e') end return i end "
      "local n = 0 for i = 1, 2000 do if pcall(f, i) then n = n + 1 end end return n",
      "local t = setmetatable({}, {__index = function(t, k) return k * 2 end, __add = function() return 1 end}) "
      "local s = 0 for i = 1, 2000 do s = s + t[i] + (t + t) end return s",
      "local function it(s, i) if i < 700 then return i + 1 end end "
      "local n = 0 for i in it, nil, 0 do n = n + i end return n",
      "local n = 0 for i = 1, 300 do string.gsub('abcabc', 'b', function(c) n = n + 1 return c end) end return n",
      "local t = {} for i = 1, 300 do t[i] = (i * 7919) % 1000 end "
      "table.sort(t, function(a, b) return a < b end) return t[1], t[300]",
      "local t = {} for i = 1, 500 do t['k' .. i] = i end local s = 0 for k, v in pairs(t) do s = s + v end return s",
  };
  constexpr int64_t kMany = int64_t{1} << 40;
  for (const char* src : scripts) {
    Budgeted counted = RunBudgeted(src, kMany, false);
    Budgeted watched = RunBudgeted(src, kMany, true);
    ASSERT_EQ(counted.result.rfind("error", 0), std::string::npos) << src << ": " << counted.result;
    EXPECT_EQ(counted.result, watched.result) << src;
    EXPECT_EQ(counted.left, watched.left) << src;
    // Exactly the steps it took are enough; one fewer stops it.
    int64_t used = kMany - counted.left;
    EXPECT_EQ(RunBudgeted(src, used, false).result, counted.result) << src;
    std::string short_run = RunBudgeted(src, used - 1, false).result;
    EXPECT_TRUE(short_run.ends_with("instruction budget exhausted")) << src << ": " << short_run;
  }
}

// gsub holds the list of all matches while it builds its result; the list
// is charged to the allocation budget, so a large subject with very many
// matches runs the budget out even when the result itself is empty. The
// charge is what the list holds (MatchListBytes of the matcher's own list),
// on top of the subject that string.rep charged.
TEST(Scripts, GsubChargesItsListOfMatchesToTheAllocationBudget) {
  constexpr int kN = 200000;
  auto [ms, err] = pm::Find("a", std::string(kN, 'a'), 0, -1, pm::StepHook{});
  ASSERT_FALSE(err.has_value());
  ASSERT_EQ(ms.size(), static_cast<size_t>(kN));
  const int64_t list = static_cast<int64_t>(MatchListBytes(ms));
  const char* src = "local s = string.rep('a', 200000) local r, n = string.gsub(s, 'a', '') return #r, n";
  const struct {
    int64_t alloc;
    const char* want;
  } cases[] = {
      {kN + list, "0,200000"},
      {kN + list - 1, "error: demo:1: allocation budget exhausted"},
      {kN + 1, "error: demo:1: allocation budget exhausted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunBudgeted(src, int64_t{1} << 40, false, c.alloc).result, c.want) << c.alloc;
  }
}

// Where the instruction budget runs out, for small programs whose code the
// compiler's rules fix word by word (moves into locals, runs of moves merged
// into one, jumps to jumps shortened, folded constants, calls, tail calls,
// loops, captured variables): `steps` instructions run the program to its
// end and one fewer stops it. Every smaller budget stops it on the same
// instruction, with the same position, as the loop that takes each step
// from the budget one by one (a watched context), which never runs two
// words on one dispatch.
TEST(Scripts, InstructionBudgetRunsOutOnTheCountedInstruction) {
  struct Trip {
    const char* src;
    int64_t steps;
    const char* result;
  };
  const Trip trips[] = {
      {"local n = 0 for i = 1, 3 do n = n + i end return n", 16, "6"},
      {"local n = 10 n = n - 1 n = n - 1 return n", 6, "8"},
      {"local a, b = 1, 2 a = a + b b = a return b", 5, "3"},
      {"local x = 3 x = x * 2 return x", 4, "6"},
      {"local a, b, c = 1, 2, 3 local x = 0 x = a and b + c return x", 8, "5"},
      {"local a, b, c = nil, 2, 3 local x = 0 x = a and b + c return x", 8, "nil"},
      {"local t = setmetatable({}, {__add = function(a, b) return 7 end}) local x = 1 x = t + x return x", 12, "7"},
      {"local a, b = 1, 2 a, b = b, a return a", 4, "2"},
      {"local a, b, c = 1, 2, 3 local x, y, z = a, b, c return z", 5, "3"},
      {"local x = 2 * 3 + 1 return x", 2, "7"},
      {"local x = 5 if x > 3 then x = 1 else x = 2 end return x", 6, "1"},
      {"local i = 0 while i < 3 do i = i + 1 end return i", 16, "3"},
      {"local i = 0 while true do i = i + 1 if i == 3 then break end end return i", 14, "3"},
      {"local i = 0 repeat i = i + 2 until i >= 6 return i", 13, "6"},
      {"local s = 0 for i = 1, 10 do if i > 3 then break end s = s + i end return s", 24, "6"},
      {"local a, b = nil, 7 local c = a or b return c", 5, "7"},
      {"local a = 1 local b = a == 1 return b", 5, "true"},
      {"local t = {1, 2} return not t, #t", 7, "false,2"},
      {"local a, b = 'x', 'y' return a .. b .. a", 5, "xyx"},
      {"local function f(x) return x * 2 end return f(3) + f(4)", 13, "14"},
      {"local function two() return 1, 2 end local a, b = two() return b", 7, "2"},
      {"local function f(...) return select('#', ...) end return f(1, 2, 3)", 10, "3"},
      {"local n = 0 local function inc() n = n + 1 end inc() inc() return n", 15, "2"},
      {"local t = {10, 20, 30} local s = 0 for _, v in ipairs(t) do s = s + v end return s", 21, "60"},
      {"local o = {v = 1} function o:get() return self.v end o.v = o:get() + 1 return o.v", 13, "2"},
      {"local n = 0\nfor i = 1, 2 do\n  n =\n    n + i\nend\nreturn n", 13, "3"},
  };
  for (const auto& t : trips) {
    EXPECT_EQ(RunBudgeted(t.src, t.steps, false).result, t.result) << t.src;
    EXPECT_EQ(RunBudgeted(t.src, t.steps, true).result, t.result) << t.src;
    for (int64_t k = 1; k < t.steps; k++) {
      std::string counted = RunBudgeted(t.src, k, false).result;
      EXPECT_TRUE(counted.ends_with("instruction budget exhausted")) << t.src << " with " << k << ": " << counted;
      EXPECT_EQ(counted, RunBudgeted(t.src, k, true).result) << t.src << " with " << k;
    }
  }
  // The move into the local carries the target's line, the arithmetic the
  // value's: a budget that ends between them stops on the move.
  const char* lines = "local n = 0\nfor i = 1, 2 do\n  n =\n    n + i\nend\nreturn n";
  EXPECT_EQ(RunBudgeted(lines, 6, false).result, "error: demo:4: instruction budget exhausted");
  EXPECT_EQ(RunBudgeted(lines, 7, false).result, "error: demo:3: instruction budget exhausted");
}

}  // namespace
}  // namespace kivo::luavm

namespace kivo::luavm {
namespace {

TEST(StateApi, StackIndicesAndDebug) {
  auto L = NewBaseState();
  L->Push(LValue::Number(1));
  L->Push(L->Str("two"));
  L->Push(LValue::Bool(true));
  EXPECT_EQ(L->GetTop(), 3);
  EXPECT_EQ(ValueText(L->Get(-1)), "true");
  EXPECT_EQ(ValueText(L->Get(2)), "two");
  EXPECT_TRUE(L->Get(4).IsNil());
  L->InsertAt(L->Str("x"), 1);
  EXPECT_EQ(ValueText(L->Get(1)), "x");
  L->RemoveAt(1);
  EXPECT_EQ(ValueText(L->Get(1)), "1");
  L->SetTop(-2);
  EXPECT_EQ(L->GetTop(), 2);
  L->SetTop(0);
  EXPECT_EQ(L->GetTop(), 0);
  EXPECT_TRUE(L->Get(LState::kGlobalsIndex).IsTable());
  EXPECT_EQ(L->Concat({L->Str("a"), LValue::Number(1), LValue::Number(2.5)}), "a12.5");
  EXPECT_EQ(L->ObjLen(L->Str("abc")), 3);

  // GetInfo and locals from inside a running native function.
  static std::string seen;
  auto probe = [](LState* L) {
    auto d = L->GetStack(1);
    if (!d) return 0;
    auto r = L->GetInfo("Sln", *d, LValue());
    auto [name, value] = L->GetLocal(*d, 1);
    seen = d->what + " " + d->source + ":" + std::to_string(d->current_line) + " " + name + "=" + ValueText(value);
    (void)r;
    return 0;
  };
  L->Register("probe", probe);
  EXPECT_EQ(kivo::luavm::Run(L.get(), "local function f(a)\n  probe()\nend\nf(42)"), "");
  EXPECT_EQ(seen, "Lua demo:2 a=42");
  Debug none;
  auto bad = L->GetInfo("z", none, LValue::Object(L->NewFunction(probe)));
  ASSERT_TRUE(std::holds_alternative<ApiError>(bad));
  EXPECT_EQ(ValueText(std::get<ApiError>(bad).object), "can not get debug info(an object in not a function)");
  auto bad2 = L->GetInfo(">z", none, LValue::Object(L->NewFunction(probe)));
  EXPECT_EQ(ValueText(std::get<ApiError>(bad2).object), "invalid what: z");
}

TEST(StateApi, NativeFailureInPCallIsAPanicError) {
  auto L = NewBaseState();
  auto boom = [](LState*) -> int { throw NativeFailure("index out of range"); };
  auto err = L->GPCall(boom, LValue());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->type, ApiErrorType::kPanic);
  EXPECT_EQ(ValueText(err->object), "index out of range");
  EXPECT_EQ(L->current_frame, nullptr);
  EXPECT_EQ(kivo::luavm::Run(L.get(), "return 1 + 1"), "2");
}

TEST(StateApi, LoadFileSkipsHashLine) {
  std::string path = ::testing::TempDir() + "/luavm_hash.lua";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("#!/bin/lua\nerror('x')\n", f);
  std::fclose(f);
  auto L = NewBaseState();
  auto err = L->DoFile(path);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(ValueText(err->object), path + ":2: x");
  auto missing = L->LoadFile(path + ".missing");
  ASSERT_TRUE(std::holds_alternative<ApiError>(missing));
  EXPECT_EQ(std::get<ApiError>(missing).type, ApiErrorType::kFile);
}

}  // namespace
}  // namespace kivo::luavm

namespace kivo::luavm {
namespace {

std::string TraceOf(std::string_view src) {
  auto L = NewBaseState();
  auto loaded = L->Load(src, "demo");
  if (!std::holds_alternative<LFunction*>(loaded)) return "load failed";
  L->Push(LValue::Object(std::get<LFunction*>(loaded)));
  auto err = L->PCall(0, 0, nullptr);
  return err ? err->stack_trace : "no error";
}

TEST(Tracebacks, LongTracesKeepBothEnds) {
  std::string t = TraceOf("local function f(n) if n == 0 then error('x') end f(n - 1) end f(30)");
  int lines = 0;
  for (char c : t) lines += c == '\n';
  EXPECT_EQ(lines, 15);  // a header line and 15 entries
  EXPECT_NE(t.find("\n\t...\n"), std::string::npos) << t;
  EXPECT_EQ(t.substr(t.size() - 7), "\t[G]: ?");
}

TEST(Tracebacks, TailCallsLeaveMarkers) {
  std::string t = TraceOf("local function c() error('x') end\nlocal function b() return c() end\n"
                          "local function a() return b() end\na()");
  EXPECT_NE(t.find("(tailcall): ?\n\t(tailcall): ?"), std::string::npos) << t;
  std::string anon = TraceOf("local t = {function() error('x') end}\nt[1]()");
  EXPECT_NE(anon.find("in function <demo:1>"), std::string::npos) << anon;
}

TEST(Tracebacks, MessagePrefixes) {
  auto L = NewBaseState();
  EXPECT_EQ(kivo::luavm::Run(L.get(), "local ok, e = pcall(error, 'x', 0) return e"), "x");
  EXPECT_EQ(kivo::luavm::Run(L.get(), "local ok, e = pcall(error, 'a%d') return e"), "demo:1: a%d");
  EXPECT_EQ(kivo::luavm::Run(L.get(), "local ok, e = pcall(error, 'x', 50) return e"), " x");
}

}  // namespace
}  // namespace kivo::luavm
