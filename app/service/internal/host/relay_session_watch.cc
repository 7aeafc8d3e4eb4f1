// The cloud session-file watch: other programs of the profile sign in and
// out by rewriting cloud-session.json; 100 ms after the last change the
// controller reloads it, switches the official relay off when nothing can
// authenticate any more, and pushes settings when the credentials changed.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "app/service/internal/host/cloud_relay.h"
#include "app/service/internal/host/debounce.h"

namespace kivo::host {

void CloudRelayController::SessionFileChanged(const runtime::Context&) {
  std::optional<CloudSession> old = mgr_->Current();
  auto reloaded = mgr_->Reload();
  if (!reloaded) return;
  const localconfig::Config c = cfg_->Current();
  if (ShouldDisableOfficialRelayInConfig(c)) (void)DisableOfficialRelayIfNoFallback();
  if (CredChanged(old, *reloaded) && hooks_.push_settings) {
    (void)hooks_.push_settings();
    if (hooks_.notify_relay_auth) hooks_.notify_relay_auth();
  }
  Nudge();
}

void CloudRelayController::WatchSessionFile(const runtime::Context& ctx, const std::string& dir,
                                            const std::function<void()>& watching) {
  struct Announce {
    const std::function<void()>& f;
    ~Announce() {
      if (f) f();
    }
  };
  std::optional<Announce> announce(Announce{watching});
  if (dir.empty()) return;
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return;  // the rotation loop still runs
  if (::inotify_add_watch(in, dir.c_str(),
                          IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM |
                              IN_ATTRIB) < 0) {
    ::close(in);
    return;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(in);
    return;
  }
  announce.reset();
  auto reg = ctx.OnDone([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  Debouncer reload(clock_, kSessionFileDebounce, [this, &ctx] { SessionFileChanged(ctx); });
  constexpr std::string_view kName = "cloud-session.json";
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
        if ((ev->mask & IN_Q_OVERFLOW) || (ev->len > 0 && kName == ev->name)) reload.Touch();
        p += sizeof(struct inotify_event) + ev->len;
      }
    }
  }
  reload.Stop();
  reg = {};
  ::close(wake);
  ::close(in);
}

}  // namespace kivo::host
