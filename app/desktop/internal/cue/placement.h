// Where the cue window sits and which part of it takes the pointer: the
// bottom centre of the primary display's work area, and the capsule's
// shape as rows of whole pixels, so that a click beside the rounded ends
// reaches the window below.
//
// Thread-safety: pure functions.
#pragma once

#include <vector>

#include "app/desktop/internal/uigtk/overlay.h"

namespace kivo::cue {

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

struct Point {
  int x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The window's top-left corner for a window `width` wide: centred in the
// work area (the display's bounds when the work area is empty, (0, 0) when
// both are), 106 pixels above the area's bottom and never less than 8 below
// its top.
Point BottomCentre(const Area& work_area, const Area& bounds, int width);

// The capsule (x, y, w, h) in window coordinates as input rectangles,
// consecutive rows of the same extent merged.
std::vector<uigtk::InputRect> pillInputRegion(float x, float y, float w, float h);

}  // namespace kivo::cue
