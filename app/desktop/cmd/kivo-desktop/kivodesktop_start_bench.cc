// Start-up and idle figures of kivo-desktop, as JSON lines beside floors:
//   desktop.start_to_ready_ms   launcher start until the helper reports its
//                               runtime ready (service acquired, started
//                               desktop-owned on a fresh profile);
//   floor.kivod_ready_ms        kivod alone, started on a fresh profile,
//                               until it answers GET /v1/service;
//   desktop.launcher_exit_ms    launcher start until it exits (the helper
//                               accepted "startup", the gui role answered);
//   role.first_frame_ms         a gui role process started alone on a fresh
//                               profile until its window (the first-run
//                               setup screen) is shown (goal 300 ms);
//   gui.second_start_ms         a second gui role process on the same
//                               profile, start until it has raised the
//                               first and exited (goal 150 ms);
//   floor.process_start_ms      kivo-desktop --version, start to exit;
//   desktop.start_to_ready_reused_ms
//                               as desktop.start_to_ready_ms, with a
//                               standalone kivod already serving the
//                               profile: the helper reuses it;
//   gui.start_runtime_reused_ms the same start seen in the gui window's
//                               element dump: from the start-up view's
//                               first frame (the gui's "start-runtime" is
//                               asked just before it) to the first frame
//                               showing the helper's answer (goal 150 ms);
//   gui.main_after_minimum_ms   from the start-up view's 1 s minimum (its
//                               first frame + 1 s) to the main window's
//                               first frame (goal 50 ms); both taken from
//                               the dump files' write times, to the file
//                               system clock's tick (a few ms);
//   gui.main_rss_mb             the main window's process on an empty
//                               history, idle after its first page;
//   gui.setup_rss_mb, gui.welcome_wakeups_per_second
//                               the gui role on a fresh profile showing
//                               the first-run welcome (goal 70 MB), and
//                               its voluntary context switches over 10 s
//                               idle there (goal 0.25/s: the showcase's
//                               5.2 s step), the pointer parked outside
//                               the window (a hovered showcase stops);
//                               this first pass shows two scenes for the
//                               first time, whose new text styles the
//                               font library resolves on worker threads;
//   gui.welcome_steady_wakeups_per_second
//                               the same over the next 15.6 s (three
//                               steps, every scene seen before);
//   helper.idle_rss_mb, helper.idle_pss_mb (its share of the shared
//                               libraries' pages), helper.idle_wakeups_per_second (all context
//                               switches of all its threads) and
//                               helper.idle_voluntary_switches_10s (the
//                               voluntary ones, i.e. the helper's own
//                               sleeps ending) over 10 s idle: with its
//                               own service the supervisor sleeps, so what
//                               is left is the main window's "status"
//                               every 2 s (5 questions, each waking a
//                               connection thread that stays, for the
//                               connection and then for its request);
//   gui.main_status_voluntary_switches_10s
//                               the main window's voluntary switches over
//                               the helper's idle 10 s: its "status" to
//                               the helper every 2 s (5 turns, one
//                               wake-up each: each next question is
//                               written ahead);
//   helper.busy_profile_voluntary_switches_10s
//                               the same over 10 s in which other files
//                               of the profile are written, created and
//                               removed 20 times a second (as the
//                               service's databases are under use): the
//                               configuration watch must not wake for them.
//   preparing.frame_1100x720_ms, preparing.frame_2560x1440_ms
//                               one frame of the start-up view (build,
//                               layout and paint of the whole dot matrix,
//                               every dot damaged) on a headless window,
//                               beside floor.preparing_dots_*_ms: the same
//                               number of pixel-aligned squares filled by
//                               bare Cairo in one path and one colour on a
//                               surface of the same size; and
//                               preparing.cpu_share_1100x720 (and at
//                               2560x1440), the share of one core the view
//                               takes while it animates: its CPU time a
//                               frame over the 60 frames a second it asks
//                               for (goal 0.40 at 1100x720; the toolkit's
//                               copy to the screen not counted);
//   preparing.still_frames_after_first
//                               the same view under reduced motion: the
//                               frames it asks for after its first over
//                               5 s of its clock, the host drawing each as
//                               it comes due (goal 0: one still picture).
//                               Needs no display.
// The rest needs DISPLAY (the gui role opens a window); kivo-desktop and
// kivod are taken from this program's directory.
//
// With --plugins-profile DIR (a filled profile folder, e.g. one holding a
// copy of a `store_bench --fill-only` kivo.db; the run marks it set up and
// leaves it in place) only these, on a private Xvfb:
//   gui.plugins_rss_mb          the main window's process on DIR, idle 10 s
//                               after a click on the activity rail's
//                               plug-in button opened the workspace (goal
//                               90 MB), with its anonymous and file-backed
//                               parts (the click is found in the window's
//                               element dump);
//   gui.plugins_history_rss_mb  the same process on DIR's history page just
//                               before the click;
//   floor.gui_plugins_empty_rss_mb
//                               gui.plugins_rss_mb on an empty scratch
//                               profile: the same window without a history;
//   gui.devices_rss_mb          the same on another empty scratch profile
//                               after a click on the rail's devices button
//                               opened that workspace on this device's
//                               detail (goal 80 MB).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <cairo.h>
#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/bench_launch.h"
#include "app/desktop/cmd/kivo-desktop/preparing_view.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/benchstat/stats.h"
#include "internal/localapi/client.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string g_dir;

