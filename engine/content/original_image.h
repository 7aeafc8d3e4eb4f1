// Original images: the formats kept byte for byte as the source offered
// them ("image/tiff", "image/jpeg", "image/gif", "image/heic", "image/heif",
// "image/webp"), streamed to a file of the content object's directory, hashed
// on the way, and refused unless the stored file passes a check of its format.
//
// The container check for GIF, WebP, HEIC and HEIF belongs to the clipboard
// integration (it also checks captured images); it enters as a function.
//
// Thread-safety: free functions; each call uses its own streams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/content/content_store.h"
#include "engine/content/streams.h"
#include "internal/base/error.h"
#include "internal/fsutil/confined_root.h"
#include "internal/runtime/context.h"
#include "internal/wire/stream.h"

namespace kivo::engine::content {

// Reads a stored image and returns "" when it is a complete, well-formed
// container of `mime` that ends exactly at `size`, else a reason code
// ("unsupported", "limit_exceeded" or "invalid_argument").
using ContainerCheck =
    std::function<std::string(const runtime::Context& ctx, wire::Reader& r, std::string_view mime, int64_t size)>;

// Copies the image into the file `part_id` of the object's directory and
// checks it; the part record with its SHA-256.
Result<PartRec> ImportOriginalImage(const runtime::Context& ctx, const std::shared_ptr<const fsutil::ConfinedRoot>& dir,
                                    const std::string& dir_path, const std::string& part_id, const std::string& mime,
                                    int64_t size, wire::Reader& r, CopyFs& fs, const ContainerCheck& check);

// Stores exactly `size` bytes at `rel` in `root` (exclusive, 0600), then
// checks the stored file; the lower-case hexadecimal SHA-256 of the bytes.
// On failure the stored file stays for the caller's undo.
Result<std::string> CopyOriginalImage(const runtime::Context& ctx, const fsutil::ConfinedRoot& root,
                                      std::string_view rel, const std::string& mime, int64_t size, wire::Reader& r,
                                      CopyFs& fs, const ContainerCheck& check);

// The format check of a stored image.
Status ValidateOriginalImage(const runtime::Context& ctx, wire::Reader& stored, std::string_view mime, int64_t size,
                             const ContainerCheck& check);

// True when the first bytes are a sound classic or BigTIFF header whose
// first directory lies inside a file of `size` bytes.
bool ValidTIFFHeader(wire::Reader& r, int64_t size);

}  // namespace kivo::engine::content
