// overlay_bench [--kivod PATH] [--seconds N] [--band-only FRAMES]: the Floating Stack overlay's
// costs. One JSON object per line, each beside its goal and a floor
// measured in the same run:
//
//   stack_frame_cursor  a full frame of the cursor stack with 50 entries
//                       (goal 3 ms; floor: a full frame of an empty view of
//                       the same size)
//   stack_frame_bar     a full frame of the control bar (goal 3 ms)
//   stack_frame_cat     a frame where only the cat moves (goal 1.5 ms)
//   first_card_50       a session started from 50 history ids of a real
//                       kivod (the one beside this program unless --kivod)
//                       -> its first frame painted (goal 400 ms; floor: one
//                       history item and its preview read)
//   follow_pointer_cpu  the overlay window on Xvfb with openbox following a
//                       pointer that moves every 33 ms, for N seconds
//                       (default 5): share of one core (goal 2 %)
//   bar_idle_cpu        the control bar standing idle: share of one core
//                       (goal 0.3 %)
//   cue_frame_full      a full frame of the Action Cue's pill with three
//                       actions and its keycap (goal 3 ms; floor: a full
//                       frame of an empty view of the cue window's size)
//   cue_frame_progress  a frame of an incoming transfer's pill whose bar
//                       moved (goal 1.5 ms)
//   cue_frame_band      a frame of a transfer's pill where only time moved
//                       (the bar's highlight band, the badge's bob; goal
//                       1.5 ms)
//   cue_frame_morph     a frame of the cross-fade from a finished transfer
//                       into a slot (goal 1.5 ms)
//
// Scratch data (the profile of the kivod) goes on every way out.
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/desktop/internal/cue/controller.h"
#include "app/desktop/internal/cue/look.h"
#include "app/desktop/internal/cue/pill_view.h"
#include "app/desktop/internal/lifecycle/service.h"
#include "app/desktop/internal/stackhelper/coordinator.h"
#include "app/desktop/internal/stackui/render.h"
#include "app/desktop/internal/stackui/window.h"
#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/uigtk/window.h"
#include "internal/benchstat/stats.h"
#include "internal/localapi/client.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace {

