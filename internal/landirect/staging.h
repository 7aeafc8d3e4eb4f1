// Disk services of a LAN direct receive: the destination lock, staging
// directory names, the mapping of disk failures to the transfer's errors,
// and the rename that never replaces.
//
// The destination lock keeps one pull, or a pull and a sweep, per
// destination directory. It holds across processes too: besides the
// process-wide set of locked paths it takes a non-waiting flock on the
// directory itself, so two services (two profiles of one user, say) never
// stage into, publish into or sweep one directory at the same time. A
// directory that cannot be opened (a sweep of a state whose destination
// is gone) is locked within the process only: nobody can write into it.
//
// Thread-safety: DestinationLock::Take may be called from any thread; the
// rest are pure functions or single system calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::landirect {

inline constexpr int64_t kSpaceReserve = int64_t{1} << 30;

// Lexical clean form of an absolute or relative path: no repeated or
// trailing "/", no "." elements, ".." folded where it can be.
std::string CleanPath(std::string_view path);

// ".kivo-lan-" + 32 hexadecimal digits (either case) + ".kivopart".
bool ValidStageName(std::string_view name);

// ENOSPC or EDQUOT anywhere in the error's chain: kErrInsufficientDiskSpace;
// anything else: kErrPayloadUnavailable.
Error DiskWriteError(const Error& err);

// renameat2 with RENAME_NOREPLACE. An existing target gives
// fsutil::ErrnoError with EEXIST (test with ErrnoKind(EEXIST)); other
// failures their errno error.
Status RenameNoReplace(int from_dir, const std::string& from, int to_dir, const std::string& to);

class DestinationLock {
 public:
  // Nothing when this process or another one holds the directory.
  static std::optional<DestinationLock> Take(std::string_view directory);
  ~DestinationLock();
  DestinationLock(DestinationLock&& o) noexcept;
  DestinationLock& operator=(DestinationLock&&) = delete;
  DestinationLock(const DestinationLock&) = delete;

 private:
  DestinationLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
  bool held_ = true;
};

}  // namespace kivo::landirect
