// The setup screen importing a generated earlier-version profile, drawn
// headless the way the gui window draws it: a host loop that draws a frame
// when the screen wakes it (a progress report, the run's end) or when the
// view's own next frame is due, at most one frame per 16 ms (the window's
// frame clock). Prints JSON lines per round:
//   setup.import_frame_ms          frames drawn from the start of the run to
//                                  its end (median, p99; goal: no frame over
//                                  16 ms);
//   setup.import_frame_max_ms      the longest of them;
//   setup.import_frames_over_16ms  how many took longer than 16 ms;
//   setup.import_first_frame_ms    the first of them, the progress body's
//                                  first frame in the window;
//   setup.confirm_idle_ms          the window's idle turns at the confirm
//                                  stage before the start (the screen lays
//                                  the import's stages out there, off the
//                                  frames; none with --no-rehearsal, where
//                                  the import's first frame does it);
//   setup.import_progress_shown_ms a progress report to the end of the frame
//                                  that shows it, for the oldest report each
//                                  frame takes up (median, p99; goal 100 ms);
//   setup.import_progress_shown_max_ms  the longest of them;
//   setup.import_records_per_s     records imported and verified per second;
//   floor.setup_progress_frame_ms  the floor: the same progress body drawn
//                                  in the same window from the same confirm
//                                  stage with no import running, its counts
//                                  moving every frame, in a process of its
//                                  own (600 frames; median, p99);
//   floor.setup_progress_first_frame_ms  the first of those, laid out cold;
//   setup.welcome_idle_wakeups_per_s     the welcome left alone (detection
//                                  answered, its first motion settled over
//                                  2 s): the frames the host loop draws a
//                                  second over --idle-seconds (20), each a
//                                  wake-up of the window (goal 0.25: the
//                                  showcase's 5.2 s step);
//   setup.welcome_still_idle_wakeups_per_s  the same under reduced motion
//                                  (goal 0);
//   setup.confirm_idle_wakeups_per_s, setup.password_idle_wakeups_per_s,
//   setup.complete_idle_wakeups_per_s    the confirm stage, the passphrase
//                                  stage a wrong passphrase leads to, and
//                                  each round's result, left alone the same
//                                  way over a quarter of --idle-seconds
//                                  (goal 0).
// The profile holds N short texts of words (30 to 500 bytes, inline), the
// legacy layout, unlocked by its passphrase (no keyring).
// Usage: setupui_bench [--records N] [--rounds R] [--dir DIR] [--no-rehearsal]
//                      [--idle-seconds S]
//        (default 100000 records, 1 round, a fresh directory under /tmp,
//        removed at the end unless DIR was given; S 20).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/internal/setupflow/flow.h"
#include "app/desktop/internal/setupui/screen.h"
#include "app/desktop/internal/setupui/view.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/benchstat/stats.h"
#include "internal/runtime/clock.h"
#include "internal/v1migration/profile_writer_for_tests.h"

