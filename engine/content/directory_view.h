// Received directory snapshots: verifying a received tree against its
// manifest, handing it to the host's directory storage, the directory view
// that gives a received tree local paths, the host references of a stored
// tree, and one level of a referenced folder.
//
// Everything here reads a manifest that came from a peer; it is decoded
// with the strict manifest rules first (bounded sizes and counts, valid
// names, no "." or ".." components, parents before children). The view is
// built beneath its own directory as a confined root: no name of the
// manifest can reach outside it and no symbolic link is followed.
//
// Views hand out read-only files. A file of a view is a hard link to the
// stored file only after that stored file was made read-only (mode 0444),
// so an application writing through a pasted path cannot change the bytes
// history keeps; where the stored file cannot be made read-only, or a link
// is refused, the view holds a read-only copy charged to the storage
// budget.
//
// Thread-safety: any thread. DirectoryPaths serialises the building of one
// object's view on the object's `tree_mu`; views of different objects are
// built in parallel. The content store's lock is held only for lookups and
// updates, never while files are read, linked or copied.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/content/content_store.h"
#include "engine/content/received_files.h"
#include "engine/content/records.h"
#include "internal/base/error.h"
#include "internal/directory/manifest.h"
#include "internal/runtime/context.h"

namespace kivo::engine::content {

// What the engine hands to the host's directory storage: the valid
// manifest, and the file parts by file index.
struct ReceivedDirectory {
  directory::Manifest Manifest;
  std::function<Result<std::unique_ptr<wire::ReadCloser>>(int64_t index)> OpenFile;
};

// What the host's storage returns: one persistent file per file part (in
// file-index order) and one host reference per manifest root.
struct StoredDirectory {
  std::vector<std::shared_ptr<PersistentFileSource>> Files;
  std::vector<std::string> Roots;
};

// Engine option StoreReceivedDirectory.
using StoreReceivedDirectoryFn =
    std::function<Result<StoredDirectory>(const runtime::Context&, const ReceivedDirectory&)>;

inline constexpr size_t kMaxDirectoryRootsJSON = 65536;

// Checks every file of a received snapshot against its manifest (count and
// SHA-256); a content without a manifest passes. "invalid_argument"
// "directory payload integrity failed" on any mismatch.
Status VerifyDirectory(const runtime::Context& ctx, ContentStore& cs, const ContentObj& obj);

// Hands a received tree to the host's storage; only when every returned
// file checks out are the file parts switched to the host's copies (their
// bytes leave the object's share of the budget) and the roots kept on the
// manifest part. `obj` must be held by the caller and not yet shared.
Status StoreReceivedDirectory(const runtime::Context& ctx, ContentStore& cs, const std::shared_ptr<ContentObj>& obj,
                              const directory::Manifest& m, const StoreReceivedDirectoryFn& host);

// The hooks FinalizeReceivedFiles uses for directory snapshots: the manifest
// check, and StoreReceivedDirectory with `host` (absent: "unsupported"
// "host cannot store directories").
ReceivedDirectoryHooks DirectoryHooks(ContentStore& cs, StoreReceivedDirectoryFn host);

// The absolute paths of the roots of the leased snapshot's directory view,
// building the view on the first call (later calls return the same paths
// without touching the disk). A failed build leaves no view and no
// reservation behind.
Result<std::vector<std::string>> DirectoryPaths(const runtime::Context& ctx, ContentStore& cs,
                                                std::string_view lease_id);

// The host references of the leased content's stored tree (empty when the
// host never stored it).
Result<std::vector<std::string>> DirectoryReferences(const runtime::Context& ctx, ContentStore& cs,
                                                     std::string_view lease_id);

// One level of the folder the content references: its first part of the
// directory reference type, listed by its source. "source_changed" "the
// folder is unavailable" when the source cannot list folders;
// "invalid_argument" "the record is not a folder reference" without such a
// part.
Result<FolderPage> ListReferencedFolder(const runtime::Context& ctx, ContentStore& cs, const ContentObj& obj,
                                        int limit);

}  // namespace kivo::engine::content
