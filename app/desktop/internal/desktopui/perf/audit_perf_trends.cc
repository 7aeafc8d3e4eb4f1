// The performance page's trend charts: a CPU and a memory card, each with
// a legend that focuses one series, notes on aggregation and gaps, and the
// chart with its crosshair and tooltip under the pointer.
#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/perf/audit_perf_page.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_parts.h"
#include "app/desktop/internal/desktopui/perf/perf_view.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopui {

std::vector<perfChartSeries> perfCPUChartSeries(const perfMetaMap& meta, const AuditPluginPerfResult& r) {
  std::vector<const AuditPluginPerfSeries*> order;
  for (const auto& s : r.plugins) order.push_back(&s);
  std::sort(order.begin(), order.end(), [](const AuditPluginPerfSeries* a, const AuditPluginPerfSeries* b) {
    if (a->avg_cpu_percent != b->avg_cpu_percent) return a->avg_cpu_percent > b->avg_cpu_percent;
    return a->id < b->id;
  });
  std::vector<perfChartSeries> out;
  for (const AuditPluginPerfSeries* s : order) {
    if (out.size() == 5) break;
    auto m = meta.find(s->id);
    if (m == meta.end()) continue;
    out.push_back({s->id, m->second.name, m->second.color, s->cpu_series});
  }
  return out;
}

std::vector<perfChartSeries> perfMemoryChartSeries(const perfMetaMap& meta, const AuditPluginPerfResult& r) {
  std::vector<perfChartSeries> out;
  for (const auto& s : r.plugins) {
    auto m = meta.find(s.id);
    if (!s.memory_supported || m == meta.end()) continue;
    out.push_back({s.id, m->second.name, m->second.color, bytesSeriesToMB(s.memory_series)});
  }
  return out;
}

double perfChartYMax(const std::vector<perfChartSeries>& series) {
  double top = 1;
  for (const auto& s : series) {
    for (double x : s.values) top = std::max(top, x);
  }
  return top * 1.15;
}

float perfTooltipLeft(float x, float width) {
  float left = x + 12;
  if (x + 12 + 168 > width - 6) left = x - 180;
  return std::max(left, 6.0f);
}

namespace {
int trendDerivations = 0;  // the UI thread's
}  // namespace

