#include "app/service/cmd/kivo/ready_wait.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kivo::cli {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTick = 50ms;
constexpr auto kBurstStep = 2ms;
constexpr int kBurstChecks = 20;

// Whether the events read from `fd` include the creation of `name`.
bool SawName(int fd, const std::string& name) {
  alignas(inotify_event) char buf[4096];
  bool seen = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return seen;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if (ev->len > 0 && name == ev->name) seen = true;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

}  // namespace

Status WaitForSocketReady(const runtime::Context& ctx, const std::string& socket_path,
                          const std::function<Result<bool>()>& ready) {
  const auto slash = socket_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : socket_path.substr(0, slash);
  const std::string name = slash == std::string::npos ? socket_path : socket_path.substr(slash + 1);
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd >= 0 && ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    ::close(fd);
    fd = -1;
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};

  auto next_tick = Clock::now();
  int burst = 0;
  for (;;) {
    next_tick += kTick;
    auto done = ready();
    if (!done) return Fail(done.error());
    if (*done) return Ok();
    // Sleep until the next check: the next tick, a quick re-check during a
    // burst, or at once when the socket appears. Waits are cut to 10 ms so
    // a cancelled context is noticed quickly.
    const auto due = burst > 0 ? std::min(next_tick, Clock::now() + kBurstStep) : next_tick;
    for (;;) {
      if (ctx.Done()) return Fail(*ctx.Err());
      auto now = Clock::now();
      if (now >= due) break;
      auto wait = std::min<Clock::duration>(due - now, 10ms);
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
      if (fd < 0) {
        ::usleep(static_cast<useconds_t>(ms) * 1000);
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, ms) > 0 && (p.revents & POLLIN) != 0 && SawName(fd, name)) {
        burst = kBurstChecks;
        break;
      }
    }
    if (burst > 0) --burst;
  }
}

}  // namespace kivo::cli
