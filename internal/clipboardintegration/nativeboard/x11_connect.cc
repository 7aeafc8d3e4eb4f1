#include "internal/clipboardintegration/nativeboard/x11_connect.h"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/mutex.h"

namespace kivo::nativeboard {
namespace {

constexpr char kCookie[] = "MIT-MAGIC-COOKIE-1";

// A connected socket to local display `display`, or -1. Non-blocking, so a
// server whose backlog is full is "not reachable now" instead of a wait.
int OpenLocal(int display) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
  // The abstract name first, as libxcb tries it; the file where there is
  // no such name.
  for (bool abstract : {true, false}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t off = abstract ? 1 : 0;
    std::memcpy(addr.sun_path + off, path.data(), path.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off + path.size() + (abstract ? 0 : 1));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
    const int err = errno;
    ::close(fd);
    if (!abstract || (err != ENOENT && err != ECONNREFUSED)) return -1;
  }
  return -1;
}

struct AuthFree {
  void operator()(Xauth* a) const { XauDisposeAuth(a); }
};

// The cookie libxcb would send to local display `display`: the authority
// file's best entry for this host (or any host) and this display.
std::unique_ptr<Xauth, AuthFree> LocalCookie(int display) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return nullptr;
  const std::string number = std::to_string(display);
  char* names[] = {const_cast<char*>(kCookie)};
  int lengths[] = {static_cast<int>(sizeof kCookie - 1)};
  return std::unique_ptr<Xauth, AuthFree>(
      XauGetBestAuthByAddr(FamilyLocal, static_cast<unsigned short>(std::strlen(host)), host,
                           static_cast<unsigned short>(number.size()), number.c_str(), 1, names, lengths));
}

}  // namespace

DisplayConnection ConnectDisplay(std::chrono::milliseconds limit) {
  DisplayConnection out;
  char* host = nullptr;
  int display = 0;
  if (xcb_parse_display(nullptr, &host, &display, &out.screen) == 0) return out;
  const bool local = host == nullptr || host[0] == '\0' || std::strcmp(host, "unix") == 0;
  std::free(host);
  if (!local) return out;
  const int fd = OpenLocal(display);
  if (fd < 0) return out;
  // libxcb owns and closes the descriptor it is given, also when the setup
  // fails; this one stays ours, so shutting it down at the limit never
  // reaches a descriptor number the process has since used again.
  const int xfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (xfd < 0) {
    ::close(fd);
    return out;
  }
  auto cookie = LocalCookie(display);
  xcb_auth_info_t auth{};
  if (cookie) {
    auth.namelen = cookie->name_length;
    auth.name = cookie->name;
    auth.datalen = cookie->data_length;
    auth.data = cookie->data;
  }
  base::Mutex mu;
  base::CondVar answered;
  bool done = false;
  xcb_connection_t* c = nullptr;
  std::thread setup([&] {
    ::pthread_setname_np(::pthread_self(), "x11-connect");
    xcb_connection_t* made = xcb_connect_to_fd(xfd, cookie ? &auth : nullptr);
    base::MutexLock l(mu);
    c = made;
    done = true;
    answered.Signal();
  });
  {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    base::MutexLock l(mu);
    while (!done && answered.WaitUntil(mu, deadline)) {
    }
    if (!done) {
      out.timed_out = true;
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  setup.join();
  ::close(fd);
  if (c != nullptr && xcb_connection_has_error(c) == 0 && !out.timed_out) {
    out.c = c;
    return out;
  }
  if (c != nullptr) xcb_disconnect(c);
  if (out.timed_out) return out;
  // Answered, but not accepted with the cookie: libxcb's own way, once.
  int screen = 0;
  xcb_connection_t* again = xcb_connect(nullptr, &screen);
  if (again != nullptr && xcb_connection_has_error(again) == 0) {
    out.c = again;
    out.screen = screen;
  } else if (again != nullptr) {
    xcb_disconnect(again);
  }
  return out;
}

}  // namespace kivo::nativeboard
