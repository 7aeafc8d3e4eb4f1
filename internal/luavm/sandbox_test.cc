// Scripts run through the sandbox: the libraries as scripts see them, the
// budgets and the sandbox's own rules.
#include <atomic>

#include <gtest/gtest.h>

#include "internal/luavm/sandbox.h"
#include "internal/luavm/sandbox_testutil_test.h"

namespace kivo::luavm {
namespace {

using testing::StandingLimits;

// Compiles and calls src in sb; results joined by "," or "error: TEXT".
std::string RunIn(Sandbox& sb, std::string_view src, int nret = 8, const CancelCheck& ctx = nullptr) {
  auto fn = sb.Compile(src, "demo");
  if (!fn) return "compile: " + fn.error().Text();
  auto r = sb.Call(ctx, *fn, nret, {});
  if (!r) return "error: " + r.error().Text();
  std::string out;
  // Drop trailing nils so that cases list only what the script returned.
  size_t n = r->size();
  while (n > 0 && (*r)[n - 1].IsNil()) n--;
  // Nils between results are kept, so a script returning nil, false and an empty string gives
  // "nil,false,".
  for (size_t i = 0; i < n; i++) {
    if (i > 0) out += ",";
    out += ValueText((*r)[i]);
  }
  return out;
}

// A fresh sandbox per script, because a failed call breaks the one it ran in and many cases fail
// on purpose.
std::string Run(std::string_view src) {
  Sandbox sb(StandingLimits());
  return RunIn(sb, src);
}

// Error texts without the traceback.
std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

struct Case {
  const char* src;
  const char* want;
};

// Raised errors carry a traceback after their first line, so just the first line is compared.
// Results are cut the same way, so a case's expected text cannot hold a newline.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(FirstLine(Run(c.src)), c.want) << c.src;
}

// Names whose case yields "", such as string.dump and string.gfind, are absent from the table and
// read as nil. The select('#') case shows that a failed match returns one nil, which the joined
// text alone cannot tell from no result.
TEST(StringLib, Functions) {
  // Some expected values come from arithmetic: string.char(321) wraps to 321 - 256 = 65, "A"; rep
  // still allows 1024 * 1024 = 1048576 bytes but not 1025 * 1024. Byte 255 is not valid UTF-8 and
  // leaves lower as the replacement character, while %c writes 233 as the two-byte "é". The -2^63
  // cases try positions at the very bottom of the 64-bit range.
  RunCases({
      {"return string.byte('abc')", "97,98,99"},
      {"return string.byte('abc', 2)", "98"},
      {"return string.byte('abc', 2, 2)", "98"},
      {"return string.char(72, 105), string.char(321)", "Hi,A"},
      {"return string.find('x', '', 10)", "1,0"},
      {"return string.find('a.b', '.', 1, true)", "2,2"},
      {"return string.find('a.b', '.')", "1,1"},
      {"return string.find('abc', 'b', 10, true)", ""},
      {"return string.find('hello world', '(o)(r)')", "8,9,o,r"},
      {"return string.find('abc', '()b()')", "2,2,2,3"},
      {"return string.match('key=val', '(%w+)=(%w+)')", "key,val"},
      {"return string.match('abc', 'x')", ""},
      // More captures than a match keeps inline, and a gmatch over them.
      {"return string.match('abcdefgh', '(a)(b)(c)(d)(e)(f)(g)(h)')", "a,b,c,d,e,f,g,h"},
      {"local n = 0 for a, b, c, d in string.gmatch('abcd abcd xbcd', '(%a)(%a)(%a)(%a)') do n = n + #(a .. d) end "
       "return n",
       "6"},
      {"return select('#', string.match('abc', 'x'))", "1"},
      {"return ('x'):rep(3), ('ab'):upper(), #('abc')", "xxx,AB,3"},
      {"return string.rep('ab', 0), string.rep('', 5)", ","},
      {"return #string.rep(string.rep('a', 1024), 1024)", "1048576"},
      {"return string.rep(string.rep('a', 1024), 1025)", "error: demo:1: string too long"},
      {"return string.reverse('abc'), string.sub('hello', 2, 4), string.sub('hello', -3)", "cba,ell,llo"},
      {"return string.sub('abc', 5), string.sub('abc', 2, 1)", ","},
      {"return string.gsub('hello world', 'o', '%%')", "hell% w%rld,2"},
      {"return string.gsub('hello world', 'o', '%x')", "hell%x w%xrld,2"},
      {"return string.gsub('hello world', 'o', 0)",
       "error: demo:1: bad argument #3 to gsub (string or table or function expected, got number)"},
      {"return string.gsub('hello', 'l', 'L', 0)", "hello,0"},
      {"return string.gsub('abc', '%w', {a = true, b = 'B'})", "Bc,3"},
      {"return string.gsub('abc', '(%w)', '%1%1')", "aabbcc,3"},
      {"return string.gsub('abc', 'b', '%2')", "error: demo:1: invalid capture index"},
      {"return string.gsub('a b', '%w', function(c) return c:upper() end)", "A B,2"},
      {"return string.gsub(123, '2', 'x')", "1x3,1"},
      {"local r = {} for k, v in string.gmatch('a=1, b=2', '(%w+)=(%w+)') do r[#r+1] = k .. v end "
       "return table.concat(r, ';')",
       "a1;b2"},
      {"return string.find('abc', '(a')", "error: demo:1: unfinished capture at EOS"},
      {"return string.format('%d|%5.1f|%s|%x', 3.7, 3.7, 3.7, 3.7)", "3|  3.7|3.7|3"},
      {"return string.format('%d|%d|%d|%5s', '42', '4.9', 'abc', 'abc')", "42|4|abc|  abc"},
      {"return string.format('%q', 'a\\n\"b')", "\"a\\n\\\"b\""},
      {"return string.format('%+05d|%-4d|%05.1f', 42, 7, 2.5)", "+0042|7   |002.5"},
      {"return string.format('%c%c', 72, 233)", "Hé"},
      {"return string.format('%d %d', 1)", "1 %!d(MISSING)"},
      {"return string.format('%s %s', true, nil)", "true nil"},
      {"return string.lower('\\255\\195\\137')", "\xEF\xBF\xBD\xC3\xA9"},
      {"return string.upper('abc\\233')", "ABC\xEF\xBF\xBD"},
      {"return string.dump", ""},
      {"local m = -2^63 return string.byte('abc', m), string.match('abc', 'b', m), string.sub('abc', m, 2^63)",
       "nil,b,"},
      {"local t = {1, 2} return table.remove(t, -2^63), #t", "2,1"},
      {"return string.gfind", ""},
  });
}

// math.huge is the largest finite double here, so adding it to itself overflows to +Inf. mod and
// fmod differ for a negative dividend: -5 = -2 * 3 + 1 gives 1, and -5 = -1 * 3 - 2 gives -2.
TEST(MathAndTableLib, Functions) {
  // table.remove at 0 takes the last element, like a call with no position, while insert at 0
  // writes t[0] and leaves the length alone. A comparator that returns true for every pair defines
  // no order; that case checks that the sort still ends with 50 elements in place.
  RunCases({
      {"return math.huge == 1.7976931348623157e308, math.huge + math.huge", "true,+Inf"},
      {"return math.mod(-5, 3), math.fmod(-5, 3)", "1,-2"},
      {"return math.modf(-3.5)", "-3,-0.5"},
      {"return math.frexp(8)", "0.5,4"},
      {"return math.max(1, 5, 3), math.min(4, 2, 8)", "5,2"},
      {"return math.max()", "error: demo:1: wrong number of arguments"},
      {"return math.random(5, 5)", "5"},
      {"local r = math.random(1, 10, 99) return r >= 1 and r <= 10", "true"},
      {"return pcall(math.random, 0)", "false,demo:1: interval is empty"},
      {"return math.floor(3.7), math.ceil(3.2), math.abs(-2), math.sqrt(16)", "3,4,2,4"},
      {"return table.concat({1, 2, 3}, ',')", "1,2,3"},
      {"return table.concat({1, 2, 3}, ',', 5)", ""},
      {"return table.concat({1, 2, 3}, ',', 5, 6)", "3"},
      {"return table.concat({1, {}, 3})", "error: demo:1: invalid value (table) at index 2 in table for concat"},
      {"local t = {1, 2} table.insert(t, nil) return #t", "2"},
      {"local t = {1, 2} table.insert(t, 0, 'z') return t[0], #t", "z,2"},
      {"local t = {1, 2} table.insert(t, 1, 'z') return t[1], t[3]", "z,2"},
      {"local t = {'a', 'b', 'c'} return table.remove(t, 0), #t", "c,2"},
      {"local t = {'a', 'b', 'c'} return table.remove(t), table.remove(t, 1), t[1]", "c,a,b"},
      {"local t = {5, 2, 8, 1} table.sort(t) return table.concat(t, ' ')", "1 2 5 8"},
      {"local t = {5, 2, 8, 1} table.sort(t, function(a, b) return a > b end) return table.concat(t, ' ')",
       "8 5 2 1"},
      {"table.sort({3, 1}, nil)", "error: demo:1: bad argument #2 to sort (function expected, got nil)"},
      {"local t = {3, 1} t[4] = 2 table.sort(t)", "error: demo:1: attempt to compare nil with number"},
      {"local t = {} for i = 1, 50 do t[i] = i % 7 end table.sort(t, function() return true end) return #t", "50"},
      {"table.insert({})", "error: demo:1: wrong number of arguments"},
      {"return table.getn, table.maxn", ""},
  });
}

TEST(Sandbox, GlobalSurface) {
  // pairs(string) counts 14 keys: thirteen functions and __index. Invalid UTF-8 has three
  // outcomes: len gives nil, valid gives false and sub raises an argument error. utf8.sub('abc',
  // 5) starts past the end, so j = 3 is less than i = 5 and the result is empty.
  RunCases({
      {"return print, _G, setmetatable, getmetatable, rawget, loadstring, require, collectgarbage", ""},
      {"return type(utf8.len), type(math.huge), ('a'):rep(3)", "function,number,aaa"},
      {"local n = 0 for k in pairs(string) do n = n + 1 end return n", "14"},
      {"return utf8.len('h\\195\\169llo'), utf8.sub('h\\195\\169llo', 2, 3)", "5,\xC3\xA9l"},
      {"return utf8.len('\\255'), utf8.valid('\\255'), utf8.sub('abc', 5)", "nil,false,"},
      {"return utf8.sub('\\255')", "error: demo:1: bad argument #1 to sub (invalid utf-8)"},
  });
}

TEST(Sandbox, LimitsDefaults) {
  for (int64_t v : {0, -1}) {
    // The initialiser is positional, so it depends on the order of the first ten fields in Limits;
    // inserting or moving one there shifts the values. heap and clock are left at their own
    // initialisers.
    Limits in{v, v, v, v, std::chrono::nanoseconds(v), v, std::chrono::nanoseconds(v), static_cast<int>(v),
              static_cast<int>(v), static_cast<int>(v)};
    Limits l = in.WithDefaults();
    EXPECT_EQ(l.steps, 1000000);
    EXPECT_EQ(l.native, 1000000);
    EXPECT_EQ(l.bytes, 8388608);
    EXPECT_EQ(l.alloc, 16777216);
    EXPECT_EQ(l.timeout, std::chrono::milliseconds(200));
    EXPECT_EQ(l.max_src, 262144);
    EXPECT_EQ(l.compile, std::chrono::milliseconds(200));
    EXPECT_EQ(l.call_size, 128);
    EXPECT_EQ(l.reg_init, 1024);
    EXPECT_EQ(l.reg_max, 8192);
  }
}

TEST(Sandbox, CompileChecks) {
  // One sandbox serves all the checks, which works because a failed compile does not break it.
  Sandbox sb(StandingLimits());
  // 262144 is 256 << 10, the default source limit. Exactly that many bytes pass; the one added
  // next is too many.
  std::string src(262144, ' ');
  EXPECT_TRUE(sb.Compile(src, "x").has_value());
  src.push_back(' ');
  EXPECT_TRUE(sb.Compile(src, "x").error().Is(ErrSourceTooLarge));
  EXPECT_TRUE(sb.Compile("return " + std::string(128, '(') + "1" + std::string(128, ')'), "x").has_value());
  EXPECT_TRUE(sb.Compile("-- " + std::string(129, '['), "x").error().Is(ErrNestingTooDeep));
  // The three closers bring the depth to -3, so 130 openers peak at 127 and the source passes.
  EXPECT_TRUE(sb.Compile("-- ]]]" + std::string(130, '['), "x").has_value());
  auto bad = sb.Compile("x = = 1", "demo");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "demo line:1(column:5) near '=':   syntax error\n");
  EXPECT_TRUE(sb.Compile("return 1", "demo").has_value());
  EXPECT_EQ(sb.String(), "sandbox(broken=<nil>)");
}

