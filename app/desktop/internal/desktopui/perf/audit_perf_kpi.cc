// The performance page's summary cards: total CPU, total memory and the
// two top consumers, with the rules that pick those and decide whether
// the range shown lies in the past.
#include <cmath>
#include <initializer_list>
#include <string>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/perf/audit_perf_page.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_parts.h"
#include "app/desktop/internal/desktopui/perf/perf_view.h"

namespace kivo::desktopui {

// Copies the translation byte by byte and stops only at '%', which in UTF-8 is never part of a
// longer character. With "3.14" and "42", "%.2f%%（占全部 %d%%）" becomes "3.14%（占全部 42%）". Nothing is
// formatted here, so a conversion's precision is ignored and callers must round first.
std::string perfFill(const frameContext& v, std::string_view key, std::initializer_list<std::string> args) {
  const std::string t = v.tr(key);
  std::string out;
  auto arg = args.begin();
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '%' || i + 1 == t.size()) {
      out += t[i];
      continue;
    }
    // Has to come before the conversion scan, so that an escaped percent sign uses up no argument.
    if (t[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // Skips digits and dots to reach the conversion letter. For "%.1f", j ends on the 'f' and i
    // jumps there, so the loop goes on behind it.
    size_t j = i + 1;
    while (j < t.size() && (t[j] == '.' || (t[j] >= '0' && t[j] <= '9'))) ++j;
    if (j < t.size() && (t[j] == 'd' || t[j] == 'f' || t[j] == 's') && arg != args.end()) {
      out += *arg++;
      i = j;
      continue;
    }
    // An unknown conversion, or one left over when the arguments have run out, stays in the text
    // as written.
    out += t[i];
  }
  return out;
}

namespace {

std::string f1(double x) { return fmt::format("{:.1f}", x); }
std::string f2(double x) { return fmt::format("{:.2f}", x); }

// A card's text that may take a second line: four cards share the row
// from 820 up, and beside the sparkline a figure's line or a plug-in's
// name in a longer language is wider than its room. Wrapped, it is read
// whole; cut, "Window peak 17…" hides the figure it is about.
ui::TextStyle wrapping(ui::TextStyle ts) {
  ts.single_line = false;
  ts.max_lines = 2;
  return ts;
}

// What one card shows; `right` draws the item beside the figures.
struct kpiCard {
  std::string key, title, headItem, figure, unit, line;
  bool region = false, big = true;
  // Both run inside renderKPICard while the card's rows are open, so whatever they build lands
  // there. They hold references to the caller's objects and must not be kept past the frame.
  std::function<void()> headRight, right;
  bool gauge = false;
  float gaugeFraction = 0;
  ui::Color gaugeColor;
};

// Builds the elements strictly in order: each Key names the element that follows, and each Open
// needs its Close. The optional parts (pill, tag, unit, right item, gauge) are left out when empty
// or unset.
void renderKPICard(ui::Ui& ui, const desktopkit::Kit& kit, const auditPalette& p, const kpiCard& c) {
  ui::Style card = perfInsetCard(p, ui::Edges::XY(14, 12), 6);
  card.grow = 1;
  card.min_width = 0;
  ui.Key(c.key);
  ui.Open(ui::Kind::Box, card);
  // Must follow Open at once, since Current then still means the card and not one of its children.
  if (c.region) ui.Current().role = "region", ui.Current().label = c.title;
  ui.Key("head");
  ui.Open(ui::Kind::Box, ui::Style{.axis = ui::Axis::Row, .gap = 6, .align_items = ui::Align::Center});
  ui.Key("title");
  ui.Text(c.title, wrapping(perfText(kit.Color("text-secondary"), 11.5f)), ui::Style{.min_width = 0, .grow = 1});
  if (c.headRight) c.headRight();
  if (!c.headItem.empty()) {
    ui.Key("tag");
    ui.Text(c.headItem, perfText(kit.Color("text-tertiary"), 11), ui::Style{.shrink = 0});
  }
  ui.Close();
  ui.Key("value");
  ui.Open(ui::Kind::Box, ui::Style{.axis = ui::Axis::Row, .gap = c.big ? 6.0f : 8.0f, .align_items = ui::Align::End});
  ui.Key("figures");
  ui.Open(ui::Kind::Box, ui::Style{.gap = 3, .min_width = 0, .grow = 1});
  ui.Key("main");
  ui.Open(ui::Kind::Box, ui::Style{.axis = ui::Axis::Row, .gap = 4, .align_items = ui::Align::End});
  ui.Key("figure");
  ui.Text(c.figure, wrapping(perfText(kit.Color("text-primary"), c.big ? 22 : 15, 700, c.big)),
          ui::Style{.min_width = 0, .shrink = 1});
  if (!c.unit.empty()) {
    ui.Key("unit");
    ui.Text(c.unit, perfText(kit.Color("text-secondary"), 12.5f, 500));
  }
  ui.Close();
  ui.Key("line");
  ui.Text(c.line, wrapping(perfText(kit.Color("text-tertiary"), 11, 400, true)), ui::Style{.min_width = 0});
  ui.Close();
  // Runs after the "figures" box is closed and before the "value" row is, so the item stands
  // beside the figures and not under them.
  if (c.right) c.right();
  ui.Close();
  if (c.gauge) {
    ui.Key("gauge");
    ui.Open(ui::Kind::Box, ui::Style{});
    renderPerfGaugeTrack(ui, c.gaugeFraction, p.sep, c.gaugeColor);
    ui.Close();
  }
  ui.Close();
}

void sparkline(ui::Ui& ui, const auditPalette& p, std::vector<double> values, const AuditPluginPerfResult& r,
               const std::vector<bool>& gaps, ui::Color color) {
  perfSparklineSpec spec;
  spec.values = std::move(values);
  spec.timesMs = r.timestamps_ms;
  spec.gaps = gaps;
  // A positive chart resolution selects bars, otherwise the line is filled beneath; the two are
  // never set together.
  spec.bars = r.chart_resolution_ms > 0;
  spec.fill = !spec.bars;
  spec.width = 68;
  spec.height = 28;
  spec.color = color;
  spec.placeholder = p.sep;
  ui.Key("spark");
  renderPerfSparkline(ui, std::move(spec));
}

}  // namespace

bool perfRangeIsHistorical(auditPerfState& s, int64_t nowMs) {
  // The end time counts only while the custom window is chosen, and 0 means that none is set. With
  // nowMs at 1,000,000 an end of 939,999 is historical and one of 940,000 is not.
  return auditPerfWindow(s) == "custom" && s.untilMs > 0 && s.untilMs < nowMs - 60'000;
}

// One pass finds both winners. A live range compares current figures of running series only; a
// historical one compares averages and also admits series that have since stopped.
perfTopConsumers perfTopConsumersOf(const AuditPluginPerfResult& r, bool historical) {
  perfTopConsumers top;
  // Starts below zero so that a series at 0 % can still win; the index stays -1 only when no
  // series qualifies.
  double bestCPU = -1;
  uint64_t bestMem = 0;
  for (size_t i = 0; i < r.plugins.size(); ++i) {
    const AuditPluginPerfSeries& s = r.plugins[i];
    if (!historical && !s.running) continue;
    const double cpu = historical ? s.avg_cpu_percent : s.current_cpu_percent;
    // Strictly greater: of equal values the earlier series stays.
    if (cpu > bestCPU) bestCPU = cpu, top.cpu = static_cast<int>(i);
    const uint64_t mem = historical ? s.avg_memory_bytes : s.current_memory_bytes;
    // Comes after the CPU comparison on purpose: a series without memory figures can still lead
    // the CPU ranking. A live reading of 0 bytes is passed over as no figure.
    if (!s.memory_supported || (!historical && s.current_memory_bytes == 0)) continue;
    // The test for a missing winner lets the first eligible series in even when its average is 0
    // bytes. After that only a larger value replaces it, so ties keep the earlier one.
    if (top.memory < 0 || bestMem < mem) bestMem = mem, top.memory = static_cast<int>(i);
  }
  return top;
}

// Series of other runtimes, and stopped ones, count neither for nor against. A core process at 80
// MB beside an external one at 0 gives false, because the total would lack a part.
bool perfMemoryFiguresAvailable(const AuditPluginPerfResult& r) {
  bool any = false;
  for (const auto& s : r.plugins) {
    if (!s.running || (s.runtime != "core" && s.runtime != "proc")) continue;
    if (s.current_memory_bytes == 0) return false;
    any = true;
  }
  return any;
}

// Returns a reference into `r`, so the result must outlive its use. Flags of another length could
// not be matched to the samples, and the general gap flags stand in for them.
const std::vector<bool>& perfMemoryChartGaps(const AuditPluginPerfResult& r) {
  const bool own = !r.memory_chart_gaps.empty() && r.memory_chart_gaps.size() == r.timestamps_ms.size();
  return own ? r.memory_chart_gaps : r.chart_gaps;
}

namespace {

kpiCard cpuCard(const frameContext& v, ui::Ui& ui, const desktopkit::Kit& kit, const auditPalette& p,
                const AuditPluginPerfResult& r, bool historical) {
  kpiCard c;
  c.key = "kpi-cpu";
  c.region = true;
  c.title = v.tr(historical ? "当前 CPU 占用" : "总 CPU 占用");
  c.figure = f1(r.total_cpu_percent) + "%";
  c.line = perfFill(v, "窗口峰值 %.1f%%", {f1(r.peak_cpu_percent)});
  // Compares the unrounded value: 24.96 is shown as "25.0%" but still gets the normal pill.
  const bool high = r.total_cpu_percent >= 25;
  // `high` is a local and is captured by value. The others are reference parameters, so their
  // captures refer to the caller's objects and stay valid after cpuCard returns.
  c.headRight = [&v, &ui, &kit, &p, high] {
    ui.Key("status");
    renderPerfStatusPill(ui, kit, v.tr(high ? "偏高" : "正常"), high ? "warn" : "ok", p);
  };
  c.right = [&ui, &p, &r] { sparkline(ui, p, r.total_cpu_series, r, r.chart_gaps, kPerfBlue); };
  return c;
}

kpiCard memCard(const frameContext& v, ui::Ui& ui, const auditPalette& p, const AuditPluginPerfResult& r,
                bool historical) {
  kpiCard c;
  c.key = "kpi-mem";
  c.title = v.tr(historical ? "当前内存占用" : "总内存占用");
  c.headItem = "PSS";
  // Total and peak are shown or withheld together. The sparkline below is drawn in either case.
  if (perfMemoryFiguresAvailable(r)) {
    c.figure = f1(bytesToMB(r.total_memory_bytes));
    c.unit = "MB";
    c.line = perfFill(v, "窗口峰值 %.1f MB", {f1(bytesToMB(r.peak_memory_bytes))});
  } else {
    c.figure = "—";
    c.line = v.tr("暂无数据");
  }
  c.right = [&ui, &p, &r] { sparkline(ui, p, bytesSeriesToMB(r.total_memory_series), r, perfMemoryChartGaps(r), kPerfPurple); };
  return c;
}

kpiCard topCard(const frameContext& v, ui::Ui& ui, const perfMetaMap& meta, const AuditPluginPerfResult& r, int index,
                bool memory, bool historical) {
  kpiCard c;
  c.key = memory ? "kpi-top-mem" : "kpi-top-cpu";
  c.region = memory;
  c.big = false;
  c.title = v.tr(memory ? "内存占用最高" : "CPU 消耗最高");
  c.headItem = "Top 1";
  c.gauge = true;
  c.gaugeColor = memory ? kPerfPurple : kPerfBlue;
  // A negative index means that perfTopConsumersOf found no candidate. The card then keeps its
  // empty gauge and has no tile.
  if (index < 0) {
    c.figure = memory ? v.tr("均为共享宿主") : "—";
    c.line = v.tr(memory ? "无独立内存进程" : "暂无数据");
    return c;
  }
  const AuditPluginPerfSeries& s = r.plugins[static_cast<size_t>(index)];
  auto it = meta.find(s.id);
  // Without meta there is no name, colour or tile to show, so the card keeps only its title, tag
  // and empty gauge.
  if (it == meta.end()) return c;
  // Points into the map's own entry, and the tile callback copies the pointer. `meta` must
  // therefore stay alive and keep this entry until the card is rendered.
  const perfSeriesMeta* m = &it->second;
  c.figure = m->name;
  c.gaugeColor = m->color;
  if (memory) {
    c.line = historical ? perfFill(v, "平均内存 %.1f MB · 峰值内存 %.1f MB",
                                   {f1(bytesToMB(s.avg_memory_bytes)), f1(bytesToMB(s.peak_memory_bytes))})
                        : perfFill(v, "%.1f MB（峰值 %.1f MB）",
                                   {f1(bytesToMB(s.current_memory_bytes)), f1(bytesToMB(s.peak_memory_bytes))});
    // A total of 0 would divide by zero, so the gauge stays empty. 50 MB of 200 MB fills a
    // quarter, and the clamp holds the bar within its track.
    c.gaugeFraction = r.total_memory_bytes == 0
                          ? 0
                          : clamp01f(static_cast<float>(static_cast<double>(s.current_memory_bytes) /
                                                        static_cast<double>(r.total_memory_bytes)));
  } else {
    // The share is rounded to a whole percent in the text only; the gauge uses the exact value, so
    // 41.6 reads as 42 % and fills 0.416.
    c.line = historical ? perfFill(v, "平均 CPU %.2f%% · 峰值 CPU %.2f%%", {f2(s.avg_cpu_percent), f2(s.peak_cpu_percent)})
                        : perfFill(v, "%.2f%%（占全部 %d%%）",
                                   {f2(s.current_cpu_percent), fmt::format("{}", std::lround(s.cpu_share_percent))});
    c.gaugeFraction = clamp01f(static_cast<float>(s.cpu_share_percent / 100));
  }
  c.right = [&ui, m] {
    ui.Key("tile");
    renderPerfPluginTile(ui, 28, *m);
  };
  return c;
}

}  // namespace

void renderAuditPerfKPIRow(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const perfMetaMap& meta, float width,
                           const auditPalette& p, const AuditPluginPerfResult& r) {
  const int64_t now = runtime::ToUnixMs(v.now());
  // Decided once and handed to the ranking and all the cards, so that titles, figures and winners
  // speak of the same kind of range.
  const bool historical = perfRangeIsHistorical(v.perf, now);
  const perfTopConsumers top = perfTopConsumersOf(r, historical);
  const kpiCard cards[] = {cpuCard(v, ui, kit, p, r, historical), memCard(v, ui, p, r, historical),
                           topCard(v, ui, meta, r, top.cpu, false, historical),
                           topCard(v, ui, meta, r, top.memory, true, historical)};
  // An unknown width of 0 counts as wide. 819 gives two rows of two cards, 820 a single row of
  // four.
  const bool stacked = width > 0 && width < 820;
  ui::Style box;
  box.axis = stacked ? ui::Axis::Column : ui::Axis::Row;
  box.padding = ui::Edges::XY(18, 14);
  box.gap = 10;
  box.shadows.push_back(perfBottomRule(p.sep));
  ui.Key("kpi-row");
  ui.Open(ui::Kind::Box, box);
  for (int row = 0; row < (stacked ? 2 : 1); ++row) {
    if (stacked) {
      ui.Key("kpi-" + std::to_string(row));
      ui.Open(ui::Kind::Box, ui::Style{.axis = ui::Axis::Row, .gap = 10});
    }
    // Stacked, row 0 draws cards 0 and 1 and row 1 draws cards 2 and 3, which puts the totals
    // above the top consumers.
    for (int i = stacked ? row * 2 : 0; i < (stacked ? row * 2 + 2 : 4); ++i) renderKPICard(ui, kit, p, cards[i]);
    if (stacked) ui.Close();
  }
  ui.Close();
}

}  // namespace kivo::desktopui
