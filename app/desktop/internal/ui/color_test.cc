#include "app/desktop/internal/ui/color.h"

#include <gtest/gtest.h>

namespace kivo::ui {
namespace {

TEST(Color, HexRoundTripsAndRejectsMalformed) {
  EXPECT_EQ(Color::Parse("#2B7FFF")->Hex(), "#2B7FFF");
  EXPECT_EQ(Color::Parse("#26262699")->Hex(), "#26262699");
  EXPECT_EQ(Color::Parse("#ffffff")->Hex(), "#FFFFFF");
  for (const char* bad : {"", "2B7FFF", "#2B7FF", "#2B7FFFF", "#GG0000", "#12345678A"}) {
    EXPECT_FALSE(Color::Parse(bad)) << bad;
  }
}

TEST(Color, AtPercentRoundsHalfUpAndClamps) {
  Color c = *Color::Parse("#000000");
  EXPECT_EQ(c.AtPercent(50).a, 128);  // 127.5 rounds up
  EXPECT_EQ(c.AtPercent(10).a, 26);   // 25.5 rounds up
  EXPECT_EQ(c.AtPercent(0).a, 0);
  EXPECT_EQ(c.AtPercent(150).a, 255);
  EXPECT_EQ(Color::Parse("#00000080")->AtPercent(50).a, 64);
}

TEST(Color, OklabMixEndsAndMidpoint) {
  Color black = *Color::Parse("#000000"), white = *Color::Parse("#FFFFFF");
  EXPECT_EQ(MixOklab(black, white, 0), black);
  EXPECT_EQ(MixOklab(black, white, 1), white);
  // Oklab's midpoint of black and white is L = 0.5, i.e. sRGB #636363,
  // darker than the naive sRGB average #808080.
  Color mid = MixOklab(black, white, 0.5);
  EXPECT_EQ(mid.r, mid.g);
  EXPECT_NEAR(mid.r, 0x63, 1);
  // Each sRGB colour survives the round trip through Oklab.
  for (const char* hex : {"#2B7FFF", "#FB2C36", "#5EA500", "#737373"}) {
    Color c = *Color::Parse(hex);
    EXPECT_EQ(FromOklab(ToOklab(c)), c) << hex;
  }
}

TEST(Color, MixTowardsTransparentKeepsHue) {
  Color blue = *Color::Parse("#2B7FFF");
  Color clear = *Color::Parse("#00000000");
  Color m = MixOklab(blue, clear, 0.5);
  EXPECT_EQ(m.a, 128);
  EXPECT_NEAR(m.r, blue.r, 1);
  EXPECT_NEAR(m.g, blue.g, 1);
  EXPECT_NEAR(m.b, blue.b, 1);
}

}  // namespace
}  // namespace kivo::ui
