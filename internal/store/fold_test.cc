// Folding search text: ASCII and other letters lowered, ill-formed bytes
// replaced, whatever the mix and wherever a run of ASCII starts or ends;
// the folded size as the folding makes it.
#include "internal/store/fold.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo::store {
namespace {

TEST(FoldTest, LowersLettersAndReplacesIllFormedBytes) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"Hello, World 123 [@`{]", "hello, world 123 [@`{]"},
      {"ÉCOLE Été", "école été"},
      {"ΣΑΣ Ж", "σασ ж"},
      {"A\xff" "B", "a\xef\xbf\xbd" "b"},
      {"\xc3", "\xef\xbf\xbd"},
      {"AB\xe2\x82", "ab\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x98\x80X", "\xf0\x9f\x98\x80x"},
      // Letters whose lower case is shorter or longer than they are.
      {"İ\u212a", "ik"},
      {"Ⱥ", "\u2c65"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FoldText(c.text), c.want) << c.text;
    EXPECT_EQ(FoldedSize(c.text), c.want.size()) << c.text;
  }
}

// Long runs of ASCII are lowered whole: a letter is lowered, and a letter
// beside a non-ASCII character neither lost nor doubled, at every offset.
TEST(FoldTest, RunsOfAsciiAroundOtherCharactersAtEveryOffset) {
  for (size_t at = 0; at <= 24; ++at) {
    std::string text, want;
    for (size_t i = 0; i < 24; ++i) {
      if (i == at) {
        text += "Ä";
        want += "ä";
      }
      text += static_cast<char>('A' + i);
      want += static_cast<char>('a' + i);
    }
    if (at == 24) {
      text += "\x80";
      want += "\xef\xbf\xbd";
    }
    EXPECT_EQ(FoldText(text), want) << at;
  }
}

}  // namespace
}  // namespace kivo::store
