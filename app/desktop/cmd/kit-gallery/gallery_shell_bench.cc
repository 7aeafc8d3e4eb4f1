// gallery_shell_bench: frame times of the main window's shell (the kit
// page's "workspace-shell" section) on this machine's CPU, each beside its
// floor, as JSON lines.
//
// Frames are drawn headlessly, with the layout and painting a window uses:
// a full frame at 1280x800 (zoom 1 and 1.5), every frame of the sidebar
// overlay opening and closing at 800x600, the first frame after the window
// crosses 900, and a frame holding a megabyte of text on one line in a
// highlighted text (steady, and with the search terms changing on every
// frame), beside the runs of the whole megabyte that each frame computed
// before the text was cut to what shows. The floor of a frame is filling the same buffer once; the floor
// of the highlighted megabyte is the same frame showing a plain label.
#include <cairo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/desktop/cmd/kit-gallery/gallery_shell.h"
#include "app/desktop/internal/desktopkit/highlight.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/revorir/kit.h"
#include "internal/benchstat/stats.h"

namespace kivo::kitgallery {
namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Shell {
  Shell(int w, int h, float zoom = 1) : win(clock, w, h) { state.zoom = zoom; }
  void Frame() {
    win.Frame(
        [&](ui::Ui& ui) { kit.ScaledUiRoot(ui, [&] { ShellView(ui, kit, state, nullptr); }, state.zoom); });
  }
  double Timed(bool full) {
    clock.Advance(std::chrono::milliseconds(16));
    if (full) win.Invalidate();
    auto t0 = Clock::now();
    Frame();
    return Ms(t0, Clock::now());
  }
  runtime::FakeClock clock;
  desktopkit::Kit kit = desktopkit::For(false);
  ShellState state;
  ui::HeadlessWindow win;
};

std::vector<double> FullFrames(float zoom, int n) {
  Shell s(1280, 800, zoom);
  for (int i = 0; i < 5; ++i) s.Timed(true);
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) ms.push_back(s.Timed(true));
  return ms;
}

std::vector<double> Fills(int w, int h, double scale, int n) {
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w * scale),
                                                     static_cast<int>(h * scale));
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    cairo_t* cr = cairo_create(surf);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surf);
    ms.push_back(Ms(t0, Clock::now()));
  }
  cairo_surface_destroy(surf);
  return ms;
}

// Every frame of the overlay opening and then closing, `rounds` times.
std::vector<double> OverlayFrames(int rounds) {
  Shell s(800, 600);
  s.Frame();
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    for (bool hidden : {false, true}) {
      s.state.sidebar_hidden = hidden;
      for (int i = 0; i < 20; ++i) ms.push_back(s.Timed(false));
    }
  }
  return ms;
}

// The first frame after the window width crosses 900, both ways.
std::vector<double> CrossingFrames(int n) {
  Shell wide(1280, 800), narrow(880, 800);
  wide.Frame();
  narrow.Frame();
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    Shell& s = i % 2 == 0 ? narrow : wide;
    Shell& other = i % 2 == 0 ? wide : narrow;
    s.state = other.state;  // the same window's state, now at the other width
    ms.push_back(s.Timed(true));
  }
  return ms;
}

// A frame holding one line of a megabyte: highlighted (terms fixed, or new
// every frame), or as a plain label of what one line shows (the floor).
enum class Line { Steady, NewTerms, Plain };
std::vector<double> MegabyteLine(Line mode, int n) {
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 1280, 200);
  desktopkit::Kit kit = desktopkit::For(false);
  std::string text;
  while (text.size() < (1u << 20)) text += "剪贴板同步 clipboard sync, a long single line ";
  std::string plain(desktopkit::ShownPrefix(text, desktopkit::kHighlightShownPerLine));
  int frame = 0;
  auto view = [&](ui::Ui& ui) {
    kit.ScaledUiRoot(
        ui,
        [&] {
          ui.Key("line");
          if (mode == Line::Plain) {
            ui::TextStyle ts;
            revorir::dressType(ts, "body-regular");
            ts.single_line = true;
            ui.Text(plain, ts);
          } else {
            std::vector<std::string> terms{mode == Line::NewTerms ? "sync" + std::to_string(frame % 2) : "sync"};
            if (mode == Line::NewTerms && frame % 2 == 0) terms[0] = "同步";
            desktopkit::HighlightedText(kit, ui, text, terms, {.SingleLine = true});
          }
        },
        1);
  };
  for (int i = 0; i < 3; ++i) win.Frame(view);
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    ++frame;
    clock.Advance(std::chrono::milliseconds(16));
    win.Invalidate();
    auto t0 = Clock::now();
    win.Frame(view);
    ms.push_back(Ms(t0, Clock::now()));
  }
  return ms;
}

}  // namespace
}  // namespace kivo::kitgallery

int main() {
  using namespace kivo;
  using namespace kivo::kitgallery;
  if (auto f = revorir::LoadFonts(); !f) {
    std::fprintf(stderr, "%s\n", f.error().message().c_str());
    return 1;
  }
  benchstat::PrintLatency("floor.fill_1280x800", 200, benchstat::Summarize(Fills(1280, 800, 1, 200)));
  benchstat::PrintLatency("kit_shell_full_frame", 200, benchstat::Summarize(FullFrames(1, 200)));
  benchstat::PrintLatency("kit_shell_full_frame_zoom1.5", 200, benchstat::Summarize(FullFrames(1.5f, 200)));
  benchstat::PrintLatency("floor.fill_800x600", 200, benchstat::Summarize(Fills(800, 600, 1, 200)));
  benchstat::PrintLatency("kit_overlay_frame", 400, benchstat::Summarize(OverlayFrames(10)));
  benchstat::PrintLatency("kit_resize_across_900", 100, benchstat::Summarize(CrossingFrames(100)));
  benchstat::PrintLatency("floor.plain_line_frame", 100, benchstat::Summarize(MegabyteLine(Line::Plain, 100)));
  benchstat::PrintLatency("highlight_1mib_line_frame", 100, benchstat::Summarize(MegabyteLine(Line::Steady, 100)));
  benchstat::PrintLatency("highlight_1mib_line_new_terms_frame", 100,
                          benchstat::Summarize(MegabyteLine(Line::NewTerms, 100)));
  // What the cut saves: the runs of the whole megabyte, as a frame took
  // them before (without its shaping).
  std::string text;
  while (text.size() < (1u << 20)) text += "剪贴板同步 clipboard sync, a long single line ";
  benchstat::PrintLatency("highlight_runs_whole_1mib", 20, benchstat::Measure(20, [&] {
                            auto r = desktopkit::highlightRuns(text, {"sync"});
                            if (r.runs.empty()) std::abort();
                          }));
  return 0;
}
