// The cross-process lock that serialises every write of config.toml: the
// manager's Replace in every program and the in-place plug-in list edits.
//
// An exclusive advisory lock (flock) on ".config-write.lock" beside the
// configuration file, waited for without a time limit. The lock file is
// created 0600 (it is private like the configuration itself) and stays.
//
// Thread-safety: a WriteLock is owned by one thread; flock excludes other
// open descriptions, so two managers in one process exclude each other too.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace kivo::localconfig {

inline constexpr std::string_view kWriteLockName = ".config-write.lock";

class WriteLock {
 public:
  WriteLock() = default;
  ~WriteLock();
  WriteLock(WriteLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  WriteLock& operator=(WriteLock&& o) noexcept;
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  void Release();

 private:
  friend Result<WriteLock> LockConfigForWrite(const std::string& config_path);
  int fd_ = -1;
};

// Takes the write lock of the configuration file at `config_path`.
Result<WriteLock> LockConfigForWrite(const std::string& config_path);

}  // namespace kivo::localconfig