namespace {

// What one card shows; the CPU and memory cards differ only in these.
struct chartCard {
  std::string key, title, subtitle, unit, noSeries, gapNote;
  const std::vector<perfChartSeries>& series;
  double yMax;
  const std::vector<bool>* gaps;
};

void renderPerfLegendChip(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const auditPalette& p,
                          const perfChartSeries& s) {
  auditPerfState& st = v.perf;
  const bool focused = st.focusedSeries == s.id, muted = !st.focusedSeries.empty() && !focused;
  ui::Style chip = perfRow(5);
  chip.padding = ui::Edges::XY(8, 3);
  chip.radius = ui::Corners::All(999);
  chip.border_width = 1;
  chip.background = focused ? p.rowSelected : p.cardBg;
  chip.border_color = focused ? kit.Color("accent-500") : p.sep;
  if (muted) chip.opacity = 0.42f;
  ui.Key("lg-" + s.id);
  ui::ButtonState b = ui::ButtonBase(ui, chip, "button", false);
  ui.Current().label = perfFill(v, "聚焦 %s", {s.name});
  ui::Style dot;
  dot.width = 7, dot.height = 7;
  dot.radius = ui::Corners::All(999);
  dot.background = s.color;
  dot.shrink = 0;
  ui.Key("dot");
  ui.Open(ui::Kind::Box, dot);
  ui.Close();
  ui.Key("name");
  ui.Text(s.name, perfText(kit.Color(focused ? "text-primary" : "text-secondary"), 11));
  ui.Close();
  if (b.activated) st.focusedSeries = focused ? "" : s.id;
}

void renderPerfLegendRow(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const auditPalette& p,
                         const chartCard& c) {
  ui::Style row = perfRow(6);
  row.wrap = true;
  row.padding = ui::Edges{0, 8, 8, 8};
  ui.Key("legend");
  ui.Open(ui::Kind::Box, row);
  for (const auto& s : c.series) renderPerfLegendChip(v, ui, kit, p, s);
  if (c.series.empty()) {
    ui.Key("none");
    ui.Text(c.noSeries, perfText(kit.Color("text-tertiary"), 11));
  }
  ui.Close();
}

struct tipRow {
  std::string name;
  ui::Color color;
  double val = 0;
};

void renderPerfChartTooltip(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const auditPalette& p,
                            const chartCard& c, int64_t at, int index, float x, float boxWidth, bool gap) {
  std::vector<tipRow> rows;
  for (const auto& s : c.series) {
    if (index < static_cast<int>(s.values.size())) rows.push_back({s.name, s.color, s.values[static_cast<size_t>(index)]});
  }
  std::sort(rows.begin(), rows.end(), [](const tipRow& a, const tipRow& b) {
    return a.val != b.val ? a.val > b.val : a.name < b.name;
  });
  ui::Style tip;
  tip.absolute = true;
  tip.top = 8;
  tip.left = perfTooltipLeft(x, boxWidth);
  tip.width = 168;
  tip.padding = ui::Edges::XY(9, 7);
  tip.gap = 4;
  tip.radius = ui::Corners::All(9);
  tip.background = p.cardBg;
  tip.border_width = 1;
  tip.border_color = kit.Color("border-button-hover");
  tip.shadows.push_back({0, 6, 18, 0, kit.Color("shadow-dropdown-0"), false});
  tip.z = 2;
  ui.Key("tip");
  ui.Open(ui::Kind::Box, tip);
  ui.Current().pass_through = true;
  ui::Style head = perfRow(6);
  head.padding.bottom = 4;
  head.shadows.push_back(perfBottomRule(p.sep));
  ui.Key("head");
  ui.Open(ui::Kind::Box, head);
  ui.Key("time");
  ui.Text(perfFill(v, "时间 %s", {formatPerfTimeLabel(at, auditPerfWindow(v.perf))}),
          perfText(kit.Color("text-primary"), 10.5f, 600, true), ui::Style{.min_width = 0, .grow = 1});
  ui.Close();
  if (gap) {
    ui.Key("gap");
    ui.Text(v.tr("数据空档"), perfText(kit.Color("text-secondary"), 11));
  }
  for (size_t i = 0; !gap && i < rows.size(); ++i) {
    ui.Key("r-" + std::to_string(i));
    ui.Open(ui::Kind::Box, perfRow(6));
    ui.Key("dot");
    ui.Open(ui::Kind::Box, ui::Style{.width = 6, .height = 6, .shrink = 0, .background = rows[i].color,
                                     .radius = ui::Corners::All(999)});
    ui.Close();
    ui.Key("name");
    ui.Text(rows[i].name, perfText(kit.Color("text-secondary"), 10.5f), ui::Style{.min_width = 0, .grow = 1});
    ui.Key("val");
    ui.Text(c.unit == "%" ? fmt::format("{:.2f}%", rows[i].val) : fmt::format("{:.1f} MB", rows[i].val),
            perfText(kit.Color("text-primary"), 10.5f, 600, true), ui::Style{.shrink = 0});
    ui.Close();
  }
  ui.Close();
}

// The chart's spec, made again only when what its body shows changes
// (`dataKey` stands for the series): a frame that only moves the pointer
// reuses it, and its key is the body picture's.
const perfKeptSpec& keptChartSpec(perfView& v, const desktopkit::Kit& kit, const chartCard& c,
                                  const AuditPluginPerfResult& r, perfPictureStore& store) {
  const uint64_t dataKey = store.trendKey;
  perfChartSpec spec;
  spec.window = auditPerfWindow(v.perf);
  spec.unit = c.unit;
  spec.focused = v.perf.focusedSeries;
  spec.aggregated = r.chart_resolution_ms > 0;
  spec.grid = perfAlpha(kit.Color("text-primary"), kit.Dark ? 0.08 : 0.06);
  spec.label = kit.Color("text-tertiary");
  spec.crosshair = kit.Color("accent-500");
  spec.yMax = c.yMax;
  PaintKey key;
  key.add(dataKey).add(c.key.data(), c.key.size()).add(spec.yMax).add(spec.aggregated);
  key.add(spec.grid).add(spec.label).add(spec.crosshair);
  key.add(c.gaps->size());  // the gaps are the result's: `dataKey` holds its revision
  key.add(spec.focused.data(), spec.focused.size()).add(spec.window.data(), spec.window.size());
  key.add(spec.unit.data(), spec.unit.size());
  perfKeptSpec& kept = store.specs[c.key];
  if (kept.spec && kept.key == key.value()) return kept;
  spec.series = c.series;
  spec.axis = newPerfTimeAxis(r.timestamps_ms);
  spec.gaps = *c.gaps;
  kept = {key.value(), std::make_shared<const perfChartSpec>(std::move(spec))};
  return kept;
}

void renderAuditPerfMultiChart(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const auditPalette& p,
                               const chartCard& c, const AuditPluginPerfResult& r,
                               const std::shared_ptr<perfPictureStore>& pictures) {
  ui::Style box;
  box.height = 170;
  box.margin = ui::Edges{0, 8, 10, 8};
  ui.Key("chart");
  const ui::Interaction in = ui.Open(ui::Kind::Box, box);
  ui.Current().hit = true;  // the pointer's place drives the crosshair
  const perfKeptSpec kept = keptChartSpec(v, kit, c, r, *pictures);
  const perfChartHover hover = c.series.empty() ? perfChartHover{} : perfChartHoverBucket(ui, in, kept.spec->axis);
  ui::TextEngine* text = &ui.text();
  // The body is kept as a picture until the data, the focus or the size
  // change, and its element does not change with the pointer: a pointer
  // move repaints the crosshair's strip and the tooltip, not the chart.
  ui.Current().paint_key = kept.key;
  ui.Current().draw = [spec = kept.spec, text, pictures, slot = c.key, bodyKey = kept.key](ui::Painter& painter,
                                                                                          const ui::Rect& rect) {
    pictures->slots[slot].paint(painter, rect, bodyKey, 24, [&](ui::Painter& p, const ui::Rect& r) {
      auto canvas = painterPerfCanvas(p, *text);
      paintPerfChartBody(*canvas, r, *spec);
    });
  };
  const perfPlot plot = perfPlotIn(ui::Rect{0, 0, in.bounds.w, box.height});
  if (hover.index >= 0 && static_cast<size_t>(hover.index) < kept.spec->axis.timestampsMs.size() && plot.width > 10 &&
      plot.height > 10) {
    // A strip around the hovered sample's line, wide enough for its dots;
    // it paints in the chart's own coordinates, found from its offset.
    constexpr float kHalf = 5;
    const float left =
        static_cast<float>(plot.left + perfTimeFraction(kept.spec->axis, hover.index) * plot.width) - kHalf;
    ui::Style strip;
    strip.absolute = true;
    strip.left = left;
    strip.top = 0;
    strip.width = 2 * kHalf;
    strip.height = box.height;
    strip.z = 1;
    ui.Key("crosshair");
    ui.Open(ui::Kind::Box, strip);
    ui.Current().pass_through = true;
    ui.Current().paint_key = PaintKey().add(kept.key).add(hover.index).value();
    ui.Current().draw = [spec = kept.spec, text, left, width = in.bounds.w, height = box.height,
                         hovered = hover.index](ui::Painter& painter, const ui::Rect& rect) {
      const ui::Rect chart{rect.x - left, rect.y, width, height};
      auto canvas = painterPerfCanvas(painter, *text);
      paintPerfCrosshair(*canvas, perfPlotIn(chart), *spec, hovered);
    };
    ui.Close();
  }
  if (hover.index >= 0 && static_cast<size_t>(hover.index) < r.timestamps_ms.size()) {
    const size_t i = static_cast<size_t>(hover.index);
    const bool gap = i < c.gaps->size() && (*c.gaps)[i];
    renderPerfChartTooltip(v, ui, kit, p, c, r.timestamps_ms[i], hover.index, hover.x, in.bounds.w, gap);
  }
  ui.Close();
}

void renderAuditPerfChartCard(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const auditPalette& p,
                              const chartCard& c, const AuditPluginPerfResult& r, bool side,
                              const std::shared_ptr<perfPictureStore>& pictures) {
  ui::Style card = perfInsetCard(p, ui::Edges{}, 0);
  card.grow = 1;
  card.min_width = 0;
  // Side by side the cards halve the row whatever their legends hold (a
  // legend of fifty chips would otherwise claim most of it).
  if (side) card.width = 0;
  ui.Key(c.key);
  ui.Open(ui::Kind::Box, card);
  ui.Current().role = "region";
  ui.Current().label = c.title;
  // Two cards share the row from 820 up: a title and its subtitle that do
  // not fit one line side by side put the subtitle on a line of its own
  // rather than cut both.
  ui::Style head = perfRow(8);
  head.padding = ui::Edges{12, 8, 8, 8};
  head.wrap = true;
  head.line_gap = 2;
  ui.Key("head");
  ui.Open(ui::Kind::Box, head);
  ui.Key("title");
  ui.Text(c.title, perfText(kit.Color("text-primary"), 12.5f, 650), ui::Style{.grow = 1, .shrink = 0});
  ui.Key("sub");
  ui.Text(c.subtitle, perfText(kit.Color("text-tertiary"), 11), ui::Style{.min_width = 0, .shrink = 1});
  ui.Close();
  renderPerfLegendRow(v, ui, kit, p, c);
  const ui::Style note{.padding = ui::Edges{0, 8, 6, 8}};
  if (r.chart_resolution_ms > 0) {
    const int64_t seconds = std::max<int64_t>(1, r.chart_resolution_ms / 1000);
    ui.Key("agg-note");
    ui.Text(perfFill(v, "图表按约 %d 秒聚合。缩小时间范围可查看原始采样。", {std::to_string(seconds)}),
            perfText(kit.Color("text-tertiary"), 10.5f), note);
  }
  if (std::find(c.gaps->begin(), c.gaps->end(), true) != c.gaps->end()) {
    ui.Key("gap-note");
    ui.Text(c.gapNote, perfText(kit.Color("text-tertiary"), 10.5f), note);
  }
  renderAuditPerfMultiChart(v, ui, kit, p, c, r, pictures);
  ui.Close();
}

}  // namespace

