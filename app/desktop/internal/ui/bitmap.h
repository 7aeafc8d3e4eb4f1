// Bitmap: a decoded picture as the element layer draws it, and the image
// element that shows one.
//
// The pixels are a Cairo ARGB32 image surface (premultiplied, native
// endian) made in place from premultiplied RGBA without a second copy.
// This layer paints with Cairo into CPU memory, and that memory is what the
// host puts on the screen: there is no GPU copy of a picture, so its CPU
// pixels are needed for every repaint and KeepsGpuCopy is false for every
// painter here. ReleasePixels exists for a renderer that uploads pictures;
// after it the bitmap keeps its size but draws nothing.
//
// Thread-safety: a bitmap may be made on any thread and handed to the UI
// thread; after that, UI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/desktop/internal/ui/ui.h"

namespace kivo::ui {

class Bitmap : public std::enable_shared_from_this<Bitmap> {
 public:
  // Takes the w x h premultiplied RGBA pixels (rows top to bottom, no
  // padding); nullptr when the size does not match or Cairo refuses it.
  static std::shared_ptr<Bitmap> FromRGBA(int w, int h, std::vector<uint8_t> rgba);
  ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  // What an image element holds: the surface, keeping this bitmap alive.
  // Null once released.
  std::shared_ptr<void> surface();
  // Frees the CPU pixels (only for a renderer that keeps its own copy).
  void ReleasePixels();
  bool released() const { return released_; }
  // Bytes of CPU pixels held.
  size_t pixel_bytes() const { return pixels_.size(); }

 private:
  Bitmap() = default;
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> pixels_;
  cairo_surface_t* surface_ = nullptr;
  bool released_ = false;
};

// Whether what `p` paints reaches the screen through a GPU copy of each
// picture (so a picture's CPU pixels may go once it has been shown).
bool KeepsGpuCopy(const Painter& p);

// An image element showing `bitmap` scaled into the style's box (nothing
// when the bitmap is null or released).
Interaction AddImage(Ui& ui, const std::shared_ptr<Bitmap>& bitmap, const Style& style = {});

}  // namespace kivo::ui
