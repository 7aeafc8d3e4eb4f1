// An image drawn smaller than its pixels is painted from a copy of it
// resampled at the size it shows, made once per size and kept on the image
// (Painter::DrawImage). This says how many such copies an image holds.
//
// Thread-safety: any thread.
#pragma once

#include <cstddef>

typedef struct _cairo_surface cairo_surface_t;

namespace kivo::ui {

size_t ResampledCopies(cairo_surface_t* image);

}  // namespace kivo::ui
