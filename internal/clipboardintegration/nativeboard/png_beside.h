// A PNG made from an image in its original format, offered beside it when
// the clipboard is written, so that programs that paste only PNG (most of
// them) can paste it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/clip/snapshot.h"

namespace kivo::nativeboard {

// The part's bytes: its own, or the staged file's (at most 128 MiB).
std::optional<std::vector<uint8_t>> PartBytes(const clip::Part& p);
// PNG bytes for a JPEG, TIFF, WebP or GIF (its first frame) image within
// the decoders' bounds (8192 pixels a side, 20 million pixels); nothing for
// other formats (HEIC/HEIF: no decoder here) or an image that does not
// decode.
std::optional<std::vector<uint8_t>> PngOf(const std::string& format, const std::vector<uint8_t>& bytes);

using ImageOffers = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
// Appends an image in its original format (clip::IsOriginalImage): a PNG
// made from it first, unless `has_png` (which then turns true), and its own
// bytes under its type. Fails with the image-capture code "unavailable"
// when the bytes (a staged file, say) cannot be read; nothing is appended.
Status AppendOriginalImage(const clip::Part& p, bool& has_png, ImageOffers& offers);

}  // namespace kivo::nativeboard
