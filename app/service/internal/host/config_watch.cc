#include "app/service/internal/host/config_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/service/internal/host/debounce.h"

namespace kivo::host {

Status WatchConfig(const runtime::Context& ctx, localconfig::Manager& m, runtime::Clock& clock,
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
  std::filesystem::path path = std::filesystem::path(m.path()).lexically_normal();
  std::string dir = path.parent_path().string();
  std::string name = path.filename().string();
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return Fail(Error::New(std::string("config: watch: ") + std::strerror(errno)));
  if (::inotify_add_watch(in, dir.c_str(),
                          IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM |
                              IN_ATTRIB) < 0) {
    int err = errno;
    ::close(in);
    return Fail(Error::New(std::string("config: watch: ") + std::strerror(err)));
  }
  announce();
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto reg = ctx.OnDone([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  Debouncer reload(clock, kConfigDebounce, [&m] { (void)m.Reload(); });
  alignas(struct inotify_event) char buf[8192];
  while (!ctx.Done()) {
    struct pollfd fds[2] = {{in, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents) break;
    while (true) {
      ssize_t got = ::read(in, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      for (char* p = buf; p < buf + got;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        if ((ev->mask & IN_Q_OVERFLOW) || (ev->len > 0 && name == ev->name)) reload.Touch();
        p += sizeof(struct inotify_event) + ev->len;
      }
    }
  }
  reload.Stop();
  reg = {};
  ::close(wake);
  ::close(in);
  return Ok();
}

}  // namespace kivo::host
