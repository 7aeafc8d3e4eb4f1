// The content component of the engine: content objects with their leases
// and readers (ContentStore), original images, and the file cache
// (FileCache) with the delivery of received files.
//
// This header is the package's front: it builds the pieces the engine's
// content slot assembles. The engine reaches everything through the
// ContentStore and FileCache interfaces; the shared storage budget and the
// history blob holds come in through the ports of ports.h.
//
// Thread-safety: see each class.
#pragma once

#include <memory>
#include <string>

#include "engine/content/content_reader.h"
#include "engine/content/content_store.h"
#include "engine/content/file_cache.h"
#include "engine/content/original_image.h"
#include "engine/content/ports.h"
#include "engine/content/received_files.h"
#include "engine/content/records.h"
#include "internal/runtime/clock.h"

namespace kivo::store {
class History;
}

namespace kivo::engine::content {

// The content store of one engine. `opts.budget` is required.
std::unique_ptr<ContentStore> NewContentStore(ContentStoreOptions opts);

// The file cache over the history database. The returned db adapter must
// outlive the cache (the struct keeps both, destroying the cache first).
struct OpenedFileCache {
  std::unique_ptr<FileCacheDb> db;
  std::unique_ptr<FileCache> cache;
  OpenedFileCache() = default;
  OpenedFileCache(OpenedFileCache&&) = default;
  OpenedFileCache& operator=(OpenedFileCache&&) = default;
  ~OpenedFileCache() { cache.reset(); }
};
Result<OpenedFileCache> OpenFileCache(const std::string& dir, store::History& history, runtime::Clock& clock);

}  // namespace kivo::engine::content
