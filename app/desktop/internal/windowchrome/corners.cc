/*
 * Turns a window's state into corner radii and carries those out in three ways: style classes with
 * matching CSS, rows of an X11 shape, or clamped numbers for drawing. State bits are first read
 * into edges, the edges decide which corners are square, and the other functions take the
 * resulting radii. The plan at the end picks the means a surface can use. Nothing here keeps state
 * between calls.
 */
#include "app/desktop/internal/windowchrome/corners.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace kivo::windowchrome {

CornerRadii ResolveCornerRadii(bool maximized, bool fullscreen, bool top_tiled, bool right_tiled, bool bottom_tiled,
                               bool left_tiled, float radius) {
  if (radius <= 0 || maximized || fullscreen) return {};
  if (top_tiled && right_tiled && bottom_tiled && left_tiled) return {};
  CornerRadii r;
  // Each corner looks at the two edges that meet in it: with radius 12 and the left edge tiled the
  // result is {0, 12, 12, 0}.
  r.TopLeft = (top_tiled || left_tiled) ? 0 : radius;
  r.TopRight = (top_tiled || right_tiled) ? 0 : radius;
  r.BottomRight = (bottom_tiled || right_tiled) ? 0 : radius;
  r.BottomLeft = (bottom_tiled || left_tiled) ? 0 : radius;
  return r;
}

std::array<double, 4> ClampCornerRadii(double width, double height, const CornerRadii& radii) {
  // NaN fails both comparisons, so it lands here too.
  if (!(width > 0) || !(height > 0)) return {0, 0, 0, 0};
  // Half the shorter side keeps two arcs on one side from overlapping: a 100 × 8 box caps at 4, so
  // 12 becomes 4 and 3 stays.
  double m = std::min(width / 2, height / 2);
  if (!(m > 0)) return {0, 0, 0, 0};
  // The finite check comes before the minimum, so an infinite radius becomes 0 and not the cap.
  auto fit = [m](float r) { return (r > 0 && std::isfinite(r)) ? std::min(m, static_cast<double>(r)) : 0.0; };
  return {fit(radii.TopLeft), fit(radii.TopRight), fit(radii.BottomRight), fit(radii.BottomLeft)};
}

WindowEdges EdgesFromGdkState(uint32_t state, bool toolkit_maximized, bool toolkit_fullscreen) {
  WindowEdges e;
  e.Maximized = toolkit_maximized || (state & kGdkMaximized) != 0;
  e.Fullscreen = toolkit_fullscreen || (state & kGdkFullscreen) != 0;
  e.Top = (state & kGdkTopTiled) != 0;
  e.Right = (state & kGdkRightTiled) != 0;
  e.Bottom = (state & kGdkBottomTiled) != 0;
  e.Left = (state & kGdkLeftTiled) != 0;
  // Runs after the per-edge bits are read, because one such bit is enough to rule the fallback
  // out. TILED with the top and left resizable bits gives right and bottom as tiled.
  if ((state & kGdkTiled) != 0 && !e.AnyTiled()) {
    // With no resizable bit at all every edge is clear, so all four count.
    e.Top = (state & kGdkTopResizable) == 0;
    e.Right = (state & kGdkRightResizable) == 0;
    e.Bottom = (state & kGdkBottomResizable) == 0;
    e.Left = (state & kGdkLeftResizable) == 0;
  }
  return e;
}

std::array<CornerClass, 6> CornerClasses(bool tiled, const CornerRadii& radii) {
  return {{{"kivo-flat", radii.AllZero()},
           {"kivo-tiled", tiled},
           {"kivo-flat-tl", radii.TopLeft == 0},
           {"kivo-flat-tr", radii.TopRight == 0},
           {"kivo-flat-br", radii.BottomRight == 0},
           {"kivo-flat-bl", radii.BottomLeft == 0}}};
}

