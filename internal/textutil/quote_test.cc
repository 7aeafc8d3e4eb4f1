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

TEST(Unquote, DecodesTheLiteralThatOpensTheText) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
    size_t used = 0;
  } cases[] = {
      {R"("")", "", 2},
      {R"("plain" rest)", "plain", 7},  // what follows the literal is the caller's
      {R"("a\"b\\c")", "a\"b\\c", 9},
      {R"("\a\b\f\n\r\t\v")", "\a\b\f\n\r\t\v", 16},
      {R"("\x41\u00e9\U0001F600")", "A\u00e9\U0001F600", 22},
      {R"("\101\060")", "A0", 10},
      {R"("\xff")", std::string("\xff"), 6},  // a byte, even one UTF-8 would not have
      {"plain", std::nullopt},
      {R"("open)", std::nullopt},
      {R"("ends in \")", std::nullopt},  // the backslash takes the closing quote
      {"\"line\nfeed\"", std::nullopt},
      {R"("\q")", std::nullopt},
      {R"("\x4")", std::nullopt},
      {R"("\xzz")", std::nullopt},
      {R"("\uD800")", std::nullopt},      // a surrogate
      {R"("\U00110000")", std::nullopt},  // past the last code point
      {R"("\400")", std::nullopt},        // past a byte
      {R"("\18")", std::nullopt},
  };
  for (const Case& c : cases) {
    size_t used = 0;
    auto got = Unquote(c.in, &used);
    EXPECT_EQ(got, c.want) << c.in;
    if (c.want) {
      EXPECT_EQ(used, c.used) << c.in;
    }
  }
}

TEST(Unquote, ReadsBackWhatQuoteWrites) {
  for (std::string s : {std::string(""), std::string("a\"b\\c\n\t"), std::string("nul\0x\x7f", 6),
                        std::string("配置"), std::string("bad\xff\xfe")}) {
    EXPECT_EQ(Unquote(Quote(s)), s);
  }
}

}  // namespace
}  // namespace kivo::textutil
