// The performance page headless: the shared pills, the summary cards'
// rules and drawing, and the page frame's controls, banners and states.
#include "app/desktop/internal/desktopui/perf/audit_perf_page.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopui/perf/perf_testutil_test.h"

namespace kivo::desktopui {
namespace {

using desktopkit::testutil::Harness;

// Runs one harness window for a test. Size matters to the tests that scroll or point, since
// positions are checked in window pixels.
struct Page {
  explicit Page(int w = 1200, int h = 900) : h(false, w, h) {}
  // Two frames are the default because some drawing depends on places laid out by the frame
  // before, as with the table rows that are left empty far outside the window. Tests that look at
  // the effect of one input or one move pass 1.
  void Frame(const std::function<void(const desktopkit::Kit&, ui::Ui&)>& body, int frames = 2) {
    for (int i = 0; i < frames; ++i) h.Frame(body);
  }
  Harness h;
};

TEST(PerfPills, PillsByRuntimeAndStatus) {
  perfTestView t;
  perfView& v = t.view;
  Page pg;
  // The last two entries pin the fallback: an empty runtime and an upper-case "LUA" both get the
  // built-in pill, so the match is case-sensitive and an unknown value is not an error.
  struct Runtime {
    const char* runtime;
    const char* label;
    const char* bg;  // "" for the palette's inset
  } runtimes[] = {{"lua", "Lua 沙盒", "status-purple-background"},
                  {"core", "核心进程", "status-cyan-background"},
                  {"proc", "独立进程", "status-blue-background"},
                  {"builtin", "内置", ""},
                  {"", "内置", ""},
                  {"LUA", "内置", ""}};
  struct Status {
    const char* code;
    const char* bg;
    ui::Color dot;
  };
  // Codes come in pairs that share a look, ok with completed and warn with interrupted. The empty
  // code stands for the neutral pill, whose expected colours are worked out in the checks below.
  const Status statuses[] = {{"ok", "status-lime-background", kPerfGreen},
                             {"completed", "status-lime-background", kPerfGreen},
                             {"warn", "status-orange-background", kPerfAmber},
                             {"interrupted", "status-orange-background", kPerfAmber},
                             {"active", "status-blue-background", kPerfBlue},
                             {"", "", {}}};
  // The body runs once per frame, so it must set the same keys each time. The checks find each
  // pill by the key set just before it was drawn.
  pg.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) {
    const auditPalette p = newAuditPalette(kit);
    for (size_t i = 0; i < std::size(runtimes); ++i) {
      ui.Key("rt-" + std::to_string(i));
      renderPerfRuntimePill(v, ui, kit, runtimes[i].runtime, p);
    }
    for (size_t i = 0; i < std::size(statuses); ++i) {
      ui.Key("st-" + std::to_string(i));
      renderPerfStatusPill(ui, kit, "x", statuses[i].code, p);
    }
    ui.Key("count");
    // A negative count goes in to show that the pill prints the number as given, without clamping
    // it to zero.
    renderPerfCountPill(ui, kit, -3, p);
  });
  const desktopkit::Kit& kit = pg.h.kit();
  const auditPalette p = newAuditPalette(kit);
  for (size_t i = 0; i < std::size(runtimes); ++i) {
    const std::string key = "rt-" + std::to_string(i);
    EXPECT_EQ(pg.h.At({key, "label"}).text, runtimes[i].label) << runtimes[i].runtime;
    // The palette is built again from the same kit, so both sides of the comparison come from one
    // theme. An empty name in the table switches the expectation to the palette's inset colour.
    EXPECT_EQ(pg.h.Get(key).style.background, *runtimes[i].bg ? kit.Color(runtimes[i].bg) : p.insetBg)
        << runtimes[i].runtime;
  }
  for (size_t i = 0; i < std::size(statuses); ++i) {
    const std::string key = "st-" + std::to_string(i);
    const bool neutral = !*statuses[i].bg;
    EXPECT_EQ(pg.h.Get(key).style.background, neutral ? p.insetBg : kit.Color(statuses[i].bg)) << statuses[i].code;
    // Only the neutral pill has a border, because its inset background alone carries no status
    // colour. The coloured ones must report a width of 0.
    EXPECT_EQ(pg.h.Get(key).style.border_width, neutral ? 1 : 0) << statuses[i].code;
    EXPECT_EQ(pg.h.At({key, "dot"}).style.background, neutral ? kit.Color("text-tertiary") : statuses[i].dot);
  }
  EXPECT_EQ(pg.h.At({"count", "n"}).text, "-3");
}

TEST(PerfPills, SegmentedItemLooksAndClicks) {
  Page pg;
  bool clicked = false;
  auto frame = [&](const desktopkit::Kit& kit, ui::Ui& ui) {
    const auditPalette p = newAuditPalette(kit);
    ui.Key("on");
    renderPerfSegButton(ui, kit, "全部汇总 (3)", true, p);
    ui.Key("off");
    // The button call stands left of the "||" on purpose: on the right it would be skipped once
    // clicked is true, and the button would not be drawn. Keeping the old value stops a later
    // frame from wiping out a click already seen.
    clicked = renderPerfSegButton(ui, kit, "最近时段", false, p) || clicked;
  };
  pg.Frame(frame);
  const desktopkit::Kit& kit = pg.h.kit();
  EXPECT_EQ(pg.h.Get("on").style.background, kit.Color("accent-500"));
  EXPECT_EQ(pg.h.At({"on", "label"}).text_style.color, ui::Color::Rgba(0xFF, 0xFF, 0xFF));
  EXPECT_EQ(pg.h.At({"off", "label"}).text_style.color, kit.Color("text-secondary"));
  // Drawing alone must not report a click. This also makes sure that the true value checked below
  // comes from the pointer.
  EXPECT_FALSE(clicked);
  const ui::Rect r = pg.h.Get("off").rect;
  pg.h.win().Click(r.x + r.w / 2, r.y + r.h / 2);
  // The click is only queued on the window; the button reports it while the next frame is drawn.
  pg.Frame(frame, 1);
  EXPECT_TRUE(clicked);
}

