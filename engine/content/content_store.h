// ContentStore: the engine's content objects, their leases and reference
// counts, and the transient inbox that holds their files.
//
// Callers hand content in with ImportContent, which checks it against fixed
// limits, reserves its bytes in the shared storage budget, copies what must
// be copied into a private directory of the inbox and returns a descriptor
// with a first lease. A content object lives while any lease, open reader or
// short hold references it; when the last goes, its budget share is given
// back, its cache pins and history blobs are released and its directory is
// removed. Inbox files are transient: never flushed, removed at close and
// again at the next start.
//
// Every name that comes from content (a file's name) is reduced to a safe
// single path element and created beneath a confined root, so it can never
// reach outside the object's own directory.
//
// Ownership: one ContentStore per engine, owned by the engine's content
// component. It borrows its StorageBudget and CachePins, which must outlive it.
// Thread-safety: every method may be called from any thread. Lock order: the
// store's lock is taken after the history mutex and before the blob
// tracker's and the file cache's locks; it is never held while a stream is
// read, a file is copied or opened, or a directory is removed. (One
// exception: DropContent closes open readers' streams under it, because
// only the lock keeps those readers from being destroyed meanwhile.)
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/content/ids.h"
#include "engine/content/ports.h"
#include "engine/content/records.h"
#include "engine/content/streams.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/fsutil/confined_root.h"
#include "internal/runtime/context.h"

namespace kivo::engine::content {

class ContentReader;

// Fixed bounds of an import.
inline constexpr size_t kMaxParts = 4096;
inline constexpr int64_t kMaxRepresentationBytes = 64LL << 20;    // 64 MiB
inline constexpr int64_t kMaxOriginalImageBytes = 128LL << 20;    // 128 MiB
inline constexpr int64_t kMaxCopiedBytes = 4LL << 30;             // 4 GiB, per file and in all
inline constexpr size_t kMaxFileNameBytes = 255;
inline constexpr size_t kMaxFileImageBytes = 16 << 20;            // 16 MiB

// True for the formats kept byte for byte as files ("image/tiff",
// "image/jpeg", "image/gif", "image/heic", "image/heif", "image/webp").
bool IsOriginalImage(std::string_view mime);

// One part of a content object. Immutable once the object is registered,
// except `cache` and the file fields that delivery of received files changes
// (under the store's lock).
struct PartRec {
  PartDescriptor desc;
  std::shared_ptr<const std::string> data;          // bytes held in memory
  std::shared_ptr<const fsutil::ConfinedRoot> root;  // directory holding the stored file
  std::string rel;                                   // the stored file within `root`
  std::string path;                                  // absolute path of the stored file
  std::string sha256;                                // original images
  std::shared_ptr<FileSource> src;                   // lent file
  FileMeta meta;                                     // of `src`, as read at import
  std::string cache;                                 // file-cache entry this part uses
  // Host references to where the roots of a received directory now lie
  // (kept on the manifest part once the host stored the tree).
  std::vector<std::string> tree_roots;
};

// A content object. `refs`, `owned` and the lists of held things are guarded
// by the store's lock; the rest is fixed at registration.
struct ContentObj {
  std::string id;
  std::optional<sourceapp::Application> source;
  std::string copy_id;
  std::vector<PartRec> parts;
  int64_t total = 0;
  int64_t owned = 0;
  std::string dir;  // its inbox directory, empty until one is needed
  std::shared_ptr<const fsutil::ConfinedRoot> dir_root;
  int refs = 0;
  std::string file_image_png;
  std::vector<std::string> cached;  // file-cache entries it holds
  std::vector<std::string> blobs;   // history blobs it holds ...
  std::shared_ptr<BlobHolds> hist;  // ... and who holds them
  // Serialises building the object's directory view; the view's root
  // paths once built (a view is built at most once per object).
  base::Mutex tree_mu;
  std::optional<std::vector<std::string>> tree_paths GUARDED_BY(tree_mu);
};

struct ContentStoreOptions {
  std::string instance;   // the engine's instance id
  std::string inbox_dir;  // absolute
  // The data directory (absolute), inside which directory views may hard-
  // link stored files; empty: the inbox's parent.
  std::string data_dir;
  StorageBudget* budget = nullptr;  // required
  // The settings' "max_total_bytes", read under the engine lock by the host;
  // absent or <= 0 means 4 GiB.
  std::function<int64_t()> max_total_bytes;
  // Whether pictures of copied files are wanted now; absent means no.
  std::function<bool()> wants_file_image;
  CopyFs* fs = nullptr;  // absent: the real file system
  // The complete-container check of GIF, WebP, HEIC and HEIF images (from
  // the clipboard integration): "" when valid, else a reason code. Absent:
  // such images are refused as "unsupported".
  std::function<std::string(const runtime::Context&, wire::Reader&, std::string_view, int64_t)> container_check;
};

class ContentStore {
 public:
  explicit ContentStore(ContentStoreOptions opts);
  ~ContentStore();
  ContentStore(const ContentStore&) = delete;
  ContentStore& operator=(const ContentStore&) = delete;

  // The file cache, once it is open (may stay absent).
  void SetCache(CachePins* cache);

  Result<ContentHandle> ImportContent(const runtime::Context& ctx, const ContentInput& in);
  // Plain text as one "text/plain" representation, under the same checks,
  // budget and lease as ImportContent (text made by plug-in actions and by
  // the engine itself).
  Result<ContentHandle> ImportText(const runtime::Context& ctx, std::string_view text);
  Result<ContentHandle> RetainContent(const runtime::Context& ctx, std::string_view content_id);
  Status ReleaseContent(const runtime::Context& ctx, std::string_view lease_id);