TEST(Sandbox, SlowCompileIsADeadlineBudgetError) {
  // The clock moves on by `step` at every read, so the compile, which reads
  // it as it starts and as it ends, takes exactly `step` against the default
  // limit of 200 ms; taking exactly the limit is still in time.
  {
    testing::SteppingClock clock(std::chrono::milliseconds(200));
    Sandbox sb(Limits{.clock = &clock});
    auto r = sb.Compile("local x = 1 return x", "demo");
    // The streamed text is evaluated only when the check fails, which is when r does hold an
    // error.
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  }
  testing::SteppingClock clock(std::chrono::milliseconds(201));
  Sandbox sb(Limits{.clock = &clock});
  auto r = sb.Compile("local x = 1 return x", "demo");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "deadline exceeded");
  EXPECT_TRUE(r.error().Is(ErrDeadline));
  EXPECT_EQ(sb.String(), "sandbox(broken=<nil>)");  // compile failures never break it
}

TEST(Sandbox, FailedCallBreaksForGood) {
  Sandbox sb(StandingLimits());
  EXPECT_EQ(FirstLine(RunIn(sb, "error('boom')")), "error: demo:1: boom");
  EXPECT_EQ(RunIn(sb, "return 1"), "compile: lua state is broken");
  // The stored text includes the traceback, so the closing parenthesis is not on the first line.
  EXPECT_EQ(FirstLine(sb.String()), "sandbox(broken=demo:1: boom");
}

