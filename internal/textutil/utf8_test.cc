/*
 * Pins each text helper to tables of byte strings chosen at the edges of the encoding, and to
 * exhaustive loops where a table would leave gaps. Validity, counting and decoding are checked
 * against each other on the same texts. White space is compared with ICU, which acts as the
 * independent reference. The fast handling of ASCII gets tests of its own, because it must give
 * the same answers as the general rules wherever an ASCII byte stands in a text.
 */
#include "internal/textutil/utf8.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace kivo::textutil {
namespace {

TEST(Utf8Test, ValidityAndDecoding) {
  struct Case {
    std::string text;
    bool valid;
    size_t code_points;
  };
  // The valid multi-byte rows hold the first and last code point of a range: U+0080 and U+07FF,
  // U+0800 and U+D7FF, U+E000 and U+FFFF, U+10000 and U+10FFFF. Spaces count too, so four
  // characters and three blanks make 7. In the invalid rows the bytes count singly: a cut
  // three-byte sequence followed by "x" gives 3. The NUL row passes its length, as the literal
  // alone would end at the NUL.
  const Case cases[] = {
      {"", true, 0},
      {"plain ascii", true, 11},
      {std::string("nul\0inside", 10), true, 10},
      {"\xc2\x80 \xdf\xbf", true, 3},
      {"\xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf", true, 7},
      {"\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", true, 3},
      {"\x80", false, 1},
      {"\xc1\xbf", false, 2},          // overlong
      {"\xe0\x9f\xbf", false, 3},      // overlong
      {"\xf0\x8f\xbf\xbf", false, 4},  // overlong
      {"\xed\xa0\x80", false, 3},      // surrogate
      {"\xed\xbf\xbf", false, 3},      // surrogate
      {"\xf4\x90\x80\x80", false, 4},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false, 4},
      {"\xff", false, 1},
      {"\xe2\x82", false, 2},  // truncated
      {"\xe2\x82x", false, 3},
      {"\xf0\x9f\x98", false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(ValidUtf8(c.text), c.valid);
    EXPECT_EQ(CountCodePoints(c.text), c.code_points);
  }
}

// ASCII is skipped eight bytes at a time: a byte that is not ASCII is seen
// at every offset and word position of a long text, and the run ends right
// before it.
TEST(Utf8Test, AsciiRunsEndAtTheFirstByteThatIsNotAscii) {
  // Forty bytes are five whole words; a start at 37 leaves three bytes, less than a word, and a
  // start at 40 leaves none.
  const std::string ascii(40, 'a');
  EXPECT_EQ(AsciiRunEnd(ascii, 0), ascii.size());
  EXPECT_EQ(AsciiRunEnd(ascii, 37), ascii.size());
  EXPECT_EQ(AsciiRunEnd(ascii, 40), ascii.size());
  EXPECT_EQ(AsciiRunEnd("", 0), 0u);
  for (size_t at = 0; at < ascii.size(); ++at) {
    for (const char* bad : {"\x80", "\xff", "\xc3"}) {
      std::string s = ascii;
      s[at] = bad[0];
      SCOPED_TRACE(testing::Message() << "at " << at << " byte " << int(static_cast<uint8_t>(bad[0])));
      // Varying the start as well as the position shifts the bad byte through every place in a
      // word. With the start at the bad byte itself the run is empty and its end equals its start.
      for (size_t from = 0; from <= at; ++from) EXPECT_EQ(AsciiRunEnd(s, from), at);
      EXPECT_EQ(AsciiRunEnd(s, at + 1), ascii.size());
      // Each of the three bytes is ill-formed here: 0x80 continues nothing, 0xff never occurs in
      // UTF-8, and 0xc3 is followed by "a" or by the end of the text.
      EXPECT_FALSE(ValidUtf8(s));
    }
    std::string ok = ascii;
    ok.replace(at, 1, "\xc3\xa9");  // a well-formed character anywhere
    EXPECT_TRUE(ValidUtf8(ok)) << at;
    EXPECT_EQ(AsciiRunEnd(ok, 0), at);
  }
}

TEST(Utf8Test, DecodeAndAppendRoundTripEveryLength) {
  // These values sit on both sides of each change in encoded length and of the surrogate gap,
  // where a wrong bound would show first.
  for (char32_t cp : {U'\0', U'A', char32_t{0x7f}, char32_t{0x80}, char32_t{0x7ff},
                      char32_t{0x800}, char32_t{0xd7ff}, char32_t{0xe000}, char32_t{0xfffd},
                      char32_t{0x10000}, char32_t{0x10ffff}}) {
    std::string s;
    AppendCodePoint(s, cp);
    char32_t back = 0;
    EXPECT_EQ(DecodeCodePoint(s, 0, back), s.size()) << std::hex << uint32_t(cp);
    EXPECT_EQ(back, cp);
    EXPECT_TRUE(ValidUtf8(s));
  }
  // What cannot be encoded becomes U+FFFD, so the output stays well-formed.
  for (char32_t cp : {char32_t{0xd800}, char32_t{0xdfff}, char32_t{0x110000}}) {
    std::string s;
    AppendCodePoint(s, cp);
    EXPECT_EQ(s, "\xef\xbf\xbd");
  }
  char32_t cp;
  EXPECT_EQ(DecodeCodePoint("ab", 2, cp), 0u) << "at the end nothing is decoded";
  // Index 1 is the lead byte of a two-byte character, so decoding from the middle of a text must
  // work from that offset.
  EXPECT_EQ(DecodeCodePoint("a\xc3\xa9", 1, cp), 2u);
  EXPECT_EQ(cp, U'\u00e9');
}

TEST(Utf8Test, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Only the ends are trimmed: the blank in "x y" stays. In the last row the 0xff stops trimming
  // at the front, while the blank at the other end still goes.
  const Case cases[] = {
      {"", ""},
      {"  \t\n", ""},
      {"  my laptop\u3000", "my laptop"},
      {"\u00a0\u2003x y\u2029\u0085", "x y"},
      {"\u200bx", "\u200bx"},  // zero width space is not White_Space
      {"x\xe3\x80", "x\xe3\x80"},  // a cut sequence at the end stops trimming
      {"\xff x ", "\xff x"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << testing::PrintToString(c.in);
}

// ASCII is decided without decoding: every ASCII byte must come out as the
// Unicode rules say, alone, beside text and beside non-ASCII space.
TEST(Utf8Test, AsciiAgreesWithTheUnicodeRules) {
  for (int c = 0; c < 0x80; ++c) {
    const std::string ch(1, static_cast<char>(c));
    const bool space = u_isUWhiteSpace(c);
    SCOPED_TRACE(c);
    EXPECT_EQ(TrimSpace(ch).empty(), space);
    EXPECT_EQ(TrimSpace(ch + "x" + ch), space ? "x" : ch + "x" + ch);
    // If the byte is not white space, trimming must pass the ideographic space and then stop at
    // it; if it is, both must go.
    EXPECT_EQ(TrimSpace("\u3000" + ch + "x" + ch + "\u3000"), space ? "x" : ch + "x" + ch);
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    EXPECT_EQ(ToLower(ch + "Q"), std::string(1, lower) + "q");
    // The accented capital makes the text more than plain ASCII, so the byte is lowered here
    // beside a character that needs the Unicode rules.
    EXPECT_EQ(ToLower(ch + "\u00c9"), std::string(1, lower) + "\u00e9");
  }
}

TEST(Utf8Test, WhiteSpaceIsUnicodesPropertyForEveryCodePoint) {
  int differ = 0;
  for (UChar32 c = 0; c <= 0x10ffff; ++c) {
    if (IsWhiteSpace(static_cast<char32_t>(c)) != static_cast<bool>(u_isUWhiteSpace(c))) {
      ADD_FAILURE() << "U+" << std::hex << c;
      // Stops after the ninth mismatch, so a broken table does not flood the log with failures.
      if (++differ > 8) break;
    }
  }
  // The first value past the code space, which the loop does not reach.
  EXPECT_FALSE(IsWhiteSpace(0x110000));
}

TEST(Utf8Test, ToLowerIsUnicodeAware) {
  EXPECT_EQ(ToLower("Text/HTML"), "text/html");
  EXPECT_EQ(ToLower("\u00c9T\u00c9 \u0391"), "\u00e9t\u00e9 \u03b1");
  EXPECT_EQ(ToLower("I"), "i") << "root locale, not Turkish";
  EXPECT_EQ(ToLower("a\xff"), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace kivo::textutil

namespace kivo::textutil {
namespace {

TEST(EqualFoldAsciiTest, FoldsOnlyAsciiLetters) {
  // "[" and "{" differ only in bit 0x20, just as "A" and "a" do, and so do the last bytes of the
  // two accented letters. A fold that flips that bit without checking for a letter would match
  // them.
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"ETag", "etag", true},   {"If-None-Match", "if-none-match", true}, {"", "", true},
      {"abc", "abcd", false},   {"\xC3\x9C", "\xC3\xBC", false},           {"a-b", "a_b", false},
      {"[", "{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.want) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace kivo::textutil
