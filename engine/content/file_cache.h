// FileCache: received files kept beyond the content that brought them.
//
// One directory (by default "file-cache" inside the data directory's inbox)
// holds one subdirectory per file, named by a random 32-character id, with
// the file in it under its safe name; the table `file_cache` holds one row
// per file. History parts refer to an entry as "cache:" + id.
//
// An entry is protected while a content object or a history reader holds it,
// while the host reports it on the system clipboard (and, with a deferred
// start-up, from open until the host's first report), and while a history
// item refers to it; reaping removes what nothing protects. Every operation
// that touches the disk first proves that the directory is still the plain
// directory that was opened (same device and inode, not a link), so a
// directory swapped for a link or another directory is never written to or
// deleted from; entry files are reached only beneath the opened root.
//
// Promotion copies a staged received file in, flushes the file, its
// directory and the cache directory, and only then publishes the row.
//
// Ownership: one per engine; borrows its FileCacheDb, clock and Fs, which
// must outlive it. Thread-safety: every method may be called from any
// thread. The cache's lock may be taken with the content store's lock held;
// the cache never takes the content store's lock. `Bytes` is atomic and read
// without the lock by the storage budget.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/content/ports.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/confined_root.h"
#include "internal/runtime/clock.h"
#include "internal/store/records.h"
#include "internal/wire/stream.h"

namespace kivo::store {
class History;
}

namespace kivo::engine::content {

inline constexpr ErrorKind kCacheSymlinks{"default cache must not use symlinks"};
inline constexpr ErrorKind kCacheIdentity{"invalid cache identity"};
inline constexpr ErrorKind kCacheIdentityChanged{"default cache identity changed"};
// Removals per reap; the rest wait for the next one.
inline constexpr int kReapBatch = 256;

// The rows of the table `file_cache` and the history references to them.
class FileCacheDb {
 public:
  virtual ~FileCacheDb() = default;
  virtual Result<std::vector<store::CachedFile>> CachedFiles() = 0;
  virtual Status PutCachedFile(const store::CachedFile& f) = 0;
  virtual Status PublishCachedFile(std::string_view id, int64_t completed_ms) = 0;
  virtual Result<bool> RetireUnreferencedCachedFile(std::string_view id) = 0;
  virtual Status ForgetCachedFile(std::string_view id) = 0;
  virtual Result<bool> CachedFileReferenced(std::string_view id) = 0;
  virtual Result<bool> CachedFileProtected(std::string_view id, const std::vector<std::string>& tags) = 0;
};
// The history database as FileCacheDb.
std::unique_ptr<FileCacheDb> NewStoreFileCacheDb(store::History& h);

struct CacheFileState {
  std::string ID;            // "id"
  int64_t Size = 0;          // "size"
  int64_t CompletedMs = 0;   // "completed_ms"
  bool Available = false;    // "available"
  bool Held = false;         // "held"
  bool operator==(const CacheFileState&) const = default;
};

struct FileCacheState {
  std::string Scope = "default_directory_only";  // "scope"
  int64_t StoredBytes = 0;                       // "stored_bytes"
  int64_t ReservedBytes = 0;                     // "reserved_bytes"
  std::vector<CacheFileState> Files;             // "files", sorted by id
};
nlohmann::ordered_json ToJson(const FileCacheState& s);

class FileCache final : public CachePins {
 public:
  // Opens (creating if missing, 0700) the cache directory `dir`, refusing a
  // path that is or lies below a symbolic link, and loads every row.
  static Result<std::unique_ptr<FileCache>> Open(const std::string& dir, FileCacheDb& db, runtime::Clock& clock,
                                                 fsutil::Fs& fs = fsutil::DefaultFs());
  ~FileCache() override = default;
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  const std::string& dir() const { return dir_; }
  // The confined root of the cache directory (entry files are opened
  // beneath it as "<id>/<name>").
  std::shared_ptr<const fsutil::ConfinedRoot> root() const { return root_; }
  // Sum of the sizes of all entries, available or not.
  int64_t Bytes() const { return bytes_.load(); }

  // True while the directory is the one opened (and the cache not closed).
  bool Safe() const;
  // At engine close: from now on the cache counts as unsafe, so nothing
  // touches its directory any more.
  void Close() { closed_.store(true); }
  // A usable entry's path, with one hold taken.
  std::optional<std::string> Hold(std::string_view id);
  bool Available(std::string_view id);
  // Drops one hold per id, then reaps.
  void Release(const std::vector<std::string>& ids) override;
  std::optional<std::string> PinPath(const std::string& path) override;

  // Bytes admitted for receptions not yet promoted; refused while the
  // directory is unsafe or the start-up clean-up is deferred.
  bool Reserve(int64_t n);
  void Cancel(int64_t n);

  // Removes up to 256 entries that nothing holds or references.
  void Reap();

  struct Promoted {
    std::string id;  // set once a row was inserted, even on failure
    Result<std::string> path;
  };
  // Copies the staged file at `staged` (exactly `size` bytes) into a new
  // entry, flushes it and publishes it; the entry starts with one hold.
  Promoted Promote(const std::string& staged, std::string_view name, int64_t size);
  // The same from an open stream of the staged file (received content opens
  // its staged parts beneath their own confined root, since their names
  // come from a peer). Exactly `size` bytes are taken from `staged`.
  Promoted PromoteFrom(wire::Reader& staged, std::string_view name, int64_t size);

  // False when the entry is unknown, unsafe, held, or referenced by a
  // history item carrying one of `tags`.
  bool Reclaimable(std::string_view id, const std::vector<std::string>& tags);

  // Protects every entry present now until the first ReconcileClipboardFiles.
  void DeferStartup();
  // Replaces the set of entries protected for being on the clipboard; runs
  // `deferred_cleanup` once if the start-up clean-up was deferred; then reaps.
  void ReconcileClipboardFiles(const std::vector<std::string>& paths, const std::function<void()>& deferred_cleanup);

  FileCacheState State();

 private:
  struct Entry {
    store::CachedFile row;
    std::string path;
  };
  FileCache(std::string dir, fsutil::ConfinedRoot root, dev_t dev, ino_t ino, FileCacheDb& db,
            runtime::Clock& clock, fsutil::Fs& fs)
      : dir_(std::move(dir)), root_(std::make_shared<const fsutil::ConfinedRoot>(std::move(root))), dev_(dev), ino_(ino), db_(db), clock_(clock), fs_(fs) {}
  bool UsableLocked(std::string_view id) REQUIRES(mu_);
  bool HeldLocked(const std::string& id) REQUIRES(mu_);
  Status CopyInto(wire::Reader& staged, const std::string& rel, int64_t size) REQUIRES(mu_);
  Status SyncDirs(const std::string& id) REQUIRES(mu_);

  const std::string dir_;
  const std::shared_ptr<const fsutil::ConfinedRoot> root_;
  const dev_t dev_;
  const ino_t ino_;
  FileCacheDb& db_;
  runtime::Clock& clock_;
  fsutil::Fs& fs_;
  std::atomic<int64_t> bytes_{0};
  std::atomic<bool> closed_{false};

  base::Mutex mu_;
  std::map<std::string, Entry, std::less<>> files_ GUARDED_BY(mu_);
  std::map<std::string, int, std::less<>> held_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> startup_held_ GUARDED_BY(mu_);
  int64_t reserved_ GUARDED_BY(mu_) = 0;
  bool defer_startup_ GUARDED_BY(mu_) = false;
};

}  // namespace kivo::engine::content
