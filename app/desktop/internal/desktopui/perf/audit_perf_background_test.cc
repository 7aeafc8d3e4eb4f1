// The background section headless: the timeline's span and block places as
// tables, then the drawn header, toggle, blocks and their selection cycle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_page.h"
#include "app/desktop/internal/desktopui/perf/perf_testutil_test.h"

namespace kivo::desktopui {
namespace {

using desktopkit::testutil::Harness;

AuditBackgroundPerfWindow Window(std::string status, int64_t start, int64_t end, int64_t samples = 10) {
  AuditBackgroundPerfWindow w;
  w.status = std::move(status);
  w.started_at_ms = start;
  w.ended_at_ms = end;
  w.duration_ms = end - start;
  w.sample_count = samples;
  return w;
}

TEST(PerfBackgroundTimeline, RangeAndBlockPlaces) {
  auditPerfState s;
  const int64_t t0 = 1'700'000'000'000;
  // Sessions alone; the plug-in charts widen a preset window.
  EXPECT_EQ(auditPerfTimelineRange(s, {Window("completed", t0, t0 + 5000)}), std::make_pair(t0, t0 + 5000));
  s.data.timestamps_ms = {t0 - 1000, t0 + 9000};
  EXPECT_EQ(auditPerfTimelineRange(s, {Window("completed", t0, t0 + 5000)}), std::make_pair(t0 - 1000, t0 + 9000));
  // A custom range wins over the sample times.
  s.window = "custom";
  s.sinceMs = t0 - 50'000;
  s.untilMs = t0 + 50'000;
  EXPECT_EQ(auditPerfTimelineRange(s, {Window("completed", 0, 0)}), std::make_pair(t0 - 50'000, t0 + 50'000));
  // Nothing but an empty window: one minute from its start.
  auditPerfState bare;
  EXPECT_EQ(auditPerfTimelineRange(bare, {Window("completed", t0, t0)}), std::make_pair(t0, t0 + 60'000));
  bare.window = "nonsense";
  auditPerfTimelineRange(bare, {});
  EXPECT_EQ(bare.window, "1h");

  struct Case {
    int64_t start, end;
    float left, width;
  } cases[] = {{0, 500, 0, 340},          // half of 680
               {500, 500, 340, 10},        // zero length: 10 px
               {990, 1000, 670, 10},       // at the right end: shifted inside
               {5000, 6000, 670, 10},      // wholly after the range
               {-500, -100, 0, 10}};       // wholly before it
  for (const auto& c : cases) {
    const perfBlockPlace pl = perfSessionBlockPlace(Window("completed", c.start, c.end), 0, 1000, 680);
    EXPECT_FLOAT_EQ(pl.left, c.left) << c.start << ".." << c.end;
    EXPECT_FLOAT_EQ(pl.width, c.width) << c.start << ".." << c.end;
  }
}

// Draws the background section 900 px wide, twice so that its layout settles.
void drawBackgroundSection(Harness& h, perfView& v) {
  for (int i = 0; i < 2; ++i) {
    h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) {
      ui::Style box;
      box.width = 900;
      ui.Open(ui::Kind::Box, box);
      renderAuditBackgroundView(v, ui, kit, 0, 900, newAuditPalette(kit));
      ui.Close();
    });
  }
}

TEST(PerfBackgroundView, HeaderToggleBlocksAndSelection) {
  perfTestView t;
  perfView& v = t.view;
  auditPerfState& s = v.perf;
  const int64_t t0 = 1'700'000'000'000;
  Harness h(false, 1000, 700);
  auto frame = [&] { drawBackgroundSection(h, v); };
  // No summary: the header without pill or period, and the empty state.
  frame();
  EXPECT_EQ(h.At({"bg-section", "empty"}).text, "所选时间段暂无后台性能统计");
  EXPECT_EQ(h.ui().Find("pill"), nullptr);
  EXPECT_EQ(h.ui().Find("toggle"), nullptr);

  AuditBackgroundPerfWindow sum = Window("summary", t0, t0 + 3'660'000, 30);
  s.background.summary = sum;
  s.background.sessions = {Window("interrupted", t0 + 3'000'000, t0 + 3'660'000),
                           Window("completed", t0, t0 + 41'000)};
  s.background.sessions[1].duration_ms = 0;
  s.data.timestamps_ms = {t0, t0 + 3'660'000};
  frame();
  EXPECT_EQ(h.At({"hdr", "pill", "label"}).text, "所选时间段汇总");
  EXPECT_NE(h.At({"hdr", "period"}).text.find("累计 1h 1m · 30 个样本"), std::string::npos);
  EXPECT_EQ(h.At({"toggle", "sum", "label"}).text, "全部汇总 (2)");
  EXPECT_NE(h.Child(h.Get("seg-0"), "dur"), nullptr) << "a wide block shows its duration";
  EXPECT_EQ(h.Child(h.Get("seg-1"), "dur"), nullptr) << "no duration to show";
  EXPECT_EQ(h.Get("seg-0").style.background, kPerfAmber);
  EXPECT_EQ(h.At({"ticks", "t-0"}).text, formatPerfTimeLabel(t0, "1h"));

  // "Latest" selects the newest session; its block is outlined, the other dimmed.
  auto click = [&](const std::string& key) {
    const ui::Rect r = h.Get(key).rect;
    h.win().Click(r.x + r.w / 2, r.y + r.h / 2);
    frame();
  };
  click("latest");
  EXPECT_EQ(s.backgroundSelection, perfBackgroundSelectionKey(s.background.sessions[0]));
  EXPECT_EQ(h.At({"hdr", "pill", "label"}).text, "采集中断");
  EXPECT_EQ(h.Get("seg-0").style.border_width, 2);
  EXPECT_FLOAT_EQ(h.Get("seg-1").style.opacity, 0.32f);
  // The selected block again: back to the summary, no dimming.
  click("seg-0");
  EXPECT_EQ(s.backgroundSelection, "summary");
  EXPECT_FLOAT_EQ(h.Get("seg-1").style.opacity, 1);
  click("seg-1");
  EXPECT_EQ(s.backgroundSelection, perfBackgroundSelectionKey(s.background.sessions[1]));
  EXPECT_NE(h.At({"hdr", "period"}).text.find("至"), std::string::npos);
  EXPECT_EQ(h.At({"hdr", "period"}).text.find("累计"), std::string::npos) << "no duration, no total";

  // The pointer over a block: its one-line summary above it.
  const ui::Rect b = h.Get("seg-0").rect;
  h.win().Move(b.x + b.w / 2, b.y + b.h / 2);
  frame();
  const ui::Element& tip = h.At({"bg-hover-tip", "line"});
  EXPECT_NE(tip.text.find("采集中断"), std::string::npos);
  EXPECT_NE(tip.text.find("内存 —"), std::string::npos);
  EXPECT_LT(h.Get("bg-hover-tip").rect.bottom(), b.y);
}

// A block shows its duration only from 42 px wide: one a little narrower
// and one a little wider, each with a duration to show.
TEST(PerfBackgroundView, ABlockShowsItsDurationFrom42PxWide) {
  perfTestView t;
  perfView& v = t.view;
  auditPerfState& s = v.perf;
  const int64_t t0 = 1'700'000'000'000;
  s.background.summary = Window("summary", t0, t0 + 3'660'000, 30);
  s.background.sessions = {Window("completed", t0, t0 + 150'000),
                           Window("completed", t0 + 1'000'000, t0 + 1'215'000)};
  s.data.timestamps_ms = {t0, t0 + 3'660'000};
  Harness h(false, 1000, 700);
  drawBackgroundSection(h, v);
  const ui::Element& narrow = h.Get("seg-0");
  const ui::Element& wide = h.Get("seg-1");
  ASSERT_LT(narrow.rect.w, 42);
  ASSERT_GT(narrow.rect.w, 30);
  ASSERT_GE(wide.rect.w, 42);
  ASSERT_LT(wide.rect.w, 56);
  EXPECT_EQ(h.Child(narrow, "dur"), nullptr) << narrow.rect.w;
  EXPECT_NE(h.Child(wide, "dur"), nullptr) << wide.rect.w;
}

AuditBackgroundPerfProcess Proc(std::string id, double avg, double peak, uint64_t avgMem, uint64_t peakMem) {
  AuditBackgroundPerfProcess p;
  p.id = std::move(id);
  p.name = p.id;
  p.runtime = "proc";
  p.sample_count = 12;
  p.avg_cpu_percent = avg;
  p.peak_cpu_percent = peak;
  p.memory_supported = peakMem > 0;
  p.avg_memory_bytes = avgMem;
  p.peak_memory_bytes = peakMem;
  return p;
}

TEST(PerfBackgroundStats, MemoryNoteAndScales) {
  perfTestView t;
  perfView& v = t.view;
  AuditBackgroundPerfWindow w = Window("summary", 1, 2);
  EXPECT_EQ(perfBackgroundMemoryNote(v, w, 0), "暂无内存数据");
  w.memory_supported = true;
  w.total_avg_memory_bytes = 40 << 20;
  w.total_peak_memory_bytes = 30 << 20;  // inconsistent: below the average
  EXPECT_EQ(perfBackgroundMemoryNote(v, w, 41 << 20), "波动幅度 +0.0 MB") << "a saving must exceed 1 MB";
  EXPECT_EQ(perfBackgroundMemoryNote(v, w, (41 << 20) + (1 << 19)), "较含 GUI 节省 1.5 MB");

  w.processes = {Proc("a", 1, 5, 0, 0), Proc("b", 2, 8, 10 << 20, 25 << 20)};
  perfBackgroundScales sc = perfBackgroundScalesOf(w);
  EXPECT_DOUBLE_EQ(sc.cpu, 10);
  EXPECT_DOUBLE_EQ(sc.memoryMB, 50);
  w.on_demand = {Proc("c", 3, 30, 1 << 20, 80 << 20)};
  sc = perfBackgroundScalesOf(w);
  EXPECT_DOUBLE_EQ(sc.cpu, 30) << "both lists share one scale";
  EXPECT_DOUBLE_EQ(sc.memoryMB, 80);
}

TEST(PerfBackgroundStats, CardsCompositionAndListsByWidth) {
  perfTestView t;
  perfView& v = t.view;
  auditPerfState& s = v.perf;
  AuditBackgroundPerfWindow sum = Window("summary", 1'700'000'000'000, 1'700'000'600'000, 20);
  sum.total_avg_cpu_percent = 2;
  sum.total_peak_cpu_percent = 8;
  sum.memory_supported = true;
  sum.total_avg_memory_bytes = 60 << 20;
  sum.total_peak_memory_bytes = 90 << 20;
  sum.processes = {Proc("kivod", 1.5, 5, 40 << 20, 60 << 20), Proc("lua", 0, 0, 0, 0)};
  sum.on_demand = {Proc("x", 1, 4, 0, 0), Proc("y", 1, 4, 0, 0), Proc("z", 1, 4, 0, 0)};
  sum.on_demand[0].activations = 3;
  s.background.summary = sum;
  Harness h(false, 1100, 1400);
  float width = 1000;
  auto frame = [&] {
    for (int i = 0; i < 2; ++i) {
      h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) {
        ui::Style box;
        box.width = 1000;
        ui.Open(ui::Kind::Box, box);
        renderAuditBackgroundView(v, ui, kit, 100 << 20, width, newAuditPalette(kit));
        ui.Close();
      });
    }
  };
  frame();
  EXPECT_EQ(h.At({"avg-cpu", "value"}).text, "2.0%");
  EXPECT_EQ(h.At({"avg-cpu", "foot"}).text, "占峰值 25%");
  EXPECT_EQ(h.At({"avg-mem", "foot"}).text, "较含 GUI 节省 40.0 MB");
  EXPECT_EQ(h.At({"peak-mem", "foot"}).text, "共 2 个常驻进程");
  EXPECT_FLOAT_EQ(h.Get("avg-cpu").rect.y, h.Get("peak-mem").rect.y) << "four in a row from 820 up";
  // Only processes with a share get a segment; the legend lists all.
  EXPECT_NE(h.ui().Find("lg-1"), nullptr);
  EXPECT_NE(h.At({"comp-card", "bars", "cpu", "bar"}).children.size(), 0u);
  EXPECT_EQ(h.At({"comp-card", "bars", "cpu", "bar"}).children.size(), 1u);
  EXPECT_EQ(h.At({"resident-1", "mem", "figures"}).text, "—");
  EXPECT_EQ(h.At({"resident-0", "cpu", "figures"}).text, "均值 1.5% · 峰值 5.0%");
  EXPECT_FLOAT_EQ(h.At({"resident-0", "id"}).rect.w, 200);
  EXPECT_EQ(h.At({"demand-0", "active", "t"}).text, "活跃 3 次");
  EXPECT_EQ(h.Child(h.Get("demand-1"), "active"), nullptr);
  EXPECT_NE(h.ui().Find("row-2"), nullptr) << "three cards: two rows, the last beside an empty half";
  EXPECT_NE(h.At({"row-2", "pad"}).rect.w, 0);

  width = 700;
  frame();
  EXPECT_GT(h.Get("peak-mem").rect.y, h.Get("avg-cpu").rect.y);
  EXPECT_GT(h.At({"comp-card", "bars", "mem"}).rect.y, h.At({"comp-card", "bars", "cpu"}).rect.y);
  EXPECT_GT(h.At({"resident-0", "cpu"}).rect.y, h.At({"resident-0", "id"}).rect.y);
  EXPECT_NE(h.ui().Find("col"), nullptr);
  // The edges: the cards go two by two below 820, the bars one above the
  // other below 760; an unknown width (0) is taken as wide.
  const struct {
    float width;
    bool cardsInTwoRows, barsStacked;
  } edges[] = {{759, true, true}, {760, true, false}, {819, true, false}, {820, false, false}, {0, false, false}};
  for (const auto& e : edges) {
    SCOPED_TRACE(e.width);
    width = e.width;
    frame();
    EXPECT_EQ(h.Get("peak-mem").rect.y > h.Get("avg-cpu").rect.y, e.cardsInTwoRows);
    EXPECT_EQ(h.At({"comp-card", "bars", "mem"}).rect.y > h.At({"comp-card", "bars", "cpu"}).rect.y, e.barsStacked);
  }

  s.background.summary->on_demand.clear();
  frame();
  EXPECT_EQ(h.ui().Find("ondemand-list"), nullptr);
}

}  // namespace
}  // namespace kivo::desktopui
