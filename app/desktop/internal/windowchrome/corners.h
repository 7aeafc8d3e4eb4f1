// Rounded window corners as geometry: which corners are square for a
// window's state, how radii shrink to fit a small window, the CSS classes
// and text for GTK's client-side decoration, and the X11 bounding shape as
// one-pixel rows for windows that cannot show transparent pixels.
//
// Thread-safety: pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo::windowchrome {

// Top-left, top-right, bottom-right, bottom-left.
struct CornerRadii {
  float TopLeft = 0, TopRight = 0, BottomRight = 0, BottomLeft = 0;

  bool AllZero() const { return TopLeft == 0 && TopRight == 0 && BottomRight == 0 && BottomLeft == 0; }
  CornerRadii Scaled(float s) const { return {TopLeft * s, TopRight * s, BottomRight * s, BottomLeft * s}; }
  bool operator==(const CornerRadii&) const = default;
};

// Square everywhere when maximized, full screen or tiled on all four edges;
// otherwise a corner is square when either of its edges is tiled.
CornerRadii ResolveCornerRadii(bool maximized, bool fullscreen, bool top_tiled, bool right_tiled, bool bottom_tiled,
                               bool left_tiled, float radius);

// Radii that fit a width × height box: each at most half the shorter side;
// a radius that is not positive and finite becomes 0.
std::array<double, 4> ClampCornerRadii(double width, double height, const CornerRadii& radii);

// A window's state as GDK 3 reports it, read into the six answers the
// decoration needs.
struct WindowEdges {
  bool Maximized = false, Fullscreen = false;
  bool Top = false, Right = false, Bottom = false, Left = false;
  bool AnyTiled() const { return Top || Right || Bottom || Left; }
  bool operator==(const WindowEdges&) const = default;
};
// GDK 3's window-state flags.
inline constexpr uint32_t kGdkWithdrawn = 0x1, kGdkMaximized = 0x4, kGdkFullscreen = 0x10, kGdkTiled = 0x100,
                          kGdkTopTiled = 0x200, kGdkTopResizable = 0x400, kGdkRightTiled = 0x800,
                          kGdkRightResizable = 0x1000, kGdkBottomTiled = 0x2000, kGdkBottomResizable = 0x4000,
                          kGdkLeftTiled = 0x8000, kGdkLeftResizable = 0x10000;
// `toolkit_*` are the toolkit's own answers, which hold even when GDK's
// state lacks the bit. An older window manager only sets TILED: then an edge
// that cannot be resized counts as tiled.
WindowEdges EdgesFromGdkState(uint32_t state, bool toolkit_maximized, bool toolkit_fullscreen);

// The window classes that carry the corners through GTK's decoration node.
inline constexpr const char* kClassCsd = "kivo-csd";
struct CornerClass {
  const char* Name;
  bool On;
};
// "kivo-flat", "kivo-tiled", "kivo-flat-tl", "-tr", "-br", "-bl", each
// with whether it is to be set (the others are removed).
std::array<CornerClass, 6> CornerClasses(bool tiled, const CornerRadii& radii);

// The application CSS that styles those classes, for one radius in pixels.
std::string ChromeCss(int radius);

// Xlib's XRectangle.
struct ShapeRect {
  int16_t X, Y;
  uint16_t Width, Height;
  bool operator==(const ShapeRect&) const = default;
};
// The bounding shape of a w × h window (device pixels) with rounded
// corners: one row per pixel line in the top and bottom bands, inset by the
// circle, and one rectangle for the middle. Empty for square corners (the
// caller removes the shape instead).
std::vector<ShapeRect> ShapeRectangles(int w, int h, const CornerRadii& device_radii);

// Which means carry a decorated window's corners this frame.
struct RootPlan {
  bool Transparent = false;  // the surface shows transparent pixels
  bool Rounded = false;      // corners are to be rounded at all
  bool BoxClip = false;      // the drawing widget is clipped (no GL)
};
// `has_rgba`: the window's visual has alpha; an X11 window that asked for
// transparency and did not get it falls back to the X11 shape.
RootPlan PlanRootDecoration(const std::string& display_kind, bool transparent_surface, bool rounded_corners,
                            bool has_rgba, bool xshape_supported, bool uses_gl);

}  // namespace kivo::windowchrome
