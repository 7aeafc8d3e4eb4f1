// mainwindow_bench: the main window's search suggestions, one JSON object a
// line, each beside its goal and its floor.
//
//   rank_tag_cold     suggestions of the tag field for a typed pinyin value
//                     over a catalogue of 1,000 tags, 200 sources and 200
//                     extensions, every label new to the pinyin cache
//                     (goal: 2 ms)
//   rank_tag_warm     the same with the cache filled (goal: 0.5 ms)
//   rank_<f>_warm     the same for the source and extension fields, and for
//                     an ASCII prefix
//   pinyin_worst      the worst pinyin label: 32 characters of three
//                     readings each, two sharing the typed letter, against
//                     a 32-byte value that fails at its end (goal: 50 µs),
//                     with its segments cached and (pinyin_worst_cold) new
//                     labels of that shape, and its step count
//   rank_floor        the floor: the catalogue walked once with a plain
//                     substring test of the typed value in each label
//
//   frame_full        a whole main-window frame at 1100 x 720 repainted
//                     whole: rail, shell, a fixed pane in the workspace's
//                     place, 30 tags in the model, 3 toasts (goal: median
//                     8 ms, p99 16 ms), beside frame_floor, the fill of a
//                     1100 x 720 buffer
//   frame_toast_tick  a frame of the same window while the toasts count
//                     down, repainting only what changed (goal: 2 ms)
//   frame_idle_wakeups  frames the idle window asks for with no toast
//                     counting (goal: 0)
//
//   suggestion_key    a key in the search field of that window (the
//                     typed tag word grows or shrinks by a letter) -> the
//                     end of the frame showing the new suggestions (the
//                     key's frame and the one it asks for next), over
//                     a catalogue of 1,000 tags, 200 sources and 200
//                     extensions (goal: 8 ms), with the frames drawn and
//                     the rankings made for each key; the pane is
//                     frame_full's (30 tags in its sidebar), and
//                     suggestion_key_sidebar_all_tags the same with the
//                     history workspace's own sidebar listing all 1,016
//                     tags of the model
//
//   popover_frame     the filter popover with 32 chips (the favourite, five
//                     types, 10 sources, 12 custom tags, four time ranges)
//                     repainted whole (goal: 8 ms), and popover_probes, its
//                     32 trial queries built (goal: 0.3 ms)
//   tag_manager_open  the tag manager's first frame over 5,000 custom tags
//                     (goal: 30 ms), tag_manager_frame a frame repainted
//                     whole (goal: 8 ms), tag_manager_filter a frame after
//                     the filter text changed (goal: 16 ms)
//   count_batch_32    with --db FILE (a kivo.db that `store_bench DIR N
//                     --fill-only` filled; copied to a scratch profile
//                     removed on every way out, or with --link linked
//                     there, so the service works on the file itself and
//                     may change it): 32 count queries of the
//                     filter popover sent to a real kivod (the one of
//                     this tree unless --kivod) in one request, the
//                     search text differing each round as it does while
//                     typing (goal: median 300 ms on a million items)
//
// Half of the tags have Chinese labels of two to eight characters drawn
// from common ones, half ASCII names; sources are named devices, half in
// Chinese.
#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopui/bench_figures.h"
#include "app/desktop/internal/desktopui/bench_scratch_service.h"
#include "app/desktop/internal/desktopui/history/filter_popover.h"
#include "app/desktop/internal/desktopui/history/history_search.h"
#include "app/desktop/internal/desktopui/history/history_workspace.h"
#include "app/desktop/internal/desktopui/history/search_matcher.h"
#include "app/desktop/internal/desktopui/history/tag_manager.h"
#include "app/desktop/internal/desktopui/view.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/lifecycle/service.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/benchstat/stats.h"
#include "internal/localapi/client.h"
#include "internal/runtime/clock.h"

