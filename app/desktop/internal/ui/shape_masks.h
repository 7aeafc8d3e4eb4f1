// A rounded box's fill, and the border stroked inside it, are traced once
// per size and place within a pixel into a coverage mask kept beside the
// window's PaintCache, then only composited (Painter::FillRect and
// StrokeInside): Cairo traces a rounded outline whole, whatever the clip,
// so each area of a partial repaint otherwise traced every box it crossed
// again. This says how many such masks a cache holds, and gives the
// border's path to compare against.
//
// Thread-safety: any thread (each cache is painted on its window's own).
#pragma once

#include <cstddef>

#include "app/desktop/internal/ui/element.h"

typedef struct _cairo cairo_t;

namespace kivo::ui {

class PaintCache;

size_t ShapeMasks(const PaintCache& cache);

// The centre line of a border `width` wide stroked inside the box `r`, as
// the current path of `cr`.
void PathInside(cairo_t* cr, const Rect& r, const Corners& c, float width);

}  // namespace kivo::ui
