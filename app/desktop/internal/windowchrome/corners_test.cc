/*
 * Checks the corner geometry with plain numbers, without a window or toolkit. The tests follow the
 * path of the data: state to radii, radii to classes and CSS, radii to shape rows, and surface to
 * plan. Tables of named cases print the name on failure, and a small helper asks whether a list of
 * rectangles covers a pixel.
 */
#include "app/desktop/internal/windowchrome/corners.h"

#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

namespace kivo::windowchrome {
namespace {

TEST(CornerRadii, SquareAlongTiledEdgesAndWhenFilling) {
  struct Case {
    const char* name;
    bool max, full, top, right, bottom, left;
    float radius;
    CornerRadii want;
  };
  // The flags run in the order of the function's parameters: maximized, full screen, then top,
  // right, bottom, left. "left half of the screen" is square everywhere although its right edge is
  // free, because each right corner also touches the tiled top or bottom.
  const Case cases[] = {
      {"free", false, false, false, false, false, false, 12, {12, 12, 12, 12}},
      {"maximized", true, false, false, false, false, false, 12, {}},
      {"full screen", false, true, false, false, false, false, 12, {}},
      {"left half of the screen", false, false, true, false, true, true, 12, {}},
      {"all four tiled", false, false, true, true, true, true, 12, {}},
      {"only left", false, false, false, false, false, true, 12, {0, 12, 12, 0}},
      {"right and bottom", false, false, false, true, true, false, 12, {12, 0, 0, 0}},
      {"no radius", false, false, false, false, false, false, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveCornerRadii(c.max, c.full, c.top, c.right, c.bottom, c.left, c.radius), c.want) << c.name;
  }
}

TEST(CornerRadii, ClampFitsSmallWindowsAndDropsBadValues) {
  EXPECT_EQ(ClampCornerRadii(10, 10, {12, 12, 12, 12}), (std::array<double, 4>{5, 5, 5, 5}));
  // The cap is 8 / 2 = 4: both 12s are cut to it, while 3 and 0 are below it and stay.
  EXPECT_EQ(ClampCornerRadii(100, 8, {12, 3, 0, 12}), (std::array<double, 4>{4, 3, 0, 4}));
  float nan = std::numeric_limits<float>::quiet_NaN();
  float inf = std::numeric_limits<float>::infinity();
  // The infinite radius gives 0 and not the cap of 50, so a bad value means a square corner.
  EXPECT_EQ(ClampCornerRadii(100, 100, {nan, inf, -2, 6}), (std::array<double, 4>{0, 0, 0, 6}));
  EXPECT_EQ(ClampCornerRadii(0, 100, {12, 12, 12, 12}), (std::array<double, 4>{0, 0, 0, 0}));
  EXPECT_EQ(ClampCornerRadii(std::nan(""), 100, {12, 12, 12, 12}), (std::array<double, 4>{0, 0, 0, 0}));
}

TEST(CornerRadii, GdkStateToEdges) {
  WindowEdges e = EdgesFromGdkState(kGdkTiled | kGdkTopResizable | kGdkLeftResizable, false, false);
  // Top and left can be resized, so the fallback marks the other two, right and bottom.
  EXPECT_EQ(e, (WindowEdges{false, false, false, true, true, false}));
  e = EdgesFromGdkState(kGdkTiled, false, false);  // an old window manager: everything tiled
  EXPECT_EQ(e, (WindowEdges{false, false, true, true, true, true}));
  // Per-edge bits win over the resizable fallback.
  e = EdgesFromGdkState(kGdkTiled | kGdkLeftTiled, false, false);
  // No resizable bit is set here either, so the fallback would have marked all four edges.
  EXPECT_EQ(e, (WindowEdges{false, false, false, false, false, true}));
  // The toolkit's maximized answer holds without GDK's bit.
  e = EdgesFromGdkState(0, true, false);
  EXPECT_TRUE(e.Maximized);
  EXPECT_FALSE(e.AnyTiled());
  e = EdgesFromGdkState(kGdkMaximized | kGdkFullscreen, false, false);
  EXPECT_TRUE(e.Maximized && e.Fullscreen);
}

TEST(CornerRadii, ClassesFollowTheSquareCorners) {
  std::map<std::string, bool> got;
  // Gathered by name, so the comparison does not depend on the order of the array.
  for (const CornerClass& c : CornerClasses(true, {12, 0, 0, 0})) got[c.Name] = c.On;
  std::map<std::string, bool> want = {{"kivo-flat", false},   {"kivo-tiled", true},   {"kivo-flat-tl", false},
                                      {"kivo-flat-tr", true}, {"kivo-flat-br", true}, {"kivo-flat-bl", true}};
  EXPECT_EQ(got, want);
  got.clear();
  // Square without being tiled, as when maximized: the two classes are set independently of each
  // other.
  for (const CornerClass& c : CornerClasses(false, {})) got[c.Name] = c.On;
  EXPECT_TRUE(got["kivo-flat"]);
  EXPECT_FALSE(got["kivo-tiled"]);
}

TEST(CornerRadii, CssStylesEveryClass) {
  std::string css = ChromeCss(12);
  // The needles have single braces, so they also show that the doubled ones in the format text
  // were resolved.
  for (const char* needle : {"window.kivo-csd { background-color: transparent; border-radius: 12px; }",
                             "window.kivo-csd decoration { border-radius: 12px; }", "box-shadow: none; margin: 0px;",
                             "window.kivo-csd.kivo-flat-tl decoration { border-top-left-radius: 0px; }",
                             "window.kivo-csd.kivo-flat-bl decoration { border-bottom-left-radius: 0px; }"}) {
    EXPECT_NE(css.find(needle), std::string::npos) << needle;
  }
}

// Whether the shape covers pixel (x, y).
bool Covers(const std::vector<ShapeRect>& rects, int x, int y) {
  for (const ShapeRect& r : rects) {
    // The right and lower ends are exclusive: X 0 with width 100 covers pixels 0 to 99.
    if (x >= r.X && x < r.X + r.Width && y >= r.Y && y < r.Y + r.Height) return true;
  }
  return false;
}

TEST(ShapeRows, RoundedRectangleOfTwelve) {
  std::vector<ShapeRect> rects = ShapeRectangles(100, 50, {12, 12, 12, 12});
  ASSERT_EQ(rects.size(), 25u);  // 12 top rows, the middle, 12 bottom rows
  // Rows 9 to 11 are uncut because the arc is less than half a pixel in: at row 9 it is 12 - 11.74
  // = 0.26. Row 8, at 0.52, is just over and still loses one pixel.
  const int insets[] = {9, 6, 5, 4, 3, 2, 1, 1, 1, 0, 0, 0};
  for (int y = 0; y < 12; ++y) {
    EXPECT_EQ(rects[y], (ShapeRect{static_cast<int16_t>(insets[y]), static_cast<int16_t>(y),
                                   static_cast<uint16_t>(100 - 2 * insets[y]), 1}))
        << "top row " << y;
  }
  // The two bands take 24 of the 50 rows, which leaves 26 from row 12 on.
  EXPECT_EQ(rects[12], (ShapeRect{0, 12, 100, 26}));
  // The bottom band mirrors the top, from the innermost row outwards.
  for (int k = 0; k < 12; ++k) {
    // Entry 24 is the window's last row, 49, so counting back from it walks inwards as the top
    // insets do.
    EXPECT_EQ(rects[24 - k].Y, 49 - k);
    EXPECT_EQ(rects[24 - k].X, insets[k]) << "bottom row " << 49 - k;
  }
  EXPECT_FALSE(Covers(rects, 0, 0));
  EXPECT_FALSE(Covers(rects, 99, 49));
  EXPECT_TRUE(Covers(rects, 50, 0));
  EXPECT_TRUE(Covers(rects, 0, 25));
}

TEST(ShapeRows, MixedCornersAndTinyWindows) {
  // Tiled on the right: the right corners stay square.
  std::vector<ShapeRect> rects = ShapeRectangles(40, 40, {12, 0, 0, 12});
  EXPECT_FALSE(Covers(rects, 0, 0));
  EXPECT_TRUE(Covers(rects, 39, 0));
  EXPECT_TRUE(Covers(rects, 39, 39));
  EXPECT_FALSE(Covers(rects, 0, 39));
  // Every pixel row of the window is covered exactly once.
  for (int y = 0; y < 40; ++y) {
    int hits = 0;
    // Counts rectangles per row, since a plain coverage check would not notice two that overlap.
    for (const ShapeRect& r : rects) hits += (y >= r.Y && y < r.Y + r.Height) ? 1 : 0;
    EXPECT_EQ(hits, 1) << "row " << y;
  }
  // A window shorter than its radii: the bands share the height, no middle.
  rects = ShapeRectangles(30, 10, {12, 12, 12, 12});
  // The top band is cut to the height of 10 and leaves 0 rows for the bottom band, so 10 entries
  // remain.
  EXPECT_EQ(rects.size(), 10u);
  EXPECT_TRUE(ShapeRectangles(100, 50, {}).empty());
  EXPECT_TRUE(ShapeRectangles(0, 50, {12, 12, 12, 12}).empty());
}

TEST(RootPlan, MeansPerSurface) {
  struct Case {
    const char* name;
    std::string display;
    bool transparent, rounded, rgba, xshape, gl;
    bool want_transparent, want_rounded, want_clip;
  };
  // In the uncomposited X11 case transparency was not asked for, so the fallback is skipped and
  // rounding stays as requested. The software-drawn Wayland case has no alpha visual and yet stays
  // transparent, because that check applies to X11. The two Wayland cases get different clips
  // because one draws with GL.
  const Case cases[] = {
      {"x11 composited without gl", "x11", true, true, true, true, false, true, true, true},
      {"x11 asked for alpha, got 24 bits, shape works", "x11", true, true, false, true, false, false, true, false},
      {"x11 24 bits and no shape", "x11", true, true, false, false, false, false, false, false},
      {"x11 uncomposited with shape", "x11", false, true, false, true, false, false, true, false},
      {"wayland with a working gl area", "wayland", true, true, true, false, true, true, true, false},
      {"wayland software drawing", "wayland", true, true, false, false, false, true, true, true},
  };
  for (const Case& c : cases) {
    RootPlan p = PlanRootDecoration(c.display, c.transparent, c.rounded, c.rgba, c.xshape, c.gl);
    EXPECT_EQ(p.Transparent, c.want_transparent) << c.name;
    EXPECT_EQ(p.Rounded, c.want_rounded) << c.name;
    EXPECT_EQ(p.BoxClip, c.want_clip) << c.name;
  }
}

}  // namespace
}  // namespace kivo::windowchrome
