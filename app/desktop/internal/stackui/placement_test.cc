/*
 * Pins both resolvers to exact coordinates on small made-up display lists. The window sizes, 306
 * by 170 for the cursor stack and 604 by 124 for the bar, equal the sums of the fixed sizes and
 * paddings in render.cc. The cases cover the flip limits, windows too large for the area, the
 * choice of display and the fallback between a display's two rectangles. Refused input is compared
 * with a default Position, so ok must be false there.
 */
#include "app/desktop/internal/stackui/placement.h"

#include <gtest/gtest.h>

namespace kivo::stackui {
namespace {

using quickpanel::Display;
using quickpanel::Rect;

Display screen(int64_t id, Rect work, bool primary = false, Rect bounds = {}) {
  Display d;
  d.ID = id;
  d.WorkArea = work;
  // Without explicit bounds the display gets a strip 40 pixels high below its work area, so the
  // two rectangles differ and a mix-up between them can show.
  d.Bounds = bounds.Width ? bounds : Rect{work.X, work.Y, work.Width, work.Height + 40};
  d.Primary = primary;
  return d;
}

TEST(StackPlacement, TheCursorStackSitsBesideThePointerAndFlipsAtTheEdges) {
  const std::vector<Display> one = {screen(1, {0, 0, 1920, 1040}, true)};
  struct Case {
    int px, py;
    Position want;
  } cases[] = {
      {100, 100, {114, 116, true}},
      {1590, 100, {1604, 116, true}},
      {1591, 100, {1271, 116, true}},
      {1800, 1000, {1480, 814, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveCursorStackPosition(c.px, c.py, 306, 170, one), c.want) << c.px << "," << c.py;
  }
  const std::vector<Display> small = {screen(1, {0, 0, 500, 400}, true)};
  // On the right, 250 + 306 + 24 = 580 exceeds 500, and the flipped x, 250 - 306 - 14 = -70, is
  // clamped to 10.
  EXPECT_EQ(ResolveCursorStackPosition(250, 50, 306, 170, small), (Position{10, 66, true}));
  // Outside every display: the primary one, else the first.
  const std::vector<Display> two = {screen(1, {0, 0, 500, 400}), screen(2, {2000, 0, 1920, 1040}, true)};
  EXPECT_EQ(ResolveCursorStackPosition(-500, -500, 306, 170, two), (Position{2010, 10, true}));
  const std::vector<Display> none_primary = {screen(1, {0, 0, 500, 400}), screen(2, {2000, 0, 1920, 1040})};
  EXPECT_EQ(ResolveCursorStackPosition(-500, -500, 306, 170, none_primary), (Position{10, 10, true}));
  EXPECT_EQ(ResolveCursorStackPosition(1, 1, 0, 170, one), Position{});
  EXPECT_EQ(ResolveCursorStackPosition(1, 1, 306, 170, {}), Position{});
}

TEST(StackPlacement, TheControlBarSitsAtTheBottomCentreOfTheTargetsDisplay) {
  const std::vector<Display> one = {screen(1, {0, 0, 1920, 1040}, true)};
  EXPECT_EQ(ResolveControlBarPosition(604, 124, std::nullopt, 0, one), (Position{658, 872, true}));
  const std::vector<Display> small = {screen(1, {0, 0, 500, 400}, true)};
  EXPECT_EQ(ResolveControlBarPosition(604, 124, std::nullopt, 0, small), (Position{10, 232, true}));
  const std::vector<Display> two = {screen(1, {0, 0, 1920, 1040}, true), screen(2, {1920, 0, 1366, 728})};
  // The target's centre (2200, 250) is on the second display: x = 1920 + (1366 - 604) / 2 = 2301,
  // y = 728 - 124 - 44 = 560.
  EXPECT_EQ(ResolveControlBarPosition(604, 124, Rect{2000, 100, 400, 300}, 0, two), (Position{2301, 560, true}));
  // A target without a size is ignored; a preferred display is taken then.
  EXPECT_EQ(ResolveControlBarPosition(604, 124, Rect{2000, 100, 0, 300}, 0, two), (Position{658, 872, true}));
  EXPECT_EQ(ResolveControlBarPosition(604, 124, std::nullopt, 2, two), (Position{2301, 560, true}));
  EXPECT_EQ(ResolveControlBarPosition(604, 0, std::nullopt, 0, two), Position{});
}

TEST(StackPlacement, EmptyRectanglesFallBackToTheOtherOne) {
  // No bounds: hit-tested by the work area; no work area: placed in the bounds.
  Display no_bounds;
  no_bounds.ID = 1;
  no_bounds.WorkArea = {0, 0, 800, 600};
  Display no_work;
  no_work.ID = 2;
  no_work.Bounds = {800, 0, 800, 600};
  no_work.Primary = true;
  const std::vector<Display> ds = {no_bounds, no_work};
  // The second display is primary, yet the first is taken, because its work area stands in for the
  // missing bounds in the hit test.
  EXPECT_EQ(ResolveCursorStackPosition(100, 100, 306, 170, ds), (Position{114, 116, true}));
  EXPECT_EQ(ResolveControlBarPosition(604, 124, std::nullopt, 0, ds), (Position{898, 432, true}));
  Display empty;
  EXPECT_EQ(ResolveControlBarPosition(604, 124, std::nullopt, 0, {empty}), Position{});
}

}  // namespace
}  // namespace kivo::stackui
