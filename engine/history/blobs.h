// History blobs: the directories under {data dir}/history that hold the
// bytes of stored parts too large for the database row.
//
// A blob is a directory named by 32 random lower-case hex digits holding
// exactly one file ("data" for a representation, the part's own name for a
// file). It is written in a staging directory "tmp-" + name, then renamed
// into place. Before the rename the file and the staging directory are
// flushed to disk, and after it the history directory, so a blob whose row
// has committed survives a power cut with its bytes (the database commits
// durably; a blob that only lived in the page cache would leave the row
// pointing at an empty or zero-filled file). A batch of imported blobs
// (Sync::kLater) is flushed all at once instead, files first, before any
// of its rows is written.
//
// The tracker keeps a blob on disk while a reader holds it: deleting a held
// blob dooms it, and the last release removes it.
//
// File-system calls that write go through fsutil::Fs (the seam crash tests
// use). Names that come from content (a file part's name) are used only
// through a ConfinedRoot over the history directory.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/history_records.h"
#include "internal/base/mutex.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/confined_root.h"

namespace kivo::engine::history {

// Representations up to this size whose bytes are in memory stay in the row.
inline constexpr int64_t kMaxInlineBytes = 262144;

class BlobStore {
 public:
  // `dir` must exist; `fs` must outlive the store.
  static Result<std::unique_ptr<BlobStore>> Open(const std::string& dir, fsutil::Fs& fs);
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  const std::string& dir() const { return dir_; }
  std::string DataPath(std::string_view blob, std::string_view file) const;

  // Removes, recursively, every entry of the directory whose name is not in
  // `referenced` (orphans, staging directories of interrupted writes). A
  // directory that cannot be listed is left alone.
  void RemoveOrphans(const std::set<std::string>& referenced);

  // Writes `part` (exactly part.size bytes) into a new blob whose file is
  // `file_name`; returns the blob name. Errors: "unavailable" "cannot store
  // the history item", "source_changed" "the file changed while it was
  // saved", "resource_exhausted" "the disk is full" (retryable), the
  // context's error. No staging directory survives a failure.
  // With `sha256`, the lower-case hex SHA-256 of the bytes written is stored there.
  // With Sync::kLater neither the file nor its directories are flushed yet
  // (the file stays open for that): the caller must pass the name to
  // SyncWritten before any row names it. A crash before that leaves at most
  // an unreferenced blob, an orphan, however much of its file reached the
  // disk.
  enum class Sync { kNow, kLater };
  Result<std::string> Write(const runtime::Context& ctx, const CommitPart& part, std::string_view file_name,
                            std::string* sha256 = nullptr, Sync sync = Sync::kNow);

  // Flushes blobs written with Sync::kLater: their files, each blob's
  // directory and the history directory once for all of them, several at a
  // time (one flush waits for a commit of the file system's journal, and
  // flushes waiting together share one commit). Errors: "unavailable"
  // "cannot store the history item".
  Status SyncWritten(const std::vector<std::string>& blobs);

  // Removes a blob now, whatever its holds (for blobs no row references yet).
  void Remove(std::string_view blob);

  // ---- holds ----
  void Hold(const std::vector<std::string>& blobs);
  void Release(const std::vector<std::string>& blobs);
  // Removes each blob now, or dooms it while it is held.
  void Drop(const std::vector<std::string>& blobs);
  int Holds(std::string_view blob);

 private:
  BlobStore(std::string dir, fsutil::ConfinedRoot root, fsutil::Fs& fs);
  Status copyInto(const runtime::Context& ctx, const CommitPart& part, int fd, std::string* sha256);
  Status syncDir(const std::string& rel);
  // Removes a blob's directory (Remove without its bookkeeping; for blobs
  // of committed rows, never unflushed).
  void removeTree(std::string_view blob);
  // Runs `fn(i)` for i < n on a few threads; the first error found.
  Status syncAll(size_t n, const std::function<Status(size_t)>& fn);

  std::string dir_;
  fsutil::ConfinedRoot root_;
  fsutil::Fs* fs_;
  base::Mutex mu_;
  std::map<std::string, int, std::less<>> holders_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> doomed_ GUARDED_BY(mu_);
  // Files of blobs written with Sync::kLater, open until SyncWritten
  // flushes them (or Remove drops the blob).
  std::map<std::string, fsutil::UniqueFd, std::less<>> unflushed_ GUARDED_BY(mu_);
};

// The first `size` bytes of a blob file: "resource_expired" "the stored
// content is gone" when it cannot be opened, "... is damaged" when short.
Result<std::vector<uint8_t>> ReadBlob(const std::string& path, int64_t size);

// True for 32 lower-case hexadecimal digits.
bool IsHex32(std::string_view s);
// A blob directory's name, or an annotation asset's ("ann-" + 32 digits).
bool IsBlobName(std::string_view s);

}  // namespace kivo::engine::history