namespace {

using namespace kivo;
namespace v1t = kivo::v1migration::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 780, kHeight = 540;  // the window's size in setup
constexpr auto kFrameInterval = std::chrono::milliseconds(16);
constexpr const char* kUsage =
    "usage: setupui_bench [--records N] [--rounds R] [--dir DIR] [--no-rehearsal] [--idle-seconds S]\n";

double MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The window's redraw request as the screen's wake hook calls it (from the
// run's thread), remembering when the oldest request not yet drawn came.
class Waker {
 public:
  void Wake() {
    const int64_t now = Clock::now().time_since_epoch().count();
    int64_t none = 0;
    first_.compare_exchange_strong(none, now);
    {
      std::lock_guard l(mu_);
      asked_ = true;
    }
    cv_.notify_all();
  }
  // Waits at most `d` for a request; true when one came.
  bool WaitFor(Clock::duration d) {
    std::unique_lock l(mu_);
    const bool asked = cv_.wait_for(l, d, [&] { return asked_; });
    asked_ = false;
    return asked;
  }
  // The oldest request since the last call, if any.
  std::optional<Clock::time_point> TakeFirst() {
    const int64_t t = first_.exchange(0);
    if (t == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(t));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;
  std::atomic<int64_t> first_{0};
};

// The window's idle turns: what the screen asked to run once nothing is
// due, run by the host loop between frames.
class IdleQueue {
 public:
  void Post(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  // Runs what is queued, and what that queues, until nothing is left.
  void RunAll() {
    while (!fns_.empty()) {
      auto fn = std::move(fns_.front());
      fns_.erase(fns_.begin());
      fn();
    }
  }

 private:
  std::vector<std::function<void()>> fns_;
};

void WriteProfile(const std::string& root, int64_t records, v1t::ProfileSpec& spec) {
  spec.mem_kib = 64, spec.iters = 1, spec.parallelism = 1;
  spec.Write(root);
  v1t::OldDatabase db(spec, root);
  db.Exec("BEGIN");
  std::mt19937_64 rng(11);
  std::vector<std::string> vocab;
  for (int i = 0; i < 5000; ++i) {
    std::string w(2 + rng() % 8, 'a');
    for (auto& c : w) c = char('a' + rng() % 26);
    vocab.push_back(std::move(w));
  }
  char id[32];
  for (int64_t i = 0; i < records; ++i) {
    std::snprintf(id, sizeof id, "e%lld", static_cast<long long>(1'000'000 + i));
    db.Entry(id, 1'700'000'000'000 + i * 1000);
    const size_t size = 30 + rng() % 470;
    v1t::ByteVec text;
    while (text.size() < size) {
      const std::string& w = vocab[rng() % vocab.size()];
      text.insert(text.end(), w.begin(), w.end());
      text.push_back(rng() % 12 == 0 ? '\n' : ' ');
    }
    text.resize(size);
    db.Inline(id, "r1", "text/plain", text);
    if (i % 5000 == 4999) {
      db.Exec("COMMIT");
      db.Exec("BEGIN");
    }
  }
  db.Exec("COMMIT");
}

struct RoundFigures {
  std::vector<double> frames_ms;
  std::vector<double> shown_ms;
  double run_s = 0;
  double idle_ms = 0;
  int64_t imported = 0;
  std::string stage;
};

std::unique_ptr<setupui::Screen> NewScreen(const std::string& profile, const std::string& source,
                                           const std::shared_ptr<Waker>& waker, IdleQueue* idle = nullptr) {
  fs::create_directories(profile);
  auto flow = setupflow::Flow::Open(profile);
  if (!flow) {
    std::fprintf(stderr, "setup state: %s\n", flow.error().Text().c_str());
    return nullptr;
  }
  setupui::ScreenDeps deps;
  deps.default_source = [source] { return Result<std::string>(source); };
  deps.wake = [waker] { waker->Wake(); };
  if (idle != nullptr) deps.idle = [idle](std::function<void()> fn) { idle->Post(std::move(fn)); };
  return setupui::Screen::New(std::move(*flow), "zh-CN", false, [](bool) {}, deps);
}

// The welcome until detection has answered, then the confirm stage drawn:
// where the user stands when the import starts.
bool ToConfirm(setupui::Screen& screen, ui::HeadlessWindow& win, Waker& waker) {
  auto draw = [&] { win.Frame([&](ui::Ui& u) { screen.View(u, {}); }); };
  const auto settle_end = Clock::now() + std::chrono::seconds(30);
  while (screen.model().Detecting && Clock::now() < settle_end) {
    waker.WaitFor(std::chrono::milliseconds(20));
    draw();
  }
  if (!screen.model().Found) {
    std::fprintf(stderr, "the generated profile was not detected\n");
    return false;
  }
  screen.actions().Begin();
  draw();
  return true;
}

// The frames the host loop draws over `seconds` of a screen nobody
// touches: each a wake-up of the window, asked by the screen (a result
// queued) or by its view (an animation's next frame), at most one per
// 16 ms. The idle turns run whenever nothing is due.
int64_t IdleFrames(setupui::Screen& screen, ui::HeadlessWindow& win, Waker& waker, IdleQueue& idle, double seconds) {
  auto draw = [&] { win.Frame([&](ui::Ui& u) { screen.View(u, {}); }); };
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto last = Clock::now() - kFrameInterval;
  int64_t frames = 0;
  for (;;) {
    idle.RunAll();
    const auto now = Clock::now();
    if (now >= end) break;
    Clock::duration wait = end - now;
    if (auto at = win.ui().NextFrameAt()) {
      const double ms = std::max(0.0, *at - win.NowMs());
      wait = std::min(wait, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms)));
    }
    const bool asked = waker.WaitFor(wait);
    const auto at = win.ui().NextFrameAt();
    if (!asked && !(at && *at <= win.NowMs())) continue;
    const auto due = last + kFrameInterval;
    if (Clock::now() < due) std::this_thread::sleep_until(due);
    last = Clock::now();
    draw();
    ++frames;
  }
  return frames;
}

// Draws the screen until its detection or run has answered, then as the
// view asks for `settle_s` more: the stage's own first motion.
void Settle(setupui::Screen& screen, ui::HeadlessWindow& win, Waker& waker, IdleQueue& idle, double settle_s) {
  const auto settle_end = Clock::now() + std::chrono::seconds(30);
  win.Frame([&](ui::Ui& u) { screen.View(u, {}); });
  while ((screen.model().Detecting || screen.running()) && Clock::now() < settle_end) {
    waker.WaitFor(std::chrono::milliseconds(20));
    win.Frame([&](ui::Ui& u) { screen.View(u, {}); });
  }
  (void)IdleFrames(screen, win, waker, idle, settle_s);
}

// The screen left alone at its stage: wake-ups a second over `seconds`.
void PrintIdle(const char* name, setupui::Screen& screen, ui::HeadlessWindow& win, Waker& waker, IdleQueue& idle,
               double seconds) {
  Settle(screen, win, waker, idle, 2);
  const int64_t frames = IdleFrames(screen, win, waker, idle, seconds);
  benchstat::PrintValue(name, frames, "per_second", static_cast<double>(frames) / seconds, 2);
}

// The welcome with and without reduced motion, then the confirm stage and
// the passphrase stage a wrong passphrase leads to, each left alone.
bool IdleScreens(const std::string& profile, const std::string& source, double seconds) {
  for (const bool still : {false, true}) {
    auto waker = std::make_shared<Waker>();
    ui::HeadlessWindow win(runtime::SystemClock(), kWidth, kHeight);
    win.SetReducedMotion(still);
    IdleQueue idle;
    // A profile each: the first screen's choices move a later one past
    // the welcome.
    auto screen = NewScreen(profile + (still ? "-still" : ""), source, waker, &idle);
    if (!screen) return false;
    if (screen->model().Stage != "welcome") {
      std::fprintf(stderr, "a fresh profile opened at %s\n", screen->model().Stage.c_str());
      return false;
    }
    PrintIdle(still ? "setup.welcome_still_idle_wakeups_per_s" : "setup.welcome_idle_wakeups_per_s", *screen, win,
              *waker, idle, seconds);
    if (still) continue;
    if (!screen->model().Found) {
      std::fprintf(stderr, "the generated profile was not detected\n");
      return false;
    }
    screen->actions().Begin();
    PrintIdle("setup.confirm_idle_wakeups_per_s", *screen, win, *waker, idle, seconds / 4);
    *screen->fields().Passphrase() = "not the passphrase";
    screen->actions().StartWithPassphrase();
    Settle(*screen, win, *waker, idle, 0);
    if (screen->model().Stage != "password") {
      std::fprintf(stderr, "a wrong passphrase led to %s\n", screen->model().Stage.c_str());
      return false;
    }
    PrintIdle("setup.password_idle_wakeups_per_s", *screen, win, *waker, idle, seconds / 4);
  }
  fs::remove_all(profile);
  fs::remove_all(profile + "-still");
  return true;
}

// One import from the confirm stage to the run's result, drawn by the host
// loop; the screen's model is left at the result.
bool ImportRound(setupui::Screen& screen, ui::HeadlessWindow& win, Waker& waker, IdleQueue& idle,
                 const std::string& passphrase, RoundFigures& out) {
  auto draw = [&] { win.Frame([&](ui::Ui& u) { screen.View(u, {}); }); };
  if (!ToConfirm(screen, win, waker)) return false;
  // The user reads the confirm stage and types the passphrase: the
  // window's idle turns run meanwhile.
  const auto i0 = Clock::now();
  idle.RunAll();
  out.idle_ms = MsBetween(i0, Clock::now());
  *screen.fields().Passphrase() = passphrase;
  (void)waker.TakeFirst();
  const auto t0 = Clock::now();
  screen.actions().StartWithPassphrase();
  auto last = Clock::now() - kFrameInterval;
  for (;;) {
    Clock::duration wait = std::chrono::milliseconds(200);
    if (auto at = win.ui().NextFrameAt()) {
      const double ms = std::max(0.0, *at - win.NowMs());
      wait = std::min(wait, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms)));
    }
    waker.WaitFor(wait);
    const auto due = last + kFrameInterval;
    if (Clock::now() < due) std::this_thread::sleep_until(due);
    const auto first = waker.TakeFirst();
    const auto f0 = Clock::now();
    draw();
    const auto f1 = Clock::now();
    last = f0;
    out.frames_ms.push_back(MsBetween(f0, f1));
    if (first) out.shown_ms.push_back(MsBetween(*first, f1));
    if (!screen.running()) break;
  }
  out.run_s = MsBetween(t0, Clock::now()) / 1000;
  out.imported = screen.model().Report.imported;
  out.stage = screen.model().Stage;
  return true;
}