using namespace kivo;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Line(const std::string& name, int64_t items, const benchstat::Latency& l, double goal_ms, double floor_ms) {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["items"] = items;
  j["median_ms"] = l.median_ms;
  j["p99_ms"] = l.p99_ms;
  j["goal_ms"] = goal_ms;
  j["floor_ms"] = floor_ms;
  j["ratio_to_floor"] = floor_ms > 0 ? l.median_ms / floor_ms : 0;
  j["meets_goal"] = l.median_ms <= goal_ms;
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

void CpuLine(const std::string& name, double seconds, double pct, double goal_pct, double floor_pct) {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["seconds"] = seconds;
  j["core_pct"] = pct;
  j["goal_pct"] = goal_pct;
  j["floor_pct"] = floor_pct;
  j["meets_goal"] = pct <= goal_pct;
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

stackhelper::Snapshot fifty() {
  stackhelper::Snapshot s;
  s.Active = true;
  s.Mode = "multi_select";
  s.DisplayModePref = "cursor";
  s.Capacity = 50;
  s.Full = true;
  s.ShortcutsActive = true;
  for (int i = 0; i < 50; ++i) {
    s.Items.push_back({.HistoryID = fmt::format("h{}", i),
                       .Kind = "text",
                       .Title = fmt::format("Clip number {} with a title long enough to be cut short", i)});
  }
  return s;
}

benchstat::Latency frames(ui::HeadlessWindow& win, const ui::HeadlessWindow::View& view, bool full, int reps) {
  for (int i = 0; i < 5; ++i) {
    win.Invalidate();
    win.Frame(view);
  }
  std::vector<double> ms;
  for (int i = 0; i < reps; ++i) {
    if (full) win.Invalidate();
    auto t0 = Steady::now();
    win.Frame(view);
    ms.push_back(Ms(Steady::now() - t0));
  }
  return benchstat::Summarize(std::move(ms));
}

void frameFigures() {
  runtime::Clock& clock = runtime::SystemClock();
  const stackhelper::Snapshot s = fifty();
  const stackui::Actions none;
  ui::HeadlessWindow empty(clock, 306, 170);
  const benchstat::Latency floor = frames(
      empty,
      [](ui::Ui& ui) {
        ui.Open(ui::Kind::Box, ui::Style{});
        ui.Close();
      },
      true, 300);
  ui::HeadlessWindow cursor(clock, 306, 170);
  cursor.SetClear(ui::Color::Rgba(0, 0, 0, 0));
  Line("stack_frame_cursor", 50,
       frames(
           cursor, [&](ui::Ui& ui) { stackui::Render(ui, "cursor", stackui::CatFrame{}, "zh-CN", s, none); }, true,
           300),
       3, floor.median_ms);
  ui::HeadlessWindow bar(clock, 604, 124);
  bar.SetClear(ui::Color::Rgba(0, 0, 0, 0));
  stackhelper::Snapshot bs = s;
  bs.ShortcutsActive = false;
  Line("stack_frame_bar", 50,
       frames(
           bar, [&](ui::Ui& ui) { stackui::Render(ui, stackui::kModeBar, stackui::CatFrame{}, "zh-CN", bs, none); },
           true, 300),
       3, floor.median_ms);
  int step = 0;
  Line("stack_frame_cat", 50,
       frames(
           cursor,
           [&](ui::Ui& ui) {
             stackui::CatFrame cat{.Mood = stackui::CatMood::Munch, .SubStep = (step++ / 2) % 4};
             stackui::Render(ui, "cursor", cat, "zh-CN", s, none);
           },
           false, 300),
       1.5, floor.median_ms);
}

// Band frames of cue_frame_band (the rest of the run with --band-only).
int bandReps = 300;

void cueFrameFigures(bool bandOnly) {
  runtime::Clock& clock = runtime::SystemClock();
  api::CueSlot slot;
  slot.cue_id = "bench";
  for (const auto& [key, title, icon] : {std::tuple{"host.open/url", "Open link", "link"},
                                         std::tuple{"host.copy/plain", "Copy as plain text", "copy"},
                                         std::tuple{"host.send/device", "Send to phone", "send"}}) {
    slot.actions.push_back({.key = key, .title = title, .icon = icon});
  }
  const cue::ReceiveSnapshot receive{.OperationID = "op",
                                     .Phase = cue::ReceivePhaseActive,
                                     .PeerName = "Laptop",
                                     .ContentKind = "file",
                                     .FileCount = 1,
                                     .BytesReceived = 40 << 20,
                                     .TotalBytes = 96 << 20,
                                     .Fraction = 40.f / 96};
  const int width = std::max(cue::estimateActionWidth(&slot, "space"), cue::estimateReceiveWidth("en", &receive)) + 64;
  const cue::PillCallbacks none;
  ui::HeadlessWindow empty(clock, width, cue::kWindowHeight);
  const benchstat::Latency floor = frames(
      empty,
      [](ui::Ui& ui) {
        ui.Open(ui::Kind::Box, ui::Style{});
        ui.Close();
      },
      true, 300);

  // A transfer's pill ticked sixty times a second: `tick` moves its state
  // to the n-th tick before each frame.
  auto transferLine = [&](const char* name, int reps, const std::function<void(cue::PillState&, int)>& tick) {
    cue::PillState st;
    st.Receive = receive;
    st.Language = "en";
    int n = 0;
    ui::HeadlessWindow win(clock, width, cue::kWindowHeight);
    win.SetClear(ui::Color::Rgba(0, 0, 0, 0));
    Line(name, 1,
         frames(
             win,
             [&](ui::Ui& ui) {
               tick(st, ++n);
               cue::RenderPill(ui, none, st, false);
             },
             false, reps),
         1.5, floor.median_ms);
  };
  // Only time moves (the bytes stand still): the highlight band's run
  // over the bar, with the badge's bob.
  transferLine("cue_frame_band", bandReps, [](cue::PillState& st, int n) { st.AnimTime = n / 60.0; });

  if (bandOnly) return;

  cue::PillState full;
  full.Slot = slot;
  full.Language = "en";
  full.Shortcut = "space";
  full.Progress = 0.6f;
  ui::HeadlessWindow pill(clock, width, cue::kWindowHeight);
  pill.SetClear(ui::Color::Rgba(0, 0, 0, 0));
  Line("cue_frame_full", 3, frames(pill, [&](ui::Ui& ui) { cue::RenderPill(ui, none, full, false); }, true, 300), 3,
       floor.median_ms);

  // The bar moves and the badge bobs: what each tick of a transfer draws.
  // Half a MiB of the 96 moves the bar's and the wash's edges about two
  // pixels (a move under one draws the same picture and repaints nothing);
  // the bytes run from 8 to 88 MiB and start again.
  transferLine("cue_frame_progress", 300, [](cue::PillState& st, int n) {
    st.AnimTime = n / 60.0;
    st.Receive->BytesReceived = (8LL << 20) + (n * (512LL << 10)) % (80LL << 20);
    st.Receive->Fraction = static_cast<float>(st.Receive->BytesReceived) / static_cast<float>(st.Receive->TotalBytes);
  });

  cue::PillState morph;
  morph.Slot = slot;
  morph.PrevRecv = receive;
  morph.PrevRecv->Phase = cue::ReceivePhaseDone;
  morph.PrevRecv->Fraction = 1;
  morph.Language = "en";
  morph.Shortcut = "space";
  morph.Progress = 1;
  ui::HeadlessWindow morphing(clock, width, cue::kWindowHeight);
  morphing.SetClear(ui::Color::Rgba(0, 0, 0, 0));
  int step = 0;
  Line("cue_frame_morph", 3,
       frames(
           morphing,
           [&](ui::Ui& ui) {
             // Through the whole cross-fade, again and again.
             morph.MorphT = static_cast<float>(step++ % 30) / 30;
             morph.AnimTime = step / 60.0;
             cue::RenderPill(ui, none, morph, false);
           },
           false, 300),
       1.5, floor.median_ms);
}

bool submit(api::Client& c, int n, std::string* id) {
  api::SubmitInput in;
  in.request_id = fmt::format("overlay-bench-{}-{}", ::getpid(), n);
  in.local_only = true;
  const std::string text = fmt::format("overlay bench clip {}", n);
  in.snapshot = api::PlainTextSnapshot(text);
  auto r = c.Submit(runtime::Context::Background(), in);
  if (!r || r->phase != "committed") return false;
  *id = r->raw.is_object() ? r->raw.value("history_id", std::string()) : std::string();
  return !id->empty();
}

int firstCardFigures(const std::string& kivod) {
  char tmpl[] = "/tmp/overlay_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  std::unique_ptr<lifecycle::Process> process;
  struct Scratch {
    std::unique_ptr<lifecycle::Process>& process;
    const char* dir;
    ~Scratch() {
      if (process) (void)process->Stop();
      process.reset();
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } scratch{process, tmpl};
  const std::string profile = std::string(tmpl) + "/p", socket = profile + "/kivo.sock";
  fs::create_directories(profile);
  ::chmod(profile.c_str(), 0700);
  auto p = lifecycle::AcquireService(runtime::Context::Background(), profile, socket, kivod);
  if (!p || !*p) {
    std::fprintf(stderr, "overlay_bench: kivod: %s\n", p ? "not owned" : p.error().Text().c_str());
    return 1;
  }
  process = std::move(*p);
  api::Client client(socket);
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    std::string id;
    if (!submit(client, i, &id)) {
      std::fprintf(stderr, "overlay_bench: a clip was not committed\n");
      return 1;
    }
    ids.push_back(id);
  }
  auto reader = stackhelper::ClientHistory(&client);
  const benchstat::Latency floor = benchstat::Measure(50, [&] {
    auto item = reader->GetHistory(runtime::Context::Background(), ids[0]);
    if (item) (void)reader->HistoryPreview(runtime::Context::Background(), *item);
  });
  ui::HeadlessWindow win(runtime::SystemClock(), 306, 170);
  win.SetClear(ui::Color::Rgba(0, 0, 0, 0));
  bool loaded = true;
  const benchstat::Latency first = benchstat::Measure(20, [&] {
    stackhelper::Options o;
    o.history = reader.get();
    stackhelper::Coordinator c(std::move(o));
    stackhelper::Snapshot s = c.Start(runtime::Context::Background(), "multi_select", ids);
    loaded = loaded && s.Items.size() == 50;
    s.ShortcutsActive = true;
    win.Invalidate();
    win.Frame([&](ui::Ui& ui) { stackui::Render(ui, "cursor", stackui::CatFrame{}, "zh-CN", s, stackui::Actions{}); });
  });
  if (!loaded) std::fprintf(stderr, "overlay_bench: not every entry was loaded\n");
  Line("first_card_50", 50, first, 400, floor.median_ms);
  return 0;
}

// A private X server with openbox for the window's figures.
struct XServer {
  pid_t xvfb = -1, wm = -1;
  std::string name;
  ~XServer() {
    for (pid_t p : {wm, xvfb}) {
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
    }
  }
  static pid_t spawn(const std::vector<std::string>& args, int out_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (out_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, out_fd, out_fd);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  bool Start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                 fds[1]);
    ::close(fds[1]);
    std::string num;
    char ch;
    while (xvfb > 0 && ::read(fds[0], &ch, 1) == 1 && ch != '\n') num.push_back(ch);
    ::close(fds[0]);
    if (num.empty()) return false;
    name = ":" + num;
    ::setenv("DISPLAY", name.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    wm = spawn({"openbox", "--sm-disable"}, -1);
    ::Display* x = XOpenDisplay(name.c_str());
    if (!x) return false;
    bool up = false;
    for (int i = 0; i < 400 && !up; ++i) {
      up = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", True) != 0 && XInternAtom(x, "_NET_ACTIVE_WINDOW", True) != 0;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    XCloseDisplay(x);
    return up;
  }
};

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The window's run for `seconds` with `snap`, the pointer moved every 33 ms
// when `move`; the share of one core this process used meanwhile (the
// first second, the window's start, left out).
double windowCpu(const stackhelper::Snapshot& snap, double seconds, bool move, const std::string& display) {
  stackui::SignalQueue q;
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::atomic<double> pct{0};
  std::thread meter([&, ctx = ctx, cancel = cancel] {
    ::Display* x = move ? XOpenDisplay(display.c_str()) : nullptr;
    auto tick = [&](Steady::duration d) {
      const auto end = Steady::now() + d;
      int i = 0;
      while (Steady::now() < end && !ctx.Done()) {
        if (x) {
          XTestFakeMotionEvent(x, -1, 200 + (i * 7) % 600, 200 + (i * 3) % 300, CurrentTime);
          XFlush(x);
          ++i;
        }
        std::this_thread::sleep_for(33ms);
      }
    };
    tick(1s);
    const double c0 = cpuSeconds();
    const auto t0 = Steady::now();
    tick(std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds)));
    const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
    pct = 100.0 * (cpuSeconds() - c0) / wall;
    if (x) XCloseDisplay(x);
    cancel();
  });
  stackui::WindowOptions o;
  o.context = ctx;
  o.signals = &q;
  o.initial = snap;
  (void)stackui::RunWindow(std::move(o));
  meter.join();
  return pct.load();
}

}  // namespace

