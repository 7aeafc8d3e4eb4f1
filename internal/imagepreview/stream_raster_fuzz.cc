// The stream decoders on arbitrary bytes, read a few bytes at a time: the
// registry's configuration, the raster of a configuration within bounds,
// GIF's first frame and the still-WebP chunk check. No crash, a raster
// returned has exactly the configured size, and a thumbnail is the
// raster's, fitted.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/imagepreview/stream_raster.h"

namespace {

using namespace kivo::imagepreview;

class Pieces final : public Source {
 public:
  Pieces(const uint8_t* d, size_t n, size_t step) : d_(d), n_(n), step_(step) {}
  kivo::Result<size_t> Read(void* dst, size_t n) override {
    n = std::min({n, n_, step_});
    std::memcpy(dst, d_, n);
    d_ += n;
    n_ -= n;
    return n;
  }

 private:
  const uint8_t* d_;
  size_t n_, step_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 64;
  data += 1;
  size -= 1;
  Pieces head(data, size, step);
  auto c = DecodeConfig(head);
  if (c && c->width > 0 && c->height > 0 && int64_t{c->width} * c->height <= 1'000'000) {
    Pieces all(data, size, step);
    auto img = DecodeStreamingRaster(all, *c);
    if (img) {
      const bool swapped = img->width == c->height && img->height == c->width;  // EXIF rotation
      if (!(img->width == c->width && img->height == c->height) && !swapped) std::abort();
      if (img->rgba.size() != static_cast<size_t>(img->width) * img->height * 4) std::abort();
    }
    // A thumbnail (a PNG's reduced as its rows arrive) is the raster
    // fitted: the same pixels, or the same refusal.
    const int edge = 1 + static_cast<int>(step % 24);
    Pieces again(data, size, step);
    auto thumb = DecodeStreamingThumbnail(again, *c, edge);
    if (thumb.has_value() != img.has_value()) std::abort();
    if (!img && thumb.error().Text() != img.error().Text()) std::abort();
    if (img) {
      const auto [w, h] = FitWithin(img->width, img->height, edge);
      const Image want = w == img->width && h == img->height ? *img : ScaleLanczos3(*img, w, h);
      if (thumb->source_width != img->width || thumb->source_height != img->height) std::abort();
      if (thumb->image.width != want.width || thumb->image.height != want.height) std::abort();
      if (thumb->image.rgba != want.rgba) std::abort();
    }
    if (c->format == "gif") {
      Pieces g(data, size, step);
      auto f = FirstGifFrame(g, c->width, c->height);
      if (f && f->image.rgba.size() != static_cast<size_t>(c->width) * c->height * 4) std::abort();
    }
    if (c->format == "webp") {
      Pieces w(data, size, step);
      (void)StillWebpFrameMatches(w, c->width, c->height);
    }
  }
  Pieces s(data, size, step);
  (void)StillWebpConfig(s);
  return 0;
}