// Builds a series whose averages are half its current figures, so a test can tell which of the two
// was used: cpu 5 gives an average of 2.5. Memory 0 also marks memory as unsupported. Peaks, CPU
// share, PID and sample lists stay at their defaults, and tests that need them set them
// afterwards.
AuditPluginPerfSeries Series(std::string id, std::string runtime, bool running, double cpu, uint64_t mem) {
  AuditPluginPerfSeries s;
  s.id = std::move(id);
  // Reads the stored id, not the parameter, which has been moved from by now.
  s.name = s.id;
  s.runtime = std::move(runtime);
  s.running = running;
  s.current_cpu_percent = cpu;
  s.avg_cpu_percent = cpu / 2;
  s.memory_supported = mem > 0;
  s.current_memory_bytes = mem;
  s.avg_memory_bytes = mem / 2;
  return s;
}

TEST(PerfKPI, TopConsumersMemoryFiguresAndTheHistoricalRange) {
  // Results are indexes into this list. Live, a and b tie at 5 % CPU, so 0 wins, and b and d tie
  // at 100 MiB, so 1 wins. By averages the stopped c leads both, with 25 % and 150 MiB, giving 2
  // twice.
  AuditPluginPerfResult r;
  r.plugins = {Series("a", "lua", true, 5, 0), Series("b", "proc", true, 5, 100 << 20),
               Series("c", "proc", false, 50, 300 << 20), Series("d", "core", true, 1, 100 << 20)};
  // Live: the stopped series stays out; of equal values the earlier wins.
  perfTopConsumers top = perfTopConsumersOf(r, false);
  EXPECT_EQ(top.cpu, 0);
  EXPECT_EQ(top.memory, 1);
  // Historical: everyone takes part, by averages.
  top = perfTopConsumersOf(r, true);
  EXPECT_EQ(top.cpu, 2);
  EXPECT_EQ(top.memory, 2);
  // With no series to choose from, the index is -1, which callers must test before using it on the
  // list.
  EXPECT_EQ(perfTopConsumersOf(AuditPluginPerfResult{}, false).cpu, -1);

  // The running lua series has no memory figure either, yet the answer is true: it does not need
  // one of its own, unlike the running core and proc series.
  EXPECT_TRUE(perfMemoryFiguresAvailable(r)) << "the stopped process does not count";
  // Series b still reports 100 MiB, so one running process without a figure is enough to make the
  // figures unavailable. The supported flag of d stays true, which shows that the byte count
  // decides.
  r.plugins[3].current_memory_bytes = 0;
  EXPECT_FALSE(perfMemoryFiguresAvailable(r)) << "a running core process reports nothing";
  EXPECT_FALSE(perfMemoryFiguresAvailable(AuditPluginPerfResult{}));

  auditPerfState s;
  // A fixed clock keeps the result independent of when the test runs. An end 30 s back still
  // counts as live and one 120 s back as historical; the exact limit between them is not pinned
  // here.
  const int64_t now = 1'700'000'000'000;
  s.window = "custom";
  s.untilMs = now - 30'000;
  EXPECT_FALSE(perfRangeIsHistorical(s, now));
  s.untilMs = now - 120'000;
  EXPECT_TRUE(perfRangeIsHistorical(s, now));
  // The end time is still 120 s old, but it counts only for a custom window. The call also writes
  // to the state, so it has to come before the check of the window below.
  s.window = "bogus";
  EXPECT_FALSE(perfRangeIsHistorical(s, now));
  EXPECT_EQ(s.window, "1h") << "repaired and stored back";

  r.timestamps_ms = {1, 2};
  // Memory flags are used only when there is one for each timestamp. With two timestamps, a list
  // of one falls back to the CPU flags, while a list of two is taken as it is.
  r.chart_gaps = {false, true};
  r.memory_chart_gaps = {true};
  EXPECT_EQ(perfMemoryChartGaps(r), r.chart_gaps) << "not one flag per sample time";
  r.memory_chart_gaps = {true, false};
  EXPECT_EQ(perfMemoryChartGaps(r), r.memory_chart_gaps);
}

