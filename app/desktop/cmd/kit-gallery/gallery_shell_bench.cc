// gallery_shell_bench: frame times of the main window's shell (the kit
// page's "workspace-shell" section) on this machine's CPU, each beside its
// floor, as JSON lines.
//
// Frames are drawn headlessly, with the layout and painting a window uses:
// a full frame at 1280x800 (zoom 1 and 1.5) showing the history rows, and
// showing a settings page (rail, 20 sidebar rows, a 3-chip token search
// and a settings page: the main window's shell at its fullest); the frames a
// hovered sidebar row and a hovered menu row repaint; every frame of the
// sidebar overlay opening and closing at 800x600; the first frame after
// the window crosses 900; and a frame holding a megabyte of text on one
// line in a highlighted text (steady, and with the search terms changing
// on every frame), beside the runs of the whole megabyte that each frame
// computed before the text was cut to what shows. The floor of a frame is
// filling the same buffer once; the floor of the highlighted megabyte is
// the same frame showing a plain label. Each frame line has a "_cpu" twin
// timed on the thread's CPU clock, which a loaded machine does not inflate.
#include <cairo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "app/desktop/cmd/kit-gallery/gallery_shell.h"
#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/highlight.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/menus.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/revorir/kit.h"
#include "internal/benchstat/stats.h"

namespace kivo::kitgallery {
namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

using benchstat::ThreadCpuMs;

// Frame times on the wall clock and on the thread's CPU clock (what the
// frame itself cost, without the time other processes took the core: the
// machine these run on is often loaded).
struct Times {
  std::vector<double> wall, cpu;
};

struct Shell {
  Shell(int w, int h, float zoom = 1) : win(clock, w, h) { state.zoom = zoom; }
  void Frame() {
    win.Frame([&](ui::Ui& ui) { kit.ScaledUiRoot(ui, [&] { ShellView(ui, kit, state, content); }, state.zoom); });
  }
  void Timed(bool full, Times& t) {
    clock.Advance(std::chrono::milliseconds(16));
    if (full) win.Invalidate();
    auto t0 = Clock::now();
    double c0 = ThreadCpuMs();
    Frame();
    t.cpu.push_back(ThreadCpuMs() - c0);
    t.wall.push_back(Ms(t0, Clock::now()));
  }
  runtime::FakeClock clock;
  desktopkit::Kit kit = desktopkit::For(false);
  ShellState state;
  ui::HeadlessWindow win;
  std::function<void()> content;  // null: the shell's list of history rows
};

// A settings page in the shell's content, as the settings workspace
// shows one: two groups of rows with switches, a select and a slider.
struct SettingsPage {
  bool login = true, tray = false, sounds = true, sync = true;
  std::string language = "en";
  double volume = 0.4;
  void operator()(const desktopkit::Kit& kit, ui::Ui& ui) {
    desktopkit::SettingsContent(kit, ui, "设置", [&] {
      desktopkit::SettingsGroup(kit, ui, "启动", {}, "更改后立即生效。", [&] {
        Switch(kit, ui, "login", "开机时启动", "登录后在后台启动 Kivo。", &login);
        Switch(kit, ui, "tray", "在托盘中显示", "", &tray);
        ui.Key("language");
        desktopkit::SettingsRow(kit, ui, "界面语言", "", false, {}, [&] {
          desktopkit::Select(kit, ui,
                             {.Items = {{"zh-CN", "简体中文"}, {"en", "English"}, {"de", "Deutsch"}},
                              .Value = &language,
                              .Compact = true});
        });
      });
      desktopkit::SettingsGroup(kit, ui, "同步", {}, "", [&] {
        Switch(kit, ui, "sync", "自动同步", "复制的内容会发送到你的其他设备。", &sync);
        Switch(kit, ui, "sounds", "提示音", "", &sounds);
        ui.Key("volume");
        desktopkit::SettingsRow(kit, ui, "音量", "", false, {}, [&] {
          ui::Style w;
          w.width = 180;
          ui.Open(ui::Kind::Box, w);
          desktopkit::Slider(kit, ui, &volume, {.Label = "音量", .Min = 0, .Max = 1, .Step = 0.05, .HideValue = true});
          ui.Close();
        });
      });
    });
  }
  static void Switch(const desktopkit::Kit& kit, ui::Ui& ui, const char* key, const char* label, const char* desc,
                     bool* v) {
    ui.Key(key);
    desktopkit::SettingsRow(kit, ui, label, desc, false, {},
                            [&] { desktopkit::Checkbox(kit, ui, v, label, true, false); });
  }
};

Times FullFrames(float zoom, int n, bool settings = false) {
  Shell s(1280, 800, zoom);
  SettingsPage page;
  if (settings) s.content = [&] { page(s.kit, s.win.ui()); };
  Times warm, t;
  for (int i = 0; i < 5; ++i) s.Timed(true, warm);
  for (int i = 0; i < n; ++i) s.Timed(true, t);
  return t;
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
Times OverlayFrames(int rounds) {
  Shell s(800, 600);
  s.Frame();
  Times t;
  for (int r = 0; r < rounds; ++r) {
    for (bool hidden : {false, true}) {
      s.state.sidebar_hidden = hidden;
      for (int i = 0; i < 20; ++i) s.Timed(false, t);
    }
  }
  return t;
}

// Every frame that repaints something while the pointer moves between
// two rows (the move, and the hover's colour blend after it), presented as
// a host presents them (only the damage repainted): sidebar rows of the
// shell, or rows of a menu opened over its content.
Times HoverFrames(bool menu, int rounds) {
  Shell s(1280, 800);
  bool open = true;
  std::vector<desktopkit::MenuEntry> entries = {
      {.ID = "copy", .Label = "复制", .Icon = "copy", .Shortcut = "Ctrl+C"},
      {.ID = "pin", .Label = "固定", .Icon = "pin"},
      {.ID = "tag", .Label = "添加标签", .Icon = "tag"},
      {.Separator = true},
      {.ID = "delete", .Label = "删除", .Icon = "delete", .Destructive = true}};
  if (menu) {
    s.content = [&] {
      ui::Ui& ui = s.win.ui();
      ui.Key("bench-menu");
      desktopkit::Menu(s.kit, ui, {.Entries = entries, .Label = "更多", .Open = &open});
    };
  }
  for (int i = 0; i < 3; ++i) s.Frame();
  const char* keys[2] = {menu ? "copy" : "pinned", menu ? "tag" : "images"};
  float x[2], y[2];
  for (int k = 0; k < 2; ++k) {
    const ui::Element* e = s.win.ui().Find(keys[k]);
    if (!e) {
      std::fprintf(stderr, "hover bench: no row %s\n", keys[k]);
      std::exit(1);
    }
    x[k] = e->rect.x + e->rect.w / 2;
    y[k] = e->rect.y + e->rect.h / 2;
  }
  Times t;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      s.win.Move(x[k], y[k]);
      for (int f = 0; f < 12; ++f) {
        Times one;
        s.Timed(false, one);
        if (s.win.last_damage_pixels() == 0) continue;  // an idle frame: nothing presented
        t.wall.push_back(one.wall[0]);
        t.cpu.push_back(one.cpu[0]);
      }
    }
  }
  // The figure means nothing unless each move showed on screen.
  if (menu && !open) {
    std::fprintf(stderr, "hover bench: the menu closed\n");
    std::exit(1);
  }
  if (t.wall.size() < static_cast<size_t>(2 * rounds)) {
    std::fprintf(stderr, "hover bench: a move repainted nothing\n");
    std::exit(1);
  }
  return t;
}

