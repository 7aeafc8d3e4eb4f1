// Scripts written to hurt the host: every one must end within its budgets,
// with a bounded amount of memory, and leave the process running.
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include "internal/luavm/sandbox.h"
#include "internal/luavm/sandbox_testutil_test.h"

namespace kivo::luavm {
namespace {

using testing::StandingLimits;
using testing::SteppingClock;

// CPU time the calling thread has used.
std::chrono::nanoseconds ThreadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

struct Outcome {
  std::string text;  // the results joined by ",", or "error: TEXT" (first line)
  bool budget = false;
};

Outcome RunIn(Sandbox& sb, const std::string& src) {
  auto fn = sb.Compile(src, "demo");
  if (!fn) return {"compile: " + fn.error().Text()};
  auto r = sb.Call(nullptr, *fn, 2, {});
  if (!r) {
    std::string t = r.error().Text();
    return {"error: " + t.substr(0, t.find('\n')), IsBudgetError(r.error())};
  }
  std::string out;
  for (const LValue& v : *r) {
    if (v.IsNil()) break;
    if (!out.empty()) out += ",";
    out += ValueText(v);
  }
  return {out};
}

const char* const kBig = "local big = string.rep('b', 1048576) ";

TEST(Hostile, GsubChargesEachPieceOnEveryReplacementPath) {
  const std::vector<std::string> calls = {
      "string.gsub(string.rep('a', 200), '', big)",
      "string.gsub(string.rep('a', 200), '', {a = big, [''] = big})",
      "string.gsub(string.rep('a', 200), '()', function() return big end)",
      "string.gsub(string.rep('a', 200), 'a', '%0' .. string.rep('b', 1000000))",
  };
  for (const auto& call : calls) {
    // A clock that stands still: the allocation budget stops the copy early.
    {
      Sandbox sb(StandingLimits());
      auto o = RunIn(sb, std::string(kBig) + "return " + call);
      EXPECT_EQ(o.text, "error: allocation budget exhausted") << call;
      EXPECT_TRUE(o.budget) << call;
    }
    // A clock that runs fast: the deadline is checked while the result grows,
    // long before the allocation budget would be reached.
    {
      SteppingClock clock(std::chrono::milliseconds(30));
      Sandbox sb(Limits{.clock = &clock});
      auto o = RunIn(sb, std::string(kBig) + "return " + call);
      EXPECT_EQ(o.text, "error: deadline exceeded") << call;
    }
  }
  // Ordinary replacements still come out right.
  Sandbox sb(StandingLimits());
  EXPECT_EQ(RunIn(sb, "return string.gsub('a-b', '(%w)', '<%1%%%0>')").text, "<a%a>-<b%b>,2");
}

TEST(Hostile, StringCopiesAreCharged) {
  // Each keeps 64 copies of a 1 MiB string: four times the allocation budget.
  for (const char* copy : {"s:sub(2)", "s:upper()", "s:lower()", "s:reverse()", "string.sub(s, 1, -2)"}) {
    Sandbox sb(StandingLimits());
    auto o = RunIn(sb, std::string("local s = string.rep('a', 1048576) local t = {} "
                                   "for i = 1, 64 do t[i] = ") +
                           copy + " end return #t");
    EXPECT_EQ(o.text, "error: allocation budget exhausted") << copy;
  }
  // tostring of a string is the string itself: no copy to charge.
  Sandbox sb(StandingLimits());
  int64_t before = sb.state()->HeapBytes();
  auto o = RunIn(sb, "local s = string.rep('a', 1048576) local t = {} "
                     "for i = 1, 64 do t[i] = tostring(s) end return #t, t[64] == s");
  EXPECT_EQ(o.text, "64,true");
  EXPECT_LT(sb.state()->HeapBytes() - before, int64_t{4} << 20);
}

TEST(Hostile, LiveHeapIsCappedAcrossCallsAndTheSandboxStaysUsable) {
  for (int64_t cap : {int64_t{0}, int64_t{4} << 20}) {
    Sandbox sb(StandingLimits({.heap = cap}));
    const int64_t limit = sb.limits().heap;
    auto grow = sb.Compile(
        "keep = keep or {} for i = 1, 2000 do keep[#keep + 1] = {i, i * 0.5} end return #keep", "grow");
    auto drop = sb.Compile("keep = nil", "drop");
    ASSERT_TRUE(grow && drop);
    int ok = 0;
    std::optional<Error> failed;
    for (int i = 0; i < 400 && !failed; i++) {
      auto r = sb.Call(nullptr, *grow, 1, {});
      if (r) {
        ok++;
      } else {
        failed = r.error();
      }
      EXPECT_LE(sb.state()->HeapBytes(), limit + (int64_t{1} << 20));
    }
    ASSERT_TRUE(failed.has_value()) << "cap " << limit;
    EXPECT_TRUE(failed->Is(ErrAllocBudget)) << failed->Text();
    EXPECT_TRUE(IsBudgetError(*failed));
    EXPECT_GT(ok, 0);
    // Usable after the refusal: the owner can let go of the data and go on.
    EXPECT_EQ(sb.String(), "sandbox(broken=<nil>)");
    ASSERT_TRUE(sb.Call(nullptr, *drop, 0, {}).has_value());
    auto again = sb.Call(nullptr, *grow, 1, {});
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(ValueText((*again)[0]), "2000");
  }
}

TEST(Hostile, TracebacksAreBoundedAndLinear) {
  // Tail calls fold into one frame: hundreds of thousands of them show as
  // at most 15 entries.
  {
    Sandbox sb(StandingLimits());
    auto o = RunIn(sb, "local function f(n) if n == 0 then error('boom') end return f(n - 1) end f(100000)");
    EXPECT_EQ(o.text, "error: demo:1: boom");
    auto fn = sb.Compile("return 1", "x");
    EXPECT_FALSE(fn.has_value());  // broken by the failed call
  }
  {
    Sandbox sb(StandingLimits());
    auto fn = sb.Compile("local function f(n) if n == 0 then error('boom') end return f(n - 1) end f(100000)",
                         "demo");
    ASSERT_TRUE(fn.has_value());
    auto r = sb.Call(nullptr, *fn, 0, {});
    ASSERT_FALSE(r.has_value());
    std::string t = r.error().Text();
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 16) << t;  // header + 15 entries
    EXPECT_NE(t.find("\t(tailcall): ?\n\t...\n\t(tailcall): ?"), std::string::npos) << t;
  }
  // A deep stack of real frames: the walk is linear (it was quadratic: many
  // seconds of work at this depth, where the linear walk takes milliseconds).
  // The work is the thread's own CPU time, which other load on the machine
  // does not stretch as it stretches the wall clock.
  {
    Sandbox sb(StandingLimits({.steps = 50000000, .call_size = 60000, .reg_max = 1 << 20}));
    auto start = ThreadCpuTime();
    auto o = RunIn(sb, "local function f(n) if n == 0 then error('boom') end return 1 + f(n - 1) end f(50000)");
    auto took = ThreadCpuTime() - start;
    EXPECT_EQ(o.text, "error: demo:1: boom");
    EXPECT_LT(took, std::chrono::seconds(3));
  }
}

int Throws(LState* L) {
  if (L->ToNumber(1) == 1) throw std::bad_alloc();
  throw std::runtime_error("native trouble");
}

TEST(Hostile, NoExceptionLeavesTheSandbox) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"throws(1)", "error: not enough memory"},
      {"throws(2)", "error: native trouble"},
      {"return pcall(throws, 1)", "false,not enough memory"},
      // The message handler itself fails.
      {"return xpcall(error, function() throws(1) end)", "false,not enough memory"},
      {"return xpcall(error, function() throws(2) end)", "false,native trouble"},
  };
  for (const auto& [src, want] : cases) {
    Sandbox sb(StandingLimits());
    sb.state()->Register("throws", Throws);
    EXPECT_EQ(RunIn(sb, src).text, want) << src;
  }
}

