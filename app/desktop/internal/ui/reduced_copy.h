// A large picture may carry a smaller copy of itself, made where it was
// decoded (off the UI thread): drawn at a size the copy covers, the
// painter resamples the copy instead of every pixel of the picture
// (Painter::DrawImage), so a twelve-megapixel photo shown as a card costs
// the UI thread what a thumbnail costs.
//
// Thread-safety: hang the copy before the picture reaches the UI thread;
// ReducedCopyOf then runs wherever the picture is drawn.
#pragma once

#include <memory>

typedef struct _cairo_surface cairo_surface_t;

namespace kivo::ui {

class Bitmap;

// Hangs `smaller` on `picture`; the picture keeps the copy alive. False
// (nothing hung) when either has no pixels or the copy is not smaller.
bool SetReducedCopy(Bitmap& picture, const std::shared_ptr<Bitmap>& smaller);
// The copy hung on `image` (a bitmap's surface); null when none.
cairo_surface_t* ReducedCopyOf(cairo_surface_t* image);

}  // namespace kivo::ui
