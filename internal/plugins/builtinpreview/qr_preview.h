// The QR code preview ("qr_preview.v1"): the text of a QR code in a PNG
// image clip. The PNG's header is checked before any pixel is decoded
// (21 to 8192 pixels a side, at most 12,582,912 pixels) and at most 8 MiB
// of the part is read. ValidQRText is part of the annotation format: the
// desktop shows a stored text only when it passes.
//
// Thread-safety: pure functions; the provider holds no state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/plugins/builtinpreview/enricher.h"

namespace kivo::builtinpreview {

inline constexpr int64_t kQRPartBytes = 8 << 20;

// At most 4096 bytes of valid UTF-8, not blank, without control characters
// of U+0000 to U+00FF other than tab, line feed and carriage return.
bool ValidQRText(std::string_view text);

// 8-bit grey pixels, rows top to bottom.
struct GrayImage {
  int width = 0, height = 0;
  std::string pixels;
};

// The PNG read from `r` (at most kQRPartBytes), or nullopt when it is no
// PNG, is out of bounds or does not decode; an error only when `r` fails.
Result<std::optional<GrayImage>> DecodeQRImage(plugin::PartReader& r);

// The text of the QR code in `img`, empty when there is none.
std::string DecodeQRCode(const GrayImage& img);

std::unique_ptr<Provider> NewQRPreviewProvider();

}  // namespace kivo::builtinpreview
