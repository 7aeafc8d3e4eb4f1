// The performance page's ranking table: one row per process or plug-in,
// sortable by current CPU or memory, a row click focusing its trend.
#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/perf/audit_perf_page.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_parts.h"
#include "app/desktop/internal/desktopui/perf/perf_view.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopui {

namespace {

double sortValue(const AuditPluginPerfSeries& s, bool memory) {
  if (!memory) return s.current_cpu_percent;
  return s.memory_supported ? static_cast<double>(s.current_memory_bytes) : -1;
}

struct tableScales {
  double cpu = 5, memory = 41'943'040;  // floors: idle rows draw short bars
};

tableScales scalesOf(const std::vector<const AuditPluginPerfSeries*>& rows) {
  tableScales sc;
  for (const AuditPluginPerfSeries* row : rows) {
    const AuditPluginPerfSeries& s = *row;
    sc.cpu = std::max({sc.cpu, s.current_cpu_percent, s.peak_cpu_percent});
    if (s.memory_supported) {
      sc.memory = std::max({sc.memory, static_cast<double>(s.current_memory_bytes), static_cast<double>(s.peak_memory_bytes)});
    }
  }
  return sc;
}

void renderPerfSortHeader(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const char* key, const char* label,
                          float width, const char* title) {
  auditPerfState& s = v.perf;
  const bool active = s.sortCol == key;
  ui::Style cell = perfRow(0);
  cell.width = width;
  cell.shrink = 0;
  ui.Key(std::string("sort-") + key);
  ui::ButtonState b = ui::ButtonBase(ui, cell, "button", false);
  ui.Current().label = v.tr(label);
  std::string text = v.tr(title);
  ui::Color c = kit.Color(b.hovered ? "text-primary" : "text-tertiary");
  if (active) {
    text += s.sortAsc ? " ↑" : " ↓";
    c = kit.Color(kit.Dark ? "accent-400" : "accent-600");
  }
  ui.Key("t");
  ui.Text(text, perfText(c, 11, 600));
  ui.Close();
  if (!b.activated) return;
  if (active) {
    s.sortAsc = !s.sortAsc;
  } else {
    s.sortCol = key;
    s.sortAsc = false;
  }
}

// The header's bounds of the last frame.
ui::Rect renderAuditPerfTableHeader(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const auditPalette& p) {
  ui::Style row = perfRow(12);
  row.padding = ui::Edges::XY(14, 9);
  row.background = p.insetBg;
  row.shadows.push_back(perfBottomRule(p.sep));
  ui.Key("head");
  const ui::Rect bounds = ui.Open(ui::Kind::Box, row).bounds;
  const ui::Color c = kit.Color("text-tertiary");
  ui.Key("h-name");
  ui.Text(v.tr("进程 / 插件"), perfText(c, 11, 600), ui::Style{.min_width = 140, .grow = 1});
  ui.Key("h-runtime");
  ui.Text(v.tr("运行类型"), perfText(c, 11, 600), ui::Style{.width = 76, .shrink = 0});
  renderPerfSortHeader(v, ui, kit, "cpu", "当前 CPU", 168, "CPU（当前 / 峰值）");
  renderPerfSortHeader(v, ui, kit, "mem", "当前内存", 176, "内存（当前 / 峰值）");
  ui.Key("h-trend");
  ui.Text(v.tr("CPU 走势"), perfText(c, 11, 600), ui::Style{.width = 80, .shrink = 0});
  ui.Close();
  return bounds;
}

// Current and peak over the range bar, as the CPU and memory cells show them.
void figureCell(ui::Ui& ui, const desktopkit::Kit& kit, const char* key, float width, const std::string& current,
                const std::string& peak, double solid, double peakFraction, ui::Color color) {
  ui.Key(key);
  ui.Open(ui::Kind::Box, ui::Style{.gap = 4, .width = width, .shrink = 0});
  ui.Key("figs");
  ui.Open(ui::Kind::Box, perfRow(0));
  ui.Key("cur");
  ui.Text(current, perfText(kit.Color("text-primary"), 11.5f, 650, true), ui::Style{.min_width = 0, .grow = 1});
  ui.Key("peak");
  ui.Text(peak, perfText(kit.Color("text-tertiary"), 10.5f, 400, true));
  ui.Close();
  ui.Key("bar");
  ui.Open(ui::Kind::Box, ui::Style{});
  renderPerfRangeBar(ui, kit, solid, peakFraction, color);
  ui.Close();
  ui.Close();
}

std::string subLine(const frameContext& v, const AuditPluginPerfSeries& s) {
  if (!s.running && (s.runtime == "core" || s.runtime == "proc")) return s.id + " · " + v.tr("已退出");
  if (s.pid > 0) return fmt::format("{} · PID {}", s.id, s.pid);
  return s.id;
}

void nameCell(const frameContext& v, ui::Ui& ui, const desktopkit::Kit& kit, const AuditPluginPerfSeries& s,
              const perfSeriesMeta& m) {
  ui::Style cell = perfRow(9);
  cell.grow = 1;
  cell.min_width = 140;
  ui.Key("name-cell");
  ui.Open(ui::Kind::Box, cell);
  ui.Key("tile");
  renderPerfPluginTile(ui, 26, m);
  ui.Key("col");
  ui.Open(ui::Kind::Box, ui::Style{.gap = 2, .min_width = 0, .grow = 1});
  ui.Key("name");
  ui.Text(m.name, perfText(kit.Color("text-primary"), 12, 600));
  ui.Key("sub");
  ui.Text(subLine(v, s), perfText(kit.Color("text-tertiary"), 10.5f, 400, true));
  ui.Close();
  ui.Close();
}

void memoryCell(const frameContext& v, ui::Ui& ui, const desktopkit::Kit& kit, const AuditPluginPerfSeries& s,
                const perfSeriesMeta& m, double scale) {
  if (!s.memory_supported || (s.running && s.current_memory_bytes == 0)) {
    const bool process = s.runtime == "core" || s.runtime == "proc";
    ui.Key("mem");
    ui.Open(ui::Kind::Box, ui::Style{.gap = 4, .width = 176, .shrink = 0});
    ui.Key("note");
    ui.Text(v.tr(process ? "暂无数据" : "共享宿主进程"), perfText(kit.Color("text-tertiary"), 11.5f));
    ui.Close();
    return;
  }
  figureCell(ui, kit, "mem", 176, fmt::format("{:.1f} MB", bytesToMB(s.current_memory_bytes)),
             perfFill(v, "峰 %.1f MB", {fmt::format("{:.1f}", bytesToMB(s.peak_memory_bytes))}),
             static_cast<double>(s.current_memory_bytes) / scale, static_cast<double>(s.peak_memory_bytes) / scale, m.color);
}

// Where a row lies in this frame, as far as the table can tell before
// layout: its top in window pixels (none while nothing is known), and the
// height a row not laid out yet is taken to have.
struct rowPlace {
  std::optional<float> top;
  float typical = 0;
  // Out: the height the row was placed with (0: not known), the one it
  // had in the last frame, and whether it was left without its cells.
  float height = 0, last = 0;
  bool culled = false;
};

void renderAuditPerfTableRow(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const auditPalette& p,
                             const AuditPluginPerfSeries& s, const perfSeriesMeta& m, const AuditPluginPerfResult& r,
                             const tableScales& sc, bool rule, rowPlace& place) {
  auditPerfState& st = v.perf;
  const bool focused = st.focusedSeries == s.id;
  ui::Style row = perfRow(12);
  row.padding = ui::Edges::XY(14, 10);
  if (rule) row.shadows.push_back(perfBottomRule(p.sep));
  if (focused) row.background = p.rowSelected;
  ui.Key("row-" + s.id);
  ui::ButtonState b = ui::ButtonBase(ui, row, "button", false);
  ui.Current().label = m.name;
  ui.Current().selected = focused;
  if (!focused && b.hovered) ui.Current().style.background = p.rowHoverBg;
  // A row well outside the window keeps its place, name and focus but not
  // its cells: a long table would otherwise lay out and shape a thousand
  // elements nobody sees at every frame.
  const float reach = kPerfTableRowReach;
  place.last = b.bounds.h;
  place.height = b.bounds.h > 0 ? b.bounds.h : place.typical;
  place.culled = false;
  if (place.top && place.height > 0 && !b.focused &&
      (*place.top + place.height < -reach || *place.top > ui.height() + reach)) {
    ui.Current().style.height = place.height;
    ui.Close();
    if (b.activated) st.focusedSeries = focused ? "" : s.id;
    place.culled = true;
    return;
  }
  nameCell(v, ui, kit, s, m);
  ui.Key("runtime");
  ui.Open(ui::Kind::Box, ui::Style{.axis = ui::Axis::Row, .width = 76, .shrink = 0, .align_items = ui::Align::Center});
  renderPerfRuntimePill(v, ui, kit, s.runtime, p);
  ui.Close();
  figureCell(ui, kit, "cpu", 168, fmt::format("{:.2f}%", s.current_cpu_percent),
             perfFill(v, "峰 %.1f%%", {fmt::format("{:.1f}", s.peak_cpu_percent)}), s.current_cpu_percent / sc.cpu,
             s.peak_cpu_percent / sc.cpu, m.color);
  memoryCell(v, ui, kit, s, m, sc.memory);
  ui.Key("trend");
  ui.Open(ui::Kind::Box, ui::Style{.axis = ui::Axis::Row, .width = 80, .shrink = 0, .align_items = ui::Align::Center});
  perfSparklineSpec spec;
  spec.values = s.cpu_series;
  spec.timesMs = r.timestamps_ms;
  spec.gaps = r.chart_gaps;
  spec.bars = r.chart_resolution_ms > 0;
  spec.width = 76;
  spec.height = 22;
  spec.color = m.color;
  spec.placeholder = p.sep;
  renderPerfSparkline(ui, std::move(spec));
  ui.Close();
  ui.Close();
  if (b.activated) st.focusedSeries = focused ? "" : s.id;
}

}  // namespace