TEST(Sandbox, GlobalsSurviveBetweenCalls) {
  Sandbox sb(StandingLimits());
  EXPECT_EQ(RunIn(sb, "counter = (counter or 0) + 1 return counter"), "1");
  EXPECT_EQ(RunIn(sb, "counter = (counter or 0) + 1 return counter"), "2");
}

TEST(Sandbox, Budgets) {
  {
    Sandbox sb(StandingLimits({.steps = 1000}));
    // The loop cannot end by itself, and the inner pcall is in place to catch what stops it. Call
    // must report the exhausted budget all the same, as the bare cause without position or
    // traceback.
    auto fn = sb.Compile("local ok, e = pcall(function() while true do end end) after = true return ok, e", "demo");
    ASSERT_TRUE(fn.has_value());
    auto r = sb.Call(nullptr, *fn, 2, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "instruction budget exhausted");
    EXPECT_TRUE(r.error().Is(ErrInstructionBudget));
    EXPECT_TRUE(IsBudgetError(r.error()));
    EXPECT_EQ(sb.String(), "sandbox(broken=instruction budget exhausted)");
  }
  {
    // The script's own pcall sees the error with its position, and cannot
    // run on past it.
    Sandbox sb(StandingLimits({.steps = 1000}));
    auto fn = sb.Compile("local ok, e = pcall(function() while true do end end) caught = e", "demo");
    auto r = sb.Call(nullptr, *fn, 0, {});
    ASSERT_FALSE(r.has_value());
    // Read from the global table directly, since the broken sandbox would refuse another script.
    // nil means that the assignment after pcall did not run.
    EXPECT_TRUE(sb.state()->G->global->RawGetString("caught").IsNil());
  }
  // Each case sets one limit below what its script needs. With .bytes = 10 the subject has 12
  // bytes; with .alloc = 1000 the gsub would build 100 * 12 = 1200 bytes; with .native = 5000 the
  // sort of 1000 elements alone is charged 10000.
  struct B {
    Limits lim;
    const char* src;
    const char* want;
  } cases[] = {
      {Limits{.native = 100}, "return string.find(string.rep('a', 50), 'a*b')", "native work budget exhausted"},
      {Limits{.bytes = 10}, "return string.find('aaaaaaaaaaaa', 'b')", "scan/copy budget exhausted"},
      {Limits{.alloc = 100}, "local s = string.rep('a', 200)", "allocation budget exhausted"},
      {Limits{.alloc = 1 << 20}, "local t = {} t[67108863] = 1", "allocation budget exhausted"},
      // Appends within the array part's room are charged like growth.
      {Limits{.alloc = 16 * 20}, "local t = {} for i = 1, 21 do t[i] = i end", "allocation budget exhausted"},
      {Limits{.alloc = 1000}, "local s = string.format('%5000d', 1)", "allocation budget exhausted"},
      {Limits{.alloc = 1000}, "local s = string.gsub(string.rep('a', 100), 'a', 'bbbbbbbbbbbb')",
       "allocation budget exhausted"},
      {Limits{.native = 5000}, "local t = {} for i = 1, 1000 do t[i] = i end table.sort(t)",
       "native work budget exhausted"},
  };
  for (const auto& c : cases) {
    Sandbox sb(StandingLimits(c.lim));
    EXPECT_EQ(FirstLine(RunIn(sb, c.src)), std::string("error: ") + c.want) << c.src;
  }
}

