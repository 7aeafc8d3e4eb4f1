// gallery_bench: frame times of the kit gallery on this machine's CPU, each
// beside its floor, as JSON lines.
//
//   gallery_bench [--gallery PATH] [--load N] [--only devices|collections]
//
// Frames are drawn headlessly with the same layout and painting a window
// uses: a full frame at 1280x800 (scale 1 and 2), a frame in which one
// button's hover animation runs (damage only), a scroll step of the long
// list (pixels moved, strip painted), the widget kit's page (kit_full_frame,
// and zoomed by 1.5), a character typed into the kit page's token search
// (kit_key_latency, beside the same page's frame without input; the kit
// lines have a "_cpu" twin timed on the thread's CPU clock), and the
// layout of 1,000 history-row
// labels with the shaping cache warm and cold, and the device widgets
// (the action dock's morph frames, the transfer ring's frames with the
// area they repaint, and the frames either asks for at rest). The floor of a frame is
// filling the same buffer once (what any frame costs at least). With
// --gallery and a DISPLAY, it also starts the real program and reports its
// resident memory and its wake-ups a second while idle, beside the floor of
// the same host showing an empty window (GTK, the display connection and
// the frame buffer, without fonts, icons or controls), for the design
// system's page and for the kit page (--page kit). --only collections
// prints the collections page's lines alone, and with --gallery the
// resident memory of that page holding 100 thumbnails of its own (as the
// list and as the grid).
//
// The kit's colour lookup (`Color`) and the kit page's translation (`tr`,
// with the page's language set) are timed per call and their allocations
// counted (every operator new of the process is counted), beside the floor
// of hashing the same names once.
//
// Under load: full frames alternate with buffer fills so that both see the
// same machine; each is timed on the wall clock and on the thread's CPU
// clock (what the frame itself costs, without the time other processes
// took the core). --load N adds N spinning threads for that measure, so a
// heavy load is reproducible on an idle machine; the load average is
// printed beside it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cairo.h>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <new>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "app/desktop/cmd/kit-gallery/gallery.h"
#include "app/desktop/cmd/kit-gallery/gallery_collections.h"
#include "app/desktop/cmd/kit-gallery/gallery_collections_grid.h"
#include "app/desktop/cmd/kit-gallery/gallery_kit.h"
#include "app/desktop/internal/desktopkit/actionbar.h"
#include "app/desktop/internal/desktopkit/transfer.h"
#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/uigtk/window.h"
#include "app/desktop/revorir/kit.h"
#include "internal/benchstat/stats.h"

extern char** environ;

// Every allocation of the process, so a figure can say whether the code it
// times allocates.
namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kivo::kitgallery {
namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

using benchstat::ThreadCpuMs;

// The gallery page over a thousand history rows on a 1280 x 800 headless
// window of a fake clock: the scene of the page's frame figures.
struct GalleryScene {
  runtime::FakeClock clock;
  ui::HeadlessWindow win;
  GalleryState st;
  explicit GalleryScene(double scale = 1) : win(clock, 1280, 800, scale) { st.rows = HistoryRows(1000); }
  void Frame() {
    win.Frame([this](ui::Ui& ui) { GalleryView(ui, st); });
  }
  // Whole frames before the timed ones: fonts, glyph caches, the first
  // layout.
  void Warm() {
    for (int i = 0; i < 5; ++i) {
      win.Invalidate();
      Frame();
    }
  }
};

std::vector<double> FullFrames(double scale, int n) {
  GalleryScene g(scale);
  g.Warm();
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    g.clock.Advance(std::chrono::milliseconds(16));
    g.win.Invalidate();
    auto t0 = Clock::now();
    g.Frame();
    ms.push_back(Ms(t0, Clock::now()));
  }
  return ms;
}

// Frame times on the wall clock and on the thread's CPU clock (what the
// frame itself cost, without the time other processes took the core).
struct Times {
  std::vector<double> wall, cpu;
};

// Full frames of the kit page (kit-gallery --page kit) at 1280x800, the
// interface zoomed by `zoom` (the main window's content scale).
Times KitFullFrames(float zoom, int n) {
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 1280, 800);
  KitPageState st;
  st.still = true;
  st.scale = zoom;
  auto view = [&](ui::Ui& ui) { KitPageView(ui, st); };
  for (int i = 0; i < 5; ++i) {
    win.Invalidate();
    win.Frame(view);
  }
  Times t;
  for (int i = 0; i < n; ++i) {
    clock.Advance(std::chrono::milliseconds(16));
    win.Invalidate();
    auto t0 = Clock::now();
    double c0 = ThreadCpuMs();
    win.Frame(view);
    t.cpu.push_back(ThreadCpuMs() - c0);
    t.wall.push_back(Ms(t0, Clock::now()));
  }
  return t;
}

