// Wayland clipboard figures under a private headless sway, each beside its
// floor:
//  - a 1 KB and a 5 MiB text read by the board, beside `wl-paste` reading
//    the same selection;
//  - a 1 KB text written by the board, beside `wl-copy` writing it, and
//    each until `wl-paste` prints it back;
//  - a 1 KB text copied with wl-copy until the board's change watcher
//    signals it, beside the time wl-copy takes to return;
//  - idle CPU of the running loop with a 1 MiB text and a 64 MiB PNG held
//    on the clipboard, beside the same process doing nothing.
// Prints one JSON line per figure (benchstat), with "ratio" lines.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <tuple>

#include "internal/benchstat/stats.h"
#include "internal/clipboardintegration/clipboard.h"
#include "internal/clipboardintegration/clipboard_testutil_test.h"
#include "internal/displaytest/sway_testutil_test.h"
#include "internal/clipboardintegration/nativeboard/wayland_board.h"

using namespace kivo;
using Clock = std::chrono::steady_clock;
using displaytest::RunTool;
using displaytest::WlCopy;

namespace {

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

void Ratio(const char* name, double a, double floor) {
  benchstat::PrintValue(name, 1, "ratio", floor > 0 ? a / floor : 0, 2);
}

clip::Snapshot Text(const std::string& t) {
  clip::Snapshot s;
  s.parts = {clip::Part{"text/plain", std::vector<uint8_t>(t.begin(), t.end()), "", 0, ""}};
  return s;
}

bool Pastes(const std::string& want) {
  auto out = RunTool({"wl-paste", "-n", "-t", "text/plain"});
  return out && *out == want;
}

}  // namespace

