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

// A word's token (for words of 4 characters or more): the word with a mark
// before its last character; and where it follows another after one space,
// their boundary.
TEST_F(TrigramsTest, DocumentGivesEveryTrigramAndTheTokensOfItsWords) {
  const std::string long_word = std::string(40, 'w');
  V long_want(38, "www");
  long_want.push_back("\xff" + std::string(kMaxWordChars, 'w') + "\xfe");  // kept to its first characters
  const struct {
    std::string text;
    V want;
  } cases[] = {
      {"", {}},
      {"a", {}},
      {"abc", {"abc"}},
      {"abcd", {"abc", "bcd", "\xff" "abc\xff" "d"}},
      // Trigrams run across white space; words end at every kind of it.
      // A word after one space gives its boundary with the word before.
      {"ab cdef\tgh",
       {"ab ", "b c", " cd", "cde", "\xfd" "ab\xfd" "cde", "def", "ef\t",
        "\xff" "cde\xff" "f", "f\tg", "\tgh"}},
      {"a bc defg",
       {"a b", " bc", "bc ", "\xfd" "a\xfd" "bc", "c d", " de", "def",
        "\xfd" "bc\xfd" "def", "efg", "\xff" "def\xff" "g"}},
      {"the\nmeet\r\nx",
       {"the", "he\n", "e\nm", "\nme", "mee", "eet", "et\r", "\xff" "mee\xff" "t",
        "t\r\n", "\r\nx"}},
      // Characters, not bytes: a multi-byte character is one.
      {"é😀ab", {"é😀a", "😀ab", "\xff" "é😀a\xff" "b"}},
      {"项目 会议室",
       {"项目 ", "目 会", " 会议", "会议室", "\xfd项目\xfd会议室"}},
      // A byte that continues a character belongs to the one before it, as
      // instr sees it; a lead byte takes only the continuation bytes.
      {"\xc3" "abc", {"\xc3" "ab", "abc", "\xff\xc3" "ab\xff" "c"}},
      {"a\x80\x80" "bcd", {"a\x80\x80" "bc", "bcd", "\xff" "a\x80\x80" "bc\xff" "d"}},
      // Non-ASCII white space is part of a word.
      {"ab\u00a0cd", {"ab\u00a0", "b\u00a0c", "\u00a0cd", "\xff" "ab\u00a0" "c\xff" "d"}},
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
      {"abc", "\"abc\"", "", "\"\xff" "abc\"*"},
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

}  // namespace
}  // namespace kivo::store