TEST(PerfKPI, CardsDrawnEmptyAndFilledAndStackedWhenNarrow) {
  perfTestView t;
  perfView& v = t.view;
  AuditPluginPerfResult r;
  // This value prints as 25.0% after rounding but is still rated normal, while an exact 25 further
  // down is rated high. The rating therefore has to use the raw number, not the printed one.
  r.total_cpu_percent = 24.99;
  Page pg;
  float width = 1000;
  // Width and result are captured by reference, so changing them between frames is enough to have
  // the next frame draw the new state.
  auto frame = [&](const desktopkit::Kit& kit, ui::Ui& ui) {
    ui::Style box;
    box.width = width > 0 ? width : 1000;
    ui.Open(ui::Kind::Box, box);
    renderAuditPerfKPIRow(v, ui, kit, perfMetaMapFor(v, kit, r), width, newAuditPalette(kit), r);
    ui.Close();
  };
  pg.Frame(frame);
  EXPECT_EQ(pg.h.At({"kpi-cpu", "figure"}).text, "25.0%");
  EXPECT_EQ(pg.h.At({"kpi-cpu", "status", "label"}).text, "正常");
  EXPECT_EQ(pg.h.At({"kpi-mem", "figure"}).text, "—");
  EXPECT_EQ(pg.h.At({"kpi-mem", "line"}).text, "暂无数据");
  EXPECT_EQ(pg.h.At({"kpi-top-cpu", "figure"}).text, "—");
  // With no series at all the memory card gives the shared-host text, not the dash that the CPU
  // card shows.
  EXPECT_EQ(pg.h.At({"kpi-top-mem", "figure"}).text, "均为共享宿主");
  EXPECT_EQ(pg.h.At({"kpi-top-mem", "line"}).text, "无独立内存进程");
  // The tile belongs to a top consumer, so it must be absent while there is none. Child returns
  // null here instead of failing the test as a missing element.
  EXPECT_EQ(pg.h.Child(pg.h.Get("kpi-top-cpu"), "tile"), nullptr);
  EXPECT_EQ(pg.h.At({"kpi-cpu", "title"}).text, "总 CPU 占用");
  const ui::Rect c0 = pg.h.Get("kpi-cpu").rect, c3 = pg.h.Get("kpi-top-mem").rect;
  EXPECT_FLOAT_EQ(c0.y, c3.y) << "one row from 820 up";

  r.total_cpu_percent = 25;
  r.total_memory_bytes = 200 << 20;
  r.peak_memory_bytes = 300 << 20;
  // The two top cards now differ: x.lua leads on CPU with 9 %, and kivod is the only one with
  // memory. The share of 40 set on kivod must therefore not show up in the CPU card, which prints
  // the 0 of x.lua.
  r.plugins = {Series("kivod", "core", true, 3.456, 50 << 20), Series("x.lua", "lua", true, 9, 0)};
  r.plugins[0].cpu_share_percent = 40;
  r.plugins[0].peak_memory_bytes = 60 << 20;
  // One pixel below the 820 breakpoint, to pin the comparison exactly.
  width = 819;
  pg.Frame(frame);
  EXPECT_EQ(pg.h.At({"kpi-cpu", "status", "label"}).text, "偏高");
  // Bytes are divided by 1024 twice although the unit reads MB: 200 << 20 prints as 200.0.
  EXPECT_EQ(pg.h.At({"kpi-mem", "figure"}).text, "200.0");
  EXPECT_EQ(pg.h.At({"kpi-mem", "unit"}).text, "MB");
  EXPECT_EQ(pg.h.At({"kpi-mem", "line"}).text, "窗口峰值 300.0 MB");
  EXPECT_EQ(pg.h.At({"kpi-top-cpu", "line"}).text, "9.00%（占全部 0%）");
  EXPECT_EQ(pg.h.At({"kpi-top-mem", "line"}).text, "50.0 MB（峰值 60.0 MB）");
  EXPECT_NE(pg.h.Child(pg.h.Get("kpi-top-mem"), "tile"), nullptr);
  EXPECT_GT(pg.h.Get("kpi-top-cpu").rect.y, pg.h.Get("kpi-cpu").rect.y) << "two rows of two below 820";
  EXPECT_NE(pg.h.ui().Find("kpi-1"), nullptr);
}

TEST(PerfPage, ToolbarBandBannersAndEmptyState) {
  perfTestView t;
  perfView& v = t.view;
  auditPerfState& s = v.perf;
  Page pg(1200, 900);
  bool compact = false;
  float width = 1000;
  // The toolbar follows the compact flag and the view follows the width passed in. The surrounding
  // box stays 1100 wide throughout, so the layout changes below come from these two values alone.
  auto frame = [&](const desktopkit::Kit& kit, ui::Ui& ui) {
    ui::Style col;
    col.width = 1100;
    col.height = 860;
    ui.Open(ui::Kind::Box, col);
    renderAuditPerfToolbar(v, ui, kit, compact);
    renderAuditPerfView(v, ui, kit, width, newAuditPalette(kit));
    ui.Close();
  };
  pg.Frame(frame);
  EXPECT_NE(pg.h.ui().Find("perf-runtime"), nullptr);
  EXPECT_NE(pg.h.ui().Find("perf-window"), nullptr);
  EXPECT_EQ(pg.h.ui().Find("range-band"), nullptr) << "a wide page without a custom range has no band";
  EXPECT_EQ(pg.h.At({"empty", "msg"}).text, "暂无插件性能统计数据");
  EXPECT_NE(pg.h.ui().Find("hint"), nullptr);
  EXPECT_EQ(pg.h.ui().Find("perf-err"), nullptr);

  // Both flags are set together to show that they do not exclude each other: the empty state
  // switches to the sampling text while the error banner stays up.
  s.loading = true;
  s.failed = true;
  pg.Frame(frame);
  EXPECT_EQ(pg.h.At({"empty", "msg"}).text, "正在采样插件性能数据…");
  EXPECT_EQ(pg.h.ui().Find("hint"), nullptr);
  EXPECT_EQ(pg.h.At({"perf-err", "txt"}).text, "无法读取插件性能统计数据。请重试。");
  s.loading = false;

  // Compact: refresh only, the window select moves into the band.
  compact = true;
  width = 700;
  pg.Frame(frame);
  EXPECT_EQ(pg.h.ui().Find("perf-runtime"), nullptr);
  EXPECT_EQ(pg.h.ui().Find("perf-window"), nullptr);
  EXPECT_NE(pg.h.ui().Find("perf-refresh"), nullptr);
  EXPECT_NE(pg.h.ui().Find("range-select"), nullptr);

  // Custom, narrow: fields stacked; wide: side by side with the button.
  s.window = "custom";
  s.customFrom = "2025-03-07 09:00";
  // Text that does not parse as a time. It has no effect on the layout checks and is there for the
  // apply button to reject later on.
  s.customUntil = "bad";
  pg.Frame(frame);
  EXPECT_GT(pg.h.Get("until").rect.y, pg.h.Get("from").rect.y);
  compact = false;
  width = 1000;
  pg.Frame(frame);
  // A wide page has the window select in its toolbar, so the band must not show a second one; it
  // appears here only for the custom fields.
  EXPECT_EQ(pg.h.ui().Find("range-select"), nullptr);
  EXPECT_FLOAT_EQ(pg.h.Get("until").rect.y, pg.h.Get("from").rect.y);
  EXPECT_EQ(pg.h.At({"from", "from-label"}).text, "开始时间");
  const ui::Rect b = pg.h.Get("apply-range").rect;
  pg.h.win().Click(b.x + b.w / 2, b.y + b.h / 2);
  pg.Frame(frame, 1);
  // The bad end text is noticed when the button is pressed, and the outcome is kept in the page
  // state.
  EXPECT_TRUE(s.rangeError);

  // Loaded data replaces the empty state, even with no plug-ins; a gap in
  // collection warns above the band. A failure after a load shows no banner.
  s.loaded = true;
  // The degraded flag is false in both versions of this object, so the warning depends on whether
  // the gaps list holds anything.
  s.data.availability = nlohmann::json{{"degraded", false}, {"gaps", {{{"started_ms", 1}}}}};
  pg.Frame(frame);
  EXPECT_EQ(pg.h.ui().Find("ic-box"), nullptr) << "the page's empty state is gone";
  EXPECT_NE(pg.h.ui().Find("kpi-row"), nullptr);
  EXPECT_EQ(pg.h.At({"perf-gap", "txt"}).text, "性能采集存在缺口，所选时间段的统计可能不完整。");
  EXPECT_EQ(pg.h.ui().Find("perf-err"), nullptr);
  s.data.availability = nlohmann::json{{"degraded", false}, {"gaps", nlohmann::json::array()}};
  pg.Frame(frame);
  EXPECT_EQ(pg.h.ui().Find("perf-gap"), nullptr);
}