// A key typed into the shell's token search on the kit page: Ctrl+F puts
// the focus there, then each measured frame delivers one character (which
// opens the suggestions) and draws the window as a host presents it, only
// the damage repainted. A Backspace frame between them, not measured,
// puts the text back. The floor is the same page's frame with no input.
struct KeyLatency {
  std::vector<double> key, key_cpu, idle;
};
KeyLatency KitKeyLatency(int n) {
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 1280, 800);
  KitPageState st;
  st.still = true;
  auto view = [&](ui::Ui& ui) { KitPageView(ui, st); };
  for (int i = 0; i < 5; ++i) win.Frame(view);
  win.Key("f", ui::kCtrl);
  for (int i = 0; i < 3; ++i) win.Frame(view);
  KeyLatency out;
  for (int i = 0; i < n; ++i) {
    clock.Advance(std::chrono::milliseconds(16));
    win.Type("i");
    auto t0 = Clock::now();
    double c0 = ThreadCpuMs();
    win.Frame(view);
    out.key_cpu.push_back(ThreadCpuMs() - c0);
    out.key.push_back(Ms(t0, Clock::now()));
    // The figure means nothing unless the key reached the field.
    bool typed = false;
    for (const ui::Element& e : win.ui().elements()) typed = typed || (e.role == "combobox" && e.value == "i");
    if (!typed) {
      std::fprintf(stderr, "kit_key_latency: the key did not reach the token search\n");
      std::exit(1);
    }
    clock.Advance(std::chrono::milliseconds(16));
    win.FramesDue(view);
    win.Key("Backspace");
    win.Frame(view);
    win.FramesDue(view);
    clock.Advance(std::chrono::milliseconds(16));
    t0 = Clock::now();
    win.Frame(view);
    out.idle.push_back(Ms(t0, Clock::now()));
  }
  return out;
}

// The device widgets, each alone in a 900 x 500 window drawn as a host
// draws it (only the damage repainted). Dock morph: every frame while the
// glass springs from the idle row to the five-device sheet and back.
// Ring: frames of a running transfer ring (tone 2), with the area each
// repaints. Idle: the frames asked for within 5 s of rest (after the dock
// settled; the ring under reduced motion; a phase change under reduced
// motion), which a window turns into wake-ups.
struct DeviceFigures {
  std::vector<double> morph, morph_cpu, ring;
  double ring_px = 0;
  int dock_idle = 0, ring_reduced = 0, dock_reduced = 0;
};

int FramesAskedWithin(runtime::FakeClock& clock, ui::HeadlessWindow& win, const ui::HeadlessWindow::View& view,
                      double ms) {
  int n = 0;
  double end = win.NowMs() + ms;
  while (auto next = win.ui().NextFrameAt()) {
    if (*next > end) break;
    clock.Advance(std::chrono::microseconds(static_cast<int64_t>((std::max(0.0, *next - win.NowMs()) + 1) * 1000)));
    win.Frame(view);
    ++n;
  }
  return n;
}

