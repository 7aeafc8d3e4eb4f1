// ConfinedRoot: file access confined to one directory.
//
// Every path given to a ConfinedRoot is relative to its directory and is
// resolved with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so neither
// "..", an absolute path nor a symbolic link (at any depth) can reach outside
// it. Files are created with O_NOFOLLOW | O_CLOEXEC. Names that came from a
// peer or a plug-in go through here before anything touches the disk.
// Any ".." component is refused outright (even one that would stay inside),
// and error messages never repeat the name. Needs Linux 5.6 (openat2).
//
// Ownership: a ConfinedRoot owns one directory descriptor. Thread-safety: its
// methods may be called from several threads at once.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace kivo::fsutil {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The error kind for a path that tries to leave the root (or uses a link).
inline constexpr ErrorKind kEscapesRoot{"path escapes its root directory"};

class ConfinedRoot {
 public:
  // Opens `dir` (which must exist and be a directory; a final link is refused).
  static Result<ConfinedRoot> Open(const std::string& dir);

  ConfinedRoot(ConfinedRoot&&) noexcept = default;
  ConfinedRoot& operator=(ConfinedRoot&&) noexcept = default;

  // Opens an existing file for reading.
  Result<UniqueFd> OpenRead(std::string_view rel) const;
  // Creates (or with `truncate`, replaces the content of) a file for writing.
  // `exclusive` refuses an existing file.
  Result<UniqueFd> Create(std::string_view rel, uint32_t mode = 0600, bool exclusive = false) const;
  // Creates a directory and missing parents, all inside the root.
  Status MkdirAll(std::string_view rel, uint32_t mode = 0700) const;
  // Removes a file or an empty directory. A link as the last component is
  // removed itself (its target is never touched); links before it are refused.
  Status Remove(std::string_view rel) const;
  // Renames within the root (replacing `to`); as with Remove, a link as the
  // last component of either name is moved or replaced itself.
  Status Rename(std::string_view from, std::string_view to) const;
  Result<bool> Exists(std::string_view rel) const;
  // Opens `rel` ("." names the root) with open(2) `flags`; O_NOFOLLOW,
  // O_NOCTTY and O_CLOEXEC are always added, so a link is never followed:
  // a final link fails as an escape, except with O_PATH, which opens the
  // link itself.
  Result<UniqueFd> OpenAt(std::string_view rel, int flags, uint32_t mode = 0) const;
  // Creates one directory (its parent must exist).
  Status Mkdir(std::string_view rel, uint32_t mode = 0700) const;
  // The status of `rel` ("." the root) without following a final link.
  Result<struct stat> Lstat(std::string_view rel) const;
  // Names in a directory inside the root ("." for the root), sorted.
  Result<std::vector<std::string>> List(std::string_view rel) const;

  const std::string& path() const { return path_; }
  int fd() const { return dir_.get(); }

 private:
  ConfinedRoot(std::string path, UniqueFd dir) : path_(std::move(path)), dir_(std::move(dir)) {}
  std::string path_;
  UniqueFd dir_;
};

}  // namespace kivo::fsutil