TEST(Hostile, BalancedMatchChargesWhatItScans) {
  // Every start position scans to the end of an unclosed run: the scans
  // add up to n * n / 2 bytes, which a charge per start position or per
  // pattern instruction (a few units for each of the n starts) would never
  // reach.
  struct Case {
    int n;
    int64_t native;
    const char* want;
  };
  const Case cases[] = {
      {2000, 100000, "error: native work budget exhausted"},
      {400, 100000, ""},  // 80,000 bytes scanned: within the budget, no match
      {1048576, 0, "error: native work budget exhausted"},
  };
  for (const auto& c : cases) {
    Sandbox sb(StandingLimits({.native = c.native}));
    auto o = RunIn(sb, "return string.find(string.rep('(', " + std::to_string(c.n) + "), '%b()')");
    EXPECT_EQ(o.text, c.want) << c.n;
  }
  Sandbox ok(StandingLimits());
  EXPECT_EQ(RunIn(ok, "return string.find('x(a(b)c)y', '%b()')").text, "2,8");
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(Hostile, FlatChainsCompileAndRealNestingIsCapped) {
  struct Case {
    std::string name, src, want;
  };
  auto elseifs = [](int n) {
    std::string s = "local x = " + std::to_string(n - 1) + " if x == 0 then return 0 ";
    for (int i = 1; i < n; i++) s += "elseif x == " + std::to_string(i) + " then return " + std::to_string(i) + " ";
    return s + "else return -1 end";
  };
  auto ors = [](int n, const char* op) {
    std::string s = "local a, b = false, 7 return a";
    for (int i = 1; i < n; i++) s += std::string(" ") + op + (i == n - 1 ? " b" : " a");
    return s;
  };
  auto plus = [](int n) { return "local x = 1 return x" + Repeat(" + x", n - 1); };
  auto methods = [](int n) {
    return "local o = {n = 0} function o:m() self.n = self.n + 1 return self end return o" + Repeat(":m()", n) +
           ".n";
  };
  const std::vector<Case> cases = {
      {"elseif 250", elseifs(250), "249"},
      {"elseif 5000", elseifs(5000), "4999"},
      {"or 250", ors(250, "or"), "7"},
      {"or 20000", ors(20000, "or"), "7"},
      {"and 250", "local a = 1 return a" + Repeat(" and a", 249), "1"},
      {"or in a condition", "local a, b = false, 1 if a" + Repeat(" or a", 300) + " or b then return 'y' end", "y"},
      {"and in a condition", "local a = 1 if a" + Repeat(" and a", 300) + " then return 'y' end", "y"},
      {"plus 199", plus(199), "199"},
      {"plus 20000", plus(20000), "20000"},
      {"folded constants", "return 1" + Repeat(" + 1", 999), "1000"},
      {"mixed arithmetic", "local x = 2 return x * 3" + Repeat(" - 1", 300) + " + x", "-292"},
      {"methods 250", methods(250), "250"},
      {"calls of calls", "local function f() return f end return type(f" + Repeat("()", 300) + ")", "function"},
  };
  for (const auto& c : cases) {
    Sandbox sb(StandingLimits({.steps = 10000000, .max_src = 1 << 20}));
    EXPECT_EQ(RunIn(sb, c.src).text, c.want) << c.name;
  }
  // Real nesting keeps its cap.
  Sandbox sb(StandingLimits());
  std::string nested = "local x = true " + Repeat("if x then ", 250) + "return 1 " + Repeat("end ", 250);
  EXPECT_EQ(RunIn(sb, nested).text,
            "compile: compile error near line(1) demo: chunk has too many syntax levels");
}

TEST(Hostile, FormatMarkersNameLuaTypes) {
  Sandbox sb(StandingLimits());
  EXPECT_EQ(RunIn(sb, "return string.format('%y|%y|%y', 1, 2.5, 'x')").text,
            "%!y(number=1)|%!y(number=2.5)|%!y(string=x)");
}

void* RunDeepReentry(void* arg) {
  auto* out = static_cast<std::string*>(arg);
  Sandbox sb(StandingLimits({.call_size = 1000}));
  // Every level re-enters the interpreter through pcall, a native function,
  // until the nested-run bound stops it.
  *out = RunIn(sb, "local d = 0 local function f() d = d + 1 pcall(f) end f() return d").text;
  return nullptr;
}

TEST(Hostile, MinimumStackHoldsTheDeepestReentry) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kSandboxMinStackBytes), 0);
  std::string result;
  pthread_t th;
  ASSERT_EQ(pthread_create(&th, &attr, RunDeepReentry, &result), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  // Each level takes two nested runs: pcall's and the Lua function's.
  EXPECT_EQ(result, std::to_string(kMaxNestedRuns / 2));
}

}  // namespace
}  // namespace kivo::luavm
