/*
 * Checks the placement arithmetic and the Hyprland reply parser with fixed screens and anchors, so
 * no desktop session is needed. Most tests go through ResolvePlacement or a conversion and compare
 * exact coordinates, which pins the gaps, margins and rounding. Changing one of those constants
 * means working out the expected numbers again.
 */
#include "app/desktop/internal/quickpanel/placement.h"

#include <gtest/gtest.h>

namespace kivo::quickpanel {
namespace {

Display Screen(int64_t id, Rect bounds, Rect work, double scale = 1, bool primary = false) {
  return {id, bounds, work, scale, primary};
}

// Leaves Monitors empty, which works because logical coordinates are never converted.
PlacementAnchor LogicalCursor(int x, int y) {
  PlacementAnchor a;
  a.HasCursor = true;
  a.Cursor = {x, y};
  a.Logical = true;
  return a;
}

TEST(Placement, ResolvesEachModeInsideTheWorkArea) {
  // One 1920 × 1080 screen with a 40 DIP panel at the top.
  std::vector<Display> one = {Screen(1, {0, 0, 1920, 1080}, {0, 40, 1920, 1040})};
  // Two screens side by side; the right one is primary.
  std::vector<Display> two = {Screen(1, {0, 0, 1000, 800}, {0, 0, 1000, 800}),
                              Screen(2, {1000, 0, 1000, 800}, {1000, 0, 1000, 800}, 1, true)};
  struct Case {
    const char* name;
    std::string mode;
    int w, h;
    std::vector<Display> displays;
    PlacementAnchor anchor;
    int x, y;
  } cases[] = {
      {"beside the cursor", "cursor", 300, 200, one, LogicalCursor(500, 500), 508, 510},
      {"4 DIP from the right edge goes left", "cursor", 300, 200, one, LogicalCursor(1916, 500), 1916 - 308, 510},
      {"near the bottom goes above", "cursor", 300, 200, one, LogicalCursor(500, 1070), 508, 860},
      // Neither side has room: the larger room wins and the result is clamped.
      {"no room either side", "cursor", 1900, 200, one, LogicalCursor(1500, 500), 8, 510},
      {"centre of the primary", "center", 300, 200, two, {}, 1350, 300},
      {"unknown mode is centre", "middle", 300, 200, two, LogicalCursor(10, 10), 350, 300},
      {"caret without a rectangle follows the cursor", "caret", 300, 200, one, LogicalCursor(500, 500), 508, 510},
      {"no cursor: centre", "cursor", 300, 200, one, {}, 810, 460},
      // Wider than the area minus 16: centred; wider than the area: pinned.
      {"wide panel centred", "center", 1910, 200, one, {}, 5, 460},
      {"panel wider than the area", "center", 2000, 200, one, {}, 0, 460},
      {"outside every display: nearest", "cursor", 300, 200, two, LogicalCursor(2500, 100), 2000 - 300 - 8, 110},
  };
  for (const Case& c : cases) {
    auto got = ResolvePlacement(c.mode, c.w, c.h, c.displays, c.anchor);
    // Must be an ASSERT: the next lines dereference the result.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->x, c.x) << c.name;
    EXPECT_EQ(got->y, c.y) << c.name;
  }
}

TEST(Placement, CaretRectangleAndTargetWindowAnchorTheirModes) {
  std::vector<Display> one = {Screen(1, {0, 0, 1920, 1080}, {0, 0, 1920, 1080})};
  PlacementAnchor caret;
  caret.Logical = true;
  caret.Kind = 1;
  // The caret ends at 320, and the gap of 6 gives 326.
  caret.Rect = {400, 300, 2, 20};
  auto got = ResolvePlacement("caret", 300, 200, one, caret);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->x, 400);
  EXPECT_EQ(got->y, 326);
  // Below the caret the window would reach 1020 + 6 + 200 = 1226, past 1072.
  caret.Rect = {400, 1000, 2, 20};
  got = ResolvePlacement("caret", 300, 200, one, caret);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->y, 1000 - 200 - 6) << "a caret near the bottom puts the panel above it";

  // The centre follows the target's window to its screen.
  std::vector<Display> two = {Screen(1, {0, 0, 1000, 800}, {0, 0, 1000, 800}, 1, true),
                              Screen(2, {1000, 0, 1000, 800}, {1000, 0, 1000, 800})};
  PlacementAnchor win;
  win.HasWindow = true;
  win.Window = {1200, 100, 400, 300};
  // The window is in physical pixels, so the monitors are needed, with the displays' IDs. The
  // primary is the left screen, so ignoring the window would give 350.
  win.Monitors = {{1, {0, 0, 1000, 800}}, {2, {1000, 0, 1000, 800}}};
  got = ResolvePlacement("center", 300, 200, two, win);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->x, 1350);
}

