#include "internal/jsonutil/first_value.h"

#include <string>

#include <gtest/gtest.h>

namespace kivo::jsonutil {
namespace {

TEST(ParseFirstValueTest, ReadsTheFirstValueAndSaysWhereItEnds) {
  struct Case {
    std::string text;
    std::string dump;  // of the value read
    size_t consumed;
  };
  const std::string deep = std::string(64, '[') + std::string(64, ']');
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})", 7},
      {" \n{\"a\":[1,2]}  \n", R"({"a":[1,2]})", 13},
      // what follows the value is left to the caller, however odd
      {R"({"a":1} {"b":2})", R"({"a":1})", 7},
      {R"({"a":1}x)", R"({"a":1})", 7},
      {"[1]]", "[1]", 3},
      {R"("a}" "b")", R"("a}")", 4},
      {R"("q\"}" ,)", R"("q\"}")", 6},
      {"true false", "true", 4},
      {"12 -1e400", "12", 2},
      {"-0.5,", "-0.5", 4},
      {"{}\xff", "{}", 2},  // invalid UTF-8 after the value is not read
      {std::string("{}\0{}", 5), "{}", 2},
      {deep + "]", deep, 128},
      {R"({"n":18446744073709551615})", R"({"n":18446744073709551615})", 26},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseFirstValue(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(Dump(got->value), c.dump);
    EXPECT_EQ(got->consumed, c.consumed);
  }
}

TEST(ParseFirstValueTest, RefusesAFirstValueThatParseStrictRefuses) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      // empty
      {"", "json: syntax error at offset 0"},
      {" \t\r\n", "json: syntax error at offset 4"},
      // cut short
      {R"({"a":1)", "json: syntax error at offset 6"},
      {R"(["x)", "json: syntax error at offset 3"},
      // nesting: 64 levels pass (above), 65 fail
      {std::string(65, '[') + std::string(65, ']'), "json: nesting too deep"},
      {R"({"a":1,"a":2} {})", R"(json: duplicate key "a")"},
      // invalid UTF-8 or a byte-order mark in the value
      {"\"\xff\" 1", "json: invalid UTF-8"},
      {"{\"\xed\xa0\x80\":1}", "json: invalid UTF-8"},
      {"\xef\xbb\xbf{}", "json: byte-order mark before value"},
      // numbers a double cannot hold, wherever they stand in the value
      {"1e400", "json: number out of range at offset 4"},
      {"[-1e400] 1", "json: number out of range at offset 6"},
      {R"({"n":1e400})", "json: number out of range at offset 9"},
      // a malformed token is not cut into a value and a rest
      {"12ab", "json: trailing data after value"},
      {"01", "json: trailing data after value"},
      {"tru", "json: syntax error at offset 3"},
      {"[1}", "json: syntax error at offset 2"},
      {",1", "json: syntax error at offset 0"},
      {std::string("nul\0l", 5), "json: syntax error at offset 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseFirstValue(c.text);
    ASSERT_FALSE(got.has_value()) << Dump(got->value);
    EXPECT_EQ(got.error().Text(), c.message);
  }
}

TEST(ParseFirstValueTest, LimitsApplyToTheValueNotToWhatFollows) {
  ParseLimits limits;
  limits.max_bytes = 8;
  limits.max_depth = 2;
  EXPECT_TRUE(ParseFirstValue(R"([[1]] and a long tail of anything)", limits).has_value());
  EXPECT_EQ(ParseFirstValue("[[[1]]]", limits).error().Text(), "json: nesting too deep");
  EXPECT_EQ(ParseFirstValue(R"("123456789")", limits).error().Text(), "json: document too large");

  // Deep input is scanned and refused without recursion.
  const std::string very_deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(ParseFirstValue(very_deep + " x").error().Text(), "json: nesting too deep");
}

}  // namespace
}  // namespace kivo::jsonutil
