// The background section's statistic cards and resource composition.
#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/perf/audit_perf_page.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_parts.h"
#include "app/desktop/internal/desktopui/perf/perf_view.h"

namespace kivo::desktopui {

namespace {

// Turns one background window into four statistic cards and a card with two stacked bars showing
// how the resident processes share CPU and memory. Figures come from the window's totals, while
// the bar segments come from its process list. Memory counts as present if it is flagged as
// supported or a total was recorded; otherwise a dash is printed. Byte counts are converted to
// megabytes before any comparison, and widths of 0 or less select the wide layout.
bool memoryShown(const AuditBackgroundPerfWindow& w) { return w.memory_supported || w.total_peak_memory_bytes > 0; }

// The text of a card is fully formatted before it gets here. The fraction is the filled part of
// the gauge, where 1 is full; it may arrive larger, as it is limited when drawn.
struct statCard {
  std::string key, title, badge, value;
  float fraction = 0;
  ui::Color color;
  std::string foot;
};

void renderAuditBackgroundStatCard(ui::Ui& ui, const desktopkit::Kit& kit, const auditPalette& p, const statCard& c) {
  ui::Style card = perfInsetCard(p, ui::Edges::XY(13, 11), 6);
  card.grow = 1;
  card.min_width = 0;
  ui.Key(c.key);
  ui.Open(ui::Kind::Box, card);
  ui.Key("head");
  ui.Open(ui::Kind::Box, ui::Style{.axis = ui::Axis::Row, .gap = 6, .align_items = ui::Align::Center});
  ui.Key("title");
  ui.Text(c.title, perfText(kit.Color("text-secondary"), 11), ui::Style{.min_width = 0, .grow = 1});
  if (!c.badge.empty()) {
    ui.Key("badge");
    ui.Text(c.badge, perfText(kit.Color("text-tertiary"), 10.5f));
  }
  ui.Close();
  ui.Key("value");
  ui.Text(c.value, perfText(kit.Color("text-primary"), 19, 700, true));
  ui.Key("gauge");
  ui.Open(ui::Kind::Box, ui::Style{});
  // The peak cards can exceed their reference: a CPU peak of 40 against 25 gives 1.6, which is
  // drawn as a full gauge.
  renderPerfGaugeTrack(ui, clamp01f(c.fraction), p.sep, c.color);
  ui.Close();
  ui.Key("foot");
  ui.Text(c.foot, perfText(kit.Color("text-tertiary"), 10.5f, 400, true));
  ui.Close();
}

// One coloured piece of a bar. The value is in the unit of its bar, percent or megabytes, and
// becomes a share only when divided by the total.
struct seg {
  ui::Color color;
  double val = 0;
};

void compositionBar(ui::Ui& ui, const desktopkit::Kit& kit, const auditPalette& p, const char* key,
                    const std::string& title, const std::string& value, const std::vector<seg>& segs, double total) {
  ui.Key(key);
  ui.Open(ui::Kind::Box, ui::Style{.gap = 6, .min_width = 0, .grow = 1});
  ui.Key("head");
  ui.Open(ui::Kind::Box, ui::Style{.axis = ui::Axis::Row, .align_items = ui::Align::Center});
  ui.Key("title");
  ui.Text(title, perfText(kit.Color("text-secondary"), 11), ui::Style{.min_width = 0, .grow = 1});
  ui.Key("value");
  ui.Text(value, perfText(kit.Color("text-primary"), 11, 650, true));
  ui.Close();
  ui::Style bar;
  bar.axis = ui::Axis::Row;
  bar.height = 9;
  bar.gap = 2;
  bar.radius = ui::Corners::All(999);
  bar.background = p.sep;
  bar.clip = true;
  ui.Key("bar");
  ui.Open(ui::Kind::Box, bar);
  // A total of 0 ends the loop at once, which avoids dividing by zero and leaves the bare track.
  for (size_t i = 0; total > 0 && i < segs.size(); ++i) {
    ui.Key("s-" + std::to_string(i));
    // Grow factors split the room left after the gaps: values of 3 and 1 with a total of 4 give
    // 0.75 and 0.25.
    ui.Open(ui::Kind::Box, ui::Style{.height = 9, .grow = static_cast<float>(segs[i].val / total),
                                     .background = segs[i].color});
    ui.Close();
  }
  ui.Close();
  ui.Close();
}

}  // namespace

// Picks the foot line of the average-memory card: no data, the saving against running with a
// window, or the swing between average and peak.
std::string perfBackgroundMemoryNote(const frameContext& v, const AuditBackgroundPerfWindow& w,
                                     uint64_t withWindowBytes) {
  if (!memoryShown(w)) return v.tr("暂无内存数据");
  const double avg = bytesToMB(w.total_avg_memory_bytes), peak = bytesToMB(w.total_peak_memory_bytes);
  const double with = bytesToMB(withWindowBytes);
  // With 300 MB including the window and an average of 180, the note reports a saving of 120.0 MB.
  // A difference of 1 MB or less, or an unknown total of 0, falls through to the swing.
  if (with - avg > 1) return perfFill(v, "较含 GUI 节省 %.1f MB", {fmt::format("{:.1f}", with - avg)});
  // An average above the peak would give a negative swing, so it is shown as 0.0.
  return perfFill(v, "波动幅度 +%.1f MB", {fmt::format("{:.1f}", std::max(0.0, peak - avg))});
}

void renderAuditBackgroundStats(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit,
                                const AuditBackgroundPerfWindow& w, uint64_t withWindowBytes, float width,
                                const auditPalette& p) {
  const bool mem = memoryShown(w);
  const double avgMB = bytesToMB(w.total_avg_memory_bytes), peakMB = bytesToMB(w.total_peak_memory_bytes);
  // The average as a share of the peak, for both the gauge and its foot: 2.5 against 10 gives 0.25
  // and reads 25%. Without a peak it stays 0 instead of dividing by zero.
  const double ratio = w.total_peak_cpu_percent > 0 ? w.total_avg_cpu_percent / w.total_peak_cpu_percent : 0;
  // The order matters: the narrow layout puts the first two cards, both CPU, in one row and the
  // two memory cards in the next. The average gauges are measured against the window's own peak,
  // the peak gauges against fixed marks of 25 percent and 120 MB.
  const statCard cards[] = {
      {"avg-cpu", v.tr("后台平均 CPU"), v.tr("常驻合计"), fmt::format("{:.1f}%", w.total_avg_cpu_percent),
       static_cast<float>(ratio), kPerfBlue, perfFill(v, "占峰值 %d%%", {std::to_string(std::lround(100 * ratio))})},
      {"peak-cpu", v.tr("后台峰值 CPU"), "Max", fmt::format("{:.1f}%", w.total_peak_cpu_percent),
       static_cast<float>(w.total_peak_cpu_percent / 25), ui::Color::Rgba(0x60, 0xA5, 0xFA), v.tr("健康阈值参考 < 25%")},
      {"avg-mem", v.tr("后台平均内存"), "PSS", mem ? fmt::format("{:.1f} MB", avgMB) : "—",
       mem && peakMB > 0 ? static_cast<float>(avgMB / peakMB) : 0, kPerfPurple,
       perfBackgroundMemoryNote(v, w, withWindowBytes)},
      {"peak-mem", v.tr("后台峰值内存"), "Max", mem ? fmt::format("{:.1f} MB", peakMB) : "—",
       mem ? static_cast<float>(peakMB / 120) : 0, ui::Color::Rgba(0xC0, 0x84, 0xFC),
       perfFill(v, "共 %d 个常驻进程", {std::to_string(w.processes.size())})}};
  const bool stacked = width > 0 && width < 820;
  ui.Key("stat-cards");
  ui.Open(ui::Kind::Box, ui::Style{.axis = stacked ? ui::Axis::Column : ui::Axis::Row, .gap = stacked ? 8.0f : 10.0f});
  for (int row = 0; row < (stacked ? 2 : 1); ++row) {
    if (stacked) {
      ui.Key("r-" + std::to_string(row));
      ui.Open(ui::Kind::Box, ui::Style{.axis = ui::Axis::Row, .gap = 8});
    }
    // Stacked, row 0 draws cards 0 and 1 and row 1 draws cards 2 and 3; otherwise a single pass
    // draws all four.
    for (int i = stacked ? row * 2 : 0; i < (stacked ? row * 2 + 2 : 4); ++i) renderAuditBackgroundStatCard(ui, kit, p, cards[i]);
    if (stacked) ui.Close();
  }
  ui.Close();
}

void renderAuditBackgroundComposition(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit,
                                      const AuditBackgroundPerfWindow& w, float width, const auditPalette& p) {
  // Without resident processes there is nothing to split, so the whole card is omitted.
  if (w.processes.empty()) return;
  std::vector<seg> cpu, mem;
  double cpuTotal = 0, memTotal = 0;
  std::vector<perfSeriesMeta> metas;
  for (size_t i = 0; i < w.processes.size(); ++i) {
    const AuditBackgroundPerfProcess& proc = w.processes[i];
    // Every process gets a legend entry, even if it adds no segment below. The index matches the
    // one used for the resident rows, so both ask for the same series.
    metas.push_back(perfBackgroundMeta(v, kit, static_cast<int>(i), proc));
    // The total is summed from the segments themselves, so their shares add up to 1 even where the
    // window's own total differs.
    if (proc.avg_cpu_percent > 0) cpu.push_back({metas.back().color, proc.avg_cpu_percent}), cpuTotal += proc.avg_cpu_percent;
    // Memory has its own test, so a process can appear in one bar and not in the other.
    if (proc.memory_supported && proc.avg_memory_bytes > 0) {
      const double mb = bytesToMB(proc.avg_memory_bytes);
      mem.push_back({metas.back().color, mb}), memTotal += mb;
    }
  }
  ui.Key("comp-card");
  ui.Open(ui::Kind::Box, ui::Style{.gap = 10, .padding = ui::Edges::XY(14, 12), .background = p.insetBg,
                                   .radius = ui::Corners::All(10), .border_width = 1, .border_color = p.sep});
  ui.Key("head");
  ui.Open(ui::Kind::Box, ui::Style{.axis = ui::Axis::Row, .gap = 10, .align_items = ui::Align::Center, .wrap = true});
  ui.Key("title");
  ui.Text(v.tr("常驻资源构成占比"), perfText(kit.Color("text-secondary"), 12, 600), ui::Style{.grow = 1});
  ui.Key("legend");
  ui.Open(ui::Kind::Box, ui::Style{.axis = ui::Axis::Row, .gap = 10, .wrap = true});
  for (size_t i = 0; i < metas.size(); ++i) {
    ui.Key("lg-" + std::to_string(i));
    ui.Open(ui::Kind::Box, ui::Style{.axis = ui::Axis::Row, .gap = 5, .align_items = ui::Align::Center});
    ui.Key("dot");
    ui.Open(ui::Kind::Box, ui::Style{.width = 7, .height = 7, .shrink = 0, .background = metas[i].color,
                                     .radius = ui::Corners::All(999)});
    ui.Close();
    ui.Key("name");
    ui.Text(metas[i].name, perfText(kit.Color("text-secondary"), 11));
    ui.Close();
  }
  ui.Close();
  ui.Close();
  const bool stacked = width > 0 && width < 760;
  ui.Key("bars");
  ui.Open(ui::Kind::Box, ui::Style{.axis = stacked ? ui::Axis::Column : ui::Axis::Row, .gap = stacked ? 10.0f : 16.0f});
  // The printed figure is the window's total; the sum from the loop serves only to size the
  // segments.
  compositionBar(ui, kit, p, "cpu", v.tr("平均 CPU 分布"), fmt::format("{:.1f}%", w.total_avg_cpu_percent), cpu, cpuTotal);
  // This looks at the average rather than the peak, since the average is the number printed beside
  // the bar.
  const bool memShown = w.memory_supported || w.total_avg_memory_bytes > 0;
  compositionBar(ui, kit, p, "mem", v.tr("平均内存分布"),
                 memShown ? fmt::format("{:.1f} MB", bytesToMB(w.total_avg_memory_bytes)) : "—", mem, memTotal);
  ui.Close();
  ui.Close();
}

}  // namespace kivo::desktopui
