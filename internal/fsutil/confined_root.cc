#include "internal/fsutil/confined_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "internal/fsutil/atomic_file.h"

namespace kivo::fsutil {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

namespace {

// Names may come from peers: errors say what was attempted, never the name.
Error Escapes(std::string_view op) { return Error::Of(kEscapesRoot).Wrap("fsutil: " + std::string(op)); }

Error Invalid(std::string_view op, std::string_view why) {
  return Error::Coded("invalid_argument", "fsutil: " + std::string(op) + ": " + std::string(why));
}

// The components of a root-relative path, without empty and "." ones.
// "..", an absolute path or a NUL byte is refused before the kernel sees it;
// openat2 would catch the escapes too, but "a/../b" from a peer is never
// meant well, and refusing it outright keeps the rule simple to state.
Result<std::vector<std::string>> Components(std::string_view rel, std::string_view op) {
  if (rel.empty()) return Fail(Invalid(op, "empty path"));
  if (rel.find('\0') != std::string_view::npos) return Fail(Invalid(op, "path contains a nul byte"));
  if (rel.front() == '/') return Fail(Escapes(op));
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view c = rel.substr(start, end - start);
    if (c == "..") return Fail(Escapes(op));
    if (!c.empty() && c != ".") out.emplace_back(c);
    start = end + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& comps, size_t n) {
  if (n == 0) return ".";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s.push_back('/');
    s += comps[i];
  }
  return s;
}

// openat2 confined beneath `dirfd`, with no symbolic link followed anywhere
// (magic /proc links included).
Result<UniqueFd> OpenBeneath(int dirfd, const std::string& rel, uint64_t flags, uint64_t mode,
                             std::string_view op) {
  struct open_how how {};
  how.flags = flags;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    const int err = errno;
    // EAGAIN: the kernel saw a concurrent rename and would rather not guess.
    if ((err == EINTR || err == EAGAIN) && attempt < 16) continue;
    // EXDEV: the path left the root; ELOOP: it met a symbolic link.
    if (err == EXDEV || err == ELOOP) return Fail(Escapes(op));
    if (err == ENOSYS)
      return Fail(ErrnoError("fsutil: " + std::string(op) + ": openat2 (Linux 5.6 or later) needed", err));
    return Fail(ErrnoError("fsutil: " + std::string(op), err));
  }
}

// The directory holding the last component, opened confined, and that
// component's name.
struct Parent {
  UniqueFd dir;
  std::string name;
};

Result<Parent> OpenParent(int root, std::string_view rel, std::string_view op) {
  auto comps = Components(rel, op);
  if (!comps) return Fail(comps.error());
  if (comps->empty()) return Fail(Invalid(op, "path names the root itself"));
  auto dir = OpenBeneath(root, Join(*comps, comps->size() - 1), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, op);
  if (!dir) return Fail(dir.error());
  return Parent{std::move(*dir), std::move(comps->back())};
}

Result<std::string> FileRel(std::string_view rel, std::string_view op) {
  auto comps = Components(rel, op);
  if (!comps) return Fail(comps.error());
  if (comps->empty()) return Fail(Invalid(op, "path names the root itself"));
  return Join(*comps, comps->size());
}

}  // namespace

Result<ConfinedRoot> ConfinedRoot::Open(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("fsutil: open root " + dir, errno));
  return ConfinedRoot(dir, std::move(fd));
}

Result<UniqueFd> ConfinedRoot::OpenRead(std::string_view rel) const {
  auto p = FileRel(rel, "open");
  if (!p) return Fail(p.error());
  return OpenBeneath(dir_.get(), *p, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0, "open");
}

Result<UniqueFd> ConfinedRoot::Create(std::string_view rel, uint32_t mode, bool exclusive) const {
  auto p = FileRel(rel, "create");
  if (!p) return Fail(p.error());
  const uint64_t flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (exclusive ? O_EXCL : O_TRUNC);
  return OpenBeneath(dir_.get(), *p, flags, mode & 07777, "create");
}