int main(int argc, char** argv) {
  std::string kivod;
  double seconds = 5;
  bool bandOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--kivod" && i + 1 < argc) {
      kivod = argv[++i];
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--band-only" && i + 1 < argc) {
      // Only cue_frame_band, over N frames: a profiler's run.
      bandOnly = true;
      bandReps = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: overlay_bench [--kivod PATH] [--seconds N] [--band-only FRAMES]\n");
      return 2;
    }
  }
  if (kivod.empty()) {
#ifdef KIVOD_PATH
    kivod = KIVOD_PATH;
#else
    kivod = (fs::path(fs::read_symlink("/proc/self/exe")).parent_path() / "kivod").string();
#endif
  }
  if (bandOnly) {
    cueFrameFigures(true);
    return 0;
  }
  frameFigures();
  cueFrameFigures(false);
  if (int rc = firstCardFigures(kivod); rc != 0) return rc;

  XServer d;
  if (!d.Start()) {
    std::fprintf(stderr, "overlay_bench: no Xvfb with openbox: the window's figures are left out\n");
    return 0;
  }
  if (!uigtk::Init(nullptr, nullptr)) {
    std::fprintf(stderr, "overlay_bench: GTK could not open the display\n");
    return 1;
  }
  // Floor: this process doing nothing but moving the pointer.
  double floor_move = 0;
  {
    ::Display* x = XOpenDisplay(d.name.c_str());
    const double c0 = cpuSeconds();
    const auto t0 = Steady::now();
    for (int i = 0; Steady::now() - t0 < std::chrono::duration<double>(seconds); ++i) {
      XTestFakeMotionEvent(x, -1, 200 + (i * 7) % 600, 200 + (i * 3) % 300, CurrentTime);
      XFlush(x);
      std::this_thread::sleep_for(33ms);
    }
    floor_move = 100.0 * (cpuSeconds() - c0) / std::chrono::duration<double>(Steady::now() - t0).count();
    XCloseDisplay(x);
  }
  stackhelper::Snapshot s = fifty();
  CpuLine("follow_pointer_cpu", seconds, windowCpu(s, seconds, true, d.name), 2, floor_move);
  s.ShortcutsActive = false;
  CpuLine("bar_idle_cpu", seconds, windowCpu(s, seconds, false, d.name), 0.3, 0);
  return 0;
}
