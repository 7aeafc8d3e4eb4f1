// The trigram index's tokenizer as the index calls it, and the expressions
// the queries ask it.
#include "internal/store/trigrams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/tokenizer_testutil_test.h"

namespace kivo::store {
namespace {

class TrigramsTest : public testing::TokenizerTest {
 protected:
  TrigramsTest() : TokenizerTest(kTrigramTokenizer) {}
};

using V = std::vector<std::string>;

// A word's tokens: the word with a mark before its last character, and
// the mark of ends with the word but its first character reversed.
TEST_F(TrigramsTest, DocumentGivesEveryTrigramAndTwoTokensForEachWordOfTwoOrMore) {
  const std::string long_word = std::string(40, 'w');
  V long_want(38, "www");
  long_want.push_back("\xff" + std::string(kMaxWordChars, 'w') + "\xfe");  // kept to its first characters
  long_want.push_back("\xfe" + std::string(kMaxEndBytes, 'w'));            // and its last bytes
  const struct {
    std::string text;
    V want;
  } cases[] = {
      {"", {}},
      {"a", {}},
      {"ab", {"\xff" "a\xff" "b", "\xfe" "b"}},
      {"abc", {"abc", "\xff" "ab\xff" "c", "\xfe" "cb"}},
      {"abcd", {"abc", "bcd", "\xff" "abc\xff" "d", "\xfe" "dcb"}},
      // Trigrams run across white space; words end at every kind of it.
      {"ab cdef\tgh",
       {"ab ", "\xff" "a\xff" "b", "\xfe" "b", "b c", " cd", "cde", "def", "ef\t", "\xff" "cde\xff" "f", "\xfe" "fed",
        "f\tg", "\tgh", "\xff" "g\xff" "h", "\xfe" "h"}},
      {"the\nmeet\r\nx",
       {"the", "he\n", "\xff" "th\xff" "e", "\xfe" "eh", "e\nm", "\nme", "mee", "eet", "et\r", "\xff" "mee\xff" "t",
        "\xfe" "tee", "t\r\n", "\r\nx"}},
      // Characters, not bytes: a multi-byte character is one; the end token
      // reverses bytes.
      {"é😀ab", {"é😀a", "😀ab", "\xff" "é😀a\xff" "b", "\xfe" "ba\x80\x98\x9f\xf0"}},
      // A byte that continues a character belongs to the one before it, as
      // instr sees it; a lead byte takes only the continuation bytes.
      {"\xc3" "abc", {"\xc3" "ab", "abc", "\xff\xc3" "ab\xff" "c", "\xfe" "cba"}},
      {"a\x80\x80" "bc", {"a\x80\x80" "bc", "\xff" "a\x80\x80" "b\xff" "c", "\xfe" "cb"}},
      // Non-ASCII white space is part of a word.
      {"ab\u00a0cd", {"ab\u00a0", "b\u00a0c", "\u00a0cd", "\xff" "ab\u00a0" "c\xff" "d", "\xfe" "dc\xa0\xc2" "b"}},
      {long_word, long_want},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.text, FTS5_TOKENIZE_DOCUMENT), c.want) << c.text;
}

TEST_F(TrigramsTest, QueryIsTheStringItQuotes) {
  EXPECT_EQ(Tokens("meeting", FTS5_TOKENIZE_QUERY), V{"meeting"});
  EXPECT_EQ(Tokens("a b", FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX), V{"a b"});
  EXPECT_EQ(Tokens("", FTS5_TOKENIZE_QUERY), V{});
}

TEST(TrigramExpressions, EachTermAsksForItsTrigramsAndItsWords) {
  const struct {
    std::string term;
    std::string trigrams;
    std::string whole;  // as a word
    std::string longer;  // the start of a longer word
  } cases[] = {
      {"ab", "\"ab\"", "", "\"\xff" "ab\"*"},
      {"abc", "\"abc\"", "\"\xff" "ab\xff" "c\"", "\"\xff" "abc\"*"},
      {"abcd", "\"abc\" AND \"bcd\"", "\"\xff" "abc\xff" "d\"", "\"\xff" "abcd\"*"},
      {"aaaaa", "\"aaa\"", "\"\xff" "aaaa\xff" "a\"", "\"\xff" "aaaaa\"*"},  // a repeated trigram asked once
      {"work meeting", "\"wor\" AND \"ork\" AND \"rk \" AND \"k m\" AND \" me\" AND \"mee\" AND \"eet\" AND "
                       "\"eti\" AND \"tin\" AND \"ing\"",
       "", "\"\xff" "work meeting\"*"},
      {"say \"hi\"", "\"say\" AND \"ay \" AND \"y \"\"\" AND \" \"\"h\" AND \"\"\"hi\" AND \"hi\"\"\"", "",
       "\"\xff" "say \"\"hi\"\"\"*"},
      {"\"hi\"", "\"\"\"hi\" AND \"hi\"\"\"", "\"\xff\"\"hi\xff\"\"\"", "\"\xff\"\"hi\"\"\"*"},
      {"公园散步", "\"公园散\" AND \"园散步\"", "\"\xff公园散\xff步\"", "\"\xff公园散步\"*"},
      // Twelve trigrams, spread over the term, its first and last among them.
      {"abcdefghijklmnopqrstuvwxyz",
       "\"abc\" AND \"cde\" AND \"efg\" AND \"ghi\" AND \"ijk\" AND \"klm\" AND \"mno\" AND \"opq\" AND \"qrs\" AND "
       "\"stu\" AND \"uvw\" AND \"xyz\"",
       "\"\xff" "abcdefghijklmnopqrstuvwxy\xff" "z\"", "\"\xff" "abcdefghijklmnopqrstuvwxyz\"*"},
      {std::string(kMaxWordChars + 1, 'q'), "\"qqq\"", "", "\"\xff" + std::string(kMaxWordChars + 1, 'q') + "\"*"},
      {"\x80" "abcd", "\"\x80" "ab\" AND \"abc\" AND \"bcd\"", "", "\"\xff\x80" "abcd\"*"},
      {"ab\xff" "cd", "\"ab\xff\" AND \"b\xff" "c\" AND \"\xff" "cd\"", "", "\"\xff" "ab\xff" "cd\"*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trigramsOf(c.term), c.trigrams) << c.term;
    EXPECT_EQ(wholeWords(c.term), c.whole) << c.term;
    EXPECT_EQ(wordsStartingWith(c.term), c.whole.empty() ? "" : "(" + c.whole + " OR " + c.longer + ")") << c.term;
    EXPECT_EQ(longerWordsStarting(c.term), c.longer) << c.term;
  }
}

// The words a piece ends, from the end tokens: its bytes reversed, the last
// kMaxEndBytes of a longer one.
TEST(TrigramExpressions, LongerWordsEndingReadTheEndTokens) {
  EXPECT_EQ(longerWordsEnding("ork"), "\"\xfe" "kro\"*");
  EXPECT_EQ(longerWordsEnding("目"), "\"\xfe\xae\x9b\xe7\"*");
  EXPECT_EQ(longerWordsEnding("a" + std::string(kMaxEndBytes, 'b')), "\"\xfe" + std::string(kMaxEndBytes, 'b') + "\"*");
}

}  // namespace
}  // namespace kivo::store
