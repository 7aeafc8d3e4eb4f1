// RenderInto: how a window turns a finished frame into pixels of its own
// image buffer: nothing when nothing changed, the damaged area otherwise,
// and for a scrolled container first a move of the pixels it kept. Shared
// by the headless window and the GTK host, so tests draw exactly what a
// window draws.
#pragma once

#include <functional>

#include "app/desktop/internal/ui/ui.h"

namespace kivo::ui {

// Paints the frame `frame` has just ended into `buffer` (device pixels,
// `scale` per logical pixel). Returns the repainted area in logical pixels;
// `full` repaints everything.
Rect RenderInto(WindowFace& frame, cairo_surface_t* buffer, double scale, PaintCache& cache, bool full, Color clear);

// Builds, lays out and paints one frame of `view` that is never shown, in
// a tree of its own (no element dump, no state shared with a window) and
// a scratch buffer of the frame's size dropped at the end. What it leaves
// behind is what the first frame of a new screen pays for once a process:
// the fonts, faces and glyphs its text styles need, which Pango, fontconfig
// and Cairo keep process-wide, and the shaped blocks in `text`. A host runs
// it while nothing is due (before a screen the user is about to reach), so
// that screen's first real frame finds them ready.
void Rehearse(TextEngine& text, const FrameInfo& info, const std::function<void(Ui&)>& view);

}  // namespace kivo::ui
