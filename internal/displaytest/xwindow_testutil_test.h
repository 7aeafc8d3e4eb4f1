// What a test reads of an X window straight from the server: its parent
// (the frame a window manager put round it), the rectangles of its input
// or bounding shape and the colour on the screen at a point. Include it
// after the product's headers: it brings Xlib, whose macros (None, True,
// Status) break headers included after it.
#pragma once

#include <string>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include "internal/displaytest/x_errors_testutil_test.h"

namespace kivo::displaytest {

inline ::Window ParentWindow(::Display* x, ::Window w) {
  ::Window root, parent = 0, *kids = nullptr;
  unsigned int n;
  XQueryTree(x, w, &root, &parent, &kids, &n);
  if (kids) XFree(kids);
  return parent;
}

// "x,y wxh" of each rectangle of the window's shape of `kind` (ShapeInput,
// ShapeBounding), joined by ";".
inline std::string ShapeRects(::Display* x, ::Window w, int kind) {
  int count = 0, ordering = 0;
  XRectangle* r = XShapeGetRectangles(x, w, kind, &count, &ordering);
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += ";";
    out += std::to_string(r[i].x) + "," + std::to_string(r[i].y) + " " + std::to_string(r[i].width) + "x" +
           std::to_string(r[i].height);
  }
  if (r) XFree(r);
  return out;
}

// The screen's colour at a root position, as 0xRRGGBB (all bits set when
// it cannot be read).
inline unsigned long ScreenPixel(::Display* x, int px, int py) {
  XImage* img = XGetImage(x, DefaultRootWindow(x), px, py, 1, 1, AllPlanes, ZPixmap);
  if (!img) return ~0ul;
  const unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
  XDestroyImage(img);
  return p;
}

}  // namespace kivo::displaytest