TEST(PerfTable, SortOrders) {
  // Accepts both lists of series and lists of pointers to series, so the sorted result and the
  // original rows can be read by the same helper.
  auto ids = [](const auto& rows) {
    std::string out;
    for (const auto& s : rows) {
      if constexpr (std::is_pointer_v<std::decay_t<decltype(s)>>) out += s->id;
      else out += s.id;
    }
    return out;
  };
  // c and a tie on CPU to expose the tie rule. Descending gives b 7, a 2, c 2, d 1; ascending
  // gives d, a, c, b. Ties go by id in both directions, so one order is not simply the other
  // reversed.
  std::vector<AuditPluginPerfSeries> rows{Series("c", "proc", true, 2, 10), Series("a", "lua", true, 2, 0),
                                          Series("b", "proc", true, 7, 30), Series("d", "core", true, 1, 20)};
  struct Case {
    const char* col;
    bool asc;
    const char* want;
  } cases[] = {{"cpu", false, "bacd"}, {"cpu", true, "dacb"}, {"mem", false, "bdca"}, {"mem", true, "acdb"},
               {"bogus", false, "bacd"}};
  for (const auto& c : cases) EXPECT_EQ(ids(sortPerfPlugins(rows, c.col, c.asc)), c.want) << c.col << c.asc;
  EXPECT_EQ(ids(rows), "cabd") << "the given list keeps its order";
  EXPECT_TRUE(sortPerfPlugins({}, "cpu", false).empty());
}

TEST(PerfTable, RowsHeadersAndFocus) {
  perfTestView t;
  perfView& v = t.view;
  AuditPluginPerfResult r;
  r.plugins = {Series("kivod", "core", true, 2.5, 50 << 20), Series("x.lua", "lua", true, 1, 0),
               Series("ext", "proc", false, 0, 0)};
  r.plugins[0].pid = 42;
  r.plugins[0].peak_cpu_percent = 2.5;
  r.plugins[0].peak_memory_bytes = 80 << 20;
  Page pg(1100, 900);
  auto frame = [&](const desktopkit::Kit& kit, ui::Ui& ui) {
    ui::Style box;
    box.width = 1000;
    ui.Open(ui::Kind::Box, box);
    renderAuditPerfTable(v, ui, kit, perfMetaMapFor(v, kit, r), newAuditPalette(kit), r);
    ui.Close();
  };
  pg.Frame(frame);
  EXPECT_EQ(v.perf.sortCol, "cpu") << "an empty sort column is stored as cpu";
  EXPECT_EQ(pg.h.At({"count", "n"}).text, "3");
  EXPECT_LT(pg.h.Get("row-kivod").rect.y, pg.h.Get("row-x.lua").rect.y);
  EXPECT_EQ(pg.h.At({"row-kivod", "sub"}).text, "kivod · PID 42");
  // A stopped series shows that it has exited in place of a PID. The running x.lua has no PID set,
  // so its line is the bare id.
  EXPECT_EQ(pg.h.At({"row-ext", "sub"}).text, "ext · 已退出");
  EXPECT_EQ(pg.h.At({"row-x.lua", "sub"}).text, "x.lua");
  EXPECT_EQ(pg.h.At({"row-kivod", "cpu", "cur"}).text, "2.50%");
  EXPECT_EQ(pg.h.At({"row-kivod", "cpu", "peak"}).text, "峰 2.5%");
  EXPECT_EQ(pg.h.At({"row-kivod", "mem", "cur"}).text, "50.0 MB");
  // Both rows lack a memory figure, but the note depends on the runtime: a lua series shares its
  // host's process, while a proc series simply has no data.
  EXPECT_EQ(pg.h.At({"row-x.lua", "mem", "note"}).text, "共享宿主进程");
  EXPECT_EQ(pg.h.At({"row-ext", "mem", "note"}).text, "暂无数据");
  EXPECT_EQ(pg.h.At({"sort-cpu", "t"}).text, "CPU（当前 / 峰值） ↓");
  EXPECT_EQ(pg.h.Get("row-kivod").style.shadows.size(), 1u);
  EXPECT_TRUE(pg.h.Get("row-ext").style.shadows.empty()) << "the last row has no rule";

  // The element's place comes from the last frame drawn. The first frame takes the click and
  // changes the state, the second draws the result, so callers can check the screen at once.
  auto click = [&](const std::string& key) {
    const ui::Rect b = pg.h.Get(key).rect;
    pg.h.win().Click(b.x + b.w / 2, b.y + b.h / 2);
    pg.Frame(frame, 1);
    pg.Frame(frame, 1);
  };
  // A click on the column already sorted by turns the direction. A click on another column, as
  // with memory below, starts descending again even though the order was ascending before.
  click("sort-cpu");
  EXPECT_TRUE(v.perf.sortAsc);
  EXPECT_EQ(pg.h.At({"sort-cpu", "t"}).text, "CPU（当前 / 峰值） ↑");
  EXPECT_LT(pg.h.Get("row-ext").rect.y, pg.h.Get("row-kivod").rect.y);
  click("sort-mem");
  EXPECT_EQ(v.perf.sortCol, "mem");
  EXPECT_FALSE(v.perf.sortAsc);
  EXPECT_EQ(pg.h.At({"sort-cpu", "t"}).text, "CPU（当前 / 峰值）");

  click("row-x.lua");
  EXPECT_EQ(v.perf.focusedSeries, "x.lua");
  EXPECT_EQ(pg.h.Get("row-x.lua").style.background, newAuditPalette(pg.h.kit()).rowSelected);
  // Focus is a toggle: clicking the focused row again clears it to an empty id.
  click("row-x.lua");
  EXPECT_EQ(v.perf.focusedSeries, "");

  r.plugins.clear();
  pg.Frame(frame);
  EXPECT_EQ(pg.h.At({"none", "t"}).text, "当前筛选条件下没有匹配的插件");
  EXPECT_EQ(pg.h.At({"count", "n"}).text, "0");
}

