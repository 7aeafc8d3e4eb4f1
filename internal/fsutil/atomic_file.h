// Atomic file writes and private directories.
//
// WriteFileAtomic writes a temporary file in the target's directory, flushes
// it to disk, renames it over the target and flushes the directory, so a
// crash leaves either the old or the new file, never a mix. Private files are
// created 0600; EnsurePrivateDir creates missing directories 0700.
//
// The file system is reached through `Fs`, the seam tests use to inject
// failures (a full disk, a crash between write and rename).
//
// Thread-safety: functions are thread-safe; concurrent writers of the same
// target each leave a whole file, the last rename wins.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::fsutil {

struct WriteOptions {
  uint32_t mode = 0600;
  // Flush file and directory to disk (off only where durability is not wanted).
  bool sync = true;
};

// The low-level operations WriteFileAtomic uses; override to inject faults.
class Fs {
 public:
  virtual ~Fs() = default;
  // Each returns 0 or an errno value.
  virtual int Write(int fd, const void* data, size_t n);
  virtual int Fsync(int fd);
  virtual int Rename(const std::string& from, const std::string& to);
};
Fs& DefaultFs();

Status WriteFileAtomic(const std::string& path, std::span<const uint8_t> data,
                       const WriteOptions& opts = {}, Fs& fs = DefaultFs());
inline Status WriteFileAtomic(const std::string& path, std::string_view data,
                              const WriteOptions& opts = {}, Fs& fs = DefaultFs()) {
  return WriteFileAtomic(path, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, opts, fs);
}

// Creates `path` and missing parents with mode 0700 (existing directories
// keep their mode). Fails when `path` exists and is not a directory.
Status EnsurePrivateDir(const std::string& path);

// Flushes a directory's entries to disk.
Status SyncDir(const std::string& path);

// Reads a whole regular file without following a final symbolic link,
// refusing files larger than `max_bytes`.
Result<std::string> ReadFileNoFollow(const std::string& path, size_t max_bytes);

// An error with the errno's text: "<what>: <strerror>" keeping the errno as
// the error's code-less message; see ErrnoOf.
Error ErrnoError(std::string_view what, int err);
// The errno an error made by ErrnoError carries, or 0. Looks through
// wrappers (Error::Wrap) to the first errno in the cause chain.
int ErrnoOf(const Error& e);
// The fixed error kind of one errno value, so callers can test
// `err.Is(ErrnoKind(ENOENT))`. Values outside 1..255 share one kind whose
// ErrnoOf is 0.
const ErrorKind& ErrnoKind(int err);

}  // namespace kivo::fsutil
