// The link preview's images (the site's icon, the page's preview image):
// downloaded within a byte limit through the preview's safe client, their
// size read from the header (PNG, JPEG, GIF, WebP or TIFF, at most 16,000,000
// pixels) before any pixel is decoded, fitted into a square box with a
// Catmull-Rom filter and encoded again, so that no byte of the original
// reaches the history and the asset stays within its encoded limit.
//
// Thread-safety: pure functions; nothing is kept between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/imagepreview/imagepreview.h"
#include "internal/plugins/builtinpreview/safe_http.h"

namespace kivo::builtinpreview {

inline constexpr int64_t kMaxAssetPixels = 16000000;

struct RasterAsset {
  std::string bytes, mime;
};

// The decoded image (premultiplied RGBA), or nullopt for bytes that are no
// known image, too large an image, or a broken one.
std::optional<imagepreview::Image> DecodeRaster(const runtime::Context& ctx, std::string_view bytes);
// Scaled to fit a box x box square (kept when it fits already).
imagepreview::Image FitImage(const imagepreview::Image& img, int box);
// JPEG bytes of the image at `quality` (the alpha channel is dropped).
std::optional<std::string> EncodeJpeg(const imagepreview::Image& img, int quality);

// The image at `url` made into an asset: PNG of 1 to max_encoded bytes
// unless jpeg_only, else JPEG at quality 82, 72 or 60; nullopt when any
// step fails (a failed image never fails the preview).
std::optional<RasterAsset> FetchRasterAsset(const runtime::Context& ctx, const SafeClient& client,
                                            const std::string& url, size_t max_download, int box,
                                            size_t max_encoded, bool jpeg_only);

}  // namespace kivo::builtinpreview