Status ConfinedRoot::MkdirAll(std::string_view rel, uint32_t mode) const {
  auto comps = Components(rel, "mkdir");
  if (!comps) return Fail(comps.error());
  // One component at a time, each opened confined before the next is made
  // inside it, so a link swapped in mid-way is met by openat2, not followed.
  // The mode is left to the umask, which can only narrow it.
  UniqueFd held;
  int cur = dir_.get();
  for (const std::string& c : *comps) {
    if (::mkdirat(cur, c.c_str(), mode & 07777) != 0 && errno != EEXIST) {
      return Fail(ErrnoError("fsutil: mkdir", errno));
    }
    auto next = OpenBeneath(cur, c, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, "mkdir");
    if (!next) return Fail(next.error());
    held = std::move(*next);
    cur = held.get();
  }
  return Ok();
}

Status ConfinedRoot::Remove(std::string_view rel) const {
  auto p = OpenParent(dir_.get(), rel, "remove");
  if (!p) return Fail(p.error());
  // unlinkat never follows the last component: a link is removed itself.
  if (::unlinkat(p->dir.get(), p->name.c_str(), 0) == 0) return Ok();
  if (errno == EISDIR && ::unlinkat(p->dir.get(), p->name.c_str(), AT_REMOVEDIR) == 0) return Ok();
  return Fail(ErrnoError("fsutil: remove", errno));
}

Status ConfinedRoot::Rename(std::string_view from, std::string_view to) const {
  auto f = OpenParent(dir_.get(), from, "rename");
  if (!f) return Fail(f.error());
  auto t = OpenParent(dir_.get(), to, "rename");
  if (!t) return Fail(t.error());
  if (::renameat2(f->dir.get(), f->name.c_str(), t->dir.get(), t->name.c_str(), 0) != 0) {
    return Fail(ErrnoError("fsutil: rename", errno));
  }
  return Ok();
}

Result<bool> ConfinedRoot::Exists(std::string_view rel) const {
  auto comps = Components(rel, "stat");
  if (!comps) return Fail(comps.error());
  auto fd = OpenBeneath(dir_.get(), Join(*comps, comps->size()), O_PATH | O_CLOEXEC, 0, "stat");
  if (fd) return true;
  const int err = ErrnoOf(fd.error());
  if (err == ENOENT || err == ENOTDIR) return false;
  return Fail(fd.error());
}

Result<UniqueFd> ConfinedRoot::OpenAt(std::string_view rel, int flags, uint32_t mode) const {
  auto comps = Components(rel, "open");
  if (!comps) return Fail(comps.error());
  // openat2 refuses O_PATH beside any flag but O_DIRECTORY, O_NOFOLLOW and O_CLOEXEC.
  const int always = (flags & O_PATH) != 0 ? (O_NOFOLLOW | O_CLOEXEC) : (O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  const uint64_t f = static_cast<uint64_t>(static_cast<unsigned>(flags | always));
  // openat2 refuses a mode without O_CREAT or O_TMPFILE.
  const uint64_t m = (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode & 07777) : 0;
  return OpenBeneath(dir_.get(), Join(*comps, comps->size()), f, m, "open");
}

Status ConfinedRoot::Mkdir(std::string_view rel, uint32_t mode) const {
  auto p = OpenParent(dir_.get(), rel, "mkdir");
  if (!p) return Fail(p.error());
  if (::mkdirat(p->dir.get(), p->name.c_str(), mode & 07777) != 0) return Fail(ErrnoError("fsutil: mkdir", errno));
  return Ok();
}

Result<struct stat> ConfinedRoot::Lstat(std::string_view rel) const {
  auto comps = Components(rel, "stat");
  if (!comps) return Fail(comps.error());
  struct stat st {};
  if (comps->empty()) {
    if (::fstat(dir_.get(), &st) != 0) return Fail(ErrnoError("fsutil: stat", errno));
    return st;
  }
  auto p = OpenParent(dir_.get(), rel, "stat");
  if (!p) return Fail(p.error());
  if (::fstatat(p->dir.get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(ErrnoError("fsutil: stat", errno));
  }
  return st;
}

Result<std::vector<std::string>> ConfinedRoot::List(std::string_view rel) const {
  auto comps = Components(rel, "list");
  if (!comps) return Fail(comps.error());
  auto fd =
      OpenBeneath(dir_.get(), Join(*comps, comps->size()), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, "list");
  if (!fd) return Fail(fd.error());
  DIR* d = ::fdopendir(fd->get());
  if (d == nullptr) return Fail(ErrnoError("fsutil: list", errno));
  fd->release();  // the DIR owns it now
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(ErrnoError("fsutil: list", err));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kivo::fsutil
