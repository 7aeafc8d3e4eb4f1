#include "engine/history/blobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "engine/history/item.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/base/thread_name.h"

namespace kivo::engine::history {
namespace {

// Files a batch keeps open for its one flush; more are flushed as written.
constexpr size_t kMaxUnflushed = 256;
// Flushes run at once by SyncWritten.
constexpr size_t kSyncThreads = 8;

Error CannotStore() { return NewErr(kUnavailable, "cannot store the history item"); }
Error SourceChanged() { return NewErr(kSourceChanged, "the file changed while it was saved"); }

// A file part's name must name one entry of the staging directory.
bool PlainName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

bool IsHex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsBlobName(std::string_view s) {
  if (s.starts_with("ann-")) s.remove_prefix(4);
  return IsHex32(s);
}

Result<std::unique_ptr<BlobStore>> BlobStore::Open(const std::string& dir, fsutil::Fs& fs) {
  auto root = fsutil::ConfinedRoot::Open(dir);
  if (!root) return Fail(root.error());
  return std::unique_ptr<BlobStore>(new BlobStore(dir, std::move(*root), fs));
}

BlobStore::BlobStore(std::string dir, fsutil::ConfinedRoot root, fsutil::Fs& fs)
    : dir_(std::move(dir)), root_(std::move(root)), fs_(&fs) {}

std::string BlobStore::DataPath(std::string_view blob, std::string_view file) const {
  std::string p = dir_;
  p += '/';
  p += blob;
  p += '/';
  p += file;
  return p;
}

void BlobStore::RemoveOrphans(const std::set<std::string>& referenced) {
  auto names = root_.List(".");
  if (!names) return;
  for (const auto& n : *names) {
    if (referenced.contains(n)) continue;
    RemoveTree(dir_ + "/" + n);
  }
}

Status BlobStore::syncDir(const std::string& rel) {
  fsutil::UniqueFd fd(::openat(root_.fd(), rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(fsutil::ErrnoError("history directory", errno));
  if (int err = fs_->Fsync(fd.get()); err != 0) return Fail(fsutil::ErrnoError("history directory", err));
  return Ok();
}

Status BlobStore::copyInto(const runtime::Context& ctx, const CommitPart& part, int fd, std::string* sha256) {
  cryptoutil::Sha256Stream hash;
  auto done = [&]() -> Status {
    if (sha256 != nullptr) {
      const auto d = hash.Finish();
      *sha256 = encoding::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
    }
    return Ok();
  };
  auto write = [&](const uint8_t* p, size_t n) -> Status {
    if (sha256 != nullptr) hash.Update(std::span<const uint8_t>(p, n));
    if (int err = fs_->Write(fd, p, n); err != 0) {
      if (err == ENOSPC || err == EDQUOT) return Fail(DiskFull());
      return Fail(CannotStore().WithCause(fsutil::ErrnoError("history blob", err)));
    }
    return Ok();
  };
  if (part.bytes) {
    if (static_cast<int64_t>(part.bytes->size()) != part.size) return Fail(SourceChanged());
    if (auto s = write(reinterpret_cast<const uint8_t*>(part.bytes->data()), part.bytes->size()); !s) return s;
    return done();
  }
  if (!part.open) return Fail(SourceChanged());
  auto reader = part.open(ctx);
  if (!reader) return Fail(reader.error());
  std::vector<uint8_t> buf(256 * 1024);
  int64_t left = part.size;
  for (;;) {
    if (auto err = ctx.Err()) return Fail(CtxErr(*err));
    auto n = (*reader)->Read(buf);
    if (!n) {
      // A source that cannot be read any more is a changed source.
      if (n.error().code() == kCancelled || n.error().code() == kTimeout) return Fail(n.error());
      return Fail(SourceChanged().WithCause(n.error()));
    }
    if (*n == 0) break;
    if (static_cast<int64_t>(*n) > left) return Fail(SourceChanged());
    if (auto s = write(buf.data(), *n); !s) return s;
    left -= static_cast<int64_t>(*n);
  }
  if (left != 0) return Fail(SourceChanged());
  return done();
}

Result<std::string> BlobStore::Write(const runtime::Context& ctx, const CommitPart& part, std::string_view file_name,
                                     std::string* sha256, Sync sync) {
  if (!PlainName(file_name)) return Fail(NewErr(kInvalidArgument, "invalid file name"));
  if (auto err = ctx.Err()) return Fail(CtxErr(*err));
  const std::string name = cryptoutil::RandHex(16);
  const std::string staging = "tmp-" + name;
  int rc;
  do {
    rc = ::mkdirat(root_.fd(), staging.c_str(), 0700);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(CannotStore().WithCause(fsutil::ErrnoError("history blob", errno)));
  auto fail = [&](Error e) -> Result<std::string> {
    RemoveTree(dir_ + "/" + staging);
    return Fail(std::move(e));
  };
  const std::string rel = staging + "/" + std::string(file_name);
  auto fd = root_.Create(rel, 0600, /*exclusive=*/true);
  if (!fd) return fail(CannotStore().WithCause(fd.error()));
  if (auto s = copyInto(ctx, part, fd->get(), sha256); !s) return fail(s.error());
  // A later flush keeps the file open for SyncWritten; past a bound on open
  // files it is flushed now.
  bool keep_open = false;
  if (sync == Sync::kLater) {
    base::MutexLock l(mu_);
    keep_open = unflushed_.size() < kMaxUnflushed;
  }
  // Otherwise the bytes and the staging directory's entry reach the disk
  // before the blob gets its final name, and that name before any row
  // refers to it.
  if (!keep_open) {
    if (int err = fs_->Fsync(fd->get()); err != 0) {
      return fail(CannotStore().WithCause(fsutil::ErrnoError("history blob", err)));
    }
    *fd = fsutil::UniqueFd();
  }
  if (sync == Sync::kNow) {
    if (auto s = syncDir(staging); !s) return fail(CannotStore().WithCause(s.error()));
  }
  if (int err = fs_->Rename(dir_ + "/" + staging, dir_ + "/" + name); err != 0) {
    return fail(CannotStore().WithCause(fsutil::ErrnoError("history blob", err)));
  }
  if (sync == Sync::kLater) {
    if (keep_open) {
      // The flush comes later; starting the write-back now lets the disk
      // work while the caller goes on, so that the flush mostly finds the
      // bytes written. Only a hint: the flush alone makes them durable.
      (void)::sync_file_range(fd->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
      base::MutexLock l(mu_);
      unflushed_.emplace(name, std::move(*fd));
    }
    return name;
  }
  if (auto s = syncDir("."); !s) {
    RemoveTree(dir_ + "/" + name);
    return Fail(CannotStore().WithCause(s.error()));
  }
  return name;
}

Status BlobStore::syncAll(size_t n, const std::function<Status(size_t)>& fn) {
  if (n == 0) return Ok();
  const size_t threads = std::min(n, kSyncThreads);
  std::atomic<size_t> next{0};
  std::vector<Status> first(threads, Ok());
  auto work = [&](size_t t) {
    for (size_t i = next++; i < n; i = next++) {
      if (auto s = fn(i); !s && first[t]) first[t] = s;
    }
  };
  {
    std::vector<std::jthread> pool;
    for (size_t t = 1; t < threads; ++t) {
      pool.emplace_back([&work, t] {
        base::NameThread("blob-sync");
        work(t);
      });
    }
    work(0);
  }
  for (auto& s : first) {
    if (!s) return s;
  }
  return Ok();
}

Status BlobStore::SyncWritten(const std::vector<std::string>& blobs) {
  if (blobs.empty()) return Ok();
  for (const auto& b : blobs) {
    if (!IsBlobName(b)) return Fail(CannotStore());
  }
  std::vector<fsutil::UniqueFd> files;
  {
    base::MutexLock l(mu_);
    for (const auto& b : blobs) {
      if (auto it = unflushed_.find(b); it != unflushed_.end()) {
        files.push_back(std::move(it->second));
        unflushed_.erase(it);
      }
    }
  }
  // The files' bytes, each blob's directory (which holds its file's entry)
  // and the history directory (which holds the blobs' final names, renamed
  // already): all of them must be on disk before any row names a blob, and
  // none before another, so they are flushed together.
  const size_t n = files.size() + blobs.size() + 1;
  if (auto s = syncAll(n, [&](size_t i) -> Status {
        if (i < files.size()) {
          if (int err = fs_->Fsync(files[i].get()); err != 0) return Fail(fsutil::ErrnoError("history blob", err));
          return Ok();
        }
        i -= files.size();
        return syncDir(i < blobs.size() ? blobs[i] : std::string("."));
      });
      !s) {
    return Fail(CannotStore().WithCause(s.error()));
  }
  return Ok();
}

void BlobStore::Remove(std::string_view blob) {
  // Names come from database rows: only a blob's own name is ever joined
  // to the directory, so a damaged row cannot reach outside it.
  if (!IsBlobName(blob)) return;
  {
    base::MutexLock l(mu_);
    if (auto it = unflushed_.find(blob); it != unflushed_.end()) unflushed_.erase(it);
  }
  removeTree(blob);
}

void BlobStore::removeTree(std::string_view blob) {
  if (!IsBlobName(blob)) return;
  RemoveTree(dir_ + "/" + std::string(blob));
}

void BlobStore::Hold(const std::vector<std::string>& blobs) {
  base::MutexLock l(mu_);
  for (const auto& b : blobs) ++holders_[b];
}

void BlobStore::Release(const std::vector<std::string>& blobs) {
  std::vector<std::string> gone;
  {
    base::MutexLock l(mu_);
    for (const auto& b : blobs) {
      auto it = holders_.find(b);
      if (it != holders_.end() && --it->second >= 1) continue;
      if (it != holders_.end()) holders_.erase(it);
      if (auto d = doomed_.find(b); d != doomed_.end()) {
        doomed_.erase(d);
        gone.push_back(b);
      }
    }
    for (const auto& b : gone) removeTree(b);
  }
}

void BlobStore::Drop(const std::vector<std::string>& blobs) {
  base::MutexLock l(mu_);
  for (const auto& b : blobs) {
    if (b.empty()) continue;
    if (holders_.contains(b)) {
      doomed_.insert(b);
    } else {
      removeTree(b);
    }
  }
}

int BlobStore::Holds(std::string_view blob) {
  base::MutexLock l(mu_);
  auto it = holders_.find(blob);
  return it == holders_.end() ? 0 : it->second;
}

Result<std::vector<uint8_t>> ReadBlob(const std::string& path, int64_t size) {
  fsutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(NewErr(kResourceExpired, "the stored content is gone"));
  std::vector<uint8_t> out(static_cast<size_t>(size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(NewErr(kResourceExpired, "the stored content is damaged"));
    got += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace kivo::engine::history