pid_t Spawn(const std::vector<std::string>& argv, const std::string& profile, const std::string& run,
            const std::string& out) {
  return kivo::desktop::bench::Launch{.profile = profile, .run = run}.Spawn(argv, out);
}

int RunWait(const std::vector<std::string>& argv, const std::string& profile, const std::string& run,
            std::string* out) {
  // Beside the runtime folder: a profile given to the bench keeps nothing
  // of the bench's.
  const std::string path = run + "/../bench.out";
  const int rc = kivo::desktop::bench::Launch{.profile = profile, .run = run}.Run(argv, path);
  if (out) {
    std::ifstream in(path);
    *out = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return rc;
}

struct Dirs {
  std::string root, profile, run;
  // `set_up`: a profile that went through first-run setup, so the service
  // may start on it.
  explicit Dirs(bool set_up = false) {
    char tmpl[] = "/tmp/kivo-desktop-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    profile = root + "/profile";
    run = root + "/run";
    fs::create_directories(profile);
    ::mkdir(run.c_str(), 0700);
    if (set_up) std::ofstream(profile + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
  }
  ~Dirs() { fs::remove_all(root); }
};

long TaskSwitches(pid_t pid, bool voluntary_only = false) {
  long total = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          (!voluntary_only && line.starts_with("nonvoluntary_ctxt_switches:"))) {
        total += std::atol(line.substr(line.find(':') + 1).c_str());
      }
    }
  }
  return total;
}

double RssMb(pid_t pid) { return kivo::desktop::bench::ProcStatusMb(pid, "VmRSS:"); }

// The proportional share: the pages of the shared libraries (GTK's for
// the tray) divided among the processes that map them.
double PssMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Pss:")) return std::atof(line.substr(4).c_str()) / 1024.0;
  }
  return 0;
}

// Moves the pointer to the screen's corner, away from any window.
void ParkPointer() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, 0, 0);
  XSync(d, 0);
  XCloseDisplay(d);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The start-up view at its first phase on a headless window of a fake
// clock.
struct PreparingScene {
  kivo::runtime::FakeClock clock;
  kivo::ui::HeadlessWindow win;
  const kivo::desktopkit::Kit kit = kivo::desktopkit::For(true);
  kivo::desktop::preparingViewState state;
  kivo::desktop::preparingViewProps props;
  PreparingScene(int w, int h) : win(clock, w, h) {
    props.Phase = "gui_profile";
    props.StartedAt = clock.Now();
  }
  void Frame() {
    win.Frame([&](kivo::ui::Ui& ui) {
      kit.ScaledUiRoot(ui, [&] { kivo::desktop::renderPreparingView(ui, kit, &state, props, clock.Now()); }, 1);
    });
  }
};