namespace {

using namespace kivo;
using namespace kivo::desktopui;

// Common characters, so labels read like tags people make.
constexpr std::string_view kHan =
    "项目文档工作会议设计代码测试发布计划报告客户合同财务预算图片视频音乐学习笔记旅行购物家庭朋友健康运动"
    "重要紧急待办完成草稿归档分享链接邮件地址电话号码密码账号配置服务器数据库前端后端接口部署版本更新问题"
    "需求评审周报月报年度总结想法灵感收藏阅读书籍电影美食天气新闻市场产品运营销售研究实验记录翻译中文英文";

std::vector<std::string> hanChars() {
  std::vector<std::string> out;
  for (size_t i = 0; i + 3 <= kHan.size(); i += 3) out.emplace_back(kHan.substr(i, 3));
  return out;
}

// A catalogue whose labels are all distinct from those of other `round`s.
void fillCatalogue(liveState& live, int round, std::mt19937& rng) {
  static const std::vector<std::string> chars = hanChars();
  std::uniform_int_distribution<size_t> pick(0, chars.size() - 1);
  std::uniform_int_distribution<int> len(2, 8);
  const std::string suffix = std::to_string(round);
  auto& tags = live.catalogue.candidatesForTesting()["tag"];
  tags.clear();
  for (int i = 0; i < 1000; ++i) {
    std::string label;
    if (i % 2 == 0) {
      for (int n = len(rng); n > 0; --n) label += chars[pick(rng)];
      label += suffix;
    } else {
      label.append("project-").append(std::to_string(i)).append("-r").append(suffix);
    }
    tags.push_back({label, label, {}});
  }
  auto& sources = live.catalogue.candidatesForTesting()["source"];
  sources.clear();
  for (int i = 0; i < 200; ++i) {
    std::string label = i % 2 == 0 ? std::string("手机").append(chars[pick(rng)]) : std::string("Laptop ");
    label.append(std::to_string(i)).append(" r").append(suffix);
    std::string value = "dev";
    value.append(std::to_string(i)).append("r").append(suffix);
    sources.push_back({std::move(value), std::move(label), {}});
  }
  auto& exts = live.catalogue.candidatesForTesting()["extension"];
  exts.clear();
  for (int i = 0; i < 200; ++i) {
    std::string value = "e";
    value.append(std::to_string(i)).append("r").append(suffix);
    exts.push_back({std::move(value), "", {}});
  }
}

size_t rank(const viewState& v, std::string_view field, std::string_view typed) {
  return v.searchCandidates(field, typed).size();
}

void printGoal(const std::string& name, const benchstat::Latency& l, double goalMs) {
  bench::PrintGoal(name, l.median_ms, goalMs);
}

}  // namespace

namespace {
// How many of the model's tags the fixed pane's sidebar lists, and
// whether the history workspace's own sidebar stands in for it (every
// tag of the model shown in it).
size_t fixedSidebarRows = SIZE_MAX;
bool ownSidebarShown = false;
}  // namespace

// A fixed pane where the workspace goes: a column of 20 text rows, with
// the search field in the toolbar and a sidebar listing the model's tags
// (at most fixedSidebarRows of them).
workspaceFrame fixedPane(viewState& v, const workspaceContext& c) {
  workspaceFrame f;
  f.props.Title = v.tr("历史");
  f.props.Search = [&v, &ui = c.ui, dark = c.dark, colors = c.colors] {
    ui.Key("search");
    historySearch(v, ui, dark, colors, desktopkit::ToolbarMetrics{.AvailWidth = 700});
  };
  f.props.Sidebar = [&v, &ui = c.ui, kit = desktopkit::Kit{c.dark, c.colors}, dark = c.dark, colors = c.colors] {
    if (ownSidebarShown) {
      historySidebar(ui, v, dark, colors);
      return;
    }
    ui::Style col;
    col.gap = 2;
    col.padding = ui::Edges::XY(8, 8);
    ui.Key("fixed-sidebar");
    ui.Open(ui::Kind::Box, col);
    size_t listed = 0;
    for (const historyTag& t : v.tags) {
      if (listed++ == fixedSidebarRows) break;
      ui::Style row;
      row.axis = ui::Axis::Row;
      row.gap = 8;
      row.height = 28;
      row.align_items = ui::Align::Center;
      ui.Key("tag-" + t.id);
      ui.Open(ui::Kind::Box, row);
      ui::Style dot;
      dot.width = dot.height = 8;
      dot.radius = ui::Corners::All(4);
      dot.background = desktopkit::SwatchColor(kit, t.color);
      ui.Key("dot");
      ui.Open(ui::Kind::Box, dot);
      ui.Close();
      ui.Key("name");
      kit.Text(ui, fmt::format("#{}", v.tagLabel(t)), {.SingleLine = true});
      ui.Close();
    }
    ui.Close();
  };
  f.content = [&ui = c.ui, kit = desktopkit::Kit{c.dark, c.colors}] {
    ui::Style col;
    col.grow = 1;
    col.gap = 4;
    col.padding = ui::Edges::XY(16, 8);
    ui.Key("fixed-pane");
    ui.Open(ui::Kind::Box, col);
    for (int i = 0; i < 20; ++i) {
      ui.Key("row" + std::to_string(i));
      kit.Text(ui, "剪贴板条目 " + std::to_string(i) + " · clipboard row");
    }
    ui.Close();
  };
  return f;
}