DeviceFigures DeviceWidgets(int cycles) {
  DeviceFigures out;
  desktopkit::Kit kit = desktopkit::For(false);
  for (bool reduced : {false, true}) {
    runtime::FakeClock clock;
    ui::HeadlessWindow win(clock, 900, 500);
    win.SetReducedMotion(reduced);
    bool open = false;
    desktopkit::ActionDockProps p;
    p.Floating = true;
    p.PickerOpen = &open;
    p.ShowPin = true;
    for (int i = 0; i < 5; ++i) {
      p.Targets.push_back({.ID = fmt::format("d{}", i), .Name = fmt::format("Device {}", i), .Online = i != 3});
    }
    ui::HeadlessWindow::View view = [&](ui::Ui& ui) {
      kit.ScaledUiRoot(ui, [&] { desktopkit::ActionDock(kit, ui, p); }, 1);
    };
    win.Frame(view);
    win.Frame(view);
    FramesAskedWithin(clock, win, view, 5000);
    if (!reduced) {
      // Two changes unmeasured first: the sheet's texts shaped once, as any
      // window has after its first use.
      for (int c = 0; c < 2; ++c) {
        open = !open;
        clock.Advance(std::chrono::milliseconds(16));
        win.Frame(view);
        FramesAskedWithin(clock, win, view, 5000);
      }
      for (int c = 0; c < cycles; ++c) {
        open = !open;
        clock.Advance(std::chrono::milliseconds(16));
        auto t0 = Clock::now();
        double c0 = ThreadCpuMs();
        win.Frame(view);
        out.morph.push_back(Ms(t0, Clock::now()));
        out.morph_cpu.push_back(ThreadCpuMs() - c0);
        while (auto next = win.ui().NextFrameAt()) {
          clock.Advance(std::chrono::microseconds(
              static_cast<int64_t>((std::max(0.0, *next - win.NowMs()) + 1) * 1000)));
          t0 = Clock::now();
          c0 = ThreadCpuMs();
          win.Frame(view);
          out.morph.push_back(Ms(t0, Clock::now()));
          out.morph_cpu.push_back(ThreadCpuMs() - c0);
        }
      }
      out.dock_idle = FramesAskedWithin(clock, win, view, 5000);
    } else {
      open = true;
      clock.Advance(std::chrono::milliseconds(16));
      win.Frame(view);
      out.dock_reduced = FramesAskedWithin(clock, win, view, 5000);
    }
  }
  for (bool reduced : {false, true}) {
    runtime::FakeClock clock;
    ui::HeadlessWindow win(clock, 900, 500);
    win.SetReducedMotion(reduced);
    desktopkit::TransferCenterProps p;
    p.Visible = true;
    p.Tone = desktopkit::StatusAccent;
    p.Direction = 2;
    p.Badge = "3";
    ui::HeadlessWindow::View view = [&](ui::Ui& ui) {
      kit.ScaledUiRoot(ui, [&] { desktopkit::TransferCenter(kit, ui, p); }, 1);
    };
    win.Frame(view);
    win.Frame(view);
    if (reduced) {
      out.ring_reduced = FramesAskedWithin(clock, win, view, 5000);
      continue;
    }
    double px = 0;
    for (int i = 0; i < cycles * 20; ++i) {
      clock.Advance(std::chrono::milliseconds(16));
      auto t0 = Clock::now();
      win.Frame(view);
      out.ring.push_back(Ms(t0, Clock::now()));
      px += win.last_damage_pixels();
    }
    out.ring_px = px / (cycles * 20);
  }
  return out;
}

void PrintDeviceWidgets() {
  DeviceFigures d = DeviceWidgets(40);
  benchstat::PrintLatency("devices.dock_morph_frame", static_cast<int64_t>(d.morph.size()), benchstat::Summarize(d.morph));
  // The thread's CPU time of the same frames: the frame's own cost, without
  // the time other processes of a loaded machine took the core.
  benchstat::PrintLatency("devices.dock_morph_frame_cpu", static_cast<int64_t>(d.morph_cpu.size()),
                          benchstat::Summarize(d.morph_cpu));
  benchstat::PrintValue("devices.dock_morph_frames_per_change", 40, "frames", d.morph.size() / 40.0, 1);
  benchstat::PrintLatency("devices.transfer_ring_frame", static_cast<int64_t>(d.ring.size()), benchstat::Summarize(d.ring));
  benchstat::PrintValue("devices.transfer_ring_painted_px", static_cast<int64_t>(d.ring.size()), "px", d.ring_px, 0);
  benchstat::PrintValue("devices.dock_idle_frames_in_5s", 1, "frames", d.dock_idle, 0);
  benchstat::PrintValue("devices.dock_reduced_motion_frames_in_5s", 1, "frames", d.dock_reduced, 0);
  benchstat::PrintValue("devices.transfer_ring_reduced_motion_frames_in_5s", 1, "frames", d.ring_reduced, 0);
}

double LoadAverage() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

struct Loaded {
  std::vector<double> frame_wall, frame_cpu, fill_wall, fill_cpu;
};

