/*
 * Pins down which texts ParseStrict accepts, and the exact error for those it refuses. Two tables
 * cover content: refused texts with their messages, and accepted texts with what Dump makes of
 * them. The remaining parser tests vary ParseLimits to try both sides of the depth and byte
 * limits, and feed input deep enough to exhaust the stack of a recursive parser. A last test
 * covers Dump on values that were built in code.
 */
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"

namespace kivo::jsonutil {
namespace {

// Wraps `inner` in `depth` containers, arrays at even levels and objects at odd ones, so both
// kinds count towards the limit. Nested(3) is [{"k":[1]}], and Nested(0) is just `inner`.
std::string Nested(int depth, std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += (i % 2 == 0) ? "[" : "{\"k\":";
  s += inner;
  // Runs backwards so that each closing bracket matches the one opened at the same level.
  for (int i = depth - 1; i >= 0; --i) s += (i % 2 == 0) ? "]" : "}";
  return s;
}

TEST(ParseStrictTest, RefusesWhatThePermissiveParserLetsThrough) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Longer than the 64 characters of a key that an error message quotes, so the expected text ends
  // in "...".
  const std::string long_key(100, 'k');
  // Offsets count bytes from 0, and a text that ends too early is reported at its length: "  \n"
  // at 3. Where a text has two faults, the message shows which wins: "1 \xfe" is invalid UTF-8,
  // not trailing data. In "01" the 0 is already a whole value and the 1 trails it. A lone high
  // surrogate is reported at the byte after its escape, where the low half should begin, a lone
  // low one at its own last digit.
  const Case cases[] = {
      // duplicate keys, compared after escapes are resolved
      {R"({"a":1,"a":2})", R"(json: duplicate key "a")"},
      {R"({"a":1,"a":1})", R"(json: duplicate key "a")"},
      {R"({"x":{"b":1,"c":2,"b":3}})", R"(json: duplicate key "b")"},
      {R"({"a\u0062":1,"ab":2})", R"(json: duplicate key "ab")"},
      {R"({"a\"b":1,"a\"b":2})", R"(json: duplicate key "a\"b")"},
      {R"({"\n":1,"\n":2})", R"(json: duplicate key "\n")"},
      {"{\"" + long_key + "\":1,\"" + long_key + "\":2}",
       "json: duplicate key \"" + long_key.substr(0, 64) + "...\""},
      // trailing content
      {R"({"a":1} x)", "json: trailing data after value"},
      {"{}{}", "json: trailing data after value"},
      {"[1]]", "json: trailing data after value"},
      {"1 2", "json: trailing data after value"},
      {"01", "json: trailing data after value"},
      {R"("a" "b")", "json: trailing data after value"},
      // nlohmann stops reading at a NUL byte
      {std::string("null\0", 5), "json: syntax error at offset 4"},
      {std::string("{}\0{}", 5), "json: syntax error at offset 2"},
      {std::string("\"a\0\"", 4), "json: syntax error at offset 2"},
      {"true //", "json: trailing data after value"},
      // invalid UTF-8 anywhere in the text
      {"\"\xff\"", "json: invalid UTF-8"},
      {"\"\xc0\xaf\"", "json: invalid UTF-8"},                // overlong '/'
      {"\"\xed\xa0\x80\"", "json: invalid UTF-8"},            // encoded surrogate
      {"{\"a\":\"\xf4\x90\x80\x80\"}", "json: invalid UTF-8"},  // above U+10FFFF
      {"\"\xe2\x82\"", "json: invalid UTF-8"},                // cut short
      {"{\"\x80\":1}", "json: invalid UTF-8"},
      {"1 \xfe", "json: invalid UTF-8"},
      {"\xef\xbb\xbf{}", "json: byte-order mark before value"},
      // syntax, with the offset of the offending byte
      {"", "json: syntax error at offset 0"},
      {"  \n", "json: syntax error at offset 3"},
      {"[1,]", "json: syntax error at offset 3"},
      {R"({"a":1,})", "json: syntax error at offset 7"},
      {"{'a':1}", "json: syntax error at offset 1"},
      {"[NaN]", "json: syntax error at offset 1"},
      {"Infinity", "json: syntax error at offset 0"},
      {"// c\n{}", "json: syntax error at offset 0"},
      {"\"a\x01\"", "json: syntax error at offset 2"},
      {R"("\ud800")", "json: syntax error at offset 7"},   // lone high surrogate
      {R"("\udc00x")", "json: syntax error at offset 6"},  // lone low surrogate
      {"[", "json: syntax error at offset 1"},
      {R"({"a":1)", "json: syntax error at offset 6"},
      {"1e400", "json: number out of range at offset 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseStrict(c.text);
    // The streamed Dump runs only when the check fails, that is, when there is a value to show.
    // The failure also ends the loop, so later rows are not tried.
    ASSERT_FALSE(got.has_value()) << Dump(*got);
    EXPECT_EQ(got.error().Text(), c.message);
  }
}

TEST(ParseStrictTest, AcceptsStrictJsonAndDumpsItCanonically) {
  struct Case {
    std::string text;
    std::string dump;
  };
  const Case cases[] = {
      {" \t\r\n{\"b\":1, \"a\":[true,false,null]} \t\r\n", R"({"a":[true,false,null],"b":1})"},
      {R"({"x":{"k":1},"y":{"k":1}})", R"({"x":{"k":1},"y":{"k":1}})"},  // same key, different objects
      {R"([{"k":1},{"k":2}])", R"([{"k":1},{"k":2}])"},
      {R"({"":0})", R"({"":0})"},
      {R"("\u00e9\ud83d\ude00")", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"\"\xc3\xa9\xf4\x8f\xbf\xbf\"", "\"\xc3\xa9\xf4\x8f\xbf\xbf\""},
      {R"("\u0000\/")", R"("\u0000/")"},
      {"-0", "0"},
      {"-1.5e2", "-150.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseStrict(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(Dump(*got), c.dump);
  }
}

TEST(ParseStrictTest, DepthLimitCountsOpenContainers) {
  // A limit of 0 leaves only scalars: Nested(0) is "1" and passes, while "[]" is refused.
  for (int limit : {0, 1, 3, 64}) {
    SCOPED_TRACE(limit);
    ParseLimits limits;
    limits.max_depth = limit;
    EXPECT_TRUE(ParseStrict("7", limits).has_value());
    EXPECT_TRUE(ParseStrict(Nested(limit), limits).has_value());
    // An empty container at the limit still counts as one more level, although it holds nothing.
    EXPECT_FALSE(ParseStrict(Nested(limit, "[]"), limits).has_value());
    auto deep = ParseStrict(Nested(limit + 1), limits);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().Text(), "json: nesting too deep");
  }
  // The default: 64 levels pass, 65 fail; siblings do not add up.
  EXPECT_TRUE(ParseStrict(Nested(64)).has_value());
  EXPECT_FALSE(ParseStrict(Nested(65)).has_value());
  // Opens 127 containers in all, but at most 1 + 63 = 64 at once. A count that did not fall at
  // each closing bracket would refuse it.
  EXPECT_TRUE(ParseStrict(fmt::format("[{},{}]", Nested(63), Nested(63))).has_value());
}

// Neither the parser nor the builder recurses, so a deep document is
// refused (or, under a raised limit, built) without exhausting the stack.
TEST(ParseStrictTest, VeryDeepInputDoesNotRecurse) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto refused = ParseStrict(deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "json: nesting too deep");