// Searches for a pattern that opens with one byte (or one small class) skip
// the start positions that cannot match without running the matcher; the
// native budget must still see the work the matcher would have done there.
TEST(Sandbox, PatternSearchSkippingStartsStillDrawsNativeWork) {
  // 20,000 start positions the matcher would reject, two units each.
  const std::string subject = "local s = string.rep('a', 20000) .. 'bd' ";
  // expr is spliced into larger scripts, so it has to be a single expression; that is why the
  // gmatch loop is wrapped in a function called on the spot.
  struct Search {
    const char* expr;
    const char* ample;  // the result when the budget is ample
  } searches[] = {
      {"string.find(s, 'bd')", "20001,20002"},
      {"string.find(s, 'b', 10)", "20001,20001"},
      {"string.find(s, '[bc]d')", "20001,20002"},
      {"string.match(s, 'b+d')", "bd"},
      {"(function() local n = 0 for m in string.gmatch(s, 'bd') do n = n + 1 end return n end)()", "1"},
      {"select(2, string.gsub(s, 'b', 'c'))", "1"},
  };
  for (const auto& c : searches) {
    {
      // 20000 starts at two units each make 40000, four times this budget. The search from
      // position 10 still has 19991 such starts, or 39982 units.
      Sandbox sb(StandingLimits({.native = 10000}));
      EXPECT_EQ(FirstLine(RunIn(sb, subject + "return " + c.expr)), "error: native work budget exhausted")
          << c.expr;
    }
    {
      // The script's pcall catches the error, but the budget stays spent:
      // the statement after it never runs.
      Sandbox sb(StandingLimits({.native = 10000}));
      auto fn = sb.Compile(subject + "local ok, e = pcall(function() return " + c.expr + " end) caught = e", "demo");
      ASSERT_TRUE(fn.has_value()) << c.expr;
      auto r = sb.Call(nullptr, *fn, 0, {});
      ASSERT_FALSE(r.has_value()) << c.expr;
      EXPECT_TRUE(r.error().Is(ErrNativeBudget)) << c.expr;
      EXPECT_TRUE(sb.state()->G->global->RawGetString("caught").IsNil()) << c.expr;
    }
    {
      // 100000 covers the 40000 units with room to spare, so here the result itself is checked:
      // after 20000 times 'a', the 'b' is at 20001 and the 'd' at 20002.
      Sandbox sb(StandingLimits({.native = 100000}));
      EXPECT_EQ(FirstLine(RunIn(sb, subject + "return " + c.expr)), c.ample) << c.expr;
    }
  }
}

