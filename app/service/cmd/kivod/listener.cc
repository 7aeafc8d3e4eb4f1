#include "app/service/cmd/kivod/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kivo::kivod {
namespace {

// Whether a service answers on `path` within 1 s.
bool Answers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS || errno == EAGAIN) {
    struct pollfd p {fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Removes a socket file left at `path` by a service that is gone. Never
// destroys what is not a socket: a user's file stays where it is.
Status RemoveStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Ok();
  if (!S_ISSOCK(st.st_mode)) return Fail(Error::New(fmt::format("{} exists and is not a socket", path)));
  ::unlink(path.c_str());
  return Ok();
}

// The name the socket is bound under until it listens (see Listen).
constexpr const char* kPendingSuffix = ".pending";

}  // namespace

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Result<Listener> Listener::Listen(const std::string& path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Fail(Error::New(fmt::format(
        "control socket path is {} bytes and this system accepts at most {}: {}; use a shorter KIVO_HOME or set "
        "KIVO_SOCK to a short path",
        path.size(), sizeof(sockaddr_un::sun_path) - 1, path)));
  }
  if (Answers(path)) return Fail(Error::New(fmt::format("another kivo daemon is already running ({})", path)));
  if (auto st = RemoveStaleSocket(path); !st) return Fail(st.error());
  // A bound socket refuses connections until it listens, and a client (or
  // a test) that waits for the file takes its appearance as readiness. So
  // the socket is bound under a name of its own beside the path, listens,
  // is made private, and only then moves into place. A path too long for
  // the extra suffix is bound where it is.
  std::string bound = path + kPendingSuffix;
  if (bound.size() >= sizeof(sockaddr_un::sun_path)) bound = path;
  if (bound != path) {
    if (auto st = RemoveStaleSocket(bound); !st) return Fail(st.error());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::New(fmt::format("listen unix {}: {}", path, std::strerror(errno))));
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, bound.data(), bound.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::New(fmt::format("listen unix {}: {}", path, std::strerror(err))));
  }
  if (::chmod(bound.c_str(), 0600) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(bound.c_str());
    return Fail(Error::New(fmt::format("chmod {}: {}", path, std::strerror(err))));
  }
  // Never over what appeared at the path meanwhile: that is not ours.
  if (bound != path && ::renameat2(AT_FDCWD, bound.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(bound.c_str());
    return Fail(Error::New(fmt::format("listen unix {}: {}", path, std::strerror(err))));
  }
  Listener l;
  l.fd_ = fd;
  l.path_ = path;
  return l;
}

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kivo::kivod
