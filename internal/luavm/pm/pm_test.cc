#include <gtest/gtest.h>

#include "internal/luavm/pm/pm.h"

namespace kivo::luavm::pm {
namespace {

// Matches as "b-e" (with captures "|text" or "|@pos"), or the error text.
std::string Matches(std::string_view pat, std::string_view src, int limit = -1) {
  auto [ms, err] = Find(pat, src, 0, limit, StepHook{});
  if (err) return "error: " + err->Text();
  std::string out;
  for (const auto& m : ms) {
    if (!out.empty()) out += " ";
    out += std::to_string(m.Capture(0)) + "-" + std::to_string(m.Capture(1));
    for (size_t i = 2; i + 1 < m.CaptureLength(); i += 2) {
      if (m.IsPosCapture(i)) {
        out += "|@" + std::to_string(m.Capture(i));
      } else {
        out += '|';
        out += src.substr(m.Capture(i), m.Capture(i + 1) - m.Capture(i));
      }
    }
  }
  return out;
}

TEST(Patterns, Table) {
  struct Case {
    const char* pat;
    const char* src;
    const char* want;
  } cases[] = {
      {"a*", "aaa", "0-3 3-3"},
      {"^b", "abc", ""},
      {"(a)%1", "aa", "0-2|a"},
      {"(a%1)", "aa", "error: invalid capture index"},
      {"%0", "a", "error: invalid capture index at 0"},
      {"[a-", "a", "error: unexpected EOS at 2"},
      {"(a", "a", "error: unfinished capture at EOS"},
      {"a)", "a", "error: invalid ')' at 0"},
      {"[]]", "]", "0-1"},
      {"[a-]", "-a", "0-1 1-2"},
      {"[%a-z]", "az-", ""},
      {"%bxy", "xaxbyy", "0-6"},
      {"a%b", "ab", ""},
      {"()a()", "a", "0-1|@1|@2"},
      {"a$b", "a$b", "0-3"},
      {"a$", "aba", "2-3"},
      {"%f[%w]", "fa", "0-2"},
      {"%d+", "ab12cd345", "2-4 6-9"},
      {"a-b", "aaab", "0-4"},
      {"a?b", "b ab", "0-1 2-4"},
      {"[^%s]+", "hi there", "0-2 3-8"},
      {"%u%l*", "Hello World", "0-5 6-11"},
      {"(h)(e)", "he", "0-2|h|e"},
      {"()%1()", "a", "0-0|@1|@1 1-1|@2|@2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Matches(c.pat, c.src), c.want) << c.pat << " on " << c.src;
  EXPECT_EQ(Matches("a", "aaa", 1), "0-1");
  EXPECT_EQ(Matches("a", "aaa", 0), "");
}

TEST(Patterns, StepHookStopsAndDepthIsBounded) {
  int steps = 0;
  StepHook hook{[](void* c) { return ++*static_cast<int*>(c) > 50; }, &steps};
  auto [ms, err] = Find("a*b", std::string(100, 'a'), 0, -1, hook);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "pattern work budget exhausted");
  // A repetition over a long subject nests deeply without touching the
  // machine stack; past the limit it fails cleanly.
  std::string big(kMaxDepth + 10, 'a');
  auto [ms2, err2] = Find("a*$", big, 0, 1, StepHook{});
  ASSERT_TRUE(err2.has_value());
  EXPECT_EQ(err2->Text(), "pattern/input too complex");
  std::string ok(100000, 'a');
  auto [ms3, err3] = Find("^a*$", ok, 0, 1, StepHook{});
  EXPECT_FALSE(err3.has_value());
  ASSERT_EQ(ms3.size(), 1u);
  EXPECT_EQ(ms3[0].Capture(1), 100000u);
}

// Counts every unit a search charges, one by one or in bulk.
struct Meter {
  uint64_t units = 0;
  StepHook Hook() {
    return StepHook{[](void* c) {
                      ++static_cast<Meter*>(c)->units;
                      return false;
                    },
                    this, [](void* c, uint64_t n) {
                      static_cast<Meter*>(c)->units += n;
                      return false;
                    }};
  }
};

// What the search costs when the matcher is tried at every start position
// in turn, as the plain loop does: the anchored pattern runs the matcher at
// exactly one start, with nothing skipped.
uint64_t PlainLoopCost(const std::string& pat, std::string_view src, size_t offset) {
  uint64_t total = 0;
  for (size_t start = offset; start <= src.size();) {
    Meter m;
    auto [ms, err] = Find("^" + pat, src, start, 1, m.Hook());
    EXPECT_FALSE(err.has_value());
    total += m.units;
    start++;
    if (!ms.empty() && ms[0].Capture(1) > start) start = ms[0].Capture(1);
  }
  return total;
}

TEST(Patterns, SkippedStartsCostWhatThePlainLoopSpends) {
  struct Case {
    const char* pat;
    std::string src;
    size_t offset;
  } cases[] = {
      {"b", std::string(5000, 'a'), 0},         // one byte: memchr finds nothing
      {"b", std::string(3000, 'a') + "b", 0},  // ... and a match at the end
      {"ab", "xxabyyyabzab", 0},
      {"b+", "aabbbaab", 0},
      {"b", "aaab", 4},  // from the end of the subject
      {"b", "", 0},
      {"[bc]d", std::string(4000, 'a') + "cd", 0},  // a class of more bytes
      {"[bc]d", "abdcdxc", 1},
      {"(b)", "aaab", 0},  // no fast path: the table's control
  };
  for (const auto& c : cases) {
    Meter m;
    auto [ms, err] = Find(c.pat, c.src, c.offset, -1, m.Hook());
    EXPECT_FALSE(err.has_value());
    EXPECT_EQ(m.units, PlainLoopCost(c.pat, c.src, c.offset)) << c.pat << " on " << c.src.substr(0, 20);
  }
  // A budget the plain loop would exhaust stops the skip as well.
  int steps = 0;
  StepHook hook{[](void* c) { return ++*static_cast<int*>(c) > 1000; }, &steps};
  auto [ms, err] = Find("b", std::string(5000, 'a'), 0, -1, hook);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "pattern work budget exhausted");
}

}  // namespace
}  // namespace kivo::luavm::pm
