// A link preview's icon and image come from any web server: the header
// checks and decoders must take any bytes, and what they give must fit
// the pixel limit and scale and encode into the asset's box.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/plugins/builtinpreview/raster_asset.h"

using namespace kivo;
using namespace kivo::builtinpreview;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto img = DecodeRaster(runtime::Context::Background(), std::string_view(reinterpret_cast<const char*>(data), size));
  if (!img) return 0;
  if (img->width < 1 || img->height < 1 || int64_t{img->width} * img->height > kMaxAssetPixels ||
      img->rgba.size() != size_t(img->width) * size_t(img->height) * 4)
    std::abort();
  if (int64_t{img->width} * img->height > (1 << 20)) return 0;  // scaling large ones finds nothing new
  auto fitted = FitImage(*img, 64);
  if (fitted.width < 1 || fitted.height < 1 || fitted.width > 64 || fitted.height > 64) std::abort();
  for (size_t i = 0; i < fitted.rgba.size(); i += 4)
    for (int c = 0; c < 3; ++c)
      if (fitted.rgba[i + c] > fitted.rgba[i + 3]) std::abort();  // premultiplied
  if (!EncodeJpeg(fitted, 60)) std::abort();
  return 0;
}
