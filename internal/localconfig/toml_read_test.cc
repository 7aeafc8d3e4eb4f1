#include "internal/localconfig/toml_read.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kivo::localconfig {
namespace {

// "" when the text reads, else "line L, column C: message".
std::string ReadError(std::string_view text) {
  auto r = ReadToml(text);
  if (r) return "";
  return "line " + std::to_string(r.error().line) + ", column " + std::to_string(r.error().column) + ": " +
         r.error().message;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Levels of tables and arrays below `n` (the root table is level 0).
int Depth(const toml::node& n) {
  int below = 0;
  if (const auto* t = n.as_table()) {
    for (const auto& [k, v] : *t) below = std::max(below, Depth(v) + (v.is_table() || v.is_array() ? 1 : 0));
  } else if (const auto* a = n.as_array()) {
    for (const auto& v : *a) below = std::max(below, Depth(v) + (v.is_table() || v.is_array() ? 1 : 0));
  }
  return below;
}

// Outside strings and comments TOML allows only ASCII; inside every string
// form and in comments any character stands. A document that reads is also
// parsed by toml++ here, which under the sanitizer build proves that it
// never met a character it mishandles.
TEST(ReadToml, NonAsciiStandsOnlyInStringsAndComments) {
  struct Case {
    std::string doc, want;
  };
  const Case cases[] = {
      // Valid: every string form, keys, comments.
      {"a = \"§é\"\n", ""},
      {"a = 'ü'\n", ""},
      {"a = \"\"\"\nÄ\n\"\"\"\n", ""},
      {"a = '''Ω'''\n", ""},
      {"a = '''\n§\n'''\n", ""},
      {"# café\na = 1 # ŝ\n", ""},
      {"#§", ""},
      {"\"ключ\" = 1\n", ""},
      {"[ \"§\" ]\nb = 1\n", ""},
      {"[[ 'ü' . \"ö\" ]]\n", ""},
      {"a.\"ü\".'ö' = 1\n", ""},
      {"a = { \"é\" = 'ö', b = [\"ü\", { c = \"§\" }] }\n", ""},
      {"a = [\n  \"é\", # ü ] } \" '\n  'ö',\n]\n", ""},
      {"a = \"x\\\"§\"\n", ""},
      {"a = \"\\\\§\"\n", ""},
      {"a = \"\\u00A7§\"\n", ""},
      {"a = \"#§\"\nb = '#ü'\n", ""},
      {"a = 'x' # '§\n", ""},
      {"a = '\\§'\n", ""},
      {"a = \"\"\"x\\\"§\"\"\"\n", ""},
      {"a = \"\"\"\\\\§\"\"\"\n", ""},
      {"a = \"\"\"§\"\"\"\"\n", ""},
      {"a = \"\"\"§\"\"\"\"\"\n", ""},
      {"a = \"\"\" \"\" § \"\"\"\n", ""},
      {"a = ''' '' § '''\n", ""},
      {"a = \"\"\"x\\\n  y§\"\"\"\n", ""},
      {"a = \"\"\"x\\\n\"§\"\"\"\n", ""},
      {"a = '''x\\\n§'''\n", ""},
      {"a = \"é\"\r\n# ö\r\nb = 'ü'\r\n", ""},
      {"a = \"\"\r\nb = ''\r\n\"\" = 'é'\n", ""},
      // Invalid: outside strings and comments, with line and column in
      // characters.
      {"[§]\n", "line 1, column 2: character U+00A7 is not allowed outside strings and comments"},
      {"é = 1\n", "line 1, column 1: character U+00E9 is not allowed outside strings and comments"},
      {"a = 1\nb = §\n", "line 2, column 5: character U+00A7 is not allowed outside strings and comments"},
      {"a = \"x\" §\n", "line 1, column 9: character U+00A7 is not allowed outside strings and comments"},
      {"a = [1, \u0499]\n", "line 1, column 9: character U+0499 is not allowed outside strings and comments"},
      {"a = {b = 1, \u00A1 = 2}\n", "line 1, column 13: character U+00A1 is not allowed outside strings and comments"},
      {"a.\u1700 = 1\n", "line 1, column 3: character U+1700 is not allowed outside strings and comments"},
      {"a = 1\u2c00\n", "line 1, column 6: character U+2C00 is not allowed outside strings and comments"},
      {"a\u3000= 1\n", "line 1, column 2: character U+3000 is not allowed outside strings and comments"},
      {"a = \"\"\"é\"\"\"§\n", "line 1, column 12: character U+00A7 is not allowed outside strings and comments"},
      {"a = '''x'''ü\n", "line 1, column 12: character U+00FC is not allowed outside strings and comments"},
      {"# é\nü = 1\n", "line 2, column 1: character U+00FC is not allowed outside strings and comments"},
      {"a = \"x\nü = 1\n", "line 2, column 1: character U+00FC is not allowed outside strings and comments"},
      {"a = 1 \xff\n", "line 1, column 7: byte 0xFF is not valid UTF-8"},
      // A quote within a bare value opens no string: toml++ reads the value
      // on to the next separator.
      {"a = 0\"20\u0437iB\"\n", "line 1, column 9: character U+0437 is not allowed outside strings and comments"},
      {"a = [true'\u00e9']\n", "line 1, column 11: character U+00E9 is not allowed outside strings and comments"},
      // Nor does a bracket or a brace within one.
      {"a = -[\"\u025d\"]\n", "line 1, column 8: character U+025D is not allowed outside strings and comments"},
      {"a = [1, 2x{'\u00e9'}]\n", "line 1, column 13: character U+00E9 is not allowed outside strings and comments"},
      {"a = -[\"..........\u025d\"\n[config]\namanif =\ne",
       "line 1, column 18: character U+025D is not allowed outside strings and comments"},
      // Inside a multi-line basic string, the two places toml++ asks whether
      // a character is white space.
      {"a = \"\"\"\\§\"\"\"\n", "line 1, column 9: character U+00A7 is not allowed after a backslash"},
      {"a = \"\"\"\\  §\"\"\"\n", "line 1, column 11: character U+00A7 is not allowed after a backslash"},
      {"a = \"\"\"x\\\n§\"\"\"\n",
       "line 2, column 1: character U+00A7 is not allowed at the start of a line continued by a backslash"},
      {"a = \"\"\"x\\  \r\n \n\t ü\"\"\"\n",
       "line 3, column 3: character U+00FC is not allowed at the start of a line continued by a backslash"},
      // The control-character check still comes first and counts the same
      // columns.
      {"\"é\" = \"\x01\"\n", "line 1, column 8: control character U+0001 is not allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadError(c.doc), c.want) << c.doc;
}

// The depth counts every part of a table header and of a dotted key, and
// every inline table and array; the bound is exact against the tree toml++
// builds.
TEST(ReadToml, NestingIsBoundedAtEveryLevelKind) {
  const std::string too_deep = "tables and arrays nest more than 256 levels deep";
  auto dotted = [](int parts) { return fmt::format("a{}", Repeat(".a", parts - 1)); };
  struct Case {
    std::string doc;
    std::string want;  // "" = reads, with depth exactly 256
  };
  const Case cases[] = {
      {fmt::format("[{}]\n", dotted(256)), ""},
      {fmt::format("[{}]\n", dotted(257)), "line 1, column 1: " + too_deep},
      {fmt::format("[[{}]]\n", dotted(255)), ""},
      {fmt::format("[[{}]]\n", dotted(256)), "line 1, column 1: " + too_deep},
      {dotted(257) + " = 1\n", ""},
      {dotted(258) + " = 1\n", "line 1, column 1: " + too_deep},
      {dotted(256) + " = {}\n", ""},
      {dotted(257) + " = {}\n", "line 1, column 517: " + too_deep},
      {fmt::format("a = {}{}\n", Repeat("[", 256), Repeat("]", 256)), ""},
      {fmt::format("a = {}{}\n", Repeat("[", 257), Repeat("]", 257)), "line 1, column 261: " + too_deep},
      {fmt::format("[{}]\nx = 1\n{} = [1]\n", dotted(200), dotted(56)), ""},
      {fmt::format("[{}]\nx = 1\n{} = [[1]]\n", dotted(200), dotted(56)), "line 3, column 116: " + too_deep},
      {fmt::format("[{}]\n{} = {{ {} = [1] }}\n", dotted(100), dotted(100), dotted(56)), ""},
      {fmt::format("[{}]\n{} = {{ {} = [1] }}\n", dotted(100), dotted(100), dotted(57)),
       "line 2, column 321: " + too_deep},
      {fmt::format("a = [1, [2, {}{}], {{b = 3}}]\n", Repeat("[", 254), Repeat("]", 254)), ""},
      {fmt::format("a = [1, [2, {}{}], {{b = 3}}]\n", Repeat("[", 255), Repeat("]", 255)),
       "line 1, column 267: " + too_deep},
      {fmt::format("a = [ {{ b = [ {{ c.d = {{ }} }} ] }} ]\n[z{}]\n", Repeat(".z", 255)), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadError(c.doc), c.want) << c.doc;
    if (c.want.empty()) {
      auto r = ReadToml(c.doc);
      ASSERT_TRUE(r) << c.doc;
      EXPECT_EQ(Depth(*r), 256) << c.doc;
    }
  }
  // A deep document is refused at its first excess, whatever its size.
  EXPECT_EQ(ReadError(fmt::format("[{}]\n", dotted(2'000'000))), "line 1, column 1: " + too_deep);
  EXPECT_EQ(ReadError(fmt::format("a = {}", Repeat("[", 2'000'000))), "line 1, column 261: " + too_deep);
}

}  // namespace
}  // namespace kivo::localconfig