std::vector<const AuditPluginPerfSeries*> sortPerfPlugins(const std::vector<AuditPluginPerfSeries>& plugins,
                                                         std::string_view sortCol, bool sortAsc) {
  std::vector<const AuditPluginPerfSeries*> out;
  out.reserve(plugins.size());
  for (const auto& s : plugins) out.push_back(&s);
  const bool memory = sortCol == "mem";
  std::sort(out.begin(), out.end(), [&](const AuditPluginPerfSeries* a, const AuditPluginPerfSeries* b) {
    const double x = sortValue(*a, memory), y = sortValue(*b, memory);
    if (x != y) return sortAsc ? x < y : x > y;
    return a->id < b->id;
  });
  return out;
}

void renderAuditPerfTable(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const perfMetaMap& meta,
                          const auditPalette& p, const AuditPluginPerfResult& r) {
  auditPerfState& s = v.perf;
  if (s.sortCol != "cpu" && s.sortCol != "mem") s.sortCol = "cpu";
  const std::vector<const AuditPluginPerfSeries*> rows = sortPerfPlugins(r.plugins, s.sortCol, s.sortAsc);
  const tableScales sc = scalesOf(rows);
  ui.Key("perf-table");
  ui.Open(ui::Kind::Box, ui::Style{.gap = 10, .padding = ui::Edges{16, 18, 22, 18}});
  openPerfTitleRow(ui, kit, p, "title-row", v.tr("进程与插件资源消耗排行"), 13.5f, static_cast<int64_t>(rows.size()));
  ui.Key("hint");
  ui.Text(v.tr("点击列头切换排序，点击行聚焦趋势图"), perfText(kit.Color("text-tertiary"), 11));
  ui.Close();
  ui::Style card;
  card.radius = ui::Corners::All(10);
  card.border_width = 1;
  card.border_color = kit.Color("border-button-default");
  card.background = p.cardBg;
  card.clip = true;
  ui.Key("card");
  ui.Open(ui::Kind::Box, card);
  ui.Current().role = "region";
  ui.Current().label = v.tr("进程与插件资源消耗排行");
  // Rows go where this frame puts them: below the header by the last
  // frame's layout, in this frame's order (a re-sort moves a far row to
  // the top), shifted by what the scroll container around the table moved
  // since (a wheel this frame). Each row keeps its last height.
  float scrolled = 0;
  for (int a = ui.CurrentIndex(); a >= 0; a = ui.ElementAt(a).parent) {
    if (ui.ElementAt(a).kind != ui::Kind::Scroll) continue;
    const float now = ui.ElementAt(a).scroll_y;
    float& was = ui.State<float>("perf-scroll", now);
    scrolled = now - was;
    was = now;
    break;
  }
  // The tallest row of the last frame stands for a row new to the table.
  float& typical = ui.State<float>("perf-row-height", 0.f);
  const ui::Rect head = renderAuditPerfTableHeader(v, ui, kit, p);
  rowPlace place;
  place.typical = typical;
  if (head.h > 0) place.top = head.y + head.h - scrolled;
  float tallest = 0;
  bool culled = false;
  PaintKey order;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto m = meta.find(rows[i]->id);
    if (m == meta.end()) continue;
    order.add(rows[i]->id.data(), rows[i]->id.size()).add('|');
    renderAuditPerfTableRow(v, ui, kit, p, *rows[i], m->second, r, sc, i + 1 < rows.size(), place);
    culled |= place.culled;
    tallest = std::max(tallest, place.last);
    if (!place.top) continue;
    if (place.height > 0) *place.top += place.height;
    else place.top.reset();  // a row of unknown height: the rest are not known
  }
  typical = tallest;
  // A frame that may still move rows the estimate did not foresee (a
  // scroll thumb dragged, a key, a new window height) asks for one more,
  // which fills in any empty row it brought into view; a still page asks
  // for nothing.
  order.add(ui.pointer_x()).add(ui.pointer_y()).add(ui.height());
  uint64_t& last = ui.State<uint64_t>("perf-rows");
  const bool moved = ui.WheelTurned() || ui.pressed_at() || !ui.FrameInput().empty() || order.value() != last;
  last = order.value();
  if (culled && moved) ui.RequestRedraw();
  if (rows.empty()) {
    ui::Style none = perfRow(0);
    none.padding = ui::Edges::XY(18, 28);
    none.justify = ui::Align::Center;
    ui.Key("none");
    ui.Open(ui::Kind::Box, none);
    ui.Key("t");
    ui.Text(v.tr("当前筛选条件下没有匹配的插件"), perfText(kit.Color("text-tertiary"), 12));
    ui.Close();
  }
  ui.Close();
  ui.Close();
}

}  // namespace kivo::desktopui
