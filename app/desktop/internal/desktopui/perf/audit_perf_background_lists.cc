// The background section's process lists: the resident processes as rows,
// the on-demand ones as dashed cards, on scales shared by both lists.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/perf/audit_perf_chart.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_page.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_parts.h"
#include "app/desktop/internal/desktopui/perf/perf_view.h"

namespace kivo::desktopui {

namespace {

// Draws the resident and on-demand process lists of one background window. Each list computes the
// scales from that window, opens its column, writes a title row through listHeader, and then draws
// one row or card per process from the same identity and meterCell pieces. Both lists get the same
// scales because these are taken over both process lists, so bar lengths can be compared between
// them. A width of 0 or less means not known yet and gives the wide layout. Whatever a helper
// opens it closes again, and keys carry the process index to stay distinct.
void listHeader(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const auditPalette& p, const char* title,
                size_t count, const std::function<void()>& right) {
  openPerfTitleRow(ui, kit, p, "head", v.tr(title), 12, static_cast<int64_t>(count));
  right();
  ui.Close();
}

// A label, its figures and a range bar (empty when `known` is false).
void meterCell(ui::Ui& ui, const desktopkit::Kit& kit, const char* key, const std::string& label, float size,
               const std::string& figures, bool known, double avg, double peak, ui::Color color) {
  ui.Key(key);
  // Growing from a minimum width of 0 lets neighbouring cells share the row even when their
  // figures are long.
  ui.Open(ui::Kind::Box, ui::Style{.gap = 5, .min_width = 0, .grow = 1});
  ui.Key("head");
  ui.Open(ui::Kind::Box, perfRow(0));
  ui.Key("label");
  ui.Text(label, perfText(kit.Color("text-tertiary"), size), ui::Style{.grow = 1});
  ui.Key("figures");
  ui.Text(figures, perfText(kit.Color("text-secondary"), size, 400, true));
  ui.Close();
  ui.Key("bar");
  ui.Open(ui::Kind::Box, ui::Style{});
  // The bar takes fractions of the shared scale, not percentages or megabytes. For an unknown
  // value both become 0, so the track is drawn empty and the cell keeps its height.
  renderPerfRangeBar(ui, kit, known ? avg : 0, known ? peak : 0, color);
  ui.Close();
  ui.Close();
}

// Adds the tile and the name column as two siblings to whatever box is open, so the caller must
// have opened a row first.
void identity(const frameContext& v, ui::Ui& ui, const desktopkit::Kit& kit, const perfSeriesMeta& m,
              const AuditBackgroundPerfProcess& proc) {
  ui.Key("tile");
  renderPerfPluginTile(ui, 28, m);
  ui.Key("who");
  ui.Open(ui::Kind::Box, ui::Style{.gap = 2, .min_width = 0, .grow = 1});
  ui.Key("name");
  ui.Text(m.name, perfText(kit.Color("text-primary"), 12, 600));
  ui.Key("samples");
  ui.Text(perfFill(v, "%d 个样本", {std::to_string(proc.sample_count)}),
          perfText(kit.Color("text-tertiary"), 10.5f, 400, true));
  ui.Close();
}

void renderAuditBackgroundProcessRow(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, int index,
                                     const perfBackgroundScales& sc, float width, const auditPalette& p,
                                     const AuditBackgroundPerfProcess& proc) {
  const perfSeriesMeta m = perfBackgroundMeta(v, kit, index, proc);
  // At 819 px the meters move below the name; at 820 they sit beside it.
  const bool stacked = width > 0 && width < 820;
  ui::Style row = stacked ? ui::Style{.gap = 9} : perfRow(16);
  row.padding = ui::Edges::XY(14, 10);
  row.radius = ui::Corners::All(10);
  row.background = p.insetBg;
  row.border_width = 1;
  row.border_color = p.sep;
  ui.Key("resident-" + std::to_string(index));
  ui.Open(ui::Kind::Box, row);
  ui::Style id = perfRow(10);
  // A fixed width that may not shrink makes the meters start at the same x in every row, whatever
  // the length of the name.
  if (!stacked) id.width = 200, id.shrink = 0;
  ui.Key("id");
  ui.Open(ui::Kind::Box, id);
  identity(v, ui, kit, m, proc);
  ui.Close();
  // Dividing by the shared scale turns figures into bar fractions: with a scale of 20, an average
  // of 5 and a peak of 10 become 0.25 and 0.5.
  meterCell(ui, kit, "cpu", "CPU", 11,
            perfFill(v, "均值 %.1f%% · 峰值 %.1f%%",
                     {fmt::format("{:.1f}", proc.avg_cpu_percent), fmt::format("{:.1f}", proc.peak_cpu_percent)}),
            true, proc.avg_cpu_percent / sc.cpu, proc.peak_cpu_percent / sc.cpu, m.color);
  // Converted even when memory is not supported; the flag passed to meterCell then keeps these
  // numbers off the bar, and the figures show a dash.
  const double avg = bytesToMB(proc.avg_memory_bytes), peak = bytesToMB(proc.peak_memory_bytes);
  meterCell(ui, kit, "mem", v.tr("内存"), 11,
            proc.memory_supported ? perfFill(v, "均值 %.1f MB · 峰值 %.1f MB",
                                             {fmt::format("{:.1f}", avg), fmt::format("{:.1f}", peak)})
                                  : "—",
            proc.memory_supported, avg / sc.memoryMB, peak / sc.memoryMB, m.color);
  ui.Close();
}

// Builds a closed outline running clockwise from the top of the top-right corner. Each corner adds
// seven points 15 degrees apart, and the straight sides come from joining one corner's last point
// to the next one's first.
perfPath roundedOutline(const ui::Rect& r, float radius) {
  // Quarter circles in a few straight steps: fine at this size.
  perfPath path;
  // The radius is held to half the shorter side, or the corner arcs would cross: a 30 by 12 box
  // gets at most 6.
  const float rad = std::min({radius, r.w / 2, r.h / 2});
  const struct {
    float cx, cy, a0;
  } corners[] = {{r.x + r.w - rad, r.y + rad, -90}, {r.x + r.w - rad, r.y + r.h - rad, 0},
                 {r.x + rad, r.y + r.h - rad, 90}, {r.x + rad, r.y + rad, 180}};
  bool first = true;
  for (const auto& c : corners) {
    for (int k = 0; k <= 6; ++k) {
      // Angles grow clockwise because y points down. The first corner runs from -90 degrees,
      // straight above its centre, to 0, straight to its right.
      const double a = (c.a0 + 15.0 * k) * 3.14159265358979 / 180;
      const float x = c.cx + rad * static_cast<float>(std::cos(a)), y = c.cy + rad * static_cast<float>(std::sin(a));
      if (first) path.moveTo(x, y), first = false;
      else path.lineTo(x, y);
    }
  }
  // The last corner ends at the left end of the top edge, so closing the path draws that edge.
  path.close();
  return path;
}

void renderAuditBackgroundOnDemandCard(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, int index,
                                       const perfBackgroundScales& sc, const auditPalette& p,
                                       const AuditBackgroundPerfProcess& proc) {
  // The offset of 4 gives the cards other series indexes than the first four resident rows. The
  // element keys still use the plain index.
  const perfSeriesMeta m = perfBackgroundMeta(v, kit, index + 4, proc);
  ui.Key("demand-" + std::to_string(index));
  ui.Open(ui::Kind::Box, ui::Style{.gap = 9, .padding = ui::Edges::XY(14, 11), .min_width = 0, .grow = 1,
                                   .background = p.insetBg, .radius = ui::Corners::All(10)});
  const ui::Color outline = kit.Color("border-button-hover");
  // The paint callback keeps this pointer, so the text engine has to outlive the painting of the
  // card. The colour is captured by value.
  ui::TextEngine* text = &ui.text();
  ui.Current().paint_key = PaintKey().add(outline).value();
  ui.Current().draw_over = [outline, text](ui::Painter& painter, const ui::Rect& r) {
    // Moving in by half a pixel keeps the 1 px stroke inside the box: on a 100 px card the line
    // runs from 0.5 to 99.5 and covers 0 to 100. The max guards boxes smaller than one pixel.
    const ui::Rect in{r.x + 0.5f, r.y + 0.5f, std::max(0.0f, r.w - 1), std::max(0.0f, r.h - 1)};
    painterPerfCanvas(painter, *text)->stroke(roundedOutline(in, 10), {1, outline, {4, 3}, 0, false});
  };
  ui.Key("top");
  ui.Open(ui::Kind::Box, perfRow(8));
  identity(v, ui, kit, m, proc);
  // A process with no recorded activations gets no pill rather than a zero.
  if (proc.activations > 0) {
    ui.Key("active");
    ui.Open(ui::Kind::Box, ui::Style{.padding = ui::Edges::XY(8, 2), .shrink = 0, .background = m.tileBg,
                                     .radius = ui::Corners::All(999)});
    ui.Key("t");
    ui.Text(perfFill(v, "活跃 %d 次", {std::to_string(proc.activations)}), perfText(m.tileFg, 10.5f, 650, true));
    ui.Close();
  }
  ui.Close();
  ui.Key("bars");
  ui.Open(ui::Kind::Box, ui::Style{.axis = ui::Axis::Row, .gap = 12});
  meterCell(ui, kit, "cpu", "CPU", 10.5f, fmt::format("{:.1f}% / {:.1f}%", proc.avg_cpu_percent, proc.peak_cpu_percent),
            true, proc.avg_cpu_percent / sc.cpu, proc.peak_cpu_percent / sc.cpu, m.color);
  const double avg = bytesToMB(proc.avg_memory_bytes), peak = bytesToMB(proc.peak_memory_bytes);
  meterCell(ui, kit, "mem", v.tr("内存"), 10.5f, proc.memory_supported ? fmt::format("{:.1f} / {:.1f} MB", avg, peak) : "—",
            proc.memory_supported, avg / sc.memoryMB, peak / sc.memoryMB, m.color);
  ui.Close();
  ui.Close();
}

}  // namespace

// Finds the largest CPU and memory peaks over both lists, which become the full length of the
// bars. The search starts from the struct's own defaults, so a scale never drops below those.
// Peaks are used because a bar shows the peak as well as the average.
perfBackgroundScales perfBackgroundScalesOf(const AuditBackgroundPerfWindow& w) {
  perfBackgroundScales sc;
  for (const auto* list : {&w.processes, &w.on_demand}) {
    for (const auto& proc : *list) {
      sc.cpu = std::max(sc.cpu, proc.peak_cpu_percent);
      // Processes without memory support are left out, as their figures are not shown and must not
      // stretch the scale for the rest.
      if (proc.memory_supported) sc.memoryMB = std::max(sc.memoryMB, bytesToMB(proc.peak_memory_bytes));
    }
  }
  return sc;
}

void renderAuditBackgroundProcessList(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit,
                                      const AuditBackgroundPerfWindow& w, float width, const auditPalette& p) {
  const perfBackgroundScales sc = perfBackgroundScalesOf(w);
  ui.Key("resident-list");
  ui.Open(ui::Kind::Box, ui::Style{.gap = 8});
  listHeader(v, ui, kit, p, "后台常驻进程", w.processes.size(), [&] {
    ui.Key("legend");
    renderPerfRangeLegend(ui, kit, v);
  });
  for (size_t i = 0; i < w.processes.size(); ++i) {
    renderAuditBackgroundProcessRow(v, ui, kit, static_cast<int>(i), sc, width, p, w.processes[i]);
  }
  ui.Close();
}

void renderAuditBackgroundOnDemandList(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit,
                                       const AuditBackgroundPerfWindow& w, float width, const auditPalette& p) {
  const perfBackgroundScales sc = perfBackgroundScalesOf(w);
  const size_t n = w.on_demand.size();
  ui.Key("ondemand-list");
  ui.Open(ui::Kind::Box, ui::Style{.gap = 8});
  listHeader(v, ui, kit, p, "期间按需运行的进程", n, [&] {
    ui.Key("note");
    ui.Text(v.tr("短时唤醒，不计入常驻合计"), perfText(kit.Color("text-tertiary"), 11));
  });
  // A lone card takes the full width instead of half a row beside a blank.
  const bool column = (width > 0 && width < 760) || n == 1;
  if (column) {
    ui.Key("col");
    ui.Open(ui::Kind::Box, ui::Style{.gap = 8});
  }
  // Two columns advance by two cards. With three cards, i = 0 draws cards 0 and 1, and i = 2 draws
  // card 2 with the filler next to it.
  for (size_t i = 0; i < n; i += column ? 1 : 2) {
    if (!column) {
      ui.Key("row-" + std::to_string(i));
      ui.Open(ui::Kind::Box, ui::Style{.axis = ui::Axis::Row, .gap = 10});
    }
    renderAuditBackgroundOnDemandCard(v, ui, kit, static_cast<int>(i), sc, p, w.on_demand[i]);
    if (!column) {
      if (i + 1 < n) {
        renderAuditBackgroundOnDemandCard(v, ui, kit, static_cast<int>(i + 1), sc, p, w.on_demand[i + 1]);
      } else {
        ui.Key("pad");
        ui.Open(ui::Kind::Box, ui::Style{.min_width = 0, .grow = 1});  // a last card keeps half the width
        ui.Close();
      }
      ui.Close();
    }
  }
  // Must test the same flag as the opening above, or the boxes would no longer pair up.
  if (column) ui.Close();
  ui.Close();
}

}  // namespace kivo::desktopui