// The progress body with no import running: the screen's own model at the
// import stage, its counts moving every frame.
std::vector<double> FloorFrames(setupui::Screen& screen, ui::HeadlessWindow& win, int64_t records, int frames) {
  setupui::Model m = screen.model();
  m.Stage = "import";
  m.Report = {};
  setupui::Fields fields;
  const setupui::Actions actions = screen.actions();
  std::vector<double> ms;
  for (int i = 0; i < frames; ++i) {
    m.Progress = {"import", records * i / frames, records};
    const auto f0 = Clock::now();
    win.Frame([&](ui::Ui& u) { setupui::Render(u, m, actions, fields); });
    ms.push_back(MsBetween(f0, Clock::now()));
  }
  return ms;
}

// The floor's process: the same window at the confirm stage, then the
// progress body drawn with no import running.
int FloorProcess(const std::string& profile, const std::string& source, int64_t records) {
  auto waker = std::make_shared<Waker>();
  ui::HeadlessWindow win(runtime::SystemClock(), kWidth, kHeight);
  auto screen = NewScreen(profile, source, waker);
  if (!screen || !ToConfirm(*screen, win, *waker)) return 1;
  const std::vector<double> floor = FloorFrames(*screen, win, records, 600);
  benchstat::PrintLatency("floor.setup_progress_frame_ms", static_cast<int64_t>(floor.size()),
                          benchstat::Summarize(floor));
  benchstat::PrintValue("floor.setup_progress_first_frame_ms", 1, "ms", floor[0], 3);
  screen.reset();
  fs::remove_all(profile);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t records = 100'000;
  int rounds = 1;
  std::string dir;
  bool rehearse = true;
  double idle_s = 20;
  for (int i = 1; i < argc; i += 2) {
    if (std::strcmp(argv[i], "--no-rehearsal") == 0) {
      rehearse = false;
      --i;
    } else if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    } else if (std::strcmp(argv[i], "--records") == 0) {
      records = std::atoll(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--rounds") == 0) {
      rounds = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--dir") == 0) {
      dir = argv[i + 1];
    } else if (std::strcmp(argv[i], "--idle-seconds") == 0) {
      idle_s = std::atof(argv[i + 1]);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  const bool own_dir = dir.empty();
  if (own_dir) dir = "/tmp/setupui-bench-" + std::to_string(getpid());
  fs::create_directories(dir);
  const std::string source = dir + "/v1";
  v1t::ProfileSpec spec;
  if (!fs::exists(source + "/kivoria.db")) WriteProfile(source, records, spec);

  // The floor in a process of its own, before this one draws anything, so
  // its first frame lays out the progress body cold as the import's does.
  std::fflush(stdout);
  const pid_t floor_pid = fork();
  if (floor_pid == 0) _exit(FloorProcess(dir + "/profile-floor", source, records));
  int floor_status = 0;
  if (floor_pid < 0 || waitpid(floor_pid, &floor_status, 0) != floor_pid || !WIFEXITED(floor_status) ||
      WEXITSTATUS(floor_status) != 0) {
    std::fprintf(stderr, "the floor's process failed\n");
    if (own_dir) fs::remove_all(dir);
    return 1;
  }

  int rc = IdleScreens(dir + "/profile-idle", source, idle_s) ? 0 : 1;
  for (int r = 0; r < rounds && rc == 0; ++r) {
    const std::string profile = dir + "/profile-" + std::to_string(r);
    fs::remove_all(profile);
    auto waker = std::make_shared<Waker>();
    ui::HeadlessWindow win(runtime::SystemClock(), kWidth, kHeight);
    RoundFigures f;
    IdleQueue idle;
    {
      auto screen = NewScreen(profile, source, waker, rehearse ? &idle : nullptr);
      if (!screen || !ImportRound(*screen, win, *waker, idle, spec.passphrase, f)) {
        rc = 1;
        break;
      }
      if (f.stage != "complete" || f.imported != records) {
        std::fprintf(stderr, "the import ended at %s with %lld of %lld records\n", f.stage.c_str(),
                     static_cast<long long>(f.imported), static_cast<long long>(records));
        rc = 1;
      }
      const auto over = std::count_if(f.frames_ms.begin(), f.frames_ms.end(), [](double ms) { return ms > 16; });
      const int64_t n = static_cast<int64_t>(f.frames_ms.size());
      benchstat::PrintLatency("setup.import_frame_ms", n, benchstat::Summarize(f.frames_ms));
      benchstat::PrintValue("setup.import_frame_max_ms", n, "ms", benchstat::Percentile(f.frames_ms, 1), 3);
      benchstat::PrintValue("setup.import_frames_over_16ms", n, "count", static_cast<double>(over), 0);
      benchstat::PrintValue("setup.import_first_frame_ms", 1, "ms", f.frames_ms.empty() ? 0 : f.frames_ms[0], 3);
      benchstat::PrintValue("setup.confirm_idle_ms", 1, "ms", f.idle_ms, 3);
      const int64_t shown = static_cast<int64_t>(f.shown_ms.size());
      benchstat::PrintLatency("setup.import_progress_shown_ms", shown, benchstat::Summarize(f.shown_ms));
      benchstat::PrintValue("setup.import_progress_shown_max_ms", shown, "ms", benchstat::Percentile(f.shown_ms, 1),
                            3);
      benchstat::PrintRate("setup.import_records_per_s", f.imported, f.run_s > 0 ? f.imported / f.run_s : 0);
      if (rc == 0) PrintIdle("setup.complete_idle_wakeups_per_s", *screen, win, *waker, idle, idle_s / 4);
    }
    fs::remove_all(profile);
  }
  if (own_dir) fs::remove_all(dir);
  return rc;
}
