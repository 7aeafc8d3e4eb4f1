// File images: a single copied image file sent as a PNG picture to the
// sync backends that take image files as images.
//
// NormalizeImageFilePNG turns PNG, JPEG or WebP bytes into verified PNG
// bytes: input 1 byte to 16 MiB; width and height at least 1 with
// width <= 16 Mi / height, checked on the header before any pixel is
// decoded; the full decode must agree with the header; PNG passes through
// unchanged, JPEG and WebP are re-encoded and refused when the PNG would
// pass 16 MiB. Anything else (GIF, TIFF, HEIC, damaged data) gives none.
//
// ImageFileSendSet builds the one-part send set of such a backend: from the
// content's file image when it normalises, else from the copied file itself
// (recorded size 1 byte to 16 MiB, read through the content port, never
// beyond its size plus one byte). Content that does not qualify (a
// directory, several files, no file) gives an empty set, which is no error.
//
// Thread-safety: pure functions; the content object does not change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/road/content.h"
#include "internal/runtime/context.h"

namespace kivo::engine::road {

inline constexpr int64_t kFileImageMaxBytes = int64_t{16} << 20;

std::optional<std::string> NormalizeImageFilePNG(std::string_view bytes);

struct FileImageSet {
  std::vector<PartRec> parts;  // empty, or one "image/png" representation
  std::string hash;            // the parts hash of `parts`
  int64_t total = 0;
};

Result<FileImageSet> ImageFileSendSet(const runtime::Context& ctx, ContentPort& content, const ContentObj& c);

}  // namespace kivo::engine::road