  Result<std::unique_ptr<ContentReader>> ReadContent(const runtime::Context& ctx, std::string_view lease_id,
                                                     std::string_view part_id);
  // The id of the leased object's part at `index`, in the descriptor's
  // order; the lease errors of ReadContent, or "not_found" "no such part".
  Result<std::string> PartIDAt(std::string_view lease_id, size_t index) const;
  Result<std::string> LocalFilePath(const runtime::Context& ctx, std::string_view lease_id,
                                    std::string_view part_id);
  Result<std::string> FileReference(const runtime::Context& ctx, std::string_view lease_id,
                                    std::string_view part_id);

  // Opens a part wherever its bytes are, re-checking a lent file.
  Result<std::unique_ptr<wire::ReadCloser>> OpenPart(const runtime::Context& ctx, const PartRec& part);

  // At engine close: aborts every open reader and removes every content
  // directory.
  void DropContent();

  // Bytes content objects own in the storage budget.
  int64_t Stored() const;
  // Number of live content objects and leases (for tests and state).
  size_t ContentCount() const;
  size_t LeaseCount() const;

  // Short hold: one reference on the leased object while a part is used.
  // Returns the object and a copy of the part record; give it back with Unref.
  Result<std::pair<std::shared_ptr<ContentObj>, PartRec>> Hold(std::string_view lease_id,
                                                               std::string_view part_id);
  // Drops one reference; removes the object's directory if it was the last.
  void Unref(const std::shared_ptr<ContentObj>& obj);
  // One reference on the object of a live lease, or null for an unknown
  // lease; give it back with Unref.
  std::shared_ptr<ContentObj> HoldLease(std::string_view lease_id);
  // The object's inbox directory, made when it has none yet.
  Status EnsureObjectDir(ContentObj& obj);
  // Reserves `n` bytes in the storage budget for the store (never evicts);
  // false when they do not fit. Undo with ReleaseReserved, or keep them
  // with the object through AddOwned.
  bool ReserveStored(int64_t n);
  void ReleaseReserved(int64_t n);
  void AddOwned(ContentObj& obj, int64_t n);
  const std::string& data_dir() const { return data_dir_; }

  // Registers a content object built elsewhere (received content, content
  // loaded from history) with one reference and a first lease. Its `owned`
  // bytes must already be reserved in the storage budget by the caller.
  ContentHandle Register(const std::shared_ptr<ContentObj>& obj);
  // Lowers the object's owned bytes by `n` (their keeping passed to the file
  // cache or the host) and gives them back to the storage budget.
  void GiveBackOwned(ContentObj& obj, int64_t n);

  // ---- the clipboard road's view of leases (content_store_road.cc) ----
  // The object a live lease holds, or null; with `retain` it gains a
  // reference (given back with Unref).
  std::shared_ptr<ContentObj> FindLease(std::string_view lease_id, bool retain);
  // Whether `id` (a lease or content id) is among the remembered released ids.
  bool Gone(std::string_view id) const;
  // Enters a new lease on a live object; the lease holds one reference.
  // False when the object is gone or the id is taken.
  bool AddLease(const std::string& lease_id, const std::shared_ptr<ContentObj>& obj);
  // One more reference on an object the caller already holds one on.
  void Ref(ContentObj& obj);
  // The format check of an original image that arrived from elsewhere, with
  // this store's container check (as imports get it); reads `stored` from
  // where it stands.
  Status CheckOriginalImage(const runtime::Context& ctx, wire::Reader& stored, std::string_view mime,
                            int64_t size) const;

  base::Mutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }
  // The object and part of a live lease (the part pointer lives as long as
  // the object and is stable).
  Result<std::pair<std::shared_ptr<ContentObj>, PartRec*>> LeasedLocked(std::string_view lease_id,
                                                                        std::string_view part_id)
      REQUIRES(mu_);
  // Drops one reference; returns the directory to remove (empty if none).
  std::string UnrefLocked(ContentObj& obj) REQUIRES(mu_);

 private:
  friend class ContentReader;
  // The object of a live lease, or the lease's error.
  Result<std::shared_ptr<ContentObj>> LeaseLocked(std::string_view lease_id) const REQUIRES(mu_);
  Status EnsureContentDir(ContentObj& obj);
  ContentHandle HandleFor(const ContentObj& obj, std::string lease_id) const;
  Result<PartRec> ImportRepresentation(const runtime::Context& ctx, ContentObj& obj, int number,
                                       const std::string& mime, const RepresentationInput& in);
  Result<PartRec> ImportStagedText(const runtime::Context& ctx, ContentObj& obj, const std::string& id,
                                   const std::string& mime, const RepresentationInput& in);
  Result<PartRec> ImportFile(const runtime::Context& ctx, ContentObj& obj, int number, size_t index,
                             const FileInput& in);
  void RemoveDir(const std::string& dir);
  void ForgetReader(ContentReader* r) REQUIRES(mu_);

  const ContentStoreOptions opts_;
  CopyFs& fs_;
  const std::string data_dir_;

  mutable base::Mutex mu_;
  CachePins* cache_ GUARDED_BY(mu_) = nullptr;
  std::map<std::string, std::shared_ptr<ContentObj>, std::less<>> contents_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<ContentObj>, std::less<>> leases_ GUARDED_BY(mu_);
  Tomb gone_ GUARDED_BY(mu_);
  int64_t stored_ GUARDED_BY(mu_) = 0;
  std::set<ContentReader*> readers_ GUARDED_BY(mu_);
};

// Removes what an earlier run left in the inbox: every directory named
// "kivo-recv" or beginning with "kivo-content-", within the inbox as a
// confined root. Other entries stay. A missing inbox is no error; one that is
// not a plain directory fails with "temporary inbox is not a plain directory".
Status ClearTransientInbox(const std::string& inbox);

}  // namespace kivo::engine::content
