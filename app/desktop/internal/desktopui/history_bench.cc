// history_bench [--quick]: frames of the history list and grid over the mirror's
// full window (500 entries), drawn headless at 1100 x 720, one JSON object
// a line, each beside its goal and its floor.
//
//   history_full_frame_{list,grid}   a whole frame, every pixel repainted
//                                    (goal: median 8 ms, p99 16 ms)
//   history_scroll_step_{list,grid}  one wheel step of 40 px, top and 300
//                                    rows down (goal: 2 ms, the two within
//                                    20 % of each other)
//   history_build_items_uncached     the list's rows made alone (500,
//                                    without the excerpt cache)
//   history_build_cards              the grid's cards made alone (500)
//   history_floor_fill               the floor: filling the frame's pixel
//                                    buffer once
//
// The mirror is not started: the window's entries are made here (texts of
// 2 KiB to 64 KiB, tags, a few previews), so the figures are the UI
// thread's own cost and not the service's. --quick: a short run (a tenth
// of the frames).
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/history.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/benchstat/stats.h"
#include "internal/runtime/clock.h"

namespace {

using namespace kivo;
using namespace kivo::desktopui;

void printGoal(const char* name, const benchstat::Latency& l, double medianGoal, double p99Goal) {
  std::printf("{\"name\":\"%s_goal\",\"median_ms\":%.3f,\"median_goal_ms\":%.1f,\"p99_ms\":%.3f,\"p99_goal_ms\":%.1f}\n",
              name, l.median_ms, medianGoal, l.p99_ms, p99Goal);
}

std::vector<entry> window(int n) {
  std::mt19937 rng(7);
  std::vector<entry> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    entry e;
    e.id = fmt::format("h{}", i);
    e.kind = i % 7 == 3 ? "files" : "text";
    e.generatedTitle = false;
    e.title = fmt::format("Clip number {} about the quarterly report", i);
    const size_t len = 2048u << (rng() % 6);  // 2 KiB to 64 KiB
    e.text.reserve(len);
    while (e.text.size() < len) e.text += "word 文字 text and more words\n";
    e.preview = e.text.substr(0, 200);
    e.date = i < 40 ? "今天 10:00" : i < 120 ? "昨天 09:30" : fmt::format("2026-0{}-01 08:00", 1 + i / 100);
    e.source = "local";
    e.tags = {"work", fmt::format("t{}", i % 5)};
    if (i % 11 == 0) e.colorPreview = builtinpreview::RGBColor{10, 20, 30};
    if (i % 13 == 0) e.highlights = {{0, 4}, {5, 11}};
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  const int k = quick ? 10 : 1;
  runtime::FakeClock clock;
  liveState live;
  viewState v;
  v.language = "en";
  v.live = &live;
  live.loaded = true;
  v.entries = window(500);
  v.query = "report";
  const desktopkit::Kit kit = desktopkit::For(false);
  ui::HeadlessWindow win(clock, 1100, 720);
  auto frame = [&] {
    win.Frame([&](ui::Ui& ui) { kit.ScaledUiRoot(ui, [&] { historyList(ui, kit, v, v.entries); }, 1); });
    clock.Advance(std::chrono::milliseconds(16));
  };

  for (const char* layout : {"list", "grid"}) {
    v.layout = layout;
    for (int i = 0; i < 20; ++i) frame();
    const std::string full = std::string("history_full_frame_") + layout;
    // A change of the query repaints every row (highlights), so each frame
    // is a whole one.
    int flip = 0;
    auto wholeFrame = benchstat::Measure(200 / k, [&] {
      v.query = (++flip % 2) ? "report" : "quarterly";
      frame();
    });
    benchstat::PrintLatency(full, 500, wholeFrame);
    printGoal(full.c_str(), wholeFrame, 8, 16);

    v.query = "report";
    for (int i = 0; i < 10; ++i) frame();
    const std::string step = std::string("history_scroll_step_") + layout;
    auto top = benchstat::Measure(100 / k, [&] {
      win.Wheel(500, 400, (flip++ % 2) ? 40 : -40);
      frame();
    });
    benchstat::PrintLatency(step + "_top", 500, top);
    // 300 rows down: scroll there, then step.
    for (int i = 0; i < 400 && v.list.first < 300; ++i) {
      win.Wheel(500, 400, 400);
      frame();
    }
    auto deep = benchstat::Measure(100 / k, [&] {
      win.Wheel(500, 400, (flip++ % 2) ? 40 : -40);
      frame();
    });
    benchstat::PrintLatency(step + "_deep", 500, deep);
    benchstat::PrintValue(step + "_deep_vs_top", v.list.first, "ratio", deep.median_ms / top.median_ms, 2);
    printGoal((step + "_deep").c_str(), deep, 2, 16);
    while (v.list.first > 0) {
      win.Wheel(500, 400, -4000);
      frame();
    }
  }

  v.layout = "list";
  size_t sink = 0;
  auto items = benchstat::Measure(200 / k, [&] {
    for (const entry& e : v.entries) sink += historyListItem(v, e).Title.size();
  });
  benchstat::PrintLatency("history_build_items_uncached", 500, items);
  auto cards = benchstat::Measure(200 / k, [&] {
    for (const entry& e : v.entries) sink += historyGridItem(v, e).Title.size();
  });
  benchstat::PrintLatency("history_build_cards", 500, cards);

  std::vector<uint32_t> pixels(1100 * 720);
  auto fill = benchstat::Measure(200 / k, [&] {
    std::memset(pixels.data(), static_cast<int>(sink & 0xff), pixels.size() * 4);
    sink += pixels[sink % pixels.size()];
  });
  benchstat::PrintLatency("history_floor_fill", 1, fill);
  return sink == static_cast<size_t>(-1) ? 1 : 0;
}