// AdvanceClock receives just the state, so it finds the clock through this pointer, which must be
// set before a script calls advance.
runtime::FakeClock* g_test_clock = nullptr;
int AdvanceClock(LState*) {
  g_test_clock->Advance(std::chrono::milliseconds(10));
  return 0;
}

TEST(Sandbox, DeadlineFollowsTheClockSeam) {
  runtime::FakeClock clock;
  g_test_clock = &clock;
  // The step limit is far beyond what the test runs, so the deadline ends the loop and not the
  // instruction budget. The timeout is the default of 200 ms.
  Sandbox sb(Limits{.steps = 1LL << 40, .clock = &clock});
  // Registered after construction, because the constructor removes globals outside its list.
  sb.state()->Register("advance", AdvanceClock);
  // Time moves only when the script says so: 20 advances reach the 200 ms
  // deadline, and the next poll (every 1024 instructions) notices.
  auto fn = sb.Compile("n = 0 while true do n = n + 1 if n % 2000 == 0 then advance() end end", "demo");
  ASSERT_TRUE(fn.has_value());
  const runtime::TimePoint start = clock.Now();
  auto r = sb.Call(nullptr, *fn, 0, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "deadline exceeded");
  EXPECT_TRUE(r.error().Is(ErrDeadline));
  // Exactly at the deadline is still in time: the 21st advance passes it.
  EXPECT_EQ(clock.Now() - start, std::chrono::milliseconds(210));
  // clock is a local of this test, so the pointer must not outlive it.
  g_test_clock = nullptr;
}

// The loops below run on far more steps than the polls that stop them
// need, on a clock that stands still: only the cancellation can end them in
// time, and a cancellation that went unnoticed still ends in a budget error.
constexpr int64_t kManySteps = 100000000;

