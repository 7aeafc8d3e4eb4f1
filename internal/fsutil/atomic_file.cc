#include "internal/fsutil/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/fsutil/confined_root.h"

namespace kivo::fsutil {

int Fs::Write(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;  // no progress and no error: do not spin
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int Fs::Fsync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int Fs::Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Fs& DefaultFs() {
  static Fs* fs = new Fs();
  return *fs;
}

namespace {

struct SplitPath {
  std::string dir;
  std::string base;
};

Result<SplitPath> Split(const std::string& path) {
  auto slash = path.rfind('/');
  SplitPath s;
  if (slash == std::string::npos) {
    s.dir = ".";
    s.base = path;
  } else {
    s.dir = slash == 0 ? "/" : path.substr(0, slash);
    s.base = path.substr(slash + 1);
  }
  if (s.base.empty() || s.base == "." || s.base == ".." || path.find('\0') != std::string::npos) {
    return Fail(Error::Coded("invalid_argument", "fsutil: not a file path: \"" + path + "\""));
  }
  return s;
}

std::string RandomSuffix() {
  uint8_t b[8] = {};
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    // O_EXCL keeps a predictable name safe; it only costs a retry.
    uint64_t x = static_cast<uint64_t>(::getpid()) ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&b));
    std::memcpy(b, &x, sizeof b);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 15]);
  }
  return out;
}

Status SyncDirWith(Fs& fs, const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("fsutil: open directory " + dir, errno));
  if (int e = fs.Fsync(fd.get())) return Fail(ErrnoError("fsutil: sync directory " + dir, e));
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::span<const uint8_t> data, const WriteOptions& opts,
                       Fs& fs) {
  auto split = Split(path);
  if (!split) return Fail(split.error());
  const std::string what = "fsutil: write " + path;

  // A hidden sibling, so the rename stays within one file system and a
  // directory listing never shows a half-written file under a real name.
  // The name is cut so that it fits NAME_MAX however long the target is.
  const std::string stem = split->dir + "/." + split->base.substr(0, 200) + ".tmp-";
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    tmp = stem + RandomSuffix();
    fd = UniqueFd(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, opts.mode & 07777));
    if (!fd && errno != EEXIST) return Fail(ErrnoError(what + ": create temporary file", errno));
  }
  if (!fd) return Fail(ErrnoError(what + ": create temporary file", EEXIST));

  bool renamed = false;
  struct RemoveTemp {
    const std::string& tmp;
    const bool& renamed;
    ~RemoveTemp() {
      if (!renamed) ::unlink(tmp.c_str());
    }
  } cleanup{tmp, renamed};

  // The umask may have narrowed the creation mode; the file gets exactly the
  // mode asked for (0600 unless the caller says otherwise).
  if (::fchmod(fd.get(), opts.mode & 07777) != 0) return Fail(ErrnoError(what + ": set mode", errno));
  if (int e = fs.Write(fd.get(), data.data(), data.size())) return Fail(ErrnoError(what, e));
  if (opts.sync) {
    if (int e = fs.Fsync(fd.get())) return Fail(ErrnoError(what + ": sync", e));
  }
  // close can report a deferred write error (NFS, quota): a failed close
  // must not be renamed into place.
  if (::close(fd.release()) != 0) return Fail(ErrnoError(what + ": close", errno));
  if (int e = fs.Rename(tmp, path)) return Fail(ErrnoError(what + ": rename", e));
  renamed = true;
  if (opts.sync) {
    if (auto st = SyncDirWith(fs, split->dir); !st) return Fail(st.error().Wrap(what));
  }
  return Ok();
}

Status SyncDir(const std::string& path) { return SyncDirWith(DefaultFs(), path); }

Status EnsurePrivateDir(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return Fail(Error::Coded("invalid_argument", "fsutil: empty directory path"));
  }
  auto check_dir = [](const std::string& p) -> Status {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Fail(ErrnoError("fsutil: stat " + p, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError("fsutil: " + p, ENOTDIR));
    return Ok();
  };
  // Every prefix ending before a '/', then the path itself.
  for (size_t pos = 1;; ++pos) {
    pos = path.find('/', pos);
    const std::string prefix = path.substr(0, pos);
    const bool last = pos == std::string::npos;
    if (!prefix.empty() && prefix.back() != '/') {
      struct stat st {};
      if (::stat(prefix.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError("fsutil: " + prefix, ENOTDIR));
      } else if (errno != ENOENT) {
        return Fail(ErrnoError("fsutil: stat " + prefix, errno));
      } else if (::mkdir(prefix.c_str(), 0700) == 0) {
        // mkdir honours the umask, which can only narrow 0700; a strange
        // umask (one masking the owner bits) would leave it unusable.
        if (::chmod(prefix.c_str(), 0700) != 0) return Fail(ErrnoError("fsutil: chmod " + prefix, errno));
      } else if (errno == EEXIST) {
        if (auto st = check_dir(prefix); !st) return st;  // made by someone else meanwhile
      } else {
        return Fail(ErrnoError("fsutil: mkdir " + prefix, errno));
      }
    }
    if (last) return Ok();
  }
}

Result<std::string> ReadFileNoFollow(const std::string& path, size_t max_bytes) {
  const std::string what = "fsutil: read " + path;
  // O_NONBLOCK: opening a FIFO planted at this name must not hang us.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return Fail(ErrnoError(what, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError(what, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New(what + ": not a regular file"));
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return Fail(ErrnoError(what, EFBIG));

  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(what, errno));
    }
    if (n == 0) break;
    // The file may have grown since fstat.
    if (out.size() + static_cast<size_t>(n) > max_bytes) return Fail(ErrnoError(what, EFBIG));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace kivo::fsutil
