// wayland_paste_bench [--rounds N]: the virtual-keyboard paste against a
// private headless sway with wev holding the keyboard, N times (default
// 30). Two JSON lines:
// - "virtual_keyboard_exchange": one PasteCtrlV (dial, keyboard, keymap,
//   Ctrl+V with its 15 ms hold, release, destroy) against its goal (40 ms)
//   and its floor (a bare dial, registry and round trip on the same
//   compositor);
// - "paste_to_target_key": from the call to wev's first line of the Ctrl
//   press it caused, read as wev prints it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/desktop/internal/quickpanel/wayland_platform.h"
#include "internal/benchstat/stats.h"
#include "internal/clipboardintegration/waylandwire/conn.h"
#include "internal/displaytest/sway_testutil_test.h"
#include "internal/displaytest/x11_testutil_test.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Median, p99 and max of `v` (sorted here).
struct Spread {
  double median = 0, p99 = 0, max = 0;
};
Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
  return {at(0.5), at(0.99), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<int> rounds_option =
      kivo::benchstat::IntOption(argc, argv, "wayland_paste_bench", "--rounds", 30, 1);
  if (!rounds_option) return 2;
  const int rounds = *rounds_option;
  if (!kivo::displaytest::HaveProgram("wev") || !kivo::displaytest::HaveProgram("stdbuf")) {
    std::fprintf(stderr, "wayland_paste_bench: wev or stdbuf is not installed\n");
    return 1;
  }
  kivo::displaytest::Sway sway;
  if (!sway.reason().empty()) {
    std::fprintf(stderr, "wayland_paste_bench: %s\n", sway.reason().c_str());
    return 1;
  }
  const std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + std::getenv("WAYLAND_DISPLAY");
  // sway has no input device here: a keyboard held for the whole run
  // gives its seat one, which wev needs to be given the keyboard.
  auto seat_conn = kivo::waylandwire::Conn::Dial(socket);
  if (!seat_conn) return 1;
  (*seat_conn)->SetDeadline(std::nullopt);
  auto seat_keyboard = kivo::quickpanel::VirtualKeyboard::Create(**seat_conn, kivo::quickpanel::DefaultWaylandKeymap());
  if (!seat_keyboard) {
    std::fprintf(stderr, "wayland_paste_bench: no virtual keyboard: %s\n", seat_keyboard.error().Text().c_str());
    return 1;
  }
  char tmpl[] = "/tmp/wayland_paste_bench.XXXXXX";
  const int out = ::mkstemp(tmpl);
  if (out < 0) return 1;
  const std::string wev_out = tmpl;
  const pid_t wev = kivo::displaytest::Spawn({"stdbuf", "-oL", "wev"}, -1, out);
  ::close(out);
  const kivo::displaytest::Reaped reap{wev};
  // The target: wev, with the keyboard once sway has mapped it.
  bool focused = false;
  for (auto until = Clock::now() + std::chrono::seconds(20); !focused && Clock::now() < until;) {
    focused = Slurp(wev_out).find("wl_keyboard] enter") != std::string::npos;
    if (!focused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!focused) {
    std::fprintf(stderr, "wayland_paste_bench: wev never had the keyboard\n");
    ::unlink(wev_out.c_str());
    return 1;
  }
  std::vector<double> exchange, to_key, floor;
  int failed = 0;
  for (int r = 0; r < rounds; ++r) {
    {
      const auto f0 = Clock::now();
      auto conn = kivo::waylandwire::Conn::Dial(socket);
      if (conn && (*conn)->DiscoverGlobals() && (*conn)->Roundtrip(nullptr)) floor.push_back(Ms(Clock::now() - f0));
    }

    const size_t before = Slurp(wev_out).size();
    const auto t0 = Clock::now();
    auto st = kivo::quickpanel::VirtualKeyboardBackend(socket).PasteCtrlV();
    const auto t1 = Clock::now();
    if (!st) {
      ++failed;
      continue;
    }
    exchange.push_back(Ms(t1 - t0));
    // wev's line of the Ctrl press: polled, so its time is at most a
    // millisecond late.
    for (auto until = t0 + std::chrono::seconds(2); Clock::now() < until;) {
      const std::string said = Slurp(wev_out);
      if (said.size() > before && said.find("sym: Control_L", before) != std::string::npos) {
        to_key.push_back(Ms(Clock::now() - t0));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Apart, as pastes are.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::unlink(wev_out.c_str());
  const Spread e = SpreadOf(exchange), k = SpreadOf(to_key), fl = SpreadOf(floor);
  fmt::print(
      "{{\"bench\":\"virtual_keyboard_exchange\",\"rounds\":{},\"failed\":{},\"median_ms\":{:.2f},\"p99_ms\":{:.2f},"
      "\"max_ms\":{:.2f},\"goal_ms\":40,\"floor_median_ms\":{:.2f},\"floor_p99_ms\":{:.2f}}}\n",
      exchange.size(), failed, e.median, e.p99, e.max, fl.median, fl.p99);
  fmt::print(
      "{{\"bench\":\"paste_to_target_key\",\"rounds\":{},\"median_ms\":{:.2f},\"p99_ms\":{:.2f},\"max_ms\":{:.2f}}}\n",
      to_key.size(), k.median, k.p99, k.max);
  return failed == 0 && to_key.size() == exchange.size() ? 0 : 1;
}
