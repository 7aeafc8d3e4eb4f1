// Clipboard figures under a private Xvfb, each beside its floor:
//  - a 5 MiB text read through INCR by the board, beside `xclip -o` reading
//    the same selection;
//  - a 1 KB text copied with xclip until the running loop reports it to the
//    engine (400 ms tick), beside the time xclip takes to own the selection;
//  - a 1 KB text written by the loop and verified by reading it back
//    (Send), beside a bare board write;
//  - a received 1 KB text applied by the running loop after the engine
//    signals its admission (until the write is reported), beside a bare
//    board write, and the same loop when only its tick finds the entry;
//  - idle CPU with a 1 MiB text and a 64 MiB PNG held on the clipboard,
//    beside the same process doing nothing;
//  - the peak RSS a 64 MiB PNG capture adds (a board read alone, and the
//    running loop capturing it as a change), beside the peak RSS of
//    `xclip -o` reading the same image.
// Prints one JSON line per figure (benchstat), with "ratio" lines.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/benchstat/stats.h"
#include "internal/clipboardintegration/clipboard.h"
#include "internal/clipboardintegration/clipboard_testutil_test.h"
#include "internal/clipboardintegration/nativeboard/x11_board.h"
#include "internal/displaytest/x11_testutil_test.h"

using namespace kivo;
using Clock = std::chrono::steady_clock;
using displaytest::RunTool;
using displaytest::XclipOwner;