std::string ChromeCss(int radius) {
  // Doubled braces come out as single ones; a single brace would be taken as a placeholder. The
  // per-corner rules name two classes, so they outrank the plain radius rule.
  return fmt::format(
      "window.kivo-csd {{ background-color: transparent; border-radius: {0}px; }}\n"
      "window.kivo-csd decoration {{ border-radius: {0}px; }}\n"
      "window.kivo-csd.kivo-flat, window.kivo-csd.kivo-flat decoration "
      "{{ border-radius: 0px; box-shadow: none; margin: 0px; }}\n"
      "window.kivo-csd.kivo-tiled decoration {{ box-shadow: none; margin: 0px; }}\n"
      "window.kivo-csd.kivo-flat-tl, window.kivo-csd.kivo-flat-tl decoration {{ border-top-left-radius: 0px; }}\n"
      "window.kivo-csd.kivo-flat-tr, window.kivo-csd.kivo-flat-tr decoration {{ border-top-right-radius: 0px; }}\n"
      "window.kivo-csd.kivo-flat-br, window.kivo-csd.kivo-flat-br decoration "
      "{{ border-bottom-right-radius: 0px; }}\n"
      "window.kivo-csd.kivo-flat-bl, window.kivo-csd.kivo-flat-bl decoration "
      "{{ border-bottom-left-radius: 0px; }}\n",
      radius);
}

namespace {

// How far a row whose centre lies `d` pixels from the outer edge starts
// inside a corner of radius `r`: the circle's distance, less half a pixel so
// a row that is mostly inside stays.
int Inset(double r, double d) {
  // At or past the arc's centre line the side is straight, so nothing is cut.
  if (r <= 0 || r - d <= 0) return 0;
  // For r 12 the first row (d 0.5) gives 12 - 3.43 - 0.5 = 8.07, rounded up to 9; the second gives
  // 5.69, so 6.
  double v = r - std::sqrt(std::max(0.0, r * r - (r - d) * (r - d))) - 0.5;
  return v <= 0 ? 0 : static_cast<int>(std::ceil(v));
}

}  // namespace

std::vector<ShapeRect> ShapeRectangles(int w, int h, const CornerRadii& r) {
  std::vector<ShapeRect> out;
  if (w < 1 || h < 1 || r.AllZero()) return out;
  // The top band is served first and the bottom gets what height remains: radii of 12 in a height
  // of 20 give 12 and 8 rows and no middle.
  int top = std::min(static_cast<int>(std::ceil(std::max(r.TopLeft, r.TopRight))), h);
  int bottom = std::min(static_cast<int>(std::ceil(std::max(r.BottomRight, r.BottomLeft))), h - top);
  int middle = std::max(h - top - bottom, 0);
  auto row = [&](int y, int left, int right) {
    int width = w - left - right;
    // Insets that meet leave no row; the check also keeps a negative width out of the unsigned
    // cast.
    if (width > 0) {
      out.push_back({static_cast<int16_t>(left), static_cast<int16_t>(y), static_cast<uint16_t>(width), 1});
    }
  };
  for (int y = 0; y < top; ++y) row(y, Inset(r.TopLeft, y + 0.5), Inset(r.TopRight, y + 0.5));
  if (middle >= 1) {
    out.push_back({0, static_cast<int16_t>(top), static_cast<uint16_t>(w), static_cast<uint16_t>(middle)});
  }
  // `k` counts up from the window's lower edge, so running it down keeps the rows in order from
  // top to bottom: at height 50, k 11 is row 38, right after the middle.
  for (int k = bottom - 1; k >= 0; --k) row(h - k - 1, Inset(r.BottomLeft, k + 0.5), Inset(r.BottomRight, k + 0.5));
  return out;
}

RootPlan PlanRootDecoration(const std::string& display_kind, bool transparent_surface, bool rounded_corners,
                            bool has_rgba, bool xshape_supported, bool uses_gl) {
  RootPlan plan{transparent_surface, rounded_corners, false};
  if (display_kind == "x11" && plan.Transparent && !has_rgba) {
    plan.Rounded = xshape_supported;
    plan.Transparent = false;
  }
  // Has to follow the X11 fallback, which may have just cleared `Transparent`; an opaque surface
  // gets no clip.
  plan.BoxClip = plan.Transparent && !uses_gl;
  return plan;
}

}  // namespace kivo::windowchrome
