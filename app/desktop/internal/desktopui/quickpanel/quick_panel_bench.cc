// quick_panel_bench: the Quick Panel's own frames, headless, one JSON
// object a line, each beside its goal and its floor.
//
//   panel_frame_full_s1   the panel (380 x 366) over 20 mixed rows
//                         (texts with marked matches, code, links, files,
//                         pictures' rows, favourites and tags), repainted
//                         whole (goal: median 3 ms); _s2 at scale 2
//                         (goal: 8 ms)
//   panel_frame_step_N    ArrowDown to the next row and the frame that
//                         shows it, over N = 50 and 5,000 rows (goal: 1 ms,
//                         and the 5,000-row figure within 1.2 x the 50-row
//                         one: only the rows in view are built); each
//                         run steps down 45 rows and starts again at the top
//   satellite_multi       the satellite's multi-select view over the 11
//                         texts and codes of those rows queued for a
//                         merge, repainted whole (goal: 3 ms)
//   frame_floor           an empty window of the same size repainted whole
//
// The figures that need a display, a service and a target window (the
// global chord to the first frame, Enter to the pasted text) are the
// process tests' and the desktop benchmark's, not this program's.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/quick_mirror_window.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_model.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_view.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/benchstat/stats.h"
#include "internal/runtime/clock.h"

namespace {

using namespace kivo;
using namespace kivo::desktopui;

void printGoal(const std::string& name, int64_t items, const benchstat::Latency& l, double goalMs) {
  benchstat::PrintValue(name + "_goal", items, "ms", goalMs, 3);
  benchstat::PrintValue(name + "_within_goal", items, "yes", l.median_ms <= goalMs ? 1 : 0, 0);
}

// A paste target is always there: Enter would paste.
struct benchEngine : Controller {
  bool Busy() const override { return false; }
  bool CanPaste() const override { return true; }
  bool Sent() const override { return false; }
  std::string Message() const override { return {}; }
  Status start(const std::string&, bool, bool, bool, bool, std::function<void(bool)>) override { return Ok(); }
};

qpEntry mixedRow(int i) {
  static const char* kinds[] = {"文本", "代码", "链接", "文件", "文本", "富文本"};
  qpEntry e;
  e.id = "r" + std::to_string(i);
  e.kind = kinds[i % 6];
  switch (i % 6) {
    case 1: e.title = "for (const auto& row : rows) total += row.size(); // " + std::to_string(i); break;
    case 2: e.title = "https://example.org/docs/clipboard/" + std::to_string(i); break;
    case 3:
      e.title = "/home/user/文档/季度报告-" + std::to_string(i) + ".pdf";
      e.text = e.title;
      break;
    default: e.title = "会议纪要：同步剪贴板的第 " + std::to_string(i) + " 条记录 meeting notes";
  }
  if (e.text.empty()) e.text = e.title;
  e.source = i % 3 ? "本机" : "laptop";
  e.age = std::to_string(i + 1) + " 分钟前";
  e.favorite = i % 5 == 0;
  if (i % 4 == 0) e.tags = {"work"};
  if (i % 2 == 0) e.highlights = {{0, 2}};
  return e;
}

struct panel {
  explicit panel(int rows, double scale = 1) : win(clock, 380, 366, scale) {
    v.live = &live;
    v.language = "zh-CN";
    live.history.loaded = true;
    bridge.view = quickMirrorOf(v);
    bridge.system = &engine;
    p.live = &bridge;
    p.visible = true;
    p.keyboard = true;
    p.rows.reserve(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) p.rows.push_back(mixedRow(i));
    p.entries = p.rows;
  }
  void frame() {
    win.Frame([this](ui::Ui& ui) {
      qpFrameDeps d;
      d.clock = &clock;
      d.focused = true;
      renderPanel(ui, p, d);
    });
  }
  runtime::FakeClock clock;
  ui::HeadlessWindow win;
  viewState v;
  liveState live;
  quickLive bridge;
  benchEngine engine;
  quickPanelState p;
};

benchstat::Latency fullFrames(panel& f, int reps) {
  f.frame();
  f.frame();
  return benchstat::Measure(reps, [&] {
    f.win.Invalidate();
    f.frame();
  });
}

void fullFigures() {
  for (double scale : {1.0, 2.0}) {
    panel f(20, scale);
    const auto l = fullFrames(f, 200);
    const std::string name = scale == 1 ? "panel_frame_full_s1" : "panel_frame_full_s2";
    benchstat::PrintLatency(name, 20, l);
    printGoal(name, 20, l, scale == 1 ? 3 : 8);

    runtime::FakeClock clock;
    ui::HeadlessWindow empty(clock, 380, 366, scale);
    auto bare = [&] {
      empty.Frame([](ui::Ui& ui) {
        ui.Open(ui::Kind::Box, ui::Style{});
        ui.Close();
      });
    };
    bare();
    const auto floor = benchstat::Measure(200, [&] {
      empty.Invalidate();
      bare();
    });
    benchstat::PrintLatency(scale == 1 ? "frame_floor_s1" : "frame_floor_s2", 0, floor);
  }
}

void stepFigures() {
  double first = 0;
  for (int rows : {50, 5000}) {
    panel f(rows);
    f.frame();
    f.frame();
    int at = 0;
    const auto l = benchstat::Measure(400, [&] {
      // Down to the end of a short list, then back to its top.
      if (++at >= 45) {
        f.p.selectRow(0);
        at = 0;
      }
      f.win.Key("ArrowDown");
      f.frame();
    });
    const std::string name = "panel_frame_step_" + std::to_string(rows);
    benchstat::PrintLatency(name, rows, l);
    printGoal(name, rows, l, 1);
    if (rows == 50) {
      first = l.median_ms;
    } else if (first > 0) {
      const double ratio = l.median_ms / first;
      benchstat::PrintValue("panel_frame_step_ratio", rows, "ratio", ratio, 3);
      benchstat::PrintValue("panel_frame_step_ratio_goal", rows, "ratio", 1.2, 3);
      benchstat::PrintValue("panel_frame_step_ratio_within_goal", rows, "yes", ratio <= 1.2 ? 1 : 0, 0);
    }
  }
}

void satelliteFigures() {
  panel f(20);
  f.p.multiMode = true;
  for (const auto& e : f.p.rows) {
    if (e.kind == "文本" || e.kind == "代码") f.p.multiIDs.push_back(e.id);
  }
  runtime::FakeClock clock;
  ui::HeadlessWindow sat(clock, 400, 480);
  auto frame = [&] { sat.Frame([&](ui::Ui& ui) { renderSatellite(ui, f.p, {}); }); };
  frame();
  frame();
  const auto l = benchstat::Measure(200, [&] {
    sat.Invalidate();
    frame();
  });
  const int64_t n = static_cast<int64_t>(f.p.multiIDs.size());
  benchstat::PrintLatency("satellite_multi", n, l);
  printGoal("satellite_multi", n, l, 3);
}

}  // namespace

int main() {
  fullFigures();
  stepFigures();
  satelliteFigures();
  return 0;
}