// Bars are measured against the table's largest figure, but never against
// less than 5 % CPU or 40 MiB: an idle table draws short bars, not full ones.
TEST(PerfTable, IdleRowsDrawShortBarsAgainstTheFloors) {
  perfTestView t;
  perfView& v = t.view;
  AuditPluginPerfResult r;
  r.plugins = {Series("idle", "proc", true, 2.5, 10 << 20)};
  // Peak equals current in both columns, so the peak's marker sits at the bar's end, away from the
  // fractions sampled below, and cannot colour a sample.
  r.plugins[0].peak_cpu_percent = 2.5;
  r.plugins[0].peak_memory_bytes = 10 << 20;
  Page pg(1100, 900);
  pg.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) {
    ui::Style box;
    box.width = 1000;
    ui.Open(ui::Kind::Box, box);
    renderAuditPerfTable(v, ui, kit, perfMetaMapFor(v, kit, r), newAuditPalette(kit), r);
    ui.Close();
  });
  // Colours along the middle of a bar at fractions of its width.
  auto at = [&](const char* cell, double f) {
    const ui::Rect b = pg.h.At({"row-idle", cell, "bar"}).rect;
    return pg.h.win().Pixel(static_cast<int>(b.x + b.w * f), static_cast<int>(b.y + 5));
  };
  // CPU 2.5 of 5: the bar ends at half its track (the peak's marker there).
  EXPECT_NE(at("cpu", 0.25), at("cpu", 0.75));
  EXPECT_EQ(at("cpu", 0.75), at("cpu", 0.95)) << "the track alone past the half";
  // 10 MiB of 40: a quarter.
  EXPECT_NE(at("mem", 0.1), at("mem", 0.5));
  EXPECT_EQ(at("mem", 0.5), at("mem", 0.95));
}

// The whole page 600 px tall over a table of 40 rows, p00 with the most
// CPU and p39 the least.
struct LongTablePage {
  // The members are ready before this body runs, so v can be used here. With CPU falling from 40
  // to 1, the default order puts the rows in the order of their names.
  LongTablePage() {
    v.perf.loaded = true;
    for (int i = 0; i < 40; ++i) {
      v.perf.data.plugins.push_back(Series(fmt::format("p{:02}", i), "proc", true, 40 - i, 0));
    }
  }
  perfTestView t;
  // Refers into t, so t must stay declared above it. The drawing function further down captures
  // this object as well; a copy or a moved object would draw through the old one.
  perfView& v = t.view;
  Page pg{1100, 600};
  std::function<void(const desktopkit::Kit&, ui::Ui&)> frame = [this](const desktopkit::Kit& kit, ui::Ui& ui) {
    ui.Open(ui::Kind::Box, ui::Style{.width = 1100, .height = 600});
    renderAuditPerfView(v, ui, kit, 1100, newAuditPalette(kit));
    ui.Close();
  };
};

