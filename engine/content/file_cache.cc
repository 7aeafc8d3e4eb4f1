/*
 * Keeps three views of each cached file in step: an in-memory map, a database row and a directory
 * on disk. Open builds the map from the rows; promotion writes the row, then the file, and marks
 * the entry available last. Hold, PinPath and the start-up set shield entries, while Release and
 * ReconcileClipboardFiles end in Reap, which marks an entry unavailable, removes its files and
 * then drops its row. One lock, mu_, covers the map, the hold counts and the reservations and
 * stays held through copies and database calls, so a large promotion makes other callers wait.
 */
#include "engine/content/file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>
#include <nlohmann/json.hpp>

#include "engine/content/streams.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/store/history.h"
#include "internal/wire/clip_header.h"

namespace kivo::engine::content {
namespace {

// Keeps nothing but a reference to the history, which must therefore outlive the adapter.
class StoreDb final : public FileCacheDb {
 public:
  explicit StoreDb(store::History& h) : h_(h) {}
  Result<std::vector<store::CachedFile>> CachedFiles() override { return h_.CachedFiles(); }
  Status PutCachedFile(const store::CachedFile& f) override { return h_.PutCachedFile(f); }
  Status PublishCachedFile(std::string_view id, int64_t ms) override { return h_.PublishCachedFile(id, ms); }
  Result<bool> RetireUnreferencedCachedFile(std::string_view id) override {
    return h_.RetireUnreferencedCachedFile(id);
  }
  Status ForgetCachedFile(std::string_view id) override { return h_.ForgetCachedFile(id); }
  Result<bool> CachedFileReferenced(std::string_view id) override { return h_.CachedFileReferenced(id); }
  Result<bool> CachedFileProtected(std::string_view id, const std::vector<std::string>& tags) override {
    return h_.CachedFileProtected(id, tags);
  }

 private:
  store::History& h_;
};

// Matches the ids made by RandHex(16): 16 bytes give 32 digits. With no slash or dot allowed, an
// id can name only a direct child of the root.
bool ValidID(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::unique_ptr<FileCacheDb> NewStoreFileCacheDb(store::History& h) { return std::make_unique<StoreDb>(h); }

nlohmann::ordered_json ToJson(const FileCacheState& s) {
  nlohmann::ordered_json j;
  j["scope"] = s.Scope;
  j["stored_bytes"] = s.StoredBytes;
  j["reserved_bytes"] = s.ReservedBytes;
  // An explicit array, because a default-constructed value would be written as null when there are
  // no files.
  auto files = nlohmann::ordered_json::array();
  for (const auto& f : s.Files) {
    nlohmann::ordered_json e;
    e["id"] = f.ID;
    e["size"] = f.Size;
    e["completed_ms"] = f.CompletedMs;
    e["available"] = f.Available;
    e["held"] = f.Held;
    files.push_back(std::move(e));
  }
  j["files"] = std::move(files);
  return j;
}

Result<std::unique_ptr<FileCache>> FileCache::Open(const std::string& dir_in, FileCacheDb& db, runtime::Clock& clock,
                                                   fsutil::Fs& fs) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir_in, ec);
  if (ec) return Fail(Error::New("file cache: " + ec.message()));
  // Normalising keeps a trailing slash, so the loop strips it: lstat on "x/" would follow a link,
  // and the realpath comparison below would fail for a plain directory.
  std::string dir = abs.lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st {};
  // Comes before EnsurePrivateDir so that nothing is created or changed through a link. A missing
  // path makes lstat fail and goes on to be created.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Fail(kCacheSymlinks);
  if (auto s = fsutil::EnsurePrivateDir(dir); !s) return Fail(s.error());
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) return Fail(fsutil::ErrnoError("file cache", errno));
  // The lstat above sees only the last component; realpath also resolves the parents. With "link"
  // pointing to "real", /a/link/cache resolves to /a/real/cache and is refused.
  if (dir != resolved) return Fail(kCacheSymlinks);
  auto root = fsutil::ConfinedRoot::Open(dir);
  if (!root) return Fail(root.error());
  // Taken from the open descriptor, not the path, so the device and inode that Safe compares
  // belong to the directory really opened.
  if (::fstat(root->fd(), &st) != 0) return Fail(fsutil::ErrnoError("file cache", errno));
  auto rows = db.CachedFiles();
  if (!rows) return Fail(rows.error());
  std::unique_ptr<FileCache> c(new FileCache(dir, std::move(*root), st.st_dev, st.st_ino, db, clock, fs));
  base::MutexLock l(c->mu_);
  for (auto& r : *rows) {
    // Ids and names become paths: anything but our own shapes means the
    // table was not written by us, and nothing of it may touch the disk.
    if (!ValidID(r.ID) || r.Name != wire::SafeName(r.Name)) return Fail(kCacheIdentity);
    // Rows whose promotion was cut short count as well; UsableLocked refuses them until Reap
    // removes them.
    c->bytes_ += r.Size;
    std::string path = dir + "/" + r.ID + "/" + r.Name;
    // Copied first, since the row it comes from is moved in the same call and argument order is
    // not fixed.
    std::string id = r.ID;
    c->files_.emplace(std::move(id), Entry{std::move(r), std::move(path)});
  }
  return c;
}