// The model of a window in Chinese with its mirror and toast store, as
// the frame, suggestion and tag manager figures draw it.
struct chineseWindow {
  runtime::FakeClock clock;
  liveState live;
  revorir::ToastStore toasts;
  viewState v;
  chineseWindow() {
    v.live = &live;
    v.toasts = &toasts;
    v.language = "zh-CN";
  }
  chineseWindow(const chineseWindow&) = delete;
  chineseWindow& operator=(const chineseWindow&) = delete;
};

void frameFigures() {
  chineseWindow m;
  auto& [clock, live, toasts, v] = m;
  v.hooks.historyWorkspace = fixedPane;
  std::vector<std::string> names;
  for (int i = 0; i < 14; ++i) names.push_back("标签" + std::to_string(i));
  projectTags(v, names);  // 16 built-in and 14 custom
  // Three chips in the field.
  v.setSearchCondition("tag", "标签3");
  v.setSearchCondition("type", "图片");
  v.setSearchCondition("time", "today");
  ui::HeadlessWindow win(clock, 1100, 720);
  auto frame = [&] { win.Frame([&](ui::Ui& ui) { view(ui, v); }); };
  frame();
  frame();
  auto full = benchstat::Measure(200, [&] {
    win.Invalidate();
    frame();
  });
  benchstat::PrintLatency("frame_full_no_toasts", 1, full);

  for (const char* t : {"已复制", "标签已保存", "设备已移除"}) toasts.Success(t);
  frame();
  clock.Advance(std::chrono::milliseconds(400));
  frame();
  auto fullToasts = benchstat::Measure(200, [&] {
    win.Invalidate();
    frame();
  });
  benchstat::PrintLatency("frame_full", 1, fullToasts);
  printGoal("frame_full", fullToasts, 8);
  benchstat::PrintValue("frame_full_p99_goal", 1, "ms", 16, 3);
  benchstat::PrintValue("frame_full_p99_within_goal", 1, "yes", fullToasts.p99_ms <= 16 ? 1 : 0, 0);

  auto tick = benchstat::Measure(200, [&] {
    clock.Advance(std::chrono::milliseconds(16));
    frame();
  });
  benchstat::PrintLatency("frame_toast_tick", 1, tick);
  printGoal("frame_toast_tick", tick, 2);

  const auto floor = bench::MeasureFrameFloor(1100, 720);
  benchstat::PrintValue("frame_full_vs_floor", 1, "ratio", fullToasts.median_ms / floor.median_ms, 1);

  // Idle: the toasts gone, nothing counting; a frame settles what is due.
  for (const auto& t : std::vector<revorir::toastRecord>(toasts.items())) toasts.Dismiss(t.id);
  // What the dismissal scheduled (the toasts' exits) runs out first.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(std::chrono::seconds(10));
    frame();
    win.FramesDue([&](ui::Ui& ui) { view(ui, v); });
  }
  clock.Advance(std::chrono::seconds(10));
  const int wakeups = win.FramesDue([&](ui::Ui& ui) { view(ui, v); });
  benchstat::PrintValue("frame_idle_wakeups", 1, "frames", wakeups, 0);
  benchstat::PrintValue("frame_idle_wakeups_goal", 1, "frames", 0, 0);
}

