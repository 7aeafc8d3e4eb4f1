// A rounded box's fill, and the border stroked inside it, are traced once
// per size and place within a pixel into a coverage mask kept beside the
// window's PaintCache, then only composited (Painter::FillRect and
// StrokeInside): Cairo traces a rounded outline whole, whatever the clip,
// so each area of a partial repaint otherwise traced every box it crossed
// again. The masks of a cache live until DropShapeMasks (its destructor)
// or until they outgrow their budget.
//
// Thread-safety: any thread (each cache is painted on its window's own).
#pragma once

#include <cstddef>

#include "app/desktop/internal/ui/element.h"

typedef struct _cairo cairo_t;

namespace kivo::ui {

class PaintCache;

// How many masks `cache` holds.
size_t ShapeMasks(const PaintCache& cache);

// Composites the kept coverage of the box filled (`width` 0) or its border
// stroked `width` wide inside it, in `color`, tracing the mask first if it
// is not kept yet; false (nothing drawn) when the transform of `cr` is not
// a plain scale or the box is too large to keep.
bool DrawShapeMask(cairo_t* cr, const PaintCache& cache, const Rect& r, const Corners& c, float width, Color color);
// Drops the masks kept for `cache`.
void DropShapeMasks(const PaintCache* cache);

// The rounded path of the box as the current path of `cr`.
void PathRoundedBox(cairo_t* cr, const Rect& r, const Corners& c);

// The centre line of a border `width` wide stroked inside the box `r`, as
// the current path of `cr`.
void PathInside(cairo_t* cr, const Rect& r, const Corners& c, float width);

}  // namespace kivo::ui
