// RenderInto: how a window turns a finished frame into pixels of its own
// image buffer: nothing when nothing changed, the damaged area otherwise,
// and for a scrolled container first a move of the pixels it kept. Shared
// by the headless window and the GTK host, so tests draw exactly what a
// window draws.
#pragma once

#include "app/desktop/internal/ui/ui.h"

namespace kivo::ui {

// Paints the frame `ui` has just ended into `buffer` (device pixels,
// `scale` per logical pixel). Returns the repainted area in logical pixels;
// `full` repaints everything.
Rect RenderInto(Ui& ui, cairo_surface_t* buffer, double scale, PaintCache& cache, bool full, Color clear);

}  // namespace kivo::ui
