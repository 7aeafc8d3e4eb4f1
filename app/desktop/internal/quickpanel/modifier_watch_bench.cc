// modifier_watch_bench [--seconds N]: what watching for a double tap costs
// while nobody types. A private Xvfb with openbox, the X11 platform on it
// and the watcher of Control, sampling every 20 ms, for N seconds (default
// 20).
// One JSON line: this process's CPU time over the wall time in percent of
// one core, beside its goal (0.5) and its floor (the same process for as
// long without the watcher), and the X server's own CPU over each stretch.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/desktop/internal/quickpanel/modifier_watch.h"
#include "app/desktop/internal/quickpanel/x11_platform.h"
#include "internal/benchstat/stats.h"
#include "internal/displaytest/x11_testutil_test.h"
#include "internal/runtime/context.h"

namespace {

using Clock = std::chrono::steady_clock;

double SelfCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A process's user and system time from /proc (0 when it cannot be read).
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  // The fields after the command's closing parenthesis; utime and stime
  // are the 12th and 13th of them.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Stretch {
  double self_percent = 0, server_percent = 0;
};

template <typename F>
Stretch Measure(pid_t server, std::chrono::seconds length, F&& during) {
  const double self0 = SelfCpuSeconds(), server0 = ProcessCpuSeconds(server);
  const auto t0 = Clock::now();
  during(length);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return {100 * (SelfCpuSeconds() - self0) / wall, 100 * (ProcessCpuSeconds(server) - server0) / wall};
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<int> seconds_option =
      kivo::benchstat::IntOption(argc, argv, "modifier_watch_bench", "--seconds", 20, 1);
  if (!seconds_option) return 2;
  const int seconds = *seconds_option;
  kivo::displaytest::Xvfb xvfb("640x480x24");
  if (!xvfb.ok()) {
    std::fprintf(stderr, "modifier_watch_bench: %s\n", xvfb.reason().c_str());
    return 1;
  }
  // The platform needs a window manager's atoms on the display.
  const pid_t openbox = kivo::displaytest::Spawn({"openbox", "--sm-disable"});
  const kivo::displaytest::Reaped reap{openbox};
  std::unique_ptr<kivo::quickpanel::Platform> platform;
  for (auto until = Clock::now() + std::chrono::seconds(10); !platform && Clock::now() < until;) {
    platform = kivo::quickpanel::NewX11Platform(xvfb.display());
    if (!platform) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!platform) {
    std::fprintf(stderr, "modifier_watch_bench: no X11 platform on %s (is openbox installed?)\n",
                 xvfb.display().c_str());
    return 1;
  }
  const std::chrono::seconds length(seconds);
  const Stretch floor = Measure(xvfb.pid(), length, [](auto d) { std::this_thread::sleep_for(d); });
  int fired = 0;
  bool watching = false;
  const Stretch watch = Measure(xvfb.pid(), length, [&](auto d) {
    auto [ctx, cancel] = kivo::runtime::Context::WithCancel(kivo::runtime::Context::Background());
    auto [handle, ok] = kivo::quickpanel::WatchModifier(ctx, platform.get(), "control", [&] { ++fired; });
    watching = ok;
    std::this_thread::sleep_for(d);
    cancel();
    handle.reset();
  });
  if (!watching) {
    std::fprintf(stderr, "modifier_watch_bench: the platform cannot watch Control\n");
    return 1;
  }
  fmt::print(
      "{{\"bench\":\"double_tap_watch\",\"seconds\":{},\"cpu_percent\":{:.3f},\"goal_percent\":0.5,"
      "\"floor_cpu_percent\":{:.3f},\"x_server_cpu_percent\":{:.3f},\"x_server_floor_cpu_percent\":{:.3f},"
      "\"fired\":{}}}\n",
      seconds, watch.self_percent, floor.self_percent, watch.server_percent, floor.server_percent, fired);
  return fired == 0 ? 0 : 1;
}