  ParseLimits raised;
  // Far above the 200000 levels of the text, so the builder has to build them all.
  raised.max_depth = 1 << 30;
  auto built = ParseStrict(deep, raised);
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  // Looks at the outermost value only, since dumping or comparing the whole would recurse once per
  // level inside nlohmann.
  EXPECT_TRUE(built->is_array());
}

TEST(ParseStrictTest, ByteLimitIsInclusive) {
  const std::string doc = R"({"data":"0123456789"})";
  ParseLimits limits;
  // The text is 21 bytes long, so it passes with a limit of 21 and fails with 20.
  limits.max_bytes = doc.size();
  EXPECT_TRUE(ParseStrict(doc, limits).has_value());
  limits.max_bytes = doc.size() - 1;
  auto over = ParseStrict(doc, limits);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "json: document too large");

  // The size is checked before anything is read.
  limits.max_bytes = 3;
  // The text is both too long and invalid UTF-8, so the message tells which check came first.
  EXPECT_EQ(ParseStrict("\xff\xff\xff\xff", limits).error().Text(), "json: document too large");
}

TEST(DumpTest, IsCompactSortedAndNeverThrows) {
  // Keys are given out of order at both levels, so the expected text shows that nested objects are
  // sorted too.
  Json v = {{"b", 1}, {"a", {{"y", "t"}, {"x", nullptr}}}};
  EXPECT_EQ(Dump(v), R"({"a":{"x":null,"y":"t"},"b":1})");
  // Invalid UTF-8 that did not come from ParseStrict is replaced, not thrown.
  EXPECT_EQ(Dump(Json("a\xff")), "\"a\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace kivo::jsonutil
