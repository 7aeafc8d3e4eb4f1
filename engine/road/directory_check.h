// Directory snapshots inside content: finding and decoding the manifest,
// and verifying a received snapshot's files against it.
//
// DirectoryManifestOf answers none for content without a manifest part;
// two such parts are "invalid_argument" "duplicate directory manifest", one
// that does not decode against the sizes of the content's file parts (in
// part order) "invalid_argument" "invalid directory manifest".
// VerifyDirectory reads every file entry's part and requires its size and
// SHA-256 to match the manifest, else "invalid_argument" "directory payload
// integrity failed"; content without a manifest passes.
//
// Thread-safety: pure functions (they read the parts through the port).
#pragma once

#include <optional>

#include "engine/road/content.h"
#include "internal/directory/manifest.h"
#include "internal/runtime/context.h"

namespace kivo::engine::road {

Result<std::optional<directory::Manifest>> DirectoryManifestOf(const runtime::Context& ctx, ContentPort& content,
                                                               const ContentObj& c);
Status VerifyDirectory(const runtime::Context& ctx, ContentPort& content, const ContentObj& c);

}  // namespace kivo::engine::road