namespace {

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

bool Owned(const std::string& want) {
  auto out = RunTool({"xclip", "-selection", "clipboard", "-o"});
  return out && *out == want;
}

void Ratio(const char* name, double a, double floor) {
  benchstat::PrintValue(name, 1, "ratio", floor > 0 ? a / floor : 0, 2);
}

// Records when a change observation arrives.
class TimedEngine : public clipboardintegration::testing::FakeEngine {
 public:
  Result<engine::ObservationResult> ObserveClipboard(const clipboardintegration::Ctx& ctx,
                                                     const engine::Observation& o) override {
    auto r = FakeEngine::ObserveClipboard(ctx, o);
    std::lock_guard l(mu);
    if (o.mode == engine::kObserveChange) seen.push_back(Clock::now());
    return r;
  }
  std::mutex mu;
  std::vector<Clock::time_point> seen;
};

// Streams imported bytes away, as the service's content store does to
// disk, so the figures show the capture's memory and not an in-memory
// store's copies.
class DiscardingEngine : public TimedEngine {
 public:
  Result<engine::content::ContentHandle> ImportContent(const clipboardintegration::Ctx& ctx,
                                                       const engine::content::ContentInput& in) override {
    engine::content::ContentInput kept = in;
    std::vector<uint8_t> buf(64 << 10);
    for (auto& r : kept.Representations) {
      for (int64_t left = r.Size; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
        if (auto st = wire::ReadFull(*r.Reader, std::span<uint8_t>(buf.data(), n)); !st) return Fail(st.error());
        left -= static_cast<int64_t>(n);
      }
      r.Size = 0;
    }
    return TimedEngine::ImportContent(ctx, kept);
  }
};

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
int64_t StatusKiB(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

// Starts the peak over from the current RSS; false where the kernel does
// not allow it.
bool ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

// The peak RSS (KiB) of `argv` run to its end with its output discarded.
int64_t ChildPeakKiB(const std::vector<std::string>& argv) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = displaytest::Spawn(argv, -1, null);
  ::close(null);
  if (pid < 0) return -1;
  int status = 0;
  rusage u{};
  if (::wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return u.ru_maxrss;
}

}  // namespace

int main() {
  displaytest::Xvfb x;
  if (!x.ok()) {
    std::fprintf(stderr, "skipped: %s\n", x.reason().c_str());
    return 0;
  }
  auto board = nativeboard::X11Board::Open();
  if (!board) {
    std::fprintf(stderr, "no board: %s\n", board.error().Text().c_str());
    return 1;
  }
  constexpr int kRuns = 15;

  {  // INCR read of 5 MiB.
    std::string big(5 << 20, 'k');
    XclipOwner owner(big);
    while (!Owned(big)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<double> ours, floor;
    for (int i = 0; i < kRuns; ++i) {
      auto t0 = Clock::now();
      auto s = (*board)->Read();
      auto t1 = Clock::now();
      if (!s || s->parts.empty() || s->parts[0].data.size() != big.size()) return 1;
      ours.push_back(Ms(t0, t1));
      t0 = Clock::now();
      auto o = RunTool({"xclip", "-selection", "clipboard", "-o"});
      t1 = Clock::now();
      if (!o || o->size() != big.size()) return 1;
      floor.push_back(Ms(t0, t1));
    }
    auto a = benchstat::Summarize(ours), f = benchstat::Summarize(floor);
    benchstat::PrintLatency("x11_incr_read_5mib", big.size(), a);
    benchstat::PrintLatency("floor_xclip_o_5mib", big.size(), f);
    Ratio("x11_incr_read_5mib_vs_xclip", a.median_ms, f.median_ms);
  }

  {  // A 1 KB copy until the running loop reports it.
    TimedEngine eng;
    clipboardintegration::Options o;
    o.engine = &eng;
    o.board = board->get();
    o.stage = clipboardintegration::testing::MemoryStager();
    clipboardintegration::Clipboard loop(std::move(o));
    auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    std::thread run([&, c = ctx] { loop.Run(c); });
    while (!loop.Ready()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<double> ours, floor;
    std::unique_ptr<XclipOwner> owner;
    for (int i = 0; i < 20; ++i) {
      std::string text(1024, 'a' + i % 26);
      text += std::to_string(i);
      size_t before;
      {
        std::lock_guard l(eng.mu);
        before = eng.seen.size();
      }
      auto t0 = Clock::now();
      owner = std::make_unique<XclipOwner>(text);
      while (!Owned(text)) std::this_thread::yield();
      auto owned = Clock::now();
      for (;;) {
        {
          std::lock_guard l(eng.mu);
          if (eng.seen.size() > before) {
            ours.push_back(Ms(t0, eng.seen[before]));
            break;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      floor.push_back(Ms(t0, owned));
      // A random phase against the tick for the next copy.
      std::this_thread::sleep_for(std::chrono::milliseconds(37 * (i % 11)));
    }
    cancel();
    run.join();
    auto a = benchstat::Summarize(ours), f = benchstat::Summarize(floor);
    benchstat::PrintLatency("x11_copy_1kb_to_observation", 1024, a);
    benchstat::PrintLatency("floor_xclip_owns_selection_1kb", 1024, f);
    Ratio("x11_copy_1kb_to_observation_vs_floor", a.median_ms, f.median_ms);
  }

  {  // A verified 1 KB write (the loop's Send) beside a bare write.
    clipboardintegration::testing::FakeEngine eng;
    clipboardintegration::Options o;
    o.engine = &eng;
    o.board = board->get();
    o.stage = clipboardintegration::testing::MemoryStager();
    clipboardintegration::Clipboard loop(std::move(o));
    loop.Initialize(runtime::Context::Background());
    std::vector<double> ours, floor;
    for (int i = 0; i < kRuns; ++i) {
      auto snap = clipboardintegration::testing::Text(std::string(1024, 'w') + std::to_string(i));
      auto t0 = Clock::now();
      if (!loop.Send(runtime::Context::Background(), snap)) return 1;
      auto t1 = Clock::now();
      ours.push_back(Ms(t0, t1));
      snap = clipboardintegration::testing::Text(std::string(1024, 'b') + std::to_string(i));
      t0 = Clock::now();
      if (!(*board)->Write(snap)) return 1;
      t1 = Clock::now();
      floor.push_back(Ms(t0, t1));
    }
    auto a = benchstat::Summarize(ours), f = benchstat::Summarize(floor);
    benchstat::PrintLatency("x11_verified_write_1kb", 1024, a);
    benchstat::PrintLatency("floor_bare_write_1kb", 1024, f);
    Ratio("x11_verified_write_1kb_vs_bare", a.median_ms, f.median_ms);
  }

  // A received 1 KB text: admission (the engine's signal) until the loop
  // has written it, read it back and reported it; with and without the
  // signal, beside a bare write.
  for (const bool signals : {true, false}) {
    clipboardintegration::testing::AdmittingEngine eng(signals);
    constexpr int kApplies = 20;
    std::vector<std::string> contents;
    for (int i = 0; i < kApplies; ++i) {
      contents.push_back(eng.AddContent("text/plain", std::string(1024, 'r') + std::to_string(i)));
    }
    clipboardintegration::Options o;
    o.engine = &eng;
    o.board = board->get();
    o.stage = clipboardintegration::testing::MemoryStager();
    clipboardintegration::Clipboard loop(std::move(o));
    auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    std::thread run([&, c = ctx] { loop.Run(c); });
    while (!loop.Ready()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> ours, floor;
    for (int i = 0; i < kApplies; ++i) {
      auto t0 = Clock::now();
      eng.Admit("r" + std::to_string(i), contents[i]);
      const auto give_up = t0 + std::chrono::seconds(5);
      for (;;) {
        {
          std::lock_guard l(eng.mu);
          if (eng.applied.size() > static_cast<size_t>(i)) {
            ours.push_back(Ms(t0, eng.applied[i]));
            break;
          }
        }
        if (Clock::now() > give_up) {
          std::fprintf(stderr, "received entry %d was never applied\n", i);
          return 1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      // A random phase against the tick for the next entry.
      std::this_thread::sleep_for(std::chrono::milliseconds(37 * (i % 11)));
    }
    cancel();
    run.join();
    // The floor after the loop has stopped: a write of our own while it
    // ran would be a local copy, which rightly wins over the next entry.
    for (int i = 0; signals && i < kApplies; ++i) {
      auto snap = clipboardintegration::testing::Text(std::string(1024, 'f') + std::to_string(i));
      auto t0 = Clock::now();
      if (!(*board)->Write(snap)) return 1;
      floor.push_back(Ms(t0, Clock::now()));
    }
    auto a = benchstat::Summarize(ours);
    if (signals) {
      auto f = benchstat::Summarize(floor);
      benchstat::PrintLatency("x11_received_1kb_applied_after_admission", 1024, a);
      benchstat::PrintLatency("floor_bare_write_1kb_beside_apply", 1024, f);
      Ratio("x11_received_1kb_applied_after_admission_vs_bare", a.median_ms, f.median_ms);
    } else {
      benchstat::PrintLatency("x11_received_1kb_applied_by_tick_only", 1024, a);
    }
  }

  // The peak RSS a 64 MiB PNG capture adds, measured from the RSS just
  // before it.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR", 8) +
                    std::string("\0\0\x10\0\0\0\x10\0", 8) + std::string(5, '\0');
  png.resize((64 << 20) - 64, 'p');
  if (!ResetPeak()) {
    std::fprintf(stderr, "peak RSS: /proc/self/clear_refs cannot be written here\n");
  } else {
    std::vector<double> read_mib, loop_mib, floor_mib;
    for (int i = 0; i < 5; ++i) {
      XclipOwner owner(png, "image/png");
      for (;;) {
        auto t = RunTool({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"});
        if (t && t->find("image/png") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      {  // The board's read alone.
        ResetPeak();
        const int64_t before = StatusKiB("VmRSS");
        auto r = (*board)->Read();
        if (!r || r->parts.empty() || r->parts.back().data.size() != png.size()) return 1;
        read_mib.push_back(static_cast<double>(StatusKiB("VmHWM") - before) / 1024);
      }
      // The running loop capturing it as a change.
      DiscardingEngine eng;
      clipboardintegration::Options o;
      o.engine = &eng;
      o.board = board->get();
      o.stage = clipboardintegration::testing::MemoryStager();
      clipboardintegration::Clipboard loop(std::move(o));
      auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
      {
        XclipOwner other("baseline " + std::to_string(i));
        while (!Owned("baseline " + std::to_string(i))) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::thread run([&, c = ctx] { loop.Run(c); });
        while (!loop.Ready()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ResetPeak();
        const int64_t before = StatusKiB("VmRSS");
        XclipOwner image(png, "image/png");
        const auto give_up = Clock::now() + std::chrono::seconds(30);
        for (;;) {
          {
            std::lock_guard l(eng.mu);
            if (!eng.seen.empty()) break;
          }
          if (Clock::now() > give_up) {
            std::fprintf(stderr, "the 64 MiB PNG was never captured\n");
            return 1;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        loop_mib.push_back(static_cast<double>(StatusKiB("VmHWM") - before) / 1024);
        cancel();
        run.join();
        const int64_t floor = ChildPeakKiB({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"});
        if (floor < 0) {
          std::fprintf(stderr, "xclip -o could not read the 64 MiB PNG\n");
          return 1;
        }
        floor_mib.push_back(static_cast<double>(floor) / 1024);
      }
    }
    auto a = benchstat::Summarize(read_mib), l = benchstat::Summarize(loop_mib), f = benchstat::Summarize(floor_mib);
    const int64_t size = static_cast<int64_t>(png.size());
    benchstat::PrintValue("x11_read_64mib_png_peak_rss_rise_mib", size, "mib", a.median_ms, 1);
    benchstat::PrintValue("x11_capture_64mib_png_peak_rss_rise_mib", size, "mib", l.median_ms, 1);
    benchstat::PrintValue("floor_xclip_o_64mib_png_peak_rss_mib", size, "mib", f.median_ms, 1);
    Ratio("x11_capture_64mib_png_peak_rss_rise_vs_image", l.median_ms, static_cast<double>(size) / (1 << 20));
    Ratio("x11_capture_64mib_png_peak_rss_rise_vs_xclip", l.median_ms, f.median_ms);
  }

  // Idle: the loop running for 10 s while a 1 MiB text, then a 64 MiB PNG,
  // stays on the clipboard; the process's CPU time over wall time.
  auto cpu_s = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  const std::pair<const char*, std::pair<std::string, std::string>> idle[] = {
      {"x11_idle_1mib_text_cpu_percent", {std::string(1 << 20, 't'), ""}},
      {"x11_idle_64mib_png_cpu_percent", {png, "image/png"}},
  };
  for (const auto& [name, what] : idle) {
    XclipOwner owner(what.first, what.second);
    // The loop starts once xclip holds the clipboard, so the content is its
    // baseline and not a change read inside the measured window.
    const std::string target = what.second.empty() ? "UTF8_STRING" : what.second;
    for (;;) {
      auto t = RunTool({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"});
      if (t && t->find(target) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    clipboardintegration::testing::FakeEngine eng;
    clipboardintegration::Options o;
    o.engine = &eng;
    o.board = board->get();
    o.stage = clipboardintegration::testing::MemoryStager();
    clipboardintegration::Clipboard loop(std::move(o));
    auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    std::thread run([&, c = ctx] { loop.Run(c); });
    // The baseline and the one read that follows the change watcher's start
    // (its first generation) are not idle: start counting after them.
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
