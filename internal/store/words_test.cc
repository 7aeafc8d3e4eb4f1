// The word index's tokenizer as the index calls it, and the phrase queries.
#include "internal/store/words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/tokenizer_testutil_test.h"
#include "internal/store/trigrams.h"

namespace kivo::store {
namespace {

class WordsTest : public testing::TokenizerTest {
 protected:
  WordsTest() : TokenizerTest(kWordTokenizer) {}
};

using V = std::vector<std::string>;

// Each word at its place, each run of white space but one space between
// them at its own; the longest ones kept to their first characters.
TEST_F(WordsTest, DocumentGivesWordsAndWhiteSpaceOtherThanOneSpace) {
  const std::string long_word(40, 'w');
  const std::string long_space(40, '\t');
  const struct {
    std::string text;
    V want;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"work meeting", {"work", "meeting"}},
      {"work  meeting\n", {"work", "  ", "meeting", "\n"}},
      {" a\tb\r\nc ", {"a", "\t", "b", "\r\n", "c"}},
      {"项目 会议", {"项目", "会议"}},
      {"ab\u00a0cd", {"ab\u00a0cd"}},  // non-ASCII white space is part of a word
      {long_word + " x", {std::string(kMaxWordChars, 'w') + "\xfe", "x"}},
      {"é" + long_word, {"é" + std::string(kMaxWordChars - 1, 'w') + "\xfe"}},
      {"x" + long_space + "y", {"x", std::string(kMaxWordChars, '\t') + "\xfe", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.text, FTS5_TOKENIZE_DOCUMENT), c.want) << c.text;
  EXPECT_EQ(Tokens("work meeting", FTS5_TOKENIZE_QUERY), V{"work meeting"});
}

// The others: the boundaries where the phrase's words meet after one
// space (a first word shorter than a boundary's part, or a last one of a
// single character, has none), or else every trigram.
TEST(PhraseQueries, WholeWordsFromTheWordIndexAndTheOthersWhereTheWordsMeet) {
  const struct {
    std::string term;
    std::string words;   // empty: not a phrase the word index answers
    std::string others;  // empty: the trigrams
  } cases[] = {
      {"work meeting", "\"work\" + \"meeting\"", "\"\xfd" "ork\xfd" "mee\""},
      {"ork meet", "\"ork\" + \"meet\"", "\"\xfd" "ork\xfd" "mee\""},
      {"rk meet", "\"rk\" + \"meet\"", ""},
      {"work me", "\"work\" + \"me\"", "\"\xfd" "ork\xfd" "me\"*"},
      {"k m", "\"k\" + \"m\"", ""},
      {"a b c", "\"a\" + \"b\" + \"c\"", ""},
      {"a b cd", "\"a\" + \"b\" + \"cd\"", "\"\xfd" "b\xfd" "cd\"*"},
      {"a bc def", "\"a\" + \"bc\" + \"def\"", "\"\xfd" "bc\xfd" "def\""},
      {"the work meeting", "\"the\" + \"work\" + \"meeting\"",
       "\"\xfd" "the\xfd" "wor\" AND \"\xfd" "ork\xfd" "mee\""},
      {"work\t meeting", "\"work\" + \"\t \" + \"meeting\"", ""},
      {"say \"hi\"", "\"say\" + \"\"\"hi\"\"\"", "\"\xfd" "say\xfd\"\"hi\""},
      {"项目 会议", "\"项目\" + \"会议\"", ""},
      {"新项目 会议室", "\"新项目\" + \"会议室\"", "\"\xfd新项目\xfd会议室\""},
      {std::string(kMaxWordChars, 'q') + " x", "\"" + std::string(kMaxWordChars, 'q') + "\" + \"x\"", ""},
      {std::string(kMaxWordChars, 'q') + " xy", "\"" + std::string(kMaxWordChars, 'q') + "\" + \"xy\"",
       "\"\xfdqqq\xfdxy\"*"},
      {"meeting", "", ""},
      {" work meeting", "", ""},
      {"work meeting ", "", ""},
      {std::string(kMaxWordChars + 1, 'q') + " x", "", ""},
      {"x" + std::string(kMaxWordChars + 1, ' ') + "y", "", ""},
      {"\x80" "a b", "", ""},
      {"a\xff b", "", ""},
      {"a\xfd b", "", ""},
  };
  for (const auto& c : cases) {
    const auto q = phraseQuery(c.term);
    ASSERT_EQ(q.has_value(), !c.words.empty()) << c.term;
    if (!q) continue;
    EXPECT_EQ(q->words, c.words) << c.term;
    EXPECT_EQ(q->others, c.others.empty() ? trigramsOf(c.term) : c.others) << c.term;
  }
}

}  // namespace
}  // namespace kivo::store
