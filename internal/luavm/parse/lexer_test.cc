/*
 * Runs short Lua snippets through Lexer and checks the token texts, kinds, positions and error
 * strings that come out. Most tests go through Tokens, which drains a Lexer into a list, or
 * through ErrorOf, which keeps only the failure text. Tests that need positions, kinds or the
 * pnewline flag step a Lexer by hand, because the list drops them.
 */
#include <gtest/gtest.h>

#include "internal/luavm/parse/lexer.h"

namespace kivo::luavm::parse {
namespace {

// All tokens as "str" (or the name for textless ones), or the error text.
std::vector<std::string> Tokens(std::string_view src, std::string* err = nullptr) {
  Lexer lx(src, "demo");
  std::vector<std::string> out;
  try {
    while (lx.Lex() != 0) out.push_back(lx.token.str.empty() ? lx.token.name : lx.token.str);
  } catch (ParseFailure& f) {
    // Tokens read before the failure are still returned, and err is left untouched on success, so
    // ErrorOf yields an empty string for valid input.
    if (err) *err = f.err.Text();
  }
  return out;
}

std::string ErrorOf(std::string_view src) {
  std::string e;
  Tokens(src, &e);
  return e;
}

TEST(Lexer, LineBreakKinds) {
  for (std::string_view src : {"a\nb", "a\rb", "a\r\nb", "a\n\rb"}) {
    Lexer lx(src, "demo");
    lx.Lex();
    lx.Lex();
    EXPECT_EQ(lx.token.str, "b");
    EXPECT_EQ(lx.token.pos.line, 2);
    EXPECT_EQ(lx.token.pos.column, 1);
  }
}

// One leading zero is dropped when a digit follows, so 007 becomes 07. A numeral also takes an
// adjacent dot, which splits 1..2 into two numerals, while the spaced form gives a concat token.
TEST(Lexer, Numerals) {
  struct Case {
    const char* src;
    std::vector<std::string> want;
  } cases[] = {
      {"012", {"12"}},
      {"00", {"0"}},
      {"007", {"07"}},
      {"0.5 .5 5. 1e10 1E+10 1e-3", {"0.5", ".5", "5.", "1e10", "1E+10", "1e-3"}},
      {"0x1F", {"0x1F"}},
      {"0x1.5", {"0x1", ".5"}},
      {"1..2", {"1.", ".2"}},
      {"1 .. 2", {"1", "..", "2"}},
      {"1.2.3", {"1.2", ".3"}},
      {".5.3", {".5.3"}},
      {"3abc", {"3", "abc"}},
      {"1e x", {"1e ", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.src), c.want) << c.src;
}

// Decimal escapes take at most three digits and wrap at 256: \0677 is byte 67 (C) and then 7, and
// \300 is 300 - 256 = 44, a comma.
TEST(Lexer, StringsAndEscapes) {
  struct Case {
    const char* src;
    std::string want;
  } cases[] = {
      {R"("a\tb")", "a\tb"},
      {R"("\0677")", "C7"},
      {R"("\256")", std::string(1, '\0')},
      {R"("\300")", ","},
      {R"("\z\q")", "zq"},
      {"\"a\\\nb\"", "a\nb"},
      {R"('it''s')", "it"},
      {"[==[\nabc]=]]==]", "abc]=]"},
      {"[[a[[b]]", "a[[b"},
      {"[[\r\nx]]", "x"},
  };
  for (const auto& c : cases) {
    auto t = Tokens(c.src);
    ASSERT_FALSE(t.empty()) << c.src;
    // Just the first token is compared, so 'it''s' passes with "it" although a second string
    // follows.
    EXPECT_EQ(t[0], c.want) << c.src;
  }
}

TEST(Lexer, CommentsAndKeywords) {
  EXPECT_EQ(Tokens("a --[==[ x\n y ]==] b"), (std::vector<std::string>{"a", "b"}));
  // Without a second bracket this is a line comment, so b on the next line survives.
  EXPECT_EQ(Tokens("a --[ x\n b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Tokens("goto x :: y ~= <= >= == ..."), (std::vector<std::string>{"goto", "x", "::", "y", "~=", "<=",
                                                                              ">=", "==", "..."}));
  Lexer lx("goto", "demo");
  EXPECT_EQ(lx.Lex(), ast::TGoto);
  EXPECT_EQ(lx.token.String(), "<type:TGoto, str:goto>");
  Lexer dot("a.b", "demo");
  dot.Lex();
  EXPECT_EQ(dot.Lex(), '.');
  EXPECT_EQ(dot.token.str, "");
}

TEST(Lexer, AmbiguousCallFlag) {
  struct Case {
    const char* src;
    bool want;
  } cases[] = {
      {"f()\n(g)", true},
      {"f()\n-- c\n(g)", false},
      {"x\n(g)", false},
      {"f() (g)", false},
  };
  for (const auto& c : cases) {
    Lexer lx(c.src, "demo");
    // Accumulates over the whole chunk, as pnewline is read afresh after each token.
    bool flag = false;
    while (lx.Lex() != 0) flag = lx.pnewline || flag;
    EXPECT_EQ(flag, c.want) << c.src;
  }
}

TEST(Lexer, Errors) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"0x", "demo line:1(column:2) near '0x':   illegal hexadecimal number\n"},
      {"0xG", "demo line:1(column:2) near '0x':   illegal hexadecimal number\n"},
      {"a ~ b", "demo line:1(column:3) near '~':   Invalid '~' token\n"},
      {"a $", "demo line:1(column:3) near '$':   Invalid token\n"},
      {"a \f b", "demo line:1(column:3) near '\f':   Invalid token\n"},
      {"'abc\nx'", "demo line:2(column:0) near 'abc':   unterminated string\n"},
      {"'abc", "demo at EOF:   unterminated string\n"},
      {"[=x", "demo line:1(column:3) near 'x':   invalid multiline string\n"},
      {"[[abc", "demo at EOF:   unterminated multiline string\n"},
      {"--[[abc", "demo at EOF:   invalid multiline comment\n"},
      {"--[=x\n", "demo line:1(column:5) near '':   invalid multiline comment\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.src), c.want) << c.src;
}

}  // namespace
}  // namespace kivo::luavm::parse