TEST(Placement, AFlyoutGoesBesideThePanelInsideTheAreaNeverOverIt) {
  // A 1600 DIP wide area; the panel is 380 wide, the flyout 400, 8 apart.
  const Rect area{0, 0, 1600, 1000};
  struct Case {
    const char* name;
    int panelX, width;
    Rect area;
    int x;
  } cases[] = {
      {"room on the right", 610, 400, area, 998},
      {"right edge exactly at the area's", 812, 400, area, 1200},
      {"no room on the right: left of the panel", 1202, 400, area, 794},
      {"the panel at the area's right edge", 1220, 400, area, 812},
      {"a second screen's area", 1800, 400, {1600, 0, 1000, 800}, 2188},
      {"left of a panel on a second screen", 2200, 400, {1600, 0, 1000, 800}, 1792},
      // Neither side has the room: the larger side, kept inside the area.
      {"narrow area, more room right", 100, 400, {0, 0, 700, 800}, 300},
      {"narrow area, more room left", 300, 400, {0, 0, 700, 800}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlaceBeside(c.panelX, 380, c.width, 8, c.area), c.x) << c.name;
  }
}

TEST(Placement, RefusesWithoutADisplayOrASize) {
  std::vector<Display> one = {Screen(1, {0, 0, 100, 100}, {})};
  EXPECT_FALSE(ResolvePlacement("center", 10, 10, {}, {}));
  EXPECT_FALSE(ResolvePlacement("center", 0, 10, one, {}));
  EXPECT_FALSE(ResolvePlacement("center", 10, -1, one, {}));
  // An empty work area falls back to the bounds.
  auto got = ResolvePlacement("center", 10, 10, one, {});
  ASSERT_TRUE(got);
  // (100 - 10) / 2, measured in the bounds.
  EXPECT_EQ(got->x, 45);
}

TEST(Placement, PhysicalPixelsConvertAtTheDisplaysScale) {
  // The display starts at 50 and its monitor at 100, so mixing up the two origins would show.
  std::vector<Display> d = {Screen(7, {50, 0, 800, 600}, {50, 0, 800, 600}, 1.5)};
  std::vector<PhysicalMonitor> m = {{7, {100, 0, 1200, 900}}};
  auto p = PhysicalPointToDIP(120, 40, m, d);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 63);
  // 40 * 96 / 144 is 26.67: positions round down, whereas the width below, 200.67, rounds to 201.
  EXPECT_EQ(p->y, 26);
  EXPECT_EQ(p->display.ID, 7);
  auto r = PhysicalRectToDIP(100, 0, 301, 150, m, d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->width, 201);
  EXPECT_EQ(r->height, 100);
  // Left of the monitor: the floor goes toward negative infinity.
  p = PhysicalPointToDIP(99, 0, m, d);
  ASSERT_TRUE(p);
  // One pixel left of the monitor is -96 / 144, floored to -1, so 50 - 1 = 49; truncation would
  // give 50.
  EXPECT_EQ(p->x, 49);
  EXPECT_FALSE(PhysicalPointToDIP(1, 1, {{8, {0, 0, 10, 10}}}, d)) << "a monitor without its display";
  EXPECT_FALSE(PhysicalPointToDIP(1, 1, {}, d));
  // The monitor overlapping most wins over a nearer one.
  std::vector<Display> two = {Screen(1, {0, 0, 100, 100}, {}), Screen(2, {100, 0, 100, 100}, {})};
  std::vector<PhysicalMonitor> mm = {{1, {0, 0, 100, 100}}, {2, {100, 0, 100, 100}}};
  // The rectangle spans 90 to 130: 10 of its columns lie on the first monitor and 30 on the
  // second, so the overlaps are 100 and 300.
  r = PhysicalRectToDIP(90, 0, 40, 10, mm, two);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->display.ID, 2);
}

// "99999999999" has eleven characters, so it passes the length check and is refused for its range.
TEST(Placement, HyprlandCursorReplies) {
  struct Case {
    const char* reply;
    std::optional<Point> want;
  } cases[] = {
      {" 120 , 45 \n", Point{120, 45}},
      {"-5,7", Point{-5, 7}},
      {"120", std::nullopt},
      {"1,2,3", std::nullopt},
      {"12,x", std::nullopt},
      {"", std::nullopt},
      {"99999999999,1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseHyprlandCursor(c.reply);
    // Comparing presence first also guarantees that `want` holds a value wherever `got` does.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.reply;
    if (got) {
      EXPECT_EQ(got->X, c.want->X);
      EXPECT_EQ(got->Y, c.want->Y);
    }
  }
}

}  // namespace
}  // namespace kivo::quickpanel
