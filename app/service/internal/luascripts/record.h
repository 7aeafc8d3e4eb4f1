// The installation record ("installed.lock") of plug-ins installed from
// repositories, the installer's file lock, and the atomic write that the
// record, the settings files and the marketplace cache share.
//
// The installation directory is "installed" beside the Lua directory. The
// record names, per plug-in id, the version in use and at most one previous
// version. It changes only while the exclusive advisory lock on ".lock" is
// held (EditLock), and only by whole-file replacement (AtomicWrite), so the
// scan reads it without the lock and sees the old or the new record whole.
// flock excludes other processes and other open descriptions in this one.
//
// Thread-safety: functions only; the lock serialises writers.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/confined_root.h"

namespace kivo::luascripts {

struct InstalledPlugin {
  std::string repository, commit, path, version;
  int64_t api = 0;
  std::string source;  // "lua", "prebuilt" or "source"
  std::string manifest, digest;
  std::string goos, goarch, release, asset, toolchain, module_sum;
  std::shared_ptr<InstalledPlugin> previous;  // never has one of its own

  bool operator==(const InstalledPlugin& o) const;
};

using InstallRecord = std::map<std::string, InstalledPlugin>;

inline constexpr char kRecordName[] = "installed.lock";
inline constexpr char kLockName[] = ".lock";
inline constexpr size_t kRecordLimit = 1 << 20;

// "installed" beside the Lua directory.
std::string InstallationDir(const std::string& lua_dir);

bool ValidInstallation(const InstallRecord& record);
// Two-space indentation, members in ascending key order.
std::string EncodeRecord(const InstallRecord& record);
// "invalid plugin installation lock" for anything that is not a valid
// record set (also a top-level null).
Result<InstallRecord> DecodeRecord(std::string_view text);

// An empty record when the directory or the file does not exist.
Result<InstallRecord> ReadLock(const std::string& dir);
Status WriteLock(const std::string& dir, const InstallRecord& record, fsutil::Fs& fs = fsutil::DefaultFs());

// The exclusive lock on dir/.lock, held while the object lives.
class InstallLock {
 public:
  InstallLock(InstallLock&&) noexcept = default;
  InstallLock& operator=(InstallLock&&) noexcept = default;
  ~InstallLock();

 private:
  friend Result<std::pair<InstallLock, InstallRecord>> EditLock(const std::string& dir);
  explicit InstallLock(fsutil::UniqueFd fd) : fd_(std::move(fd)) {}
  fsutil::UniqueFd fd_;
};

// Creates the directory (0700), waits for the lock and reads the record;
// a read failure releases the lock.
Result<std::pair<InstallLock, InstallRecord>> EditLock(const std::string& dir);

// Writes `data` to dir/name through a ".save-" temporary file (0600,
// exclusive), flushed, renamed over the target, and then flushes the
// directory so that the rename itself survives a crash. On every failure
// the temporary name is removed and the old file stays.
Status AtomicWrite(const std::string& dir, const std::string& name, std::string_view data,
                   fsutil::Fs& fs = fsutil::DefaultFs());

}  // namespace kivo::luascripts
