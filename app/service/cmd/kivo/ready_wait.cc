#include "app/service/cmd/kivo/ready_wait.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "internal/fsutil/dir_events.h"

namespace kivo::cli {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTick = 50ms;
constexpr auto kBurstStep = 2ms;
constexpr int kBurstChecks = 20;

}  // namespace

Status WaitForSocketReady(const runtime::Context& ctx, const std::string& socket_path,
                          const std::function<Result<bool>()>& ready) {
  const auto slash = socket_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : socket_path.substr(0, slash);
  const std::string name = slash == std::string::npos ? socket_path : socket_path.substr(slash + 1);
  // Without a watch the wait is the plain poll.
  auto events = fsutil::DirEvents::Open();
  if (events && !(*events)->Add(dir, IN_CREATE | IN_MOVED_TO)) events = Fail(Error::New("no watch"));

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
      if (!events) {
        ::usleep(static_cast<useconds_t>(ms) * 1000);
        continue;
      }
      if ((*events)->Wait(name, ms) == fsutil::DirEvents::Got::kMatch) {
        burst = kBurstChecks;
        break;
      }
    }
    if (burst > 0) --burst;
  }
}

}  // namespace kivo::cli