int perfTrendDerivations() { return trendDerivations; }

void renderAuditPerfTrendRow(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const perfMetaMap& meta, float width,
                             const auditPalette& p, const AuditPluginPerfResult& r, uint64_t revision) {
  ui::Style row;
  row.axis = width > 0 && width < 820 ? ui::Axis::Column : ui::Axis::Row;
  row.padding = ui::Edges{14, 18, 16, 18};
  row.gap = 12;
  row.shadows.push_back(perfBottomRule(p.sep));
  ui.Key("trend-row");
  ui.Open(ui::Kind::Box, row);
  // The series are derived once per result (the memory chart's MB of
  // every sample, the CPU chart's top five) and kept with the row while
  // the result's revision and the series' names and colours stay the same.
  PaintKey dataKey;
  dataKey.add(revision).add(r.timestamps_ms.size()).add(r.plugins.size());
  for (const auto& [id, m] : meta) dataKey.add(id.data(), id.size()).add(m.name.data(), m.name.size()).add(m.color);
  const std::shared_ptr<perfPictureStore> store = perfKeptIn(ui);
  if (!store->trend || store->trendKey != dataKey.value()) {
    ++trendDerivations;
    auto t = std::make_shared<perfTrendSeries>();
    t->cpu = perfCPUChartSeries(meta, r);
    t->mem = perfMemoryChartSeries(meta, r);
    t->cpuMax = perfChartYMax(t->cpu);
    t->memMax = perfChartYMax(t->mem);
    store->trend = std::move(t);
    store->trendKey = dataKey.value();
  }
  const std::shared_ptr<const perfTrendSeries> trend = store->trend;
  const chartCard cards[] = {
      {"cpu", v.tr("CPU 占用趋势 (%)"), v.tr("点击图例聚焦单插件"), "%", v.tr("暂无 CPU 采样点"),
       v.tr("时间轴存在未采集的数据空档。"), trend->cpu, trend->cpuMax, &r.chart_gaps},
      {"mem", v.tr("内存占用趋势 (MB)"), v.tr("核心进程与独立插件内存") + " · PSS", " MB", v.tr("当前筛选下没有可用内存样本"),
       v.tr("内存口径不同或未采样，图表中断。"), trend->mem, trend->memMax, &perfMemoryChartGaps(r)}};
  for (const chartCard& c : cards) renderAuditPerfChartCard(v, ui, kit, p, c, r, row.axis == ui::Axis::Row, store);
  ui.Close();
}

}  // namespace kivo::desktopui
