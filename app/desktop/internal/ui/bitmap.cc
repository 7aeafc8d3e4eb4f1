/*
 * Wraps a pixel buffer in a Cairo surface that reads it in place, so the buffer must stay put and
 * outlive the surface. The image element receives a handle that keeps both alive.
 */
#include "app/desktop/internal/ui/bitmap.h"

#include <cairo.h>

#include <bit>
#include <utility>

namespace kivo::ui {

std::shared_ptr<Bitmap> Bitmap::FromRGBA(int w, int h, std::vector<uint8_t> rgba) {
  if (w <= 0 || h <= 0 || rgba.size() != static_cast<size_t>(w) * h * 4) return nullptr;
  // The rows are packed, so Cairo's stride must equal four bytes per pixel; a width Cairo rejects
  // yields -1 and stops here too.
  if (cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, w) != w * 4) return nullptr;
  // Cairo's ARGB32 is one 32-bit word per pixel, alpha in the high byte.
  static_assert(std::endian::native == std::endian::little, "pixel order assumes a little-endian host");
  // Opaque red 255, 0, 0, 255 becomes 0, 0, 255, 255, which a little-endian host reads as
  // 0xFFFF0000.
  for (size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
  std::shared_ptr<Bitmap> b(new Bitmap());
  b->width_ = w;
  b->height_ = h;
  b->pixels_ = std::move(rgba);
  b->surface_ = cairo_image_surface_create_for_data(b->pixels_.data(), CAIRO_FORMAT_ARGB32, w, h, w * 4);
  if (cairo_surface_status(b->surface_) != CAIRO_STATUS_SUCCESS) return nullptr;
  return b;
}

Bitmap::~Bitmap() {
  if (surface_ != nullptr) cairo_surface_destroy(surface_);
}

std::shared_ptr<void> Bitmap::surface() {
  if (surface_ == nullptr) return nullptr;
  // Aliasing constructor: the pointer is the surface, but the reference count is the bitmap's.
  return std::shared_ptr<void>(shared_from_this(), surface_);
}

void Bitmap::ReleasePixels() {
  if (released_) return;
  released_ = true;
  if (surface_ != nullptr) {
    cairo_surface_finish(surface_);
    cairo_surface_destroy(surface_);
    surface_ = nullptr;
  }
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<uint8_t>().swap(pixels_);
}

bool KeepsGpuCopy(const Painter&) { return false; }

Interaction AddImage(Ui& ui, const std::shared_ptr<Bitmap>& bitmap, const Style& style) {
  Interaction in = ui.Open(Kind::Image, style);
  if (bitmap) ui.Current().image = bitmap->surface();
  ui.Close();
  return in;
}

}  // namespace kivo::ui