// Full frames and buffer fills, alternating, with `spinners` busy threads.
Loaded UnderLoad(int n, int spinners) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> spin;
  for (int i = 0; i < spinners; ++i) {
    spin.emplace_back([&stop] {
      volatile unsigned long x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  }
  GalleryScene g;
  g.Warm();
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1280, 800);
  Loaded out;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    double c0 = ThreadCpuMs();
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 1, (i % 2) / 2.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    out.fill_cpu.push_back(ThreadCpuMs() - c0);
    out.fill_wall.push_back(Ms(t0, Clock::now()));

    g.clock.Advance(std::chrono::milliseconds(16));
    g.win.Invalidate();
    t0 = Clock::now();
    c0 = ThreadCpuMs();
    g.Frame();
    out.frame_cpu.push_back(ThreadCpuMs() - c0);
    out.frame_wall.push_back(Ms(t0, Clock::now()));
  }
  cairo_surface_destroy(s);
  stop = true;
  for (auto& t : spin) t.join();
  return out;
}

std::vector<double> Floor(double scale, int n) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(1280 * scale),
                                                  static_cast<int>(800 * scale));
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 1, (i % 2) / 2.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    ms.push_back(Ms(t0, Clock::now()));
  }
  cairo_surface_destroy(s);
  return ms;
}

std::vector<double> AnimatingButton(int rounds) {
  GalleryScene g;
  g.Frame();
  g.Frame();
  const ui::Element* p = g.win.ui().Find("primary");
  float x = p->rect.x + 5, y = p->rect.y + 5;
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    // Hover in, then out: the gradient blends over 150 ms each way.
    for (int phase = 0; phase < 2; ++phase) {
      if (phase == 0) g.win.Move(x, y); else g.win.Move(1, 1);
      for (int f = 0; f < 12; ++f) {
        auto t0 = Clock::now();
        g.Frame();
        ms.push_back(Ms(t0, Clock::now()));
        g.clock.Advance(std::chrono::milliseconds(16));
      }
    }
  }
  return ms;
}

std::vector<double> ScrollSteps(int n, double* area_px) {
  GalleryScene g;
  g.Frame();
  g.Frame();
  const ui::Element* list = g.win.ui().Find("history");
  float x = list->rect.x + 40, y = list->rect.y + 40;
  std::vector<double> ms;
  double area = 0;
  for (int i = 0; i < n; ++i) {
    g.win.Wheel(x, y, 48);
    auto t0 = Clock::now();
    g.Frame();
    ms.push_back(Ms(t0, Clock::now()));
    area += g.win.last_damage_pixels();
    g.clock.Advance(std::chrono::milliseconds(16));
  }
  *area_px = area / n;
  return ms;
}

std::vector<double> Labels(bool warm, int rounds) {
  std::vector<std::string> rows = HistoryRows(1000);
  ui::TextStyle ts;
  revorir::dressType(ts, "body-2-regular");
  ts.single_line = true;
  std::vector<double> ms;
  ui::TextEngine engine;
  for (int r = 0; r < rounds; ++r) {
    if (!warm) engine.Clear();
    if (warm && r == 0) {
      for (auto& row : rows) engine.Layout(row, {}, ts, 560);
    }
    auto t0 = Clock::now();
    for (auto& row : rows) engine.Layout(row, {}, ts, 560);
    ms.push_back(Ms(t0, Clock::now()));
  }
  return ms;
}

struct ProcStat {
  long rss_kb = 0, anon_kb = 0, file_kb = 0, shmem_kb = 0;
  long switches = 0;
};

ProcStat Read(pid_t pid) {
  ProcStat s;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("RssAnon:", 0) == 0) s.anon_kb = std::atol(line.c_str() + 8);
    if (line.rfind("RssFile:", 0) == 0) s.file_kb = std::atol(line.c_str() + 8);
    if (line.rfind("RssShmem:", 0) == 0) s.shmem_kb = std::atol(line.c_str() + 9);
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.switches += std::atol(line.c_str() + 24);
    if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) s.switches += std::atol(line.c_str() + 27);
  }
  return s;
}

// Wake-ups of every thread of the process (whatever their ids).
long Switches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "status");
    if (!f) continue;
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 27);
    }
  }
  return total;
}

// Starts argv, lets it settle, and reads its wake-ups over 5 s and its
// resident memory.
struct Sampled {
  double wakeups_per_second = 0;
  ProcStat st;
};
std::optional<Sampled> Sample(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  long s0 = Switches(pid);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  long s1 = Switches(pid);
  Sampled out{(s1 - s0) / 5.0, Read(pid)};
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return out;
}