// Frames of the animating start-up view at 60 Hz of a fake clock, each
// timed from the start of its build to the end of its paint.
void PreparingFrames(int w, int h, const char* name, const char* floor_name, const char* cpu_name) {
  const int frames = 600;
  PreparingScene scene(w, h);
  kivo::runtime::FakeClock& clock = scene.clock;
  kivo::ui::HeadlessWindow& win = scene.win;
  for (int i = 0; i < 30; ++i) {  // fonts, glyph caches, the first layout
    clock.Advance(16ms);
    scene.Frame();
  }
  std::vector<double> ms;
  int partial = 0;
  const double cpu0 = kivo::benchstat::ThreadCpuMs();
  for (int i = 0; i < frames; ++i) {
    clock.Advance(16ms);
    auto t0 = Clock::now();
    scene.Frame();
    ms.push_back(Ms(Clock::now() - t0));
    const auto& d = win.last_damage();
    if (d.w < w || d.h < h) ++partial;
  }
  const double cpu_per_frame = (kivo::benchstat::ThreadCpuMs() - cpu0) / frames;
  if (partial > 0) std::fprintf(stderr, "%s: %d frames were not damaged whole\n", name, partial);
  const int cols = (w + 12) / 13, rows = (h + 12) / 13;
  kivo::benchstat::PrintLatency(name, int64_t(cols) * rows, kivo::benchstat::Summarize(ms));
  kivo::benchstat::PrintValue(cpu_name, frames, "share", cpu_per_frame / kivo::desktop::kPreparingFrameMs, 3);

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  std::vector<double> floor_ms;
  for (int i = 0; i < frames; ++i) {
    auto t0 = Clock::now();
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.06, 0.07, 0.09);
    cairo_paint(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) cairo_rectangle(cr, 4 + 13 * c, 4 + 13 * r, 4 + (c + r + i) % 4, 4);
    }
    cairo_set_source_rgba(cr, 0.2, 0.5, 1, 0.5);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    floor_ms.push_back(Ms(Clock::now() - t0));
  }
  cairo_surface_destroy(surface);
  kivo::benchstat::PrintLatency(floor_name, int64_t(cols) * rows, kivo::benchstat::Summarize(floor_ms));
}

void PreparingStillFrames() {
  PreparingScene scene(1100, 720);
  kivo::ui::HeadlessWindow& win = scene.win;
  win.SetReducedMotion(true);
  scene.Frame();
  const double end = win.NowMs() + 5000;
  int64_t frames = 0;
  while (auto at = win.ui().NextFrameAt()) {
    const double next = std::max(*at, win.NowMs() + 16);
    if (next > end) break;
    scene.clock.Advance(std::chrono::microseconds(static_cast<int64_t>((next - win.NowMs()) * 1000)));
    scene.Frame();
    ++frames;
  }
  kivo::benchstat::PrintValue("preparing.still_frames_after_first", frames, "count", static_cast<double>(frames), 0);
}

// The pid of a role of the desktop on `profile`, or 0.
pid_t ProbePid(const std::string& desktop, const std::string& profile, const std::string& run, const char* role) {
  std::string probe;
  RunWait({desktop, "--command", "probe", "--role", role}, profile, run, &probe);
  return static_cast<pid_t>(nlohmann::json::parse(probe, nullptr, false).value("pid", 0));
}

// Waits until the helper on `profile` reports its runtime ready, at most
// 60 s after `t0`.
bool WaitReady(const std::string& desktop, const std::string& profile, const std::string& run,
               Clock::time_point t0) {
  for (;;) {
    std::string out;
    RunWait({desktop, "--command", "status", "--role", "helper"}, profile, run, &out);
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_object() && j["ready"] == true) return true;
    if (Clock::now() - t0 > 60s) return false;
  }
}