// A key in the search field -> the frame with its new suggestions.
void suggestionKeyFigures(const std::string& name, size_t sidebarRows, bool ownSidebar) {
  fixedSidebarRows = sidebarRows;
  ownSidebarShown = ownSidebar;
  chineseWindow m;
  auto& [clock, live, toasts, v] = m;
  v.hooks.historyWorkspace = fixedPane;
  std::mt19937 rng(35);
  fillCatalogue(live, 0, rng);
  std::vector<std::string> names;
  for (const auto& c : live.catalogue.candidatesForTesting()["tag"]) names.push_back(c.value);
  projectTags(v, names);
  if (ownSidebar) {
    for (historyTag& t : v.tags) t.sidebar = true;
  }
  ui::HeadlessWindow win(clock, 1100, 720);
  auto frame = [&] { win.Frame([&](ui::Ui& ui) { view(ui, v); }); };
  frame();
  frame();
  const ui::Element* input = win.ui().Find("input");
  if (input == nullptr) {
    std::fprintf(stderr, "mainwindow_bench: no search input\n");
    return;
  }
  win.Click(input->rect.x + 5, input->rect.y + input->rect.h / 2);
  frame();
  win.Type("#x");
  frame();
  frame();
  // Whether the frame drew the model's first suggestion as the first row.
  auto drawsModel = [&] {
    if (v.search.options.empty()) return false;
    const std::string want = v.searchCandidateLabel(v.search.options.front());
    for (const auto& e : win.ui().elements()) {
      if (e.role == "option") return e.label == want;
    }
    return false;
  };
  int round = 0;
  size_t shown = 0;
  int frames = 0, stale = 0;
  const uint64_t rankedBefore = v.search.rankings;
  auto key = benchstat::Measure(200, [&] {
    if (round++ % 2 == 0) {
      win.Type("m");
    } else {
      win.Key("Backspace");
    }
    // The key's frame, then the frame it asks for one frame time later,
    // until one shows the new suggestions.
    frame();
    ++frames;
    for (int i = 0; i < 3 && !drawsModel(); ++i) {
      clock.Advance(std::chrono::milliseconds(17));
      frames += win.FramesDue([&](ui::Ui& ui) { view(ui, v); });
    }
    if (!drawsModel()) ++stale;
    shown += v.search.options.size();
  });
  benchstat::PrintLatency(name, 1000, key);
  printGoal(name, key, 8);
  benchstat::PrintValue(name + "_rows", 1000, "rows", static_cast<double>(shown) / 200.0, 1);
  benchstat::PrintValue(name + "_frames", 1000, "frames", frames / 200.0, 2);
  benchstat::PrintValue(name + "_rankings", 1000, "rankings",
                        static_cast<double>(v.search.rankings - rankedBefore) / 200.0, 2);
  benchstat::PrintValue(name + "_stale_rows", 1000, "keys", stale, 0);
  fixedSidebarRows = SIZE_MAX;
  ownSidebarShown = false;
}

// The key over the same fixed pane as frame_full (30 sidebar rows), and
// with the history workspace's sidebar listing every one of the 1,016
// tags.
void suggestionKeyFigures() {
  suggestionKeyFigures("suggestion_key", 30, false);
  suggestionKeyFigures("suggestion_key_sidebar_all_tags", SIZE_MAX, true);
}

