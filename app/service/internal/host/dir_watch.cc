#include "app/service/internal/host/dir_watch.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/service/internal/host/debounce.h"

namespace kivo::host {
namespace {

// A write in place is seen when its writer closes the file (IN_CLOSE_WRITE),
// never per write: the watched directory is the profile's, where the
// databases and the audit segments are written many times a second, and an
// IN_MODIFY for each of those writes kept this thread waking for nothing
// (a sixth of the service's CPU time under a stream of submissions).
constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB;

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status RunDirWatch(const runtime::Context& ctx, const DirWatch& w, runtime::Clock& clock, std::string_view what,
                   const std::function<void()>& watching) {
  struct Announce {
    const std::function<void()>& f;
    bool done = false;
    void operator()() {
      if (!done && f) f();
      done = true;
    }
    ~Announce() { (*this)(); }
  } announce{watching};
  auto failed = [&](int err) { return Fail(Error::New(fmt::format("{}: watch: {}", what, std::strerror(err)))); };
  const std::filesystem::path path = std::filesystem::path(w.path).lexically_normal();
  const std::string dir = path.has_parent_path() ? path.parent_path().string() : std::string(".");
  const std::string name = path.filename().string();
  Fd in{::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)};
  if (in.fd < 0) return failed(errno);
  if (::inotify_add_watch(in.fd, dir.c_str(), kMask) < 0) return failed(errno);
  Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (wake.fd < 0) return failed(errno);
  announce();
  auto reg = ctx.OnDone([fd = wake.fd] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  Debouncer debounce(clock, w.debounce, w.changed);
  alignas(struct inotify_event) char buf[8192];
  while (!ctx.Done()) {
    struct pollfd fds[2] = {{in.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents) break;
    while (true) {
      ssize_t got = ::read(in.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      for (char* p = buf; p < buf + got;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        if ((ev->mask & IN_Q_OVERFLOW) || (ev->len > 0 && name == ev->name)) debounce.Touch();
        p += sizeof(struct inotify_event) + ev->len;
      }
    }
  }
  // The action may use what the caller frees once this returns.
  debounce.Stop();
  reg = {};
  return Ok();
}

}  // namespace kivo::host
