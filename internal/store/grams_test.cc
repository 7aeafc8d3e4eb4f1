// The short-term tokenizer as the index calls it: which tokens a document
// and a query give, in which order.
#include "internal/store/grams.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/store/tokenizer_testutil_test.h"

namespace kivo::store {
namespace {

class GramsTest : public testing::TokenizerTest {
 protected:
  GramsTest() : TokenizerTest(kGramTokenizer) {}
};

TEST_F(GramsTest, DocumentGivesEachCharacterAndPairOnceWhereItFirstOccurs) {
  using V = std::vector<std::string>;
  const struct {
    std::string text;
    V want;
  } cases[] = {
      {"a", {"a"}},
      {"abab", {"a", "ab", "b", "ba"}},
      {"aaaa", {"a", "aa"}},
      {"aé", {"a", "aé", "é"}},
      {"éé", {"é", "éé"}},
      {"éaéa", {"é", "éa", "a", "aé"}},
      // An ill-formed byte is a character of its own; beside an ASCII
      // character it forms a pair that is not an ASCII pair.
      {"a\x80" "a\x80", {"a", "a\x80", "\x80", "\x80" "a"}},
      {"\xc3" "a", {"\xc3" "a"}},  // a lead byte swallows what follows
      {"Zz zZ", {"Z", "Zz", "z", "z ", " ", " z", "zZ"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.text, FTS5_TOKENIZE_DOCUMENT), c.want) << c.text;
}

TEST_F(GramsTest, QueryGivesItsChainOfPairsWithRepeats) {
  EXPECT_EQ(Tokens("a", FTS5_TOKENIZE_QUERY), std::vector<std::string>{"a"});
  EXPECT_EQ(Tokens("ab", FTS5_TOKENIZE_QUERY), std::vector<std::string>{"ab"});
  EXPECT_EQ(Tokens("abab", FTS5_TOKENIZE_QUERY), (std::vector<std::string>{"ab", "ba", "ab"}));
}

// Every pair of ASCII characters, and non-ASCII pairs beside them, each
// given exactly once: a pair taken for another (two pairs sharing a mark)
// would be missing from the index, and a term made of it never found.
TEST_F(GramsTest, EveryDistinctTokenOfALargeMixedTextIsGivenOnce) {
  std::string text;
  for (int a = 0; a < 128; ++a) {
    for (int b = 0; b < 128; ++b) {
      text += static_cast<char>(a);
      text += static_cast<char>(b);
      if ((a + b) % 17 == 0) text += "ж";
    }
  }
  text += text;  // everything again: all repeats
  // The model: characters as the tokenizer sees them (ASCII bytes and the
  // two-byte "ж").
  std::vector<std::string> chars;
  for (size_t i = 0; i < text.size();) {
    const size_t len = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : 2;
    chars.push_back(text.substr(i, len));
    i += len;
  }
  std::vector<std::string> want;
  std::set<std::string> given;
  for (size_t k = 0; k < chars.size(); ++k) {
    if (given.insert(chars[k]).second) want.push_back(chars[k]);
    if (k + 1 < chars.size() && given.insert(chars[k] + chars[k + 1]).second) want.push_back(chars[k] + chars[k + 1]);
  }
  ASSERT_GT(want.size(), size_t{128 * 128});
  EXPECT_EQ(Tokens(text, FTS5_TOKENIZE_DOCUMENT), want);
}

}  // namespace
}  // namespace kivo::store
