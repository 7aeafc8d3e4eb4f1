/*
 * Works from open directory descriptors and relative names instead of full paths, so a step stays
 * in the directory already opened even if its path is renamed meanwhile. Lookups refuse symbolic
 * links, and removal unlinks a link itself, not its target. A stage is accepted only through its
 * name, its type and the marker inside it. Failures come back as false, an empty handle or an
 * error.
 */
#include "internal/landirect/stage_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "internal/fsutil/atomic_file.h"
#include "internal/landirect/errors.h"
#include "internal/landirect/staging.h"

namespace kivo::landirect {

using fsutil::UniqueFd;

// openat2 beneath `dir`, following no link anywhere.
int OpenBeneath(int dir, const std::string& rel, uint64_t flags, uint64_t mode) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  // openat2 rejects a nonzero mode when no file is being created, so the mode is passed on only
  // with O_CREAT.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

// Reads errno when called, so nothing that could change errno may run between the failed call and
// this one.
Error Errno(std::string_view what) { return fsutil::ErrnoError(what, errno); }

Result<int64_t> FreeBytes(int fd) {
  struct statfs s {};
  if (::fstatfs(fd, &s) != 0 || s.f_bsize <= 0) return Fail(kErrPayloadUnavailable);
  // The product is formed in 128 bits because blocks times block size may exceed 64 bits; the
  // result is then capped at INT64_MAX.
  unsigned __int128 p = static_cast<unsigned __int128>(s.f_bavail) * static_cast<uint64_t>(s.f_bsize);
  return p > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(p);
}

Status CheckSpace(int fd, int64_t need) {
  auto free = FreeBytes(fd);
  if (!free) return Fail(free.error());
  // With 3 GiB free and the 1 GiB reserve, a need of 2 GiB passes and one byte more fails. Below
  // the reserve the difference is negative, so even a need of 0 is refused.
  if (need < 0 || *free - kSpaceReserve < need) return Fail(kErrInsufficientDiskSpace);
  return Ok();
}

// Removes `name` in `dir` and everything below it, never following a link.
bool RemoveTree(int dir, const std::string& name) {
  struct stat st {};
  // A name that is already absent counts as removed, so a removal can be repeated.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0;
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  // The names are gathered before anything is deleted, because changing a directory while readdir
  // walks it can affect which entries it returns.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  bool ok = true;
  // The recursive call stands left of && so that the siblings are still removed after one entry
  // has failed.
  for (const auto& n : names) ok = RemoveTree(::dirfd(d), n) && ok;
  ::closedir(d);
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

// The stage `name` in `dest` when it is ours: a real directory, the same
// file when opened, with an owner marker holding exactly its name.
UniqueFd OpenOwnedStage(int dest, const std::string& name) {
  if (!ValidStageName(name)) return {};
  struct stat before {}, after {};
  if (::fstatat(dest, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(before.st_mode)) return {};
  UniqueFd fd(::openat(dest, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The name could be replaced between the fstatat and the open; equal device and inode numbers
  // show that both saw the same directory.
  if (!fd || ::fstat(fd.get(), &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) return {};
  UniqueFd marker(::openat(fd.get(), ".owner", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!marker) return {};
  // One byte more than the name lets a longer marker show itself: for a 51-byte name, a marker
  // with a trailing newline reads as 52 bytes and is refused.
  std::string buf(name.size() + 1, '\0');
  ssize_t n = ::pread(marker.get(), buf.data(), buf.size(), 0);
  if (n != static_cast<ssize_t>(name.size()) || buf.substr(0, name.size()) != name) return {};
  return fd;
}

// For "a/b/c" the prefixes are "a", "a/b" and "a/b/c", each parent being opened afresh from root.
// An empty component, as in "", "/a" or "a/", fails because mkdirat rejects an empty name.
bool MkdirAllBeneath(int root, const std::string& rel) {
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    std::string prefix = rel.substr(0, slash);
    size_t cut = prefix.rfind('/');
    std::string parent = cut == std::string::npos ? "." : prefix.substr(0, cut);
    std::string leaf = cut == std::string::npos ? prefix : prefix.substr(cut + 1);
    // root is duplicated because p closes its descriptor, and the caller's must stay open.
    UniqueFd p(parent == "." ? ::dup(root) : OpenBeneath(root, parent, O_RDONLY | O_DIRECTORY, 0));
    if (!p) return false;
    if (::mkdirat(p.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // EEXIST also arises for a file or a link, so this open is what proves that the leaf is a real
    // directory.
    UniqueFd check(::openat(p.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!check) return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace kivo::landirect
