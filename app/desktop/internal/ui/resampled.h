// An image drawn smaller than its pixels is painted from a copy of it
// resampled at the size it shows, made once per size and kept on the image
// (Painter::DrawImage). At most a few sizes are kept per image, the oldest
// dropped first; the copies go with the image.
//
// Thread-safety: any thread.
#pragma once

#include <cstddef>

typedef struct _cairo_surface cairo_surface_t;

namespace kivo::ui {

// A reference to `image` resampled to w x h device pixels (the caller
// releases it), made now or kept from an earlier call; nullptr when none
// can be made.
cairo_surface_t* ResampledCopy(cairo_surface_t* image, int w, int h);
// How many copies `image` holds.
size_t ResampledCopies(cairo_surface_t* image);

}  // namespace kivo::ui