// Time and allocations per call of `fn` over n calls (after a warm-up
// that fills whatever the calls keep).
struct PerCall {
  double ns = 0;
  double allocations = 0;
};
PerCall TimePerCall(int n, const std::function<size_t(int)>& fn) {
  volatile size_t sink = 0;
  for (int i = 0; i < 1000; ++i) sink = sink + fn(i);
  long a0 = g_allocations.load();
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) sink = sink + fn(i);
  auto t1 = Clock::now();
  long a1 = g_allocations.load();
  return {std::chrono::duration<double, std::nano>(t1 - t0).count() / n, static_cast<double>(a1 - a0) / n};
}

// Colour names as the kit's widgets ask for them.
constexpr const char* kColorNames[] = {"text-primary",       "background-full",       "separator-border",
                                       "text-error-primary", "accent-500",            "dialog-backdrop",
                                       "text-secondary",     "background-primary-default"};
// Texts of the kit page, short and long.
constexpr const char* kPageTexts[] = {"保存", "取消", "开机时启动", "对话框与面板", "仅在需要时更改这些设置。",
                                      "在另一台设备上登录同一账号后，它会出现在这里。", "清除历史记录？", "完成"};

void Lookups() {
  constexpr int n = 2'000'000;
  for (bool dark : {false, true}) {
    desktopkit::Kit kit = desktopkit::For(dark);
    PerCall c = TimePerCall(n, [&](int i) {
      ui::Color col = kit.Color(kColorNames[i & 7]);
      return static_cast<size_t>(col.r + col.a);
    });
    std::string name = std::string("kit.color_") + (dark ? "dark" : "light");
    benchstat::PrintValue(name + "_ns_per_call", n, "ns", c.ns, 1);
    benchstat::PrintValue(name + "_allocations_per_call", n, "allocations", c.allocations, 3);
  }
  PerCall hash = TimePerCall(n, [](int i) { return std::hash<std::string_view>{}(kColorNames[i & 7]); });
  benchstat::PrintValue("floor.color_name_hash_ns_per_call", n, "ns", hash.ns, 1);

  for (const char* language : {"en", "de", "zh-CN"}) {
    KitPageState st;
    st.language = language;
    runtime::FakeClock clock;
    ui::HeadlessWindow win(clock, 64, 64);
    desktopkit::Kit kit = desktopkit::For(false);
    KitSectionCtx ctx{win.ui(), kit, st};
    PerCall t = TimePerCall(n, [&](int i) { return ctx.tr(kPageTexts[i & 7]).size(); });
    std::string name = std::string("kit.tr_") + language;
    benchstat::PrintValue(name + "_ns_per_call", n, "ns", t.ns, 1);
    benchstat::PrintValue(name + "_allocations_per_call", n, "allocations", t.allocations, 3);
  }
  // Two lookups are hashing the text and the language at least.
  PerCall th = TimePerCall(n, [](int i) {
    return std::hash<std::string_view>{}(kPageTexts[i & 7]) ^ std::hash<std::string_view>{}("en");
  });
  benchstat::PrintValue("floor.tr_text_and_language_hash_ns_per_call", n, "ns", th.ns, 1);
}

// The collections page: the grouped list at 500 items (beside 50 and
// 10,000), a wheel step through it, the grid of its 500 cards, and the
// search-hit runs of a title.
void CollectionsLines() {
  benchstat::PrintLatency("collections_list_frame", 500, benchstat::Summarize(CollectionsListFrames(500, 200)));
  benchstat::PrintLatency("collections_list_frame_50", 50, benchstat::Summarize(CollectionsListFrames(50, 200)));
  benchstat::PrintLatency("collections_list_frame_10000", 10000,
                          benchstat::Summarize(CollectionsListFrames(10000, 100)));
  {
    double px = 0;
    auto steps = CollectionsScrollSteps(200, &px);
    benchstat::PrintLatency("collections_scroll_step", 200, benchstat::Summarize(steps));
    benchstat::PrintValue("collections_scroll_step_painted_px", 200, "px", px, 0);
  }
  {
    GridFrameTimes g = CollectionsGridFrames(200);
    benchstat::PrintLatency("collections_grid_frame", 200, benchstat::Summarize(g.full));
    benchstat::PrintLatency("collections_grid_frame.wheel_step", 200, benchstat::Summarize(g.wheel));
    benchstat::PrintLatency("collections_grid_frame.arrow_key", 200, benchstat::Summarize(g.key));
  }
  benchstat::PrintLatency("collections_highlight_runs_us", 1000, benchstat::Summarize(CollectionsHighlightRunsUs(50)));
}