// A long table in a short window: rows far outside it keep their place,
// name and role but build no cells; scrolled to its end the last rows fill
// in and the first ones empty.
TEST(PerfTable, RowsFarOutsideTheWindowKeepTheirPlaceButNotTheirCells) {
  LongTablePage t;
  Page& pg = t.pg;
  const auto& frame = t.frame;
  pg.Frame(frame, 1);  // no row has a place yet: all are whole
  ASSERT_NE(pg.h.Child(pg.h.Get("row-p39"), "sub"), nullptr);
  // Taken while the last row still has its cells. These are the heights that the emptied rows and
  // the card must keep, or the page would change length while scrolling.
  const float rowHeight = pg.h.Get("row-p39").rect.h, cardHeight = pg.h.Get("card").rect.h;
  pg.Frame(frame, 2);
  const ui::Element& far = pg.h.Get("row-p39");
  EXPECT_TRUE(far.children.empty());
  EXPECT_FLOAT_EQ(far.rect.h, rowHeight);
  EXPECT_EQ(far.label, "p39");
  EXPECT_EQ(far.role, "button");
  EXPECT_FLOAT_EQ(pg.h.Get("card").rect.h, cardHeight) << "the table keeps its length";
  ASSERT_LT(pg.h.Get("row-p00").rect.y, 600 + kPerfTableRowReach);
  EXPECT_EQ(pg.h.At({"row-p00", "sub"}).text, "p00");

  // A wheel may bring an empty row into view: its frame asks for another.
  pg.h.win().Wheel(550, 300, 120);
  pg.Frame(frame, 1);
  EXPECT_TRUE(pg.h.ui().NextFrameAt()) << "a frame that scrolled past empty rows asks for the next";
  // Stops after 60 turns, so a page that does not scroll fails the check below instead of looping
  // forever. A frame after each turn lets the new position take effect before it is read.
  for (int i = 0; i < 60 && pg.h.Get("row-p39").rect.y > 500; ++i) {
    pg.h.win().Wheel(550, 300, 120);
    pg.Frame(frame, 1);
  }
  // Two more frames let the rows settle after the last turn before their cells are checked.
  pg.Frame(frame, 2);
  ASSERT_LT(pg.h.Get("row-p39").rect.y, 600);
  EXPECT_EQ(pg.h.At({"row-p39", "sub"}).text, "p39");
  EXPECT_TRUE(pg.h.Get("row-p00").children.empty());
}

// The rows a move brings into view have their cells in the very frame
// that shows them, not one frame later: a re-sort puts far rows on top, a
// long wheel turn scrolls past the reach the table builds ahead.
TEST(PerfTable, RowsAMoveBringsIntoViewHaveTheirCellsInTheFrameThatShowsThem) {
  LongTablePage t;
  auditPerfState& s = t.v.perf;
  Page& pg = t.pg;
  const auto& frame = t.frame;
  // The rows on screen left without their cells, and how many rows are.
  auto blankInView = [&] {
    std::vector<std::string> blank;
    for (int i = 0; i < 40; ++i) {
      const ui::Element& row = pg.h.Get(fmt::format("row-p{:02}", i));
      // A row counts as in view when any part of it overlaps the 600 px window, so a half-visible
      // row without cells is also reported.
      if (row.rect.y < 600 && row.rect.y + row.rect.h > 0 && row.children.empty()) blank.push_back(row.label);
    }
    return blank;
  };
  auto emptyRows = [&] {
    int n = 0;
    for (int i = 0; i < 40; ++i) n += pg.h.Get(fmt::format("row-p{:02}", i)).children.empty() ? 1 : 0;
    return n;
  };
  pg.Frame(frame, 2);
  ASSERT_GT(emptyRows(), 0) << "a long table leaves far rows empty";
  // Scrolls the table's header to the window's top and turns its order.
  auto resort = [&] {
    // Moves the header to about 40 px below the window's top. After the long wheel turn it lies
    // above the window, so the amount is negative and the page scrolls back up.
    pg.h.win().Wheel(550, 300, pg.h.Get("sort-cpu").rect.y - 40);
    pg.Frame(frame, 2);
    const ui::Rect b = pg.h.Get("sort-cpu").rect;
    // A failed ASSERT leaves only this lambda, not the whole test, so the loop below would still
    // go on to its checks.
    ASSERT_LT(b.y, 100);
    pg.h.win().Click(b.x + b.w / 2, b.y + b.h / 2);
    pg.Frame(frame, 1);  // the click turns the order; the next frame shows it
  };
  const struct {
    const char* name;
    std::function<void()> move;
  } moves[] = {
      {"a re-sort", resort},
      {"a long wheel turn", [&] { pg.h.win().Wheel(550, 300, 900); }},
      {"a re-sort back", resort},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.name);
    m.move();
    // Exactly one frame after the move: a second one would give the rows time to fill in and hide
    // the delay this test looks for.
    pg.Frame(frame, 1);
    EXPECT_EQ(blankInView(), std::vector<std::string>{});
    // Guards against passing the check above by simply building every row.
    EXPECT_GT(emptyRows(), 0) << "rows far away still build no cells";
    pg.Frame(frame, 2);
  }
  EXPECT_FALSE(s.sortAsc) << "both clicks turned the order";
}

