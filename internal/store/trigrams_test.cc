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

TEST_F(TrigramsTest, DocumentGivesEveryTrigramAndEveryWordOfFourOrMore) {
  const std::string long_word = std::string(40, 'w');
  V long_want(38, "www");
  long_want.push_back(std::string(kMaxWordChars, 'w'));  // a long word is kept to its first characters
  const struct {
    std::string text;
    V want;
  } cases[] = {
      {"", {}},
      {"ab", {}},
      {"abc", {"abc"}},
      {"abcd", {"abc", "bcd", "abcd"}},
      // Trigrams run across white space; words end at every kind of it.
      {"ab cdef\tgh", {"ab ", "b c", " cd", "cde", "def", "ef\t", "cdef", "f\tg", "\tgh"}},
      {"the\nmeet\r\nx", {"the", "he\n", "e\nm", "\nme", "mee", "eet", "et\r", "meet", "t\r\n", "\r\nx"}},
      // Characters, not bytes: a multi-byte character is one.
      {"é😀ab", {"é😀a", "😀ab", "é😀ab"}},
      // A byte that continues a character belongs to the one before it, as
      // instr sees it; a lead byte takes only the continuation bytes.
      {"\xc3" "abc", {"\xc3" "ab", "abc", "\xc3" "abc"}},
      {"a\x80\x80" "bc", {"a\x80\x80" "bc"}},
      // Non-ASCII white space is part of a word.
      {"ab\u00a0cd", {"ab\u00a0", "b\u00a0c", "\u00a0cd", "ab\u00a0cd"}},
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
    std::string words;
  } cases[] = {
      {"abc", "\"abc\"", ""},
      {"abcd", "\"abc\" AND \"bcd\"", "\"abcd\"*"},
      {"aaaaa", "\"aaa\"", "\"aaaaa\"*"},  // a repeated trigram asked once
      {"work meeting", "\"wor\" AND \"ork\" AND \"rk \" AND \"k m\" AND \" me\" AND \"mee\" AND \"eet\" AND "
                       "\"eti\" AND \"tin\" AND \"ing\"",
       ""},
      {"say \"hi\"", "\"say\" AND \"ay \" AND \"y \"\"\" AND \" \"\"h\" AND \"\"\"hi\" AND \"hi\"\"\"", ""},
      {"\"hi\"", "\"\"\"hi\" AND \"hi\"\"\"", "\"\"\"hi\"\"\"*"},
      {"公园散步", "\"公园散\" AND \"园散步\"", "\"公园散步\"*"},
      // Twelve trigrams, spread over the term, its first and last among them.
      {"abcdefghijklmnopqrstuvwxyz",
       "\"abc\" AND \"cde\" AND \"efg\" AND \"ghi\" AND \"ijk\" AND \"klm\" AND \"mno\" AND \"opq\" AND \"qrs\" AND "
       "\"stu\" AND \"uvw\" AND \"xyz\"",
       "\"abcdefghijklmnopqrstuvwxyz\"*"},
      {std::string(kMaxWordChars + 1, 'q'), "\"qqq\"", ""},  // longer than a kept word
      {"\x80" "abcd", "\"\x80" "ab\" AND \"abc\" AND \"bcd\"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trigramsOf(c.term), c.trigrams) << c.term;
    EXPECT_EQ(wordsStartingWith(c.term), c.words) << c.term;
    EXPECT_EQ(wholeWords(c.term), c.words.empty() ? "" : c.words.substr(0, c.words.size() - 1)) << c.term;
  }
}

}  // namespace
}  // namespace kivo::store