// The collections page's resident memory with 100 thumbnails of its own,
// as the list and as the grid, beside the empty window's.
void CollectionsProcess(const char* path, const char* self) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::printf("{\"name\":\"collections.process\",\"skipped\":\"no DISPLAY\"}\n");
    return;
  }
  auto floor = Sample({self, "--empty-window"});
  auto list = Sample({path, "--page", "collections", "--still", "--thumbs", "100"});
  auto grid = Sample({path, "--page", "collections", "--grid", "--still", "--thumbs", "100"});
  if (floor) benchstat::PrintValue("floor.empty_window_rss_mb", 1, "mb", floor->st.rss_kb / 1024.0, 1);
  const std::pair<const char*, const std::optional<Sampled>*> pages[] = {{"collections_page_100_thumbs", &list},
                                                                         {"collections_grid_page_100_thumbs", &grid}};
  for (const auto& [name, sampled] : pages) {
    const std::optional<Sampled>& s = *sampled;
    if (!s) continue;
    std::string n = name;
    benchstat::PrintValue(n + "_rss_mb", 1, "mb", s->st.rss_kb / 1024.0, 1);
    benchstat::PrintValue(n + "_rss_anon_mb", 1, "mb", s->st.anon_kb / 1024.0, 1);
    benchstat::PrintValue(n + "_rss_file_mb", 1, "mb", s->st.file_kb / 1024.0, 1);
    benchstat::PrintValue(n + "_rss_shmem_mb", 1, "mb", s->st.shmem_kb / 1024.0, 1);
    benchstat::PrintValue(n + "_idle_wakeups_per_second", 1, "per_second", s->wakeups_per_second, 1);
  }
}

void RealProgram(const char* path, const char* self) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::printf("{\"name\":\"gallery.process\",\"skipped\":\"no DISPLAY\"}\n");
    return;
  }
  auto floor = Sample({self, "--empty-window"});
  auto st = Sample({path, "--still"});
  auto kit = Sample({path, "--page", "kit", "--still"});
  if (!floor || !st) return;
  if (kit) {
    benchstat::PrintValue("gallery.kit_page_idle_wakeups_per_second", 1, "per_second", kit->wakeups_per_second, 1);
    benchstat::PrintValue("gallery.kit_page_idle_wakeups_in_5s", 1, "wakeups", kit->wakeups_per_second * 5, 0);
    benchstat::PrintValue("gallery.kit_page_rss_mb", 1, "mb", kit->st.rss_kb / 1024.0, 1);
    benchstat::PrintValue("gallery.kit_page_rss_anon_mb", 1, "mb", kit->st.anon_kb / 1024.0, 1);
    benchstat::PrintValue("gallery.kit_page_rss_file_mb", 1, "mb", kit->st.file_kb / 1024.0, 1);
  }
  benchstat::PrintValue("floor.empty_window_rss_mb", 1, "mb", floor->st.rss_kb / 1024.0, 1);
  benchstat::PrintValue("floor.empty_window_wakeups_per_second", 1, "per_second", floor->wakeups_per_second, 1);
  benchstat::PrintValue("gallery.idle_wakeups_per_second", 1, "per_second", st->wakeups_per_second, 1);
  benchstat::PrintValue("gallery.rss_mb", 1, "mb", st->st.rss_kb / 1024.0, 1);
  benchstat::PrintValue("gallery.rss_anon_mb", 1, "mb", st->st.anon_kb / 1024.0, 1);
  benchstat::PrintValue("gallery.rss_file_mb", 1, "mb", st->st.file_kb / 1024.0, 1);
  benchstat::PrintValue("gallery.rss_shmem_mb", 1, "mb", st->st.shmem_kb / 1024.0, 1);
  benchstat::PrintValue("gallery.rss_over_floor", 1, "ratio", static_cast<double>(st->st.rss_kb) / floor->st.rss_kb,
                        2);
}