// The filter popover's model, in Chinese: this device ("local") and nine
// others, and twelve custom tags. With `named`, the devices have names and
// every other device and tag a Chinese one; without, the devices are ids
// alone and the tags "project-N".
void popoverModel(viewState& v, bool named) {
  v.language = "zh-CN";
  device local;
  local.id = "local";
  v.devices.push_back(local);
  for (int i = 1; i < 10; ++i) {
    device d;
    d.id = "d" + std::to_string(i);
    if (named) d.name = i % 2 ? "手机 " + std::to_string(i) : "Laptop " + std::to_string(i);
    v.devices.push_back(d);
  }
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back(named && i % 2 ? "项目" + std::to_string(i) : "project-" + std::to_string(i));
  }
  projectTags(v, names);
}

// 32 count queries through a real kivod over a filled store.
int countBatchFigures(const std::string& db, const std::string& kivod, bool link) {
  namespace fs = std::filesystem;
  // The copy of a million-item store is gigabytes: every way out stops the
  // service and removes the scratch profile.
  bench::ScratchService scratch("mainwindow_bench");
  if (!scratch.made()) return 1;
  const std::string& profile = scratch.profile();
  std::error_code ec;
  if (link) {
    fs::create_hard_link(db, profile + "/kivo.db", ec);
  } else {
    fs::copy_file(db, profile + "/kivo.db", ec);
  }
  if (ec) {
    std::fprintf(stderr, "mainwindow_bench: copy %s: %s\n", db.c_str(), ec.message().c_str());
    return 1;
  }
  if (!scratch.Start(kivod, "mainwindow_bench")) {
    (void)std::system(("tail -n 20 " + profile + "/desktop-daemon.log 1>&2").c_str());
    return 1;
  }
  const std::string& socket = scratch.socket();
  api::Client client(socket);
  // The whole history counted once: the store's size, and the service up.
  auto all = client.CountHistorySearches(runtime::Context::Background(),
                                         {nlohmann::json::parse(searchQueryKey(HistorySearchQuery{}))});
  if (!all || all->counts.empty()) {
    std::fprintf(stderr, "mainwindow_bench: count: %s\n", all ? "no answer" : all.error().Text().c_str());
    return 1;
  }

  // The popover's chips over ten devices and twelve custom tags.
  liveState live;
  viewState v;
  v.live = &live;
  popoverModel(v, false);
  const runtime::TimePoint now = runtime::SystemClock().Now();
  const std::string words[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p"};
  int round = 0;
  size_t queries = 0;
  bool failed = false;
  std::string why;
  // A freshly copied store is read from disk at first: the first batches
  // may meet the service's count deadline and are not measured.
  for (int i = 0; i < 3; ++i) {
    v.query = words[15 - i];
    std::vector<HistorySearchQuery> qs = filterPopoverProspectiveQueries(v, now);
    if (qs.size() > 32) qs.resize(32);
    std::vector<nlohmann::json> bodies;
    for (const auto& q : qs) bodies.push_back(nlohmann::json::parse(searchQueryKey(q)));
    (void)client.CountHistorySearches(runtime::Context::Background(), bodies);
  }
  auto batch = benchstat::Measure(16, [&] {
    v.query = words[round++ % 16];
    std::vector<HistorySearchQuery> qs = filterPopoverProspectiveQueries(v, now);
    if (qs.size() > 32) qs.resize(32);
    std::vector<nlohmann::json> bodies;
    for (const auto& q : qs) bodies.push_back(nlohmann::json::parse(searchQueryKey(q)));
    queries = bodies.size();
    auto got = client.CountHistorySearches(runtime::Context::Background(), bodies);
    if (!got && !failed) why = got.error().Text();
    failed = failed || !got;
  });
  if (failed) {
    std::fprintf(stderr, "mainwindow_bench: a count batch failed: %s\n", why.c_str());
    return 1;
  }
  benchstat::PrintValue("count_batch_items", 1, "items", static_cast<double>(all->counts.front()), 0);
  benchstat::PrintLatency("count_batch_32", static_cast<int64_t>(queries), batch);
  printGoal("count_batch_32", batch, 300);
  return 0;
}

void popoverFigures() {
  runtime::FakeClock clock;
  liveState live;
  viewState v;
  v.live = &live;
  popoverModel(v, true);
  const size_t probes = filterPopoverProspectiveQueries(v, clock.Now()).size();
  benchstat::PrintValue("popover_chips", 1, "chips", static_cast<double>(probes), 0);
  ui::HeadlessWindow win(clock, 1100, 720);
  const std::vector<desktopkit::SearchFieldToken> chips;
  auto frame = [&] { win.Frame([&](ui::Ui& ui) { filterPopover(v, ui, false, nullptr, chips); }); };
  frame();
  frame();
  auto full = benchstat::Measure(200, [&] {
    win.Invalidate();
    frame();
  });
  benchstat::PrintLatency("popover_frame", static_cast<int64_t>(probes), full);
  printGoal("popover_frame", full, 8);
  size_t sink = 0;
  auto built = benchstat::Measure(500, [&] { sink += filterPopoverProspectiveQueries(v, clock.Now()).size(); });
  benchstat::PrintLatency("popover_probes", static_cast<int64_t>(probes), built);
  printGoal("popover_probes", built, 0.3);
  if (sink == 0) std::puts("");
}

void tagManagerFigures() {
  chineseWindow m;
  auto& [clock, live, toasts, v] = m;
  static const std::vector<std::string> chars = hanChars();
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) {
    if (i % 2) {
      names.push_back(chars[static_cast<size_t>(i) % chars.size()] + chars[static_cast<size_t>(i * 7) % chars.size()] +
                      std::to_string(i));
    } else {
      names.push_back("project-" + std::to_string(i));
    }
  }
  projectTags(v, names);
  v.tagsOpen = true;
  ui::HeadlessWindow win(clock, 1100, 720);
  auto frame = [&] { win.Frame([&](ui::Ui& ui) { tagSheet(v, ui, false, nullptr); }); };
  auto t0 = std::chrono::steady_clock::now();
  frame();
  const double openMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  benchstat::PrintValue("tag_manager_open", 5000, "ms", openMs, 3);
  benchstat::PrintValue("tag_manager_open_goal", 5000, "ms", 30, 3);
  benchstat::PrintValue("tag_manager_open_within_goal", 5000, "yes", openMs <= 30 ? 1 : 0, 0);
  frame();
  auto full = benchstat::Measure(100, [&] {
    win.Invalidate();
    frame();
  });
  benchstat::PrintLatency("tag_manager_frame", 5000, full);
  printGoal("tag_manager_frame", full, 8);
  int round = 0;
  const std::string filters[] = {"p", "pr", "pro", "proj", "proje", "project-4", "project-42", "项", ""};
  auto filtered = benchstat::Measure(90, [&] {
    v.tagManager.filter = filters[round++ % 9];
    frame();
  });
  benchstat::PrintLatency("tag_manager_filter", 5000, filtered);
  printGoal("tag_manager_filter", filtered, 16);
}