TEST(Sandbox, CancellationIsNoticedAtPolls) {
  Sandbox sb(StandingLimits({.steps = kManySteps}));
  // The first three polls report nothing and the fourth cancels, so the call has to keep polling
  // to end this way.
  std::atomic<int> polls{0};
  CancelCheck ctx = [&]() -> std::optional<Error> {
    if (++polls > 3) return Error::New("context canceled");
    return std::nullopt;
  };
  EXPECT_EQ(RunIn(sb, "while true do end", 0, ctx), "error: context canceled");
}

TEST(Sandbox, CancelledContextEndsTheCall) {
  Sandbox sb(StandingLimits({.steps = kManySteps}));
  auto fn = sb.Compile("while true do end", "demo");
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  auto r = sb.Call(ctx, *fn, 0, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "context canceled");
  // Wrapping the cause in a budget error must not hide it: the same error answers to both
  // kCanceled and IsBudgetError.
  EXPECT_TRUE(r.error().Is(runtime::kCanceled));
  EXPECT_TRUE(IsBudgetError(r.error()));
}

TEST(Sandbox, DeepRecursionAndNestingFailCleanly) {
  // 1 + f(n) is not a tail call, as the addition waits for the result, so each level keeps its
  // frame until the call stack runs out.
  RunCases({
      {"local function f(n) return 1 + f(n) end return f(1)", "error: demo:1: stack overflow"},
  });
  Sandbox sb(StandingLimits());
  // Unary chains need no brackets, so only the compiler's own bound stops them.
  std::string minus = "return " + [] {
    std::string s;
    // The space after each minus matters: two minus signs in a row would start a comment, and
    // nothing would nest.
    for (int i = 0; i < 5000; i++) s += "- ";
    return s;
  }() + "x";
  auto r = sb.Compile(minus, "demo");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "compile error near line(1) demo: chunk has too many syntax levels");
}

}  // namespace
}  // namespace kivo::luavm

namespace kivo::luavm {
namespace {

TEST(Sandbox, GarbageIsCollectedBetweenCalls) {
  Sandbox sb(StandingLimits());
  // #keep is read before the new element is stored, so the first entry is 'k0'. Each call leaves
  // 2000 tables and 2000 strings as garbage and adds one string to the global keep.
  auto fn = sb.Compile(
      "keep = keep or {} keep[#keep + 1] = 'k' .. #keep "
      "local junk = {} for i = 1, 2000 do junk[i] = {i, tostring(i) .. 'x'} end "
      "return #keep, keep[1]",
      "demo");
  ASSERT_TRUE(fn.has_value());
  size_t peak = 0;
  for (int i = 0; i < 20; i++) {
    auto r = sb.Call(nullptr, *fn, 2, {});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(ValueText((*r)[0]), std::to_string(i + 1));
    EXPECT_EQ(ValueText((*r)[1]), "k0");
    // Sampled after a call and before the next one collects, while the garbage of this call is
    // still counted.
    peak = std::max(peak, sb.state()->G->heap_objects);
  }
  // Twenty calls make some 80,000 objects; only a bounded number survive.
  EXPECT_LT(peak, 30000u);
  // A result the host pins survives later calls and their collections.
  auto mk = sb.Compile("return {name = 'plugin', list = {1, 2, 3}}", "demo");
  auto made = sb.Call(nullptr, *mk, 1, {});
  ASSERT_TRUE(made.has_value());
  // The table is referenced from this test and not from the Lua state, so it must be pinned before
  // the next Call, which may collect it.
  LValue plugin = (*made)[0];
  sb.Pin(plugin);
  for (int i = 0; i < 5; i++) ASSERT_TRUE(sb.Call(nullptr, *fn, 2, {}).has_value());
  // Collects with no extra roots, so the pin alone has to keep the table and the list inside it.
  sb.state()->CollectGarbage({});
  auto read = sb.Compile("local p = ... return p.name .. #p.list", "demo");
  auto got = sb.Call(nullptr, *read, 1, {plugin});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(ValueText((*got)[0]), "plugin3");
  sb.Unpin(plugin);
  // A table the host made and passes in survives the collection at the call.
  LTable* arg = sb.state()->NewTable();
  arg->RawSetString(sb.state()->NewString("v"), sb.state()->Str("kept"));
  auto g = sb.Compile("local t = ... return t.v", "demo");
  auto r = sb.Call(nullptr, *g, 1, {LValue::Object(arg)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ValueText((*r)[0]), "kept");
}

}  // namespace
}  // namespace kivo::luavm
