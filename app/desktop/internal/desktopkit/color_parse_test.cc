#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/desktop/internal/desktopkit/kit.h"

namespace kivo::desktopkit {
namespace {

struct Case {
  const char* text;
  std::optional<std::string> hex;  // nullopt: the parse fails
};

TEST(ParseColor, ReadsHexRgbAndTransparentAndRefusesTheRest) {
  const Case cases[] = {
      {"#abc", "#AABBCC"},
      {"#abcd", "#AABBCCDD"},
      {"  #AABBCC \t", "#AABBCC"},
      {"#aabbcc80", "#AABBCC80"},
      {"#ab", std::nullopt},
      {"#abcde", std::nullopt},
      {"#ggg", std::nullopt},
      {"#", std::nullopt},
      {"#12345g", std::nullopt},
      {"rgb(255, 0, 0)", "#FF0000"},
      {"rgb(100% 0% 0%)", "#FF0000"},
      {"rgba(0,0,0,0.5)", "#00000080"},
      {"rgb(0 0 0 / 50%)", "#00000080"},
      {"rgb(1, 2, 3, 4, 5)", "#010203"},
      {"rgb(1, 2)", std::nullopt},
      {"rgb(1, 2, 3", std::nullopt},
      {"rgb)1, 2, 3(", std::nullopt},
      {"rgb(1, x, 3)", std::nullopt},
      {"rgb(1, 2, 3, x)", std::nullopt},
      {"rgb(nan, 0, 0)", std::nullopt},
      {"rgb(inf, 0, 0)", std::nullopt},
      {"rgba(0, 0, 0, -1)", "#00000000"},
      {"rgba(0, 0, 0, 7)", "#000000"},
      {"hsl(0, 100%, 50%)", std::nullopt},
      {"transparent", "#00000000"},
      {"Transparent", std::nullopt},
      {"red", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseColor(c.text);
    ASSERT_EQ(got.has_value(), c.hex.has_value());
    if (got) {
      EXPECT_EQ(got->Hex(), *c.hex);
    }
  }
}

// Channels outside 0..255 (typed by a user, or from a percentage above
// 100) are clamped before they become integers: no wrap-around, no
// undefined conversion of an out-of-range double.
TEST(ParseColor, ClampsRgbChannelsBeforeConvertingThem) {
  const Case cases[] = {
      {"rgb(300, -5, 0)", "#FF0000"},  {"rgb(256, 255.4, 254.6)", "#FFFFFF"}, {"rgb(200%, 0, 0)", "#FF0000"},
      {"rgb(-200%, 0, 0)", "#000000"}, {"rgb(1e300, -1e300, 0)", "#FF0000"},  {"rgb(127.5, 0.49, 0)", "#800000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseColor(c.text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Hex(), *c.hex);
  }
}

TEST(ParseCustomColor, TakesOnlyTextThatBeginsWithAHash) {
  EXPECT_TRUE(parseColor(" #fff"));
  EXPECT_FALSE(parseCustomColor(" #fff"));
  EXPECT_FALSE(parseCustomColor("rgb(1, 2, 3)"));
  EXPECT_FALSE(parseCustomColor("transparent"));
  ASSERT_TRUE(parseCustomColor("#12ab34"));
  EXPECT_EQ(parseCustomColor("#12ab34")->Hex(), "#12AB34");
  EXPECT_FALSE(parseCustomColor("#zz"));
}

}  // namespace
}  // namespace kivo::desktopkit