int rankFigures();

int main(int argc, char** argv) {
  std::string db;
#ifdef KIVOD_PATH
  std::string kivod = KIVOD_PATH;
#else
  std::string kivod = "kivod";
#endif
  bool link = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--db" && i + 1 < argc) {
      db = argv[++i];
    } else if (a == "--kivod" && i + 1 < argc) {
      kivod = argv[++i];
    } else if (a == "--link") {
      link = true;
    } else if (a == "--suggestions") {
      // One figure alone, for a profiler.
      suggestionKeyFigures();
      return 0;
    } else if (a == "--ranks") {
      // The rankings alone, for a profiler.
      return rankFigures();
    } else {
      std::fprintf(stderr, "usage: mainwindow_bench [--db FILE [--link]] [--kivod PATH] [--suggestions | --ranks]\n");
      return 2;
    }
  }
  if (!db.empty()) return countBatchFigures(db, kivod, link);
  frameFigures();
  suggestionKeyFigures();
  popoverFigures();
  tagManagerFigures();
  return rankFigures();
}

// The rankings of the search field's suggestions, cold and warm, the
// worst pinyin label and the floor.
int rankFigures() {
  std::mt19937 rng(68);
  volatile size_t sink = 0;

  // Cold: a new catalogue every round, so every label is new to the cache.
  constexpr int kColdRounds = 30;
  std::vector<liveState> lives(kColdRounds);
  std::vector<viewState> views(kColdRounds);
  for (int r = 0; r < kColdRounds; ++r) {
    fillCatalogue(lives[static_cast<size_t>(r)], r, rng);
    views[static_cast<size_t>(r)].live = &lives[static_cast<size_t>(r)];
  }
  std::vector<double> coldMs;
  for (int r = 0; r < kColdRounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    sink = sink + rank(views[static_cast<size_t>(r)], "tag", "xm");
    coldMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  auto cold = benchstat::Summarize(coldMs);
  benchstat::PrintLatency("rank_tag_cold", 1000, cold);
  printGoal("rank_tag_cold", cold, 2.0);

  // Warm: the last catalogue again and again.
  const viewState& v = views.back();
  auto warm = benchstat::Measure(300, [&] { sink = sink + rank(v, "tag", "xm"); });
  benchstat::PrintLatency("rank_tag_warm", 1000, warm);
  printGoal("rank_tag_warm", warm, 0.5);
  auto warmAscii = benchstat::Measure(300, [&] { sink = sink + rank(v, "tag", "proj"); });
  benchstat::PrintLatency("rank_tag_ascii_warm", 1000, warmAscii);
  printGoal("rank_tag_ascii_warm", warmAscii, 0.5);
  auto warmSource = benchstat::Measure(300, [&] { sink = sink + rank(v, "source", "sj"); });
  benchstat::PrintLatency("rank_source_warm", 200, warmSource);
  auto warmExt = benchstat::Measure(300, [&] { sink = sink + rank(v, "extension", "e1"); });
  benchstat::PrintLatency("rank_extension_warm", 200, warmExt);

  // The floor: the same catalogue, one substring test per label.
  auto floor = benchstat::Measure(300, [&] {
    size_t hits = 0;
    for (const auto& c : v.live->catalogue.candidates().at("tag")) hits += c.label.find("xm") != std::string::npos;
    sink = sink + hits;
  });
  benchstat::PrintLatency("rank_floor", 1000, floor);
  benchstat::PrintValue("rank_tag_warm_vs_floor", 1000, "ratio", warm.median_ms / floor.median_ms, 1);

  // The worst pinyin label.
  std::string worst;
  for (int i = 0; i < 32; ++i) worst += "行";
  const std::string typed = std::string(31, 'h') + "q";
  // Cold: labels of the same shape, each new to the cache (the first 31
  // characters of three readings, the last one varying).
  static const std::vector<std::string> lastChars = hanChars();
  size_t nextLast = 0;
  auto worstCold = benchstat::Measure(static_cast<int>(lastChars.size()), [&] {
    std::string label = worst.substr(0, worst.size() - 3) + lastChars[nextLast++];
    auto segs = pinyinSegments(label);
    sink = sink + matchPinyinSegments(*segs, typed).matched;
  });
  benchstat::PrintLatency("pinyin_worst_cold", static_cast<int64_t>(lastChars.size()), worstCold);
  printGoal("pinyin_worst_cold", worstCold, 0.05);
  auto segs = pinyinSegments(worst);
  pinyinMatchCost cost;
  matchPinyinSegments(*segs, typed, &cost);
  auto worstWarm = benchstat::Measure(2000, [&] { sink = sink + matchPinyinSegments(*segs, typed).matched; });
  benchstat::PrintLatency("pinyin_worst", 1, worstWarm);
  benchstat::PrintValue("pinyin_worst_steps", 1, "steps", static_cast<double>(cost.steps), 0);
  printGoal("pinyin_worst", worstWarm, 0.05);
  auto worstCandidate = benchstat::Measure(
      2000, [&] { sink = sink + matchSearchCandidate("tag", "w", worst, "", typed).matched; });
  benchstat::PrintLatency("pinyin_worst_candidate", 1, worstCandidate);
  printGoal("pinyin_worst_candidate", worstCandidate, 0.05);
  return sink == static_cast<size_t>(-1) ? 1 : 0;
}
