#include "internal/textutil/quote.h"

#include <gtest/gtest.h>

namespace kivo::textutil {
namespace {

TEST(Quote, EscapesWhatCouldBreakOrForgeAMessage) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\r\t", R"("line\nnext\r\t")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"del\x7f", R"("del\x7f")"},
      {"配置", "\"配置\""},                 // valid UTF-8 stays readable
      {"bad\xff\xfe", R"("bad\xff\xfe")"},  // invalid UTF-8 is written byte by byte
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace kivo::textutil