int main() {
  displaytest::Sway sway;
  if (!sway.reason().empty()) {
    std::fprintf(stderr, "skipped: %s\n", sway.reason().c_str());
    return 0;
  }
  auto board = nativeboard::WaylandBoard::Open();
  if (!board) {
    std::fprintf(stderr, "no board: %s\n", board.error().Text().c_str());
    return 1;
  }
  constexpr int kRuns = 15;

  for (const auto& [name, floor_name, size] :
       {std::tuple{"wayland_read_1kb", "floor_wl_paste_1kb", size_t{1024}},
        std::tuple{"wayland_read_5mib", "floor_wl_paste_5mib", size_t{5} << 20}}) {
    std::string text(size, 'k');
    if (!WlCopy(text, "text/plain")) return 1;
    std::vector<double> ours, floor;
    for (int i = 0; i < kRuns; ++i) {
      auto t0 = Clock::now();
      auto s = (*board)->Read();
      auto t1 = Clock::now();
      if (!s || s->parts.empty() || s->parts[0].data.size() != size) return 1;
      ours.push_back(Ms(t0, t1));
      t0 = Clock::now();
      auto o = RunTool({"wl-paste", "-n", "-t", "text/plain"});
      t1 = Clock::now();
      if (!o || o->size() != size) return 1;
      floor.push_back(Ms(t0, t1));
    }
    auto a = benchstat::Summarize(ours), f = benchstat::Summarize(floor);
    benchstat::PrintLatency(name, static_cast<int64_t>(size), a);
    benchstat::PrintLatency(floor_name, static_cast<int64_t>(size), f);
    Ratio((std::string(name) + "_vs_wl_paste").c_str(), a.median_ms, f.median_ms);
  }

  {  // 1 KB writes: the board's beside wl-copy's, alone and until pasted.
    std::vector<double> ours, floor, ours_pasted, floor_pasted;
    for (int i = 0; i < kRuns; ++i) {
      const std::string mine = std::string(1024, 'w') + std::to_string(i);
      auto t0 = Clock::now();
      if (!(*board)->Write(Text(mine))) return 1;
      auto t1 = Clock::now();
      if (!Pastes(mine)) return 1;
      auto t2 = Clock::now();
      ours.push_back(Ms(t0, t1));
      ours_pasted.push_back(Ms(t0, t2));
      const std::string theirs = std::string(1024, 'c') + std::to_string(i);
      t0 = Clock::now();
      if (!WlCopy(theirs, "text/plain")) return 1;
      t1 = Clock::now();
      if (!Pastes(theirs)) return 1;
      t2 = Clock::now();
      floor.push_back(Ms(t0, t1));
      floor_pasted.push_back(Ms(t0, t2));
    }
    auto a = benchstat::Summarize(ours), f = benchstat::Summarize(floor);
    auto ap = benchstat::Summarize(ours_pasted), fp = benchstat::Summarize(floor_pasted);
    benchstat::PrintLatency("wayland_write_1kb", 1024, a);
    benchstat::PrintLatency("floor_wl_copy_1kb", 1024, f);
    Ratio("wayland_write_1kb_vs_wl_copy", a.median_ms, f.median_ms);
    benchstat::PrintLatency("wayland_write_1kb_until_pasted", 1024, ap);
    benchstat::PrintLatency("floor_wl_copy_1kb_until_pasted", 1024, fp);
    Ratio("wayland_write_1kb_until_pasted_vs_wl_copy", ap.median_ms, fp.median_ms);
  }

  {  // A 1 KB wl-copy until the change watcher signals it.
    std::atomic<int> changes{0};
    std::atomic<bool> closed{false};
    std::mutex mu;
    std::vector<Clock::time_point> seen;
    auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    (*board)->ClipboardChanges(
        ctx,
        [&] {
          std::lock_guard l(mu);
          seen.push_back(Clock::now());
          changes++;
        },
        [&] { closed = true; });
    while ((*board)->ClipboardGeneration().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<double> ours, floor;
    for (int i = 0; i < 20; ++i) {
      const std::string text = std::string(1024, 'a' + i % 26) + std::to_string(i);
      size_t before;
      {
        std::lock_guard l(mu);
        before = seen.size();
      }
      auto t0 = Clock::now();
      if (!WlCopy(text, "text/plain")) return 1;
      auto t1 = Clock::now();
      const auto give_up = t0 + std::chrono::seconds(5);
      for (;;) {
        {
          std::lock_guard l(mu);
          if (seen.size() > before) {
            ours.push_back(Ms(t0, seen[before]));
            break;
          }
        }
        if (Clock::now() > give_up) {
          std::fprintf(stderr, "copy %d was never signalled\n", i);
          return 1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      floor.push_back(Ms(t0, t1));
    }
    cancel();
    while (!closed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto a = benchstat::Summarize(ours), f = benchstat::Summarize(floor);
    benchstat::PrintLatency("wayland_copy_1kb_to_change_signal", 1024, a);
    benchstat::PrintLatency("floor_wl_copy_returns_1kb", 1024, f);
    Ratio("wayland_copy_1kb_to_change_signal_vs_wl_copy", a.median_ms, f.median_ms);
  }

  // Idle: the loop running for 10 s while a 1 MiB text, then a 64 MiB PNG,
  // stays on the clipboard; the process's CPU time over wall time.
  auto cpu_s = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR", 8) +
                    std::string("\0\0\x10\0\0\0\x10\0", 8) + std::string(5, '\0');
  png.resize((64 << 20) - 64, 'p');
  const std::pair<const char*, std::pair<std::string, std::string>> idle[] = {
      {"wayland_idle_1mib_text_cpu_percent", {std::string(1 << 20, 't'), "text/plain"}},
      {"wayland_idle_64mib_png_cpu_percent", {png, "image/png"}},
  };
  for (const auto& [name, what] : idle) {
    // Held before the loop starts, so it is the loop's baseline.
    if (!WlCopy(what.first, what.second)) return 1;
    clipboardintegration::testing::FakeEngine eng;
    clipboardintegration::Options o;
    o.engine = &eng;
    o.board = board->get();
    o.stage = clipboardintegration::testing::MemoryStager();
    clipboardintegration::Clipboard loop(std::move(o));
    auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    std::thread run([&, c = ctx] { loop.Run(c); });
    // The baseline and the read after the watcher's first generation are
    // not idle: start counting after them.
    while (!loop.Ready()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const double c0 = cpu_s();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpu = cpu_s() - c0;
    const double wall = Ms(t0, Clock::now()) / 1000;
    cancel();
    run.join();
    benchstat::PrintValue(name, static_cast<int64_t>(what.first.size()), "cpu_percent", 100 * cpu / wall, 3);
  }
  {  // The floor: the same process doing nothing for 10 s.
    const double c0 = cpu_s();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    benchstat::PrintValue("floor_idle_process_cpu_percent", 0, "cpu_percent",
                          100 * (cpu_s() - c0) / (Ms(t0, Clock::now()) / 1000), 3);
  }
  return 0;
}