TEST(PerfTrends, SeriesScaleTooltipAndLegend) {
  perfTestView t;
  perfView& v = t.view;
  AuditPluginPerfResult r;
  // The ids go in backwards, so insertion order cannot pass for the tie rule. All averages are 1
  // except g's 9, which yields g, a, b, c, d; e and f fall beyond the limit of five.
  for (const char* id : {"g", "f", "e", "d", "c", "b", "a"}) r.plugins.push_back(Series(id, "proc", true, 2, 0));
  r.plugins[0].avg_cpu_percent = 9;    // g first
  r.plugins[6].memory_supported = true;  // only a has memory
  // The samples are in bytes and the chart values in MiB, hence 1 and 3 below.
  r.plugins[6].memory_series = {1 << 20, 3 << 20};
  r.plugins[0].cpu_series = {1, 5};
  r.timestamps_ms = {1'700'000'000'000, 1'700'000'005'000};
  r.chart_gaps = {false, false};
  r.memory_chart_gaps = {true};  // not one per sample: the CPU flags apply
  Page pg(1100, 900);
  const perfMetaMap meta = perfMetaMapFor(v, pg.h.kit(), r);
  std::vector<std::string> ids;
  for (const auto& s : perfCPUChartSeries(meta, r)) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"g", "a", "b", "c", "d"})) << "ties by id, five at most";
  const auto mem = perfMemoryChartSeries(meta, r);
  ASSERT_EQ(mem.size(), 1u);
  EXPECT_EQ(mem[0].values, (std::vector<double>{1, 3}));
  // Without series the largest value is taken as 1, so the axis still has a height. The factor of
  // 1.15 leaves headroom above the highest sample, giving 3.45 for a peak of 3.
  EXPECT_DOUBLE_EQ(perfChartYMax({}), 1.15);
  EXPECT_DOUBLE_EQ(perfChartYMax(mem), 3 * 1.15);
  // The tooltip starts 12 right of the pointer. At 320 of 500 it moves to 180 left of it, at 140.
  // In a chart 150 wide neither side works, and it is held at 6 from the left edge.
  EXPECT_FLOAT_EQ(perfTooltipLeft(100, 500), 112);
  EXPECT_FLOAT_EQ(perfTooltipLeft(320, 500), 140) << "flipped left near the right edge";
  EXPECT_FLOAT_EQ(perfTooltipLeft(20, 150), 6);

  float width = 1000;
  uint64_t revision = 1;  // moved on with each change made to `r` below
  auto frame = [&](const desktopkit::Kit& kit, ui::Ui& ui) {
    ui::Style box;
    box.width = 1000;
    ui.Open(ui::Kind::Box, box);
    renderAuditPerfTrendRow(v, ui, kit, meta, width, newAuditPalette(kit), r, revision);
    ui.Close();
  };
  pg.Frame(frame);
  EXPECT_FLOAT_EQ(pg.h.Get("cpu").rect.y, pg.h.Get("mem").rect.y);
  EXPECT_FLOAT_EQ(pg.h.Get("cpu").rect.w, pg.h.Get("mem").rect.w) << "the row halved";
  EXPECT_EQ(pg.h.ui().Find("gap-note"), nullptr);
  // The legend shows each series in its colour on screen.
  const ui::Rect dot = pg.h.At({"lg-g", "dot"}).rect;
  EXPECT_EQ(pg.h.win().Pixel(dot.x + dot.w / 2, dot.y + dot.h / 2), meta.at("g").color);

  // The pointer over the CPU chart: the sample at or before it.
  const ui::Rect chart = pg.h.At({"cpu", "chart"}).rect;
  pg.h.win().Move(chart.x + chart.w - 2, chart.y + 60);  // past the plot's right end: the last sample
  pg.Frame(frame);
  EXPECT_EQ(pg.h.At({"cpu", "tip", "r-0", "name"}).text, meta.at("g").name);
  EXPECT_EQ(pg.h.At({"cpu", "tip", "r-0", "val"}).text, "5.00%");
  // Just short of the last sample's time: still the first sample.
  pg.h.win().Move(chart.x + chart.w - 20, chart.y + 60);
  pg.Frame(frame);
  EXPECT_EQ(pg.h.At({"cpu", "tip", "r-0", "val"}).text, "1.00%");
  EXPECT_EQ(pg.h.At({"cpu", "tip", "head", "time"}).text, "时间 " + formatPerfTimeLabel(r.timestamps_ms[0], "1h"));
  // The same sample marked as a gap: its time and the gap note, no rows.
  r.chart_gaps = {true, false};
  // The row derives its series once per revision, so a change to the result without a new number
  // could leave the old flags in use.
  ++revision;
  pg.Frame(frame);
  EXPECT_EQ(pg.h.At({"cpu", "tip", "head", "time"}).text, "时间 " + formatPerfTimeLabel(r.timestamps_ms[0], "1h"));
  EXPECT_EQ(pg.h.At({"cpu", "tip", "gap"}).text, "数据空档");
  EXPECT_EQ(pg.h.Child(pg.h.At({"cpu", "tip"}), "r-0"), nullptr);
  r.chart_gaps = {false, false};
  ++revision;
  pg.Frame(frame);
  EXPECT_EQ(pg.h.Child(pg.h.At({"cpu", "tip"}), "gap"), nullptr);

  // A legend chip focuses, a second click clears; others are muted meanwhile.
  const ui::Rect chip = pg.h.Get("lg-b").rect;
  pg.h.win().Click(chip.x + chip.w / 2, chip.y + chip.h / 2);
  pg.Frame(frame);
  EXPECT_EQ(v.perf.focusedSeries, "b");
  EXPECT_FLOAT_EQ(pg.h.Get("lg-g").style.opacity, 0.42f);
  pg.h.win().Click(chip.x + chip.w / 2, chip.y + chip.h / 2);
  pg.Frame(frame);
  EXPECT_EQ(v.perf.focusedSeries, "");

  // The memory flags still number one for two samples, so these CPU flags apply to the memory
  // chart too and bring up its gap note.
  r.chart_gaps = {false, true};
  // 1999 ms is reported as about 1 second: the resolution is cut down to whole seconds, not
  // rounded.
  r.chart_resolution_ms = 1999;
  ++revision;
  width = 819;
  pg.Frame(frame);
  EXPECT_GT(pg.h.Get("mem").rect.y, pg.h.Get("cpu").rect.y);
  EXPECT_EQ(pg.h.At({"cpu", "agg-note"}).text, "图表按约 1 秒聚合。缩小时间范围可查看原始采样。");
  EXPECT_EQ(pg.h.At({"mem", "gap-note"}).text, "内存口径不同或未采样，图表中断。");
}


