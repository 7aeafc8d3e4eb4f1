/*
 * Opens a lock file beside the configuration and holds flock on its descriptor until the WriteLock
 * is released, overwritten or destroyed.
 */
#include "internal/localconfig/write_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/fsutil/atomic_file.h"

namespace kivo::localconfig {

WriteLock::~WriteLock() { Release(); }

WriteLock& WriteLock::operator=(WriteLock&& o) noexcept {
  // Without this test a self-move would release the lock it should keep.
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void WriteLock::Release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

Result<WriteLock> LockConfigForWrite(const std::string& config_path) {
  auto slash = config_path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? std::string("/") : config_path.substr(0, slash));
  const std::string path = dir + "/" + std::string(kWriteLockName);
  // Owns the descriptor from the start, so a failed flock closes it on return.
  WriteLock lock;
  lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock.fd_ < 0) return Fail(fsutil::ErrnoError("open " + path, errno));
  // A signal can interrupt the wait; only EINTR retries.
  while (::flock(lock.fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(fsutil::ErrnoError("lock " + path, errno));
  }
  return lock;
}

}  // namespace kivo::localconfig
