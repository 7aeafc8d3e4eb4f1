// The data-directory lock and plug-in instance directories.
//
// One data directory belongs to one engine at a time: the service, an
// offline set-up by the desktop program and an offline import by the
// command-line program all take an exclusive lock on `kivo.lock` inside it,
// and the second one fails at once with kDataDirLocked. Plug-in instances
// that keep files of their own get `plugin-data/<instance id>` with a
// `runtime.lock` of the same kind.
//
// The lock is flock(2) on a file description of its own: it excludes other
// processes and also another DirLock in this process (a second open of the
// file is a second description), and the kernel drops it when the process
// ends, so a crashed engine never leaves a directory locked. The lock file
// is never written nor removed.
//
// Ownership: a DirLock owns its descriptor and holds the lock until Release
// or destruction. Thread-safety: a DirLock is used by one owner; the free
// functions may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::engine {

// The lock is held by someone else (another process or another DirLock).
// One fixed value whichever file was locked; test with err.Is(kDataDirLocked).
inline constexpr ErrorKind kDataDirLocked{"data directory is locked"};

inline constexpr std::string_view kDataDirLockFile = "kivo.lock";
inline constexpr std::string_view kPluginDataDir = "plugin-data";
inline constexpr std::string_view kRuntimeLockFile = "runtime.lock";

class DirLock {
 public:
  DirLock() = default;
  // Releases the lock if still held (errors are dropped; call Release to see them).
  ~DirLock();
  DirLock(DirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirLock& operator=(DirLock&& o) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  // Opens (creating, mode 0600) the file at `path` without following a
  // symbolic link and takes an exclusive lock without waiting. Fails with
  // kDataDirLocked when another holder has it, else with the system error.
  static Result<DirLock> Acquire(const std::string& path);
  // The same for `name` inside the directory open at `dir_fd`.
  static Result<DirLock> AcquireAt(int dir_fd, std::string_view name, std::string_view display_path);

  // Unlocks, then closes even if unlocking failed. Returns both failures
  // joined (in that order), or none. Releasing a lock that holds no file
  // fails with "invalid argument".
  Status Release();

  bool held() const { return fd_ >= 0; }

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Locks `kivo.lock` in `data_dir` (which must exist).
Result<DirLock> LockDataDir(const std::string& data_dir);

struct InstanceDir {
  std::string path;  // <data_dir>/plugin-data/<instance id>
  DirLock lock;      // on runtime.lock inside it
};

// Creates (mode 0700, the data directory with its parents) and locks the
// private directory of a plug-in instance. `instance_id` must be a plug-in
// identifier (ValidPluginInstanceID): it becomes a path component. Fails
// with "instance directory is not a plain directory" when either level is
// a symbolic link or not a directory, "runtime.lock is not a regular file"
// when something else sits in place of the lock file, kDataDirLocked when
// another engine runs the instance, else with the system error.
Result<InstanceDir> OpenInstanceDir(const std::string& data_dir, std::string_view instance_id);

// --- Identifier forms ---------------------------------------------------

// ^[a-z2-7]{26}$ : 26 characters of lower-case base32.
inline constexpr std::string_view kDeviceIDPattern = "^[a-z2-7]{26}$";
// ^[a-z][a-z0-9]*(\.[a-z][a-z0-9_-]*)+$ : dotted lower-case words.
inline constexpr std::string_view kPluginIDPattern = R"(^[a-z][a-z0-9]*(\.[a-z][a-z0-9_-]*)+$)";
// ^[a-z][a-z0-9_-]*$
inline constexpr std::string_view kPluginNameTokenPattern = "^[a-z][a-z0-9_-]*$";
// Plug-in instance identifiers are plug-in identifiers of at most this length.
inline constexpr size_t kMaxInstanceIDLength = 128;

bool ValidDeviceID(std::string_view s);
bool ValidPluginID(std::string_view s);
bool ValidPluginNameToken(std::string_view s);
// A plug-in identifier of at most 128 characters.
bool ValidPluginInstanceID(std::string_view s);

}  // namespace kivo::engine
