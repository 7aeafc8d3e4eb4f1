/*
 * Provides the path, name and error rules of a receive, and the lock on its destination. A lock is
 * claimed in two stages, first as a cleaned path in a process-wide set and then as a flock on the
 * directory, and is given back in the reverse order. Cleaning is purely textual: two spellings of
 * a path share an entry only when their cleaned text is equal.
 */
#include "internal/landirect/staging.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/landirect/errors.h"

namespace kivo::landirect {
namespace {

struct LockSet {
  base::Mutex mu;
  std::set<std::string> paths GUARDED_BY(mu);
};

// Allocated once and never freed, so a lock destroyed while the program exits still finds the set.
LockSet& Locks() {
  static LockSet* s = new LockSet();
  return *s;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  bool abs = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view p = path.substr(i, j - i);
    if (p.empty() || p == ".") {
    } else if (p == "..") {
      // In "a/../.." the first ".." removes "a" and the second is kept, giving "..". An absolute
      // path drops a ".." that has nothing to remove, so "/.." gives "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back(p);
      }
    } else {
      parts.push_back(p);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool ValidStageName(std::string_view name) {
  // 10 bytes of prefix, 32 digits and 9 of suffix make 51; the fixed size guarantees that
  // substr(10, 32) is exactly the digits.
  if (name.size() != 51 || !name.starts_with(".kivo-lan-") || !name.ends_with(".kivopart")) return false;
  for (char c : name.substr(10, 32)) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Error DiskWriteError(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    int n = fsutil::ErrnoOf(*e);
    if (n == ENOSPC || n == EDQUOT) return Error::Of(kErrInsufficientDiskSpace).WithCause(err);
  }
  return Error::Of(kErrPayloadUnavailable).WithCause(err);
}

Status RenameNoReplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) != 0) {
    return Fail(fsutil::ErrnoError("rename", errno));
  }
  return Ok();
}

std::optional<DestinationLock> DestinationLock::Take(std::string_view directory) {
  std::string path = CleanPath(directory);
  LockSet& s = Locks();
  {
    base::MutexLock l(s.mu);
    // When the path is already present, the entry belongs to the current holder and must be left
    // alone.
    if (!s.paths.insert(path).second) return std::nullopt;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    base::MutexLock l(s.mu);
    // Without this erase a refused attempt would keep the path locked in this process for good.
    s.paths.erase(path);
    return std::nullopt;
  }
  return DestinationLock(std::move(path), fd);
}

DestinationLock::DestinationLock(DestinationLock&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_), held_(o.held_) {
  // The moved-from object must release nothing: the set entry and the descriptor now belong to the
  // new one.
  o.held_ = false;
  o.fd_ = -1;
}

DestinationLock::~DestinationLock() {
  if (!held_) return;
  // The flock goes before the set entry. In the other order another thread could claim the path
  // and then be refused by this object's own flock, since separate opens conflict even within one
  // process.
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor drops the flock
  LockSet& s = Locks();
  base::MutexLock l(s.mu);
  s.paths.erase(path_);
}

}  // namespace kivo::landirect
