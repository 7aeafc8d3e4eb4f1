/*
 * Turns a filesystem path into a listening descriptor in a fixed order: length check, probe for a
 * live listener, removal of a dead socket file, bind, listen, mode change. The probe must precede
 * the unlink, because a socket file looks the same whether or not a process still serves it. A
 * failure once the descriptor exists closes it.
 */
#include "app/service/internal/server/listen.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/mutex.h"

namespace kivo::server {
namespace {

Error Errno(std::string_view what, int err) {
  return Error::New(fmt::format("{}: {}", what, std::strerror(err)));
}

// Needs a path of at most 107 bytes: the copy is unchecked, and the zeroed 108th byte is what ends
// the string. ListenWith checks the length before its first call.
sockaddr_un Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// True when something accepts a connection on `path` within 1 s.
bool Answers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un addr = Address(path);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS || errno == EAGAIN) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // A connect that failed also ends the poll, so SO_ERROR tells success from refusal.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// The umask is process-wide: binds that narrow it take turns.
base::Mutex umask_mu;

}  // namespace

Result<int> Listen(const std::string& path) { return ListenWith(path, {}); }

Result<int> ListenWith(const std::string& path, const std::function<void()>& bound) {
  if (path.size() > static_cast<size_t>(kMaxSocketPath)) {
    return Fail(Error::New(fmt::format(
        "control socket path is {} bytes and this system accepts at most {}: {}; use a shorter "
        "KIVO_HOME or set KIVO_SOCK to a short path",
        path.size(), kMaxSocketPath, path)));
  }
  if (Answers(path)) {
    return Fail(Error::New(fmt::format("another kivo daemon is already running ({})", path)));
  }
  struct stat st {};
  // lstat judges a link itself, so a link to a socket is refused too.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Fail(Error::New(fmt::format(
          "control socket path {} is taken by something that is not a socket; move it away", path)));
    }
    ::unlink(path.c_str());  // a stale socket; a failed removal shows at bind
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errno("listen unix " + path, errno));
  sockaddr_un addr = Address(path);
  int rc, err;
  {
    base::MutexLock l(umask_mu);
    mode_t old = ::umask(077);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Saved at once, since the calls that follow may overwrite errno.
    err = errno;
    ::umask(old);
  }
  if (rc != 0) {
    ::close(fd);
    return Fail(Errno("listen unix " + path, err));
  }
  if (bound) bound();
  if (::listen(fd, SOMAXCONN) != 0 || ::chmod(path.c_str(), 0600) != 0) {
    err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(Errno("listen unix " + path, err));
  }
  return fd;
}

}  // namespace kivo::server
