/*
 * Checks the placement arithmetic and the capsule's rows against figures worked out by hand,
 * without opening a window.
 */
#include "app/desktop/internal/cue/placement.h"

#include <gtest/gtest.h>

namespace kivo::cue {
namespace {

TEST(CuePlacement, BottomCentreOfTheWorkArea) {
  // In the second case x is 100 + (1000 - 301) / 2 = 449 and y is 40 + 700 - 106 = 634.
  struct Case {
    Area work, bounds;
    int width;
    Point want;
  } cases[] = {
      {{0, 0, 1920, 900}, {0, 0, 1920, 1080}, 300, {810, 794}},
      {{100, 40, 1000, 700}, {0, 0, 1920, 1080}, 301, {449, 634}},
      {{0, 0, 0, 0}, {0, 0, 800, 600}, 200, {300, 494}},  // no work area: the bounds
      {{0, 0, 0, 0}, {0, 0, 0, 0}, 200, {0, 0}},
      {{0, 20, 800, 113}, {0, 0, 800, 600}, 200, {300, 28}},  // too low: top + 8
      {{0, 0, 100, 600}, {0, 0, 100, 600}, 301, {-100, 494}},   // truncated toward zero
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BottomCentre(c.work, c.bounds, c.width), c.want) << c.width << " " << c.work.width;
  }
}

TEST(CuePlacement, TheCapsuleIsRowsOfWholePixels) {
  auto rects = pillInputRegion(32, 14, 200, 44);
  // The 44 rows merge into 25 rectangles: 12 for the top 15 rows, one of 14 rows in the middle,
  // and 12 for the bottom 15.
  ASSERT_EQ(rects.size(), 25u);
  auto is = [](const uigtk::InputRect& r, int x, int y, int w, int h) {
    return r.x == x && r.y == y && r.width == w && r.height == h;
  };
  EXPECT_TRUE(is(rects[0], 50, 14, 164, 1));
  EXPECT_TRUE(is(rects[1], 47, 15, 170, 1));
  EXPECT_TRUE(is(rects[2], 44, 16, 176, 1));
  EXPECT_TRUE(is(rects[12], 33, 29, 198, 14));
  EXPECT_TRUE(is(rects[24], 50, 57, 164, 1));
  for (size_t i = 0; i < 12; ++i) {
    // The bottom half mirrors the top.
    const auto& top = rects[i];
    const auto& bottom = rects[24 - i];
    EXPECT_EQ(top.x, bottom.x) << i;
    EXPECT_EQ(top.width, bottom.width) << i;
    EXPECT_EQ(top.height, bottom.height) << i;
    // 58 is the capsule's bottom edge, 14 + 44, so both sides measure the distance from their own
    // edge.
    EXPECT_EQ(top.y - 14, 58 - (bottom.y + bottom.height)) << i;
  }
  // Every row lies inside the pill; nothing reaches its corners.
  for (const auto& r : rects) {
    EXPECT_GE(r.x, 32);
    EXPECT_LE(r.x + r.width, 232);
  }
  // With no width each row has left equal to right and is skipped; with no height the row loop
  // does not run.
  EXPECT_TRUE(pillInputRegion(10, 10, 0, 44).empty());
  EXPECT_TRUE(pillInputRegion(10, 10, 100, 0).empty());
}

}  // namespace
}  // namespace kivo::cue
