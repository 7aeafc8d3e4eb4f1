// gallery_bench: frame times of the kit gallery on this machine's CPU, each
// beside its floor, as JSON lines.
//
//   gallery_bench [--gallery PATH]
//
// Frames are drawn headlessly with the same layout and painting a window
// uses: a full frame at 1280x800 (scale 1 and 2), a frame in which one
// button's hover animation runs (damage only), a scroll step of the long
// list (pixels moved, strip painted), and the layout of 1,000 history-row
// labels with the shaping cache warm and cold. The floor of a frame is
// filling the same buffer once (what any frame costs at least). With
// --gallery and a DISPLAY, it also starts the real program and reports its
// resident memory and its wake-ups a second while idle.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cairo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "app/desktop/cmd/kit-gallery/gallery.h"
#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/revorir/kit.h"
#include "internal/benchstat/stats.h"

extern char** environ;

namespace kivo::kitgallery {
namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::vector<double> FullFrames(double scale, int n) {
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 1280, 800, scale);
  GalleryState st;
  st.rows = HistoryRows(1000);
  auto view = [&](ui::Ui& ui) { GalleryView(ui, st); };
  for (int i = 0; i < 5; ++i) {
    win.Invalidate();
    win.Frame(view);
  }
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    clock.Advance(std::chrono::milliseconds(16));
    win.Invalidate();
    auto t0 = Clock::now();
    win.Frame(view);
    ms.push_back(Ms(t0, Clock::now()));
  }
  return ms;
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
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 1280, 800);
  GalleryState st;
  st.rows = HistoryRows(1000);
  auto view = [&](ui::Ui& ui) { GalleryView(ui, st); };
  win.Frame(view);
  win.Frame(view);
  const ui::Element* p = win.ui().Find("primary");
  float x = p->rect.x + 5, y = p->rect.y + 5;
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    // Hover in, then out: the gradient blends over 150 ms each way.
    for (int phase = 0; phase < 2; ++phase) {
      if (phase == 0) win.Move(x, y); else win.Move(1, 1);
      for (int f = 0; f < 12; ++f) {
        auto t0 = Clock::now();
        win.Frame(view);
        ms.push_back(Ms(t0, Clock::now()));
        clock.Advance(std::chrono::milliseconds(16));
      }
    }
  }
  return ms;
}

std::vector<double> ScrollSteps(int n, double* area_px) {
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 1280, 800);
  GalleryState st;
  st.rows = HistoryRows(1000);
  auto view = [&](ui::Ui& ui) { GalleryView(ui, st); };
  win.Frame(view);
  win.Frame(view);
  const ui::Element* list = win.ui().Find("history");
  float x = list->rect.x + 40, y = list->rect.y + 40;
  std::vector<double> ms;
  double area = 0;
  for (int i = 0; i < n; ++i) {
    win.Wheel(x, y, 48);
    auto t0 = Clock::now();
    win.Frame(view);
    ms.push_back(Ms(t0, Clock::now()));
    area += win.last_damage_pixels();
    clock.Advance(std::chrono::milliseconds(16));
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
  long rss_kb = 0, anon_kb = 0, file_kb = 0;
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
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.switches += std::atol(line.c_str() + 24);
    if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) s.switches += std::atol(line.c_str() + 27);
  }
  return s;
}

// Wake-ups of every thread of the process.
long Switches(pid_t pid) {
  long total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (int tid = pid; tid < pid + 64; ++tid) {
    std::ifstream f(dir + "/" + std::to_string(tid) + "/status");
    if (!f) continue;
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 27);
    }
  }
  return total;
}

void RealProgram(const char* path) {
  if (!std::getenv("DISPLAY")) {
    std::printf("{\"name\":\"gallery.process\",\"skipped\":\"no DISPLAY\"}\n");
    return;
  }
  char still[] = "--still";
  char* argv[] = {const_cast<char*>(path), still, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  long s0 = Switches(pid);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  long s1 = Switches(pid);
  ProcStat st = Read(pid);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  benchstat::PrintValue("gallery.idle_wakeups_per_second", 1, "per_second", (s1 - s0) / 5.0, 1);
  benchstat::PrintValue("gallery.rss_mb", 1, "mb", st.rss_kb / 1024.0, 1);
  benchstat::PrintValue("gallery.rss_anon_mb", 1, "mb", st.anon_kb / 1024.0, 1);
  benchstat::PrintValue("gallery.rss_file_mb", 1, "mb", st.file_kb / 1024.0, 1);
}

}  // namespace
}  // namespace kivo::kitgallery

int main(int argc, char** argv) {
  using namespace kivo;
  using namespace kivo::kitgallery;
  if (auto f = revorir::LoadFonts(); !f) {
    std::fprintf(stderr, "%s\n", f.error().message().c_str());
    return 1;
  }
  benchstat::PrintLatency("floor.fill_1280x800", 200, benchstat::Summarize(Floor(1, 200)));
  benchstat::PrintLatency("gallery.full_frame_1280x800", 200, benchstat::Summarize(FullFrames(1, 200)));
  benchstat::PrintLatency("floor.fill_1280x800_scale2", 100, benchstat::Summarize(Floor(2, 100)));
  benchstat::PrintLatency("gallery.full_frame_1280x800_scale2", 100, benchstat::Summarize(FullFrames(2, 100)));
  benchstat::PrintLatency("gallery.animating_button_frame", 240, benchstat::Summarize(AnimatingButton(10)));
  double area = 0;
  auto scroll = ScrollSteps(200, &area);
  benchstat::PrintLatency("gallery.scroll_step", 200, benchstat::Summarize(scroll));
  benchstat::PrintValue("gallery.scroll_step_painted_px", 200, "px", area, 0);
  benchstat::PrintLatency("text.layout_1000_labels_warm", 50, benchstat::Summarize(Labels(true, 50)));
  benchstat::PrintLatency("text.layout_1000_labels_cold", 10, benchstat::Summarize(Labels(false, 10)));
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--gallery") == 0) RealProgram(argv[i + 1]);
  }
  return 0;
}
