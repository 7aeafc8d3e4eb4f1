// Directory snapshots: finding the manifest of a content object, and
// packing a selection of directories and files into a new content object
// with a manifest before it is sent.
//
// A selection as the clipboard adapter imports it holds references: each
// selected directory is a file part of the directory reference type whose
// source is a DirectorySource, each selected single file a lent file. Such
// a selection cannot travel. PrepareDirectory walks every selected tree
// within fixed limits (128 roots, 4096 entries, 2048 files, the sync and
// size limits of the settings), copies each file into a new content object
// through a snapshot reader that hashes it on the way and proves, by
// re-opening the source after its end, that it did not change while it was
// read, and adds one manifest representation with each file's size and
// SHA-256. The manifest is built before the import with placeholder digests
// of the final length, so its declared size never changes.
//
// Thread-safety: the functions may be called from any thread; they take the
// content store's lock only briefly (see ContentStore).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/content/content_store.h"
#include "internal/base/error.h"
#include "internal/directory/manifest.h"
#include "internal/runtime/context.h"

namespace kivo::engine::content {

// The decoded manifest of `obj`, or none when it has no manifest part (the
// content is not a snapshot). "invalid_argument": "duplicate directory
// manifest" for two manifest parts, "invalid directory manifest" when it
// does not decode against the declared sizes of the file parts. A manifest
// kept in a stored file is read from it (bounded by the manifest limit).
Result<std::optional<directory::Manifest>> DirectoryManifest(const runtime::Context& ctx, ContentStore& cs,
                                                             const ContentObj& obj);

// What preparing a snapshot needs of the engine's settings and sync
// backends, copied by the caller under the engine's lock.
struct SnapshotSettings {
  bool sync_enabled = false;
  bool sync_files = false;
  // Whether any sync backend takes files under its policy.
  bool backend_takes_files = false;
  int64_t cross_network_file_max_bytes = 0;
  int64_t max_file_bytes = 0;   // 0: max_total_bytes is the per-file limit
  int64_t max_total_bytes = 0;
};

// "limit_exceeded" "files exceed the cross-network file limit": the one
// error value the clipboard road recognises to tell the user that the
// files are too large to send.
Error CrossNetworkLimitError();
bool IsCrossNetworkLimitError(const Error& e);

// Packs the selection `sel` (its parts are the selected roots, in order)
// into a new content object with a manifest. `set_stage` is told "scanning"
// and then "preparing" (may be empty). The result holds one reference that
// passes to the caller (give it back with ContentStore::Unref); `sel` is not
// touched.
Result<std::shared_ptr<ContentObj>> PrepareDirectory(const runtime::Context& ctx, ContentStore& cs,
                                                     const ContentObj& sel, const SnapshotSettings& settings,
                                                     const std::function<void(std::string_view)>& set_stage);

}  // namespace kivo::engine::content