// The memory floor: the same host with an empty window, no fonts loaded.
int EmptyWindow(int argc, char** argv) {
  if (!uigtk::Init(&argc, &argv)) return 1;
  uigtk::Window win("floor", 1280, 800, [](ui::Ui& ui) {
    ui.Open(ui::Kind::Box, ui::Style{});
    ui.Close();
  });
  win.Show();
  gtk_main();
  return 0;
}

}  // namespace
}  // namespace kivo::kitgallery

int main(int argc, char** argv) {
  using namespace kivo;
  using namespace kivo::kitgallery;
  if (argc > 1 && std::strcmp(argv[1], "--empty-window") == 0) return EmptyWindow(argc, argv);
  int spinners = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--load") == 0) spinners = std::atoi(argv[i + 1]);
  }
  if (auto f = revorir::LoadFonts(); !f) {
    std::fprintf(stderr, "%s\n", f.error().message().c_str());
    return 1;
  }
  // --only devices: the device widgets' lines alone; --only collections:
  // the collections page's (with --gallery, its memory too).
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--only") == 0 && std::strcmp(argv[i + 1], "devices") == 0) {
      PrintDeviceWidgets();
      return 0;
    }
    if (std::strcmp(argv[i], "--only") == 0 && std::strcmp(argv[i + 1], "collections") == 0) {
      CollectionsLines();
      for (int j = 1; j + 1 < argc; ++j) {
        if (std::strcmp(argv[j], "--gallery") == 0) CollectionsProcess(argv[j + 1], argv[0]);
      }
      return 0;
    }
  }
  Lookups();
  PrintDeviceWidgets();
  benchstat::PrintLatency("floor.fill_1280x800", 200, benchstat::Summarize(Floor(1, 200)));
  benchstat::PrintLatency("gallery.full_frame_1280x800", 200, benchstat::Summarize(FullFrames(1, 200)));
  for (float zoom : {1.f, 1.5f}) {
    Times t = KitFullFrames(zoom, 200);
    std::string name = zoom == 1 ? "kit_full_frame" : "kit_full_frame_zoom_1.5";
    benchstat::PrintLatency(name, 200, benchstat::Summarize(t.wall));
    benchstat::PrintLatency(name + "_cpu", 200, benchstat::Summarize(t.cpu));
  }
  {
    KeyLatency k = KitKeyLatency(200);
    benchstat::PrintLatency("kit_key_latency", 200, benchstat::Summarize(k.key));
    benchstat::PrintLatency("kit_key_latency_cpu", 200, benchstat::Summarize(k.key_cpu));
    benchstat::PrintLatency("floor.kit_idle_frame", 200, benchstat::Summarize(k.idle));
  }
  benchstat::PrintLatency("floor.fill_1280x800_scale2", 100, benchstat::Summarize(Floor(2, 100)));
  benchstat::PrintLatency("gallery.full_frame_1280x800_scale2", 100, benchstat::Summarize(FullFrames(2, 100)));
  benchstat::PrintLatency("gallery.animating_button_frame", 240, benchstat::Summarize(AnimatingButton(10)));
  double area = 0;
  auto scroll = ScrollSteps(200, &area);
  benchstat::PrintLatency("gallery.scroll_step", 200, benchstat::Summarize(scroll));
  benchstat::PrintValue("gallery.scroll_step_painted_px", 200, "px", area, 0);
  CollectionsLines();
  benchstat::PrintLatency("text.layout_1000_labels_warm", 50, benchstat::Summarize(Labels(true, 50)));
  benchstat::PrintLatency("text.layout_1000_labels_cold", 10, benchstat::Summarize(Labels(false, 10)));
  benchstat::PrintValue("machine.load_1m_before_loaded_run", spinners, "load", LoadAverage(), 2);
  Loaded l = UnderLoad(300, spinners);
  benchstat::PrintLatency("floor.fill_1280x800_loaded", 300, benchstat::Summarize(l.fill_wall));
  benchstat::PrintLatency("floor.fill_1280x800_loaded_cpu", 300, benchstat::Summarize(l.fill_cpu));
  benchstat::PrintLatency("gallery.full_frame_1280x800_loaded", 300, benchstat::Summarize(l.frame_wall));
  benchstat::PrintLatency("gallery.full_frame_1280x800_loaded_cpu", 300, benchstat::Summarize(l.frame_cpu));
  benchstat::PrintValue("machine.load_1m_after_loaded_run", spinners, "load", LoadAverage(), 2);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--gallery") == 0) RealProgram(argv[i + 1], argv[0]);
  }
  return 0;
}