// The first drawn element keyed `key` in the element dump `path` (the
// window's last frame), as x, y, w, h.
std::optional<std::array<float, 4>> DumpedBox(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("key", "") != key || j.value("w", 0.f) <= 0) continue;
    return std::array<float, 4>{j.value("x", 0.f), j.value("y", 0.f), j.value("w", 0.f), j.value("h", 0.f)};
  }
  return std::nullopt;
}

// When the gui window first wrote a dump showing the start-up view, the
// helper's answer to "start-runtime" in it and the main window: each dump
// file's modification time (the window writes one after every frame, so
// it is the frame's end to the file system clock's tick), read every
// millisecond until the main window shows or `limit` passes. Times of
// the window's own writes, not of this reader's sightings: a sighting late
// under load would move one end of an interval alone.
struct StartSeen {
  std::optional<std::chrono::nanoseconds> preparing, answered, main;
};
StartSeen WatchStart(const std::string& dump, Clock::duration limit) {
  StartSeen seen;
  for (const auto until = Clock::now() + limit; !seen.main && Clock::now() < until;
       std::this_thread::sleep_for(1ms)) {
    // One open file for both: a dump renamed over it meanwhile is not mixed in.
    const int fd = ::open(dump.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0) {
      text.resize(static_cast<size_t>(st.st_size));
      const ssize_t n = ::read(fd, text.data(), text.size());
      text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    ::close(fd);
    const std::chrono::nanoseconds written{int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
    const bool preparing = text.find("\"key\":\"preparing-root\"") != std::string::npos;
    if (preparing && !seen.preparing) seen.preparing = written;
    if (preparing && !seen.answered && text.find("HISTORY_LOAD") != std::string::npos) seen.answered = written;
    if (!preparing && seen.preparing && text.find("\"key\":\"plugins\"") != std::string::npos) seen.main = written;
  }
  return seen;
}

struct WorkspaceMemory {
  double history = 0, workspace = 0, anon = 0, file = 0;
};

// The main window of the desktop started on `profile` (on the display `x`
// names), before and after a click on the activity rail's button `rail`
// opened its workspace (the element `shown` in the window's dump);
// nullopt when a step failed.
std::optional<WorkspaceMemory> WorkspaceMemoryAfterClick(const std::string& desktop, const std::string& profile,
                                                         const std::string& scratch, const std::string& display,
                                                         Display* x, const char* rail_key, const char* shown_key) {
  const std::string run = scratch + "/run", home = scratch + "/home", dump = scratch + "/ui.jsonl";
  ::mkdir(run.c_str(), 0700);
  fs::create_directories(home);
  if (!fs::exists(profile + "/cli-migration.json"))
    std::ofstream(profile + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
  ::setenv("KIVO_UI_DUMP", dump.c_str(), 1);
  ::setenv("LANGUAGE", "en", 1);
  const kivo::desktop::bench::Launch launch{.profile = profile, .run = run, .display = display, .home = home};
  const int rc = launch.Run({desktop}, scratch + "/launcher.out");
  ::unsetenv("KIVO_UI_DUMP");
  std::optional<WorkspaceMemory> out;
  const pid_t gui = rc == 0 && WaitReady(desktop, profile, run, Clock::now()) ? ProbePid(desktop, profile, run, "gui") : 0;
  auto box = [&](const char* key) { return DumpedBox(dump + ".gui-1", key); };
  std::optional<std::array<float, 4>> rail;
  for (auto until = Clock::now() + 60s; gui > 0 && !rail && Clock::now() < until; std::this_thread::sleep_for(100ms))
    rail = box(rail_key);
  if (rail) {
    // The history page settled, then a hand's click: the pointer first, the
    // button once a frame has seen it there.
    std::this_thread::sleep_for(8s);
    WorkspaceMemory m;
    m.history = RssMb(gui);
    XTestFakeMotionEvent(x, -1, static_cast<int>((*rail)[0] + (*rail)[2] / 2),
                         static_cast<int>((*rail)[1] + (*rail)[3] / 2), CurrentTime);
    XFlush(x);
    std::this_thread::sleep_for(300ms);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XFlush(x);
    bool shown = false;
    for (auto until = Clock::now() + 30s; !shown && Clock::now() < until; std::this_thread::sleep_for(100ms))
      shown = box(shown_key).has_value();
    if (shown) {
      std::this_thread::sleep_for(10s);
      m.workspace = RssMb(gui);
      m.anon = kivo::desktop::bench::ProcStatusMb(gui, "RssAnon:");
      m.file = kivo::desktop::bench::ProcStatusMb(gui, "RssFile:");
      out = m;
    }
  }
  const pid_t helper = ProbePid(desktop, profile, run, "helper");
  RunWait({desktop, "--command", "quit", "--role", "helper"}, profile, run, nullptr);
  for (int w = 0; w < 400 && helper > 0 && ::kill(helper, 0) == 0; ++w) std::this_thread::sleep_for(50ms);
  return out;
}

int PluginsProfileFigures(const std::string& profile) {
  const std::string desktop = g_dir + "/kivo-desktop";
  pid_t xvfb = 0;
  const std::optional<std::string> display = kivo::desktop::bench::StartXvfb("1280x800x24", xvfb);
  Display* x = display ? XOpenDisplay(display->c_str()) : nullptr;
  int xtest[4];
  if (x == nullptr || !XTestQueryExtension(x, &xtest[0], &xtest[1], &xtest[2], &xtest[3])) {
    std::fprintf(stderr, "no private Xvfb with XTEST\n");
    if (xvfb > 0) ::kill(xvfb, SIGTERM);
    return 1;
  }
  std::optional<WorkspaceMemory> empty, full, devices;
  {
    Dirs d(/*set_up=*/true);
    empty = WorkspaceMemoryAfterClick(desktop, d.profile, d.root, *display, x, "plugins", "marketplace-workspace");
  }
  {
    Dirs d;
    full = WorkspaceMemoryAfterClick(desktop, fs::canonical(profile).string(), d.root, *display, x, "plugins",
                                     "marketplace-workspace");
  }
  {
    Dirs d(/*set_up=*/true);
    devices = WorkspaceMemoryAfterClick(desktop, d.profile, d.root, *display, x, "devices", "local-detail");
  }
  XCloseDisplay(x);
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);
  if (!empty || !full) {
    std::fprintf(stderr, "the plug-in workspace did not open\n");
    return 1;
  }
  std::printf("{\"name\":\"gui.plugins_rss_mb\",\"mb\":%.1f,\"anon_mb\":%.1f,\"file_mb\":%.1f,\"goal_mb\":90}\n",
              full->workspace, full->anon, full->file);
  kivo::benchstat::PrintValue("gui.plugins_history_rss_mb", 1, "mb", full->history, 1);
  std::printf("{\"name\":\"floor.gui_plugins_empty_rss_mb\",\"mb\":%.1f,\"anon_mb\":%.1f,\"file_mb\":%.1f}\n",
              empty->workspace, empty->anon, empty->file);
  if (devices) {
    std::printf("{\"name\":\"gui.devices_rss_mb\",\"mb\":%.1f,\"anon_mb\":%.1f,\"file_mb\":%.1f,\"goal_mb\":80}\n",
                devices->workspace, devices->anon, devices->file);
  } else {
    std::fprintf(stderr, "the devices workspace did not open\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--plugins-profile") {
    g_dir = fs::canonical("/proc/self/exe").parent_path().string();
    return PluginsProfileFigures(argv[2]);
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: kivodesktop_start_bench [--plugins-profile DIR]\n");
    return 2;
  }
  PreparingFrames(1100, 720, "preparing.frame_1100x720_ms", "floor.preparing_dots_1100x720_ms",
                  "preparing.cpu_share_1100x720");
  PreparingFrames(2560, 1440, "preparing.frame_2560x1440_ms", "floor.preparing_dots_2560x1440_ms",
                  "preparing.cpu_share_2560x1440");
  PreparingStillFrames();
  if (std::getenv("DISPLAY") == nullptr) {
    std::printf("{\"name\":\"desktop.start\",\"skipped\":\"no DISPLAY\"}\n");
    return 0;
  }
  g_dir = fs::canonical("/proc/self/exe").parent_path().string();
  std::string desktop = g_dir + "/kivo-desktop", kivod = g_dir + "/kivod";
  const int reps = 7;
  std::vector<double> ready_ms, exit_ms, floor_ms, rss, pss, wake, voluntary, busy_voluntary, frame_ms, start_floor_ms,
      second_ms, reused_ms, answer_ms, main_after_ms, gui_main_rss, gui_setup_rss, welcome_wake, welcome_steady, gui_status_voluntary;
  auto probe_pid = [&](const Dirs& d, const char* role) { return ProbePid(desktop, d.profile, d.run, role); };
  auto wait_ready = [&](const Dirs& d, Clock::time_point t0) { return WaitReady(desktop, d.profile, d.run, t0); };
  for (int i = 0; i < reps; ++i) {
    {
      Dirs d;
      auto t0 = Clock::now();
      pid_t k = Spawn({kivod}, d.profile, d.run, d.root + "/kivod.out");
      kivo::api::Client client(d.profile + "/kivo.sock");
      for (;;) {
        auto [ctx, cancel] = kivo::runtime::Context::WithTimeout(kivo::runtime::Context::Background(), 1s);
        bool ok = client.Service(ctx).has_value();
        cancel();
        if (ok) break;
        std::this_thread::sleep_for(2ms);
      }
      floor_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      ::kill(k, SIGTERM);
      ::waitpid(k, nullptr, 0);
    }
    Dirs d(/*set_up=*/true);
    auto t0 = Clock::now();
    int rc = RunWait({desktop}, d.profile, d.run, nullptr);
    exit_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (rc != 0) {
      std::fprintf(stderr, "launcher exited %d\n", rc);
      return 1;
    }
    if (!wait_ready(d, t0)) return 1;
    ready_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    const pid_t helper = probe_pid(d, "helper");
    if (i == 0 && helper > 0) {
      const pid_t main_gui = probe_pid(d, "gui");
      std::this_thread::sleep_for(1s);
      long before = TaskSwitches(helper), before_voluntary = TaskSwitches(helper, true);
      const long gui_before = main_gui > 0 ? TaskSwitches(main_gui, true) : 0;
      std::this_thread::sleep_for(10s);
      wake.push_back((TaskSwitches(helper) - before) / 10.0);
      voluntary.push_back(static_cast<double>(TaskSwitches(helper, true) - before_voluntary));
      if (main_gui > 0) gui_status_voluntary.push_back(static_cast<double>(TaskSwitches(main_gui, true) - gui_before));
      rss.push_back(RssMb(helper));
      pss.push_back(PssMb(helper));
      const std::string other = d.profile + "/bench-store.db";
      before_voluntary = TaskSwitches(helper, true);
      for (auto until = Clock::now() + 10s; Clock::now() < until;) {
        { std::ofstream(other, std::ios::app) << "row\n"; }
        { std::ofstream(other + "-journal") << "j"; }
        fs::remove(other + "-journal");
        std::this_thread::sleep_for(50ms);
      }
      busy_voluntary.push_back(static_cast<double>(TaskSwitches(helper, true) - before_voluntary));
      if (pid_t gui = probe_pid(d, "gui"); gui > 0) gui_main_rss.push_back(RssMb(gui));
    }
    RunWait({desktop, "--command", "quit", "--role", "helper"}, d.profile, d.run, nullptr);
    for (int w = 0; w < 400 && helper > 0 && ::kill(helper, 0) == 0; ++w) std::this_thread::sleep_for(50ms);
  }
  // The same start with a standalone service already serving the profile;
  // then as many again with the gui's element dump on, watched (its writes
  // after every frame are left out of the first figure).
  for (int i = 0; i < 2 * reps; ++i) {
    const bool watched = i >= reps;
    Dirs d(/*set_up=*/true);
    pid_t k = Spawn({kivod}, d.profile, d.run, d.root + "/kivod.out");
    kivo::api::Client client(d.profile + "/kivo.sock");
    for (auto until = Clock::now() + 30s; Clock::now() < until;) {
      auto [ctx, cancel] = kivo::runtime::Context::WithTimeout(kivo::runtime::Context::Background(), 1s);
      bool ok = client.Service(ctx).has_value();
      cancel();
      if (ok) break;
      std::this_thread::sleep_for(2ms);
    }
    const std::string dump = d.root + "/ui.jsonl";
    StartSeen seen;
    std::thread watch;
    if (watched) {
      ::setenv("KIVO_UI_DUMP", dump.c_str(), 1);
      watch = std::thread([&] { seen = WatchStart(dump + ".gui-1", 20s); });
    }
    auto t0 = Clock::now();
    const bool started = RunWait({desktop}, d.profile, d.run, nullptr) == 0;
    if (watched) {
      ::unsetenv("KIVO_UI_DUMP");
      watch.join();
      if (seen.preparing && seen.answered) answer_ms.push_back(Ms(*seen.answered - *seen.preparing));
      if (seen.preparing && seen.main) main_after_ms.push_back(Ms(*seen.main - *seen.preparing) - 1000);
    }
    if (!started || !wait_ready(d, t0)) {
      std::fprintf(stderr, "no ready helper beside a standalone service\n");
      ::kill(k, SIGTERM);
      ::waitpid(k, nullptr, 0);
      return 1;
    }
    if (!watched) reused_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    const pid_t helper = probe_pid(d, "helper");
    RunWait({desktop, "--command", "quit", "--role", "helper"}, d.profile, d.run, nullptr);
    for (int w = 0; w < 400 && helper > 0 && ::kill(helper, 0) == 0; ++w) std::this_thread::sleep_for(50ms);
    ::kill(k, SIGTERM);
    ::waitpid(k, nullptr, 0);
  }
  // A role process alone: start to the first frame its window presented,
  // beside the bare start and exit of the same executable.
  for (int i = 0; i < reps; ++i) {
    Dirs d;
    auto f0 = Clock::now();
    RunWait({desktop, "--version"}, d.profile, d.run, nullptr);
    start_floor_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - f0).count());
    ParkPointer();
    auto t0 = Clock::now();
    pid_t gui = Spawn({desktop, "--role", "gui", "--mode", "normal"}, d.profile, d.run, d.root + "/gui.out");
    // Asked through kivo-desktop itself: a role answers only its own
    // executable. Each question costs one process start (the floor).
    bool shown = false;
    while (!shown && Clock::now() - t0 < 30s) {
      std::string out;
      RunWait({desktop, "--command", "status", "--role", "gui"}, d.profile, d.run, &out);
      auto st = nlohmann::json::parse(out, nullptr, false);
      shown = st.is_object() && st.value("visible", false);
    }
    if (!shown) {
      std::fprintf(stderr, "the gui role presented no frame\n");
      return 1;
    }
    frame_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (i == 0) {
      // The welcome left alone: its entrance settles, then only the
      // showcase's step may wake it.
      std::this_thread::sleep_for(2s);
      const long before = TaskSwitches(gui, true);
      std::this_thread::sleep_for(10s);
      welcome_wake.push_back((TaskSwitches(gui, true) - before) / 10.0);
      gui_setup_rss.push_back(RssMb(gui));
      const long steady_before = TaskSwitches(gui, true);
      std::this_thread::sleep_for(15600ms);
      welcome_steady.push_back((TaskSwitches(gui, true) - steady_before) / 15.6);
    }
    auto s0 = Clock::now();
    if (RunWait({desktop, "--role", "gui", "--mode", "normal"}, d.profile, d.run, nullptr) != 0) {
      std::fprintf(stderr, "the second gui did not hand over\n");
      return 1;
    }
    second_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
    ::kill(gui, SIGTERM);
    ::waitpid(gui, nullptr, 0);
    // The gui started the helper it needs: it goes with the profile.
    RunWait({desktop, "--command", "quit", "--role", "helper"}, d.profile, d.run, nullptr);
  }
  kivo::benchstat::PrintLatency("floor.kivod_ready_ms", reps, kivo::benchstat::Summarize(floor_ms));
  kivo::benchstat::PrintLatency("desktop.start_to_ready_ms", reps, kivo::benchstat::Summarize(ready_ms));
  kivo::benchstat::PrintLatency("desktop.launcher_exit_ms", reps, kivo::benchstat::Summarize(exit_ms));
  kivo::benchstat::PrintLatency("floor.process_start_ms", reps, kivo::benchstat::Summarize(start_floor_ms));
  kivo::benchstat::PrintLatency("role.first_frame_ms", reps, kivo::benchstat::Summarize(frame_ms));
  kivo::benchstat::PrintLatency("gui.second_start_ms", reps, kivo::benchstat::Summarize(second_ms));
  kivo::benchstat::PrintLatency("desktop.start_to_ready_reused_ms", reps, kivo::benchstat::Summarize(reused_ms));
  if (answer_ms.size() != static_cast<size_t>(reps) || main_after_ms.size() != static_cast<size_t>(reps)) {
    std::fprintf(stderr, "the gui's dump showed the start-up view's answer in %zu and the main window in %zu of %d starts\n",
                 answer_ms.size(), main_after_ms.size(), reps);
  }
  if (!answer_ms.empty()) {
    kivo::benchstat::PrintLatency("gui.start_runtime_reused_ms", static_cast<int64_t>(answer_ms.size()),
                                  kivo::benchstat::Summarize(answer_ms));
  }
  if (!main_after_ms.empty()) {
    kivo::benchstat::PrintLatency("gui.main_after_minimum_ms", static_cast<int64_t>(main_after_ms.size()),
                                  kivo::benchstat::Summarize(main_after_ms));
  }
  if (!gui_main_rss.empty()) kivo::benchstat::PrintValue("gui.main_rss_mb", 1, "mb", gui_main_rss[0], 1);
  if (!gui_setup_rss.empty()) {
    kivo::benchstat::PrintValue("gui.setup_rss_mb", 1, "mb", gui_setup_rss[0], 1);
    kivo::benchstat::PrintValue("gui.welcome_wakeups_per_second", 1, "per_second", welcome_wake[0], 2);
    kivo::benchstat::PrintValue("gui.welcome_steady_wakeups_per_second", 1, "per_second", welcome_steady[0], 2);
  }
  if (!gui_status_voluntary.empty()) {
    kivo::benchstat::PrintValue("gui.main_status_voluntary_switches_10s", 1, "count", gui_status_voluntary[0], 0);
  }
  if (!rss.empty()) {
    kivo::benchstat::PrintValue("helper.idle_rss_mb", 1, "mb", rss[0], 1);
    kivo::benchstat::PrintValue("helper.idle_pss_mb", 1, "mb", pss[0], 1);
    kivo::benchstat::PrintValue("helper.idle_wakeups_per_second", 1, "per_second", wake[0], 2);
    kivo::benchstat::PrintValue("helper.idle_voluntary_switches_10s", 1, "count", voluntary[0], 0);
    kivo::benchstat::PrintValue("helper.busy_profile_voluntary_switches_10s", 1, "count", busy_voluntary[0], 0);
  }
  return 0;
}
