// A file entry's content of arbitrary bytes through the whole reader:
// sniffing, routing, both routes, at a thumbnail edge and at full size. No
// crash; a picture comes with no error text and a bitmap within its edge
// (a large full-size one with its reduced copy), and a failure with
// exactly one of the four texts.
#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/desktop/internal/desktopui/mirror/live_images.h"
#include "app/desktop/internal/ui/reduced_copy.h"

namespace {

class Bytes final : public kivo::imagepreview::Source {
 public:
  Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  kivo::Result<size_t> Read(void* dst, size_t n) override {
    n = std::min(n, n_);
    std::memcpy(dst, d_, n);
    d_ += n;
    n_ -= n;
    return n;
  }

 private:
  const uint8_t* d_;
  size_t n_;
};

bool OneOfTheTexts(const std::string& t) {
  using namespace kivo::desktopui;
  return t == kReadFailedText || t == kPreviewUnavailableText || t == kPreviewTooLargeText || t == kNoPreviewText;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  using namespace kivo::desktopui;
  const int edge = data[0] % 2 == 0 ? 0 : 48;
  const bool sniff = data[0] % 4 < 2;
  static const char* const kTypes[] = {"application/octet-stream", "image/png", "image/jpeg", "image/webp",
                                       "image/heic", "image/gif", "image/bmp", "image/tiff"};
  Bytes body(data + 1, size - 1);
  imageContent c{kTypes[(data[0] >> 2) % 8], "", static_cast<int64_t>(size - 1), &body};
  auto r = readHistoryImagePreview(kivo::runtime::Context::Background(), c, edge, sniff);
  if (r.picture) {
    if (!r.contentError.empty() || !r.previewError.empty() || !r.picture->bitmap) std::abort();
    const auto& b = *r.picture->bitmap;
    if (edge > 0 && (b.width() > edge || b.height() > edge)) std::abort();
    if (int64_t{b.width()} * b.height() > kDirectPreviewPixels) std::abort();
    // A large full-size picture carries its reduced copy, within the
    // copy's edge and more than half of it; any other none.
    auto* surface = static_cast<cairo_surface_t*>(r.picture->bitmap->surface().get());
    cairo_surface_t* reduced = kivo::ui::ReducedCopyOf(surface);
    if ((reduced != nullptr) != (edge == 0 && std::max(b.width(), b.height()) > 2 * kReducedCopyEdge)) std::abort();
    if (reduced != nullptr) {
      const int longer = std::max(cairo_image_surface_get_width(reduced), cairo_image_surface_get_height(reduced));
      if (longer > kReducedCopyEdge || longer < kReducedCopyEdge / 2) std::abort();
    }
  } else if (!(OneOfTheTexts(r.contentError) != OneOfTheTexts(r.previewError))) {
    std::abort();
  }
  return 0;
}
