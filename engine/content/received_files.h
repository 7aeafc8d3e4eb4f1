// Delivery of received files: each file of received content is handed to
// the host's own storage when the host offers it, else promoted into the
// file cache, so that it outlives the received content and history can
// refer to it.
//
// Thread-safety: may be called from any thread; the content object must be
// held (a lease or reference) for the duration of the call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/content/content_store.h"
#include "engine/content/file_cache.h"
#include "engine/content/records.h"
#include "internal/runtime/context.h"

namespace kivo::engine::content {

// What the host's storage function receives.
struct ReceivedFile {
  std::string Name;
  std::string MIME;
  int64_t Size = 0;
  wire::Reader* Reader = nullptr;  // the file's bytes, exactly Size of them
};

// The host's storage for received files (engine option StoreReceivedFile).
using StoreReceivedFileFn =
    std::function<Result<std::shared_ptr<PersistentFileSource>>(const runtime::Context&, ReceivedFile&)>;

// Directory snapshots, which decide how received directories are stored.
struct ReceivedDirectoryHooks {
  // Whether the content carries a directory manifest (an error of decoding
  // it is returned as is). Absent: a representation of the manifest type
  // counts as one.
  std::function<Result<bool>(const ContentObj&)> has_manifest;
  // Hands a received tree to the host's directory storage.
  std::function<Status(const runtime::Context&, const std::shared_ptr<ContentObj>&)> store_directory;
};

struct StoredReceivedFile {
  std::shared_ptr<PersistentFileSource> source;
  FileMeta meta;
};

// Hands one received part to the host's storage and checks what comes back.
Result<StoredReceivedFile> StoreReceivedFile(const runtime::Context& ctx, ContentStore& cs, const PartRec& part,
                                             const StoreReceivedFileFn& host);

// Delivers every file part of `obj`: to `host` when set, else into `cache`.
// Files handed over before a failure stay handed over. The bytes handed over
// leave the object's share of the storage budget (the cache or the host now
// keeps them).
Status FinalizeReceivedFiles(const runtime::Context& ctx, ContentStore& cs, const std::shared_ptr<ContentObj>& obj,
                             FileCache* cache, const StoreReceivedFileFn& host, const ReceivedDirectoryHooks& dirs);

}  // namespace kivo::engine::content