// The trend row derives its series once per result: pointer moves over a
// chart derive nothing, and a new result of the very same shape is derived
// again, its sample showing in the tooltip.
TEST(PerfTrends, TheSeriesAreDerivedOncePerResult) {
  perfTestView t;
  perfView& v = t.view;
  auditPerfState& s = v.perf;
  s.loaded = true;
  // Results differ only in the last sample. Equal ids, times and lengths mean that a check of the
  // shape alone would miss the change.
  auto result = [](double last) {
    AuditPluginPerfResult r;
    r.timestamps_ms = {1'700'000'000'000, 1'700'000'005'000};
    r.chart_gaps = {false, false};
    AuditPluginPerfSeries a = Series("a", "proc", true, 2, 0);
    a.cpu_series = {1, last};
    r.plugins.push_back(a);
    return r;
  };
  setAuditPerfData(s, result(5));
  Page pg(1100, 1600);
  auto frame = [&](const desktopkit::Kit& kit, ui::Ui& ui) {
    ui.Open(ui::Kind::Box, ui::Style{.width = 1100, .height = 1600});
    renderAuditPerfView(v, ui, kit, 1100, newAuditPalette(kit));
    ui.Close();
  };
  pg.Frame(frame);
  // The counter also covers derivations made before this point, so the checks compare against this
  // baseline, not against fixed numbers.
  const int derived = perfTrendDerivations();
  const ui::Rect chart = pg.h.At({"trends", "cpu", "chart"}).rect;
  // The last position lies past the final sample, which is why the tooltip then reads 5.00%. The
  // pointer stays there, so the new result shows 7.00% without another move.
  for (const float x : {chart.w / 2, chart.w * 0.7f, chart.w - 2}) {
    pg.h.win().Move(chart.x + x, chart.y + 60);
    pg.Frame(frame);
  }
  EXPECT_EQ(perfTrendDerivations(), derived) << "pointer moves derive nothing";
  EXPECT_EQ(pg.h.At({"trends", "cpu", "tip", "r-0", "val"}).text, "5.00%");
  setAuditPerfData(s, result(7));
  pg.Frame(frame);
  // Two frames were drawn with the new result but it was derived once, so the second frame reused
  // the first one's work.
  EXPECT_EQ(perfTrendDerivations(), derived + 1);
  EXPECT_EQ(pg.h.At({"trends", "cpu", "tip", "r-0", "val"}).text, "7.00%") << "the new result's sample";
}

// A pointer move over a chart repaints the crosshair's strip and the
// tooltip, not the chart's whole box, and what is left on screen is what a
// whole repaint draws: the line under the pointer, its dots, the tooltip.
TEST(PerfTrends, APointerMoveRepaintsTheCrosshairAndTooltipOnly) {
  perfTestView t;
  perfView& v = t.view;
  AuditPluginPerfResult r;
  for (int i = 0; i < 60; ++i) r.timestamps_ms.push_back(1'700'000'000'000 + i * 5000);
  r.chart_gaps.assign(60, false);
  for (const char* id : {"a", "b"}) {
    AuditPluginPerfSeries s = Series(id, "proc", true, 2, 0);
    // Values jump between 1 and 10, and the two series differ at each sample: a starts 1, 8, 5 and
    // b starts 4, 1, 8. Their dots therefore never fall on one another.
    for (int i = 0; i < 60; ++i) s.cpu_series.push_back(1 + (i * 7 + (id[0] - 'a') * 13) % 10);
    r.plugins.push_back(s);
  }
  Page pg(1100, 700);
  const perfMetaMap meta = perfMetaMapFor(v, pg.h.kit(), r);
  auto frame = [&](const desktopkit::Kit& kit, ui::Ui& ui) {
    ui::Style box;
    box.width = 1000;
    ui.Open(ui::Kind::Box, box);
    renderAuditPerfTrendRow(v, ui, kit, meta, 1000, newAuditPalette(kit), r, 1);
    ui.Close();
  };
  pg.Frame(frame);
  const ui::Rect chart = pg.h.At({"cpu", "chart"}).rect;
  const double chartPx = static_cast<double>(chart.w) * chart.h;
  // The last step goes back to an earlier place, so a crosshair and tooltip left behind in either
  // direction would show up.
  for (const float at : {0.3f, 0.34f, 0.38f, 0.34f}) {
    SCOPED_TRACE(at);
    pg.h.win().Move(chart.x + chart.w * at, chart.y + 80);
    // One frame only, so that the damage measured below belongs to this move and not to a later,
    // quieter frame.
    pg.Frame(frame, 1);
    ASSERT_NE(pg.h.ui().Find("tip"), nullptr);
    const ui::Element& cross = pg.h.At({"cpu", "chart", "crosshair"});
    EXPECT_LT(pg.h.win().last_damage_pixels(), 0.9 * chartPx) << "not the chart's whole box";
    // Compares the screen built up by partial repaints with a full one. Too small a repaint area
    // would leave old pixels and give a number above 0, so this balances the upper limit on
    // damage.
    EXPECT_EQ(pg.h.win().PixelsDifferingFromFullRepaint(), 0);
    // The dashed line is drawn in the strip's middle.
    int inked = 0;
    // The colour 3 px left of the strip serves as background. The scan covers 128 rows; a dashed
    // line inks only some of them, so the check asks for more than 20, too many for a few crossing
    // lines.
    const ui::Color off = pg.h.win().Pixel(cross.rect.x - 3, chart.y + 40);
    for (float y = chart.y + 12; y < chart.y + 140; y += 1)
      inked += pg.h.win().Pixel(cross.rect.x + cross.rect.w / 2, y) != off;
    EXPECT_GT(inked, 20) << "the crosshair";
  }
  pg.h.win().Leave();
  // A single frame after the pointer leaves must both drop the crosshair and repaint the area it
  // covered.
  pg.Frame(frame, 1);
  EXPECT_EQ(pg.h.ui().Find("crosshair"), nullptr);
  EXPECT_EQ(pg.h.win().PixelsDifferingFromFullRepaint(), 0) << "nothing of it left behind";
}

}  // namespace
}  // namespace kivo::desktopui