// Needs no lock: it reads constants and an atomic flag. Any lstat error counts as unsafe.
bool FileCache::Safe() const {
  if (closed_.load()) return false;
  struct stat st {};
  if (::lstat(dir_.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_;
}

// Presence in held_ is enough, because Release erases a count as it reaches zero.
bool FileCache::HeldLocked(const std::string& id) { return held_.contains(id) || startup_held_.contains(id); }

bool FileCache::UsableLocked(std::string_view id) {
  auto it = files_.find(id);
  if (it == files_.end() || !it->second.row.Available || !Safe()) return false;
  struct stat st {};
  // The entry's directory must be a plain directory of the root before its
  // file is looked at, so no link inside the cache is followed.
  if (::fstatat(root_->fd(), it->first.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::string rel = it->first + "/" + it->second.row.Name;
  if (::fstatat(root_->fd(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // A link reports itself and fails the first test; a file cut from 6 bytes to 3 fails the second.
  // The contents are not compared.
  return S_ISREG(st.st_mode) && st.st_size == it->second.row.Size;
}

std::optional<std::string> FileCache::Hold(std::string_view id) {
  base::MutexLock l(mu_);
  if (!UsableLocked(id)) return std::nullopt;
  // Counted under the same lock as the check, so no reap can delete the entry in between.
  held_[std::string(id)]++;
  return files_.find(id)->second.path;
}

bool FileCache::Available(std::string_view id) {
  base::MutexLock l(mu_);
  return UsableLocked(id);
}

// An id listed twice loses two holds, and an id without a hold is skipped. The inner scope gives
// up mu_ before Reap takes it again.
void FileCache::Release(const std::vector<std::string>& ids) {
  {
    base::MutexLock l(mu_);
    for (const auto& id : ids) {
      auto it = held_.find(id);
      if (it == held_.end()) continue;
      if (--it->second < 1) held_.erase(it);
    }
  }
  Reap();
}

std::optional<std::string> FileCache::PinPath(const std::string& path) {
  base::MutexLock l(mu_);
  for (auto& [id, e] : files_) {
    // Compared as plain text, so the path must be spelled exactly as Hold or Promote returned it.
    if (e.path != path) continue;
    if (!e.row.Available || !Safe()) return std::nullopt;
    held_[id]++;
    return id;
  }
  return std::nullopt;
}

// Applies no limit, it only counts. A reservation ends through Cancel or when PromoteFrom turns it
// into stored bytes.
bool FileCache::Reserve(int64_t n) {
  base::MutexLock l(mu_);
  if (defer_startup_ || !Safe()) return false;
  reserved_ += n;
  return true;
}

void FileCache::Cancel(int64_t n) {
  base::MutexLock l(mu_);
  reserved_ -= n;
}

void FileCache::Reap() {
  base::MutexLock l(mu_);
  if (!Safe()) return;
  int removed = 0;
  // The ids are copied because the loop below erases from files_ while walking.
  std::vector<std::string> ids;
  ids.reserve(files_.size());
  for (const auto& [id, e] : files_) ids.push_back(id);
  for (const auto& id : ids) {
    if (HeldLocked(id)) continue;
    auto referenced = db_.CachedFileReferenced(id);
    // A database error is treated like a reference: the entry stays.
    if (!referenced || *referenced) continue;
    auto retired = db_.RetireUnreferencedCachedFile(id);
    if (!retired || !*retired) continue;
    auto it = files_.find(id);
    // Set before the removal, so an entry whose files are only partly gone can no longer be held.
    it->second.row.Available = false;
    if (!Safe()) return;
    // Files go before the row. If either step fails, the entry and its bytes stay, which leaves a
    // later pass the id to work with.
    if (!RemoveAllBeneath(*root_, id) || !db_.ForgetCachedFile(id)) continue;  // retried by a later reap
    bytes_ -= it->second.row.Size;
    files_.erase(it);
    if (++removed >= kReapBatch) return;
  }
}

Status FileCache::CopyInto(wire::Reader& staged, const std::string& rel, int64_t size) {
  auto out = root_->Create(rel, 0600, /*exclusive=*/true);
  if (!out) return Fail(out.error());
  std::optional<Error> first;
  // At least 1 byte and at most 256 KiB: size 0 gives 1, size 100 gives 100, and 1 MiB gives
  // 262144.
  std::vector<uint8_t> buf(static_cast<size_t>(std::clamp<int64_t>(size, 1, 256 * 1024)));
  int64_t left = size;
  while (left > 0) {
    // Asks for no more than is left, so bytes beyond `size` stay unread.
    auto n = staged.Read({buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())))});
    if (!n) {
      first = n.error().Is(wire::kEOF) ? Error::New("file cache: the staged file is shorter than its size")
                                       : n.error().Wrap("file cache: read");
      break;
    }
    if (int e = fs_.Write(out->get(), buf.data(), *n); e != 0) {
      first = fsutil::ErrnoError("file cache: write", e);
      break;
    }
    left -= static_cast<int64_t>(*n);
  }
  if (!first) {
    if (int e = fs_.Fsync(out->get()); e != 0) first = fsutil::ErrnoError("file cache: fsync", e);
  }
  // Runs after a failure too. release() gives up ownership so the descriptor is closed once, and
  // an earlier error wins over the one from close.
  if (::close(out->release()) != 0 && !first) first = fsutil::ErrnoError("file cache: close", errno);
  if (first) return Fail(*first);
  return Ok();
}

// Flushing a file does not make its name durable. The entry directory is flushed for the file's
// name, then the root for the entry directory's name.
Status FileCache::SyncDirs(const std::string& id) {
  if (!Safe()) return Fail(kCacheIdentityChanged);
  auto d = root_->OpenRead(id);
  if (!d) return Fail(d.error());
  if (int e = fs_.Fsync(d->get()); e != 0) return Fail(fsutil::ErrnoError("file cache: fsync", e));
  if (!Safe()) return Fail(kCacheIdentityChanged);
  if (int e = fs_.Fsync(root_->fd()); e != 0) return Fail(fsutil::ErrnoError("file cache: fsync", e));
  return Ok();
}

FileCache::Promoted FileCache::Promote(const std::string& staged, std::string_view name, int64_t size) {
  fsutil::UniqueFd fd(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Promotion still runs, so that the failure takes the same road (the
    // row inserted and removed again) as a file that vanishes mid-copy.
    struct Missing final : wire::Reader {
      int err;
      explicit Missing(int e) : err(e) {}
      Result<size_t> Read(std::span<uint8_t>) override { return Fail(fsutil::ErrnoError("open staged file", err)); }
    } missing(errno);
    return PromoteFrom(missing, name, size);
  }
  FileStream file(std::move(fd));
  auto p = PromoteFrom(file, name, size);
  (void)file.Close();
  return p;
}

FileCache::Promoted FileCache::PromoteFrom(wire::Reader& staged, std::string_view name_in, int64_t size) {
  base::MutexLock l(mu_);
  if (!Safe()) return {"", Fail(kCacheIdentityChanged)};
  const std::string id = cryptoutil::RandHex(16);
  const std::string name = wire::SafeName(name_in);
  store::CachedFile row{id, name, size, clock_.NowMs(), false};
  // Inserted as unavailable before anything is on disk, so a crash at a later step leaves a row
  // that tells the next run which directory to clear.
  if (auto s = db_.PutCachedFile(row); !s) return {"", Fail(s.error())};
  files_.emplace(id, Entry{row, dir_ + "/" + id + "/" + name});
  bytes_ += size;
  // The reservation becomes stored bytes: 11 reserved and 0 stored turn into 0 and 11. Returns
  // above this point carry an empty id and leave the reservation for the caller to cancel.
  reserved_ -= size;

  Status s = Ok();
  if (::mkdirat(root_->fd(), id.c_str(), 0700) != 0) s = Fail(fsutil::ErrnoError("file cache: mkdir", errno));
  // Each step runs only if the previous ones succeeded, so the row is published after the data and
  // both directories are flushed.
  if (s) s = CopyInto(staged, id + "/" + name, size);
  if (s) s = SyncDirs(id);
  int64_t done_ms = 0;
  if (s) {
    done_ms = clock_.NowMs();
    s = db_.PublishCachedFile(id, done_ms);
  }
  if (!s) {
    // Remove what was made; an entry whose removal fails stays unavailable
    // for a later reap. The reservation is not given back: the bytes were
    // counted in the cache instead.
    if (Safe() && RemoveAllBeneath(*root_, id) && db_.ForgetCachedFile(id)) {
      files_.erase(id);
      bytes_ -= size;
    }
    return {id, Fail(s.error())};
  }
  auto& e = files_.find(id)->second;
  e.row.Available = true;
  e.row.CompletedMs = done_ms;
  // Taken before mu_ is released, so no reap can come between publication and the caller's use;
  // the caller owes one Release.
  held_[id]++;
  return {id, e.path};
}

bool FileCache::Reclaimable(std::string_view id, const std::vector<std::string>& tags) {
  base::MutexLock l(mu_);
  auto it = files_.find(id);
  if (it == files_.end() || !Safe() || HeldLocked(it->first)) return false;
  auto prot = db_.CachedFileProtected(id, tags);
  // A failed query counts as protected.
  return prot && !*prot;
}

// Entries promoted later are not in this set; their promoter's hold covers them.
void FileCache::DeferStartup() {
  base::MutexLock l(mu_);
  defer_startup_ = true;
  for (const auto& [id, e] : files_) startup_held_.insert(id);
}

void FileCache::ReconcileClipboardFiles(const std::vector<std::string>& paths,
                                        const std::function<void()>& deferred_cleanup) {
  bool was_deferred = false;
  {
    base::MutexLock l(mu_);
    // Cleared and refilled under one lock, so no reap sees the gap. Paths that match no entry are
    // ignored.
    startup_held_.clear();
    const std::set<std::string> wanted(paths.begin(), paths.end());
    for (const auto& [id, e] : files_)
      if (wanted.contains(e.path)) startup_held_.insert(id);
    was_deferred = defer_startup_;
    defer_startup_ = false;
  }
  // Called without mu_, so it may use the cache, and before Reap, so entries whose references it
  // drops can go in the same pass.
  if (was_deferred && deferred_cleanup) deferred_cleanup();
  Reap();
}

FileCacheState FileCache::State() {
  base::MutexLock l(mu_);
  FileCacheState s;
  s.StoredBytes = bytes_.load();
  s.ReservedBytes = reserved_;
  for (const auto& [id, e] : files_)  // the map is ordered by id bytes
    s.Files.push_back({id, e.row.Size, e.row.CompletedMs, e.row.Available, HeldLocked(id)});
  return s;
}

}  // namespace kivo::engine::content