// The first frame after the window width crosses 900, both ways.
Times CrossingFrames(int n) {
  Shell wide(1280, 800), narrow(880, 800);
  wide.Frame();
  narrow.Frame();
  Times t;
  for (int i = 0; i < n; ++i) {
    Shell& s = i % 2 == 0 ? narrow : wide;
    Shell& other = i % 2 == 0 ? wide : narrow;
    s.state = other.state;  // the same window's state, now at the other width
    s.Timed(true, t);
  }
  return t;
}

// A frame holding one line of a megabyte: highlighted (terms fixed, or new
// every frame), or as a plain label of what one line shows (the floor).
enum class Line { Steady, NewTerms, Plain };
Times MegabyteLine(Line mode, int n) {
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
  Times t;
  for (int i = 0; i < n; ++i) {
    ++frame;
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

// A line of wall-clock times and one of CPU times ("<name>_cpu").
void Print(const std::string& name, const Times& t) {
  benchstat::PrintLatency(name, static_cast<int64_t>(t.wall.size()), benchstat::Summarize(t.wall));
  benchstat::PrintLatency(name + "_cpu", static_cast<int64_t>(t.cpu.size()), benchstat::Summarize(t.cpu));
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
  Print("kit_shell_full_frame", FullFrames(1, 200));
  Print("kit_shell_full_frame_zoom1.5", FullFrames(1.5f, 200));
  Print("kit_shell_settings_full_frame", FullFrames(1, 200, true));
  Print("kit_shell_settings_full_frame_zoom1.5", FullFrames(1.5f, 200, true));
  Print("kit_hover_sidebar_row_frame", HoverFrames(false, 10));
  Print("kit_hover_menu_row_frame", HoverFrames(true, 10));
  benchstat::PrintLatency("floor.fill_800x600", 200, benchstat::Summarize(Fills(800, 600, 1, 200)));
  Print("kit_overlay_frame", OverlayFrames(10));
  Print("kit_resize_across_900", CrossingFrames(100));
  Print("floor.plain_line_frame", MegabyteLine(Line::Plain, 100));
  Print("highlight_1mib_line_frame", MegabyteLine(Line::Steady, 100));
  Print("highlight_1mib_line_new_terms_frame", MegabyteLine(Line::NewTerms, 100));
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
