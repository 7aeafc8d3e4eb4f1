// The plug-in performance page of the audit workspace ("perf"): its
// toolbar controls, the page body (banners, the time-range band, the empty
// state, the summary cards) and the pills and buttons its sections share.
//
// Every function builds elements of the frame in progress from the page
// state (perf_view.h) and keeps nothing between frames; the
// controls write the state and start loads through audit_perf_state.h.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/perf/audit_perf.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_chart.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_state.h"
#include "app/desktop/internal/desktopui/roomkit/audit_palette.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct frameContext;
struct perfView;

// ---- shared blocks ----

// "Lua 沙盒", "核心进程", "独立进程" or "内置" in its runtime's colours.
void renderPerfRuntimePill(const frameContext& v, ui::Ui& ui, const desktopkit::Kit& kit, std::string_view runtime,
                           const auditPalette& p);
// A dot and the label (shown as given) in the status's colours: "ok" and
// "completed" green, "warn" and "interrupted" amber, "active" blue, any
// other code neutral with a border.
void renderPerfStatusPill(ui::Ui& ui, const desktopkit::Kit& kit, const std::string& label, std::string_view status,
                          const auditPalette& p);
// One item of a segmented choice; true when clicked this frame.
bool renderPerfSegButton(ui::Ui& ui, const desktopkit::Kit& kit, const std::string& label, bool active,
                         const auditPalette& p);
// A count in a small neutral capsule.
void renderPerfCountPill(ui::Ui& ui, const desktopkit::Kit& kit, int64_t count, const auditPalette& p);
// Opens, under `key`, a section's wrapping title row: on the left the
// title (already translated) in `size` and its count pill. The caller adds
// what stands at the far end and closes the row.
void openPerfTitleRow(ui::Ui& ui, const desktopkit::Kit& kit, const auditPalette& p, std::string_view key,
                      const std::string& title, float size, int64_t count);

// ---- the page ----

// The translation of `key` with each printf conversion ("%d", "%.1f", "%s")
// replaced by the next of `args` (already formatted) and "%%" by "%".
std::string perfFill(const frameContext& v, std::string_view key, std::initializer_list<std::string> args);

// Each series' meta by id, coloured by its place in the service's order.
using perfMetaMap = std::map<std::string, perfSeriesMeta>;
perfMetaMap perfMetaMapFor(const frameContext& v, const desktopkit::Kit& kit, const AuditPluginPerfResult& r);

// A custom range that ended more than a minute before `nowMs`.
bool perfRangeIsHistorical(auditPerfState& s, int64_t nowMs);
// The top consumers of a result: indexes into its plug-ins, -1 for none.
struct perfTopConsumers {
  int cpu = -1, memory = -1;
};
perfTopConsumers perfTopConsumersOf(const AuditPluginPerfResult& r, bool historical);
// Whether the total memory figure can be trusted: some core or external
// process runs and none of them reports 0 bytes.
bool perfMemoryFiguresAvailable(const AuditPluginPerfResult& r);
// The memory chart's gap flags: its own when they match the sample times.
const std::vector<bool>& perfMemoryChartGaps(const AuditPluginPerfResult& r);

// The toolbar row "audit-perf-tb": runtime filter and window (not when
// compact) and refresh.
void renderAuditPerfToolbar(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, bool compact);
// The page body for an available width `width` (0 when not known).
void renderAuditPerfView(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, float width, const auditPalette& p);
// The four summary cards.
void renderAuditPerfKPIRow(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const perfMetaMap& meta, float width,
                           const auditPalette& p, const AuditPluginPerfResult& r);

// ---- the table ----

// The series in order, by current CPU ("cpu", and any unknown key) or
// current memory ("mem", unsupported counting as -1); equal values by id.
std::vector<const AuditPluginPerfSeries*> sortPerfPlugins(const std::vector<AuditPluginPerfSeries>& plugins,
                                                         std::string_view sortCol, bool sortAsc);
// How far outside the window a table row still has its cells (px).
inline constexpr float kPerfTableRowReach = 200;
// The ranking of processes and plug-ins; header clicks sort, row clicks focus.
void renderAuditPerfTable(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const perfMetaMap& meta,
                          const auditPalette& p, const AuditPluginPerfResult& r);

// ---- the trend charts ----

// The CPU chart's lines: the five highest average CPUs (ties by id); the
// memory chart's: every series with memory, in the result's order.
std::vector<perfChartSeries> perfCPUChartSeries(const perfMetaMap& meta, const AuditPluginPerfResult& r);
std::vector<perfChartSeries> perfMemoryChartSeries(const perfMetaMap& meta, const AuditPluginPerfResult& r);
// 1.15 x the largest value of any series, at least 1.
double perfChartYMax(const std::vector<perfChartSeries>& series);
// The tooltip's left edge in a chart box `width` wide, the pointer at `x`:
// right of it, flipped left near the edge, never closer than 6 px.
float perfTooltipLeft(float x, float width);
// The CPU and memory chart cards; `revision` changes whenever `r` does
// (the series derived from it are kept under it).
void renderAuditPerfTrendRow(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const perfMetaMap& meta, float width,
                             const auditPalette& p, const AuditPluginPerfResult& r, uint64_t revision);
// The times the trend row derived its series in this process (tests and
// benchmarks read it).
int perfTrendDerivations();

// ---- the background section ----

// The timeline's span: the sessions, widened to the custom range or to the
// plug-in charts' sample times; at least one minute.
std::pair<int64_t, int64_t> auditPerfTimelineRange(auditPerfState& s,
                                                   const std::vector<AuditBackgroundPerfWindow>& windows);
// A session's block on a track `trackWidth` wide: left edge and width,
// at least 10 px, kept inside the track.
struct perfBlockPlace {
  float left = 0, width = 0;
};
perfBlockPlace perfSessionBlockPlace(const AuditBackgroundPerfWindow& w, int64_t rangeStart, double span,
                                     float trackWidth);
// "What the service used while no window was open": header with the scope
// toggle, the session timeline, or the section's empty state.
void renderAuditBackgroundView(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, uint64_t totalMemoryBytes,
                               float width, const auditPalette& p);

// The statistics of the window on show: four cards and the composition of
// its average CPU and memory among the resident processes.
void renderAuditBackgroundStats(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit,
                                const AuditBackgroundPerfWindow& w, uint64_t withWindowBytes, float width,
                                const auditPalette& p);
void renderAuditBackgroundComposition(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit,
                                      const AuditBackgroundPerfWindow& w, float width, const auditPalette& p);
// The memory card's note: the saving against the window's own figure, the
// headroom to the peak, or that there is no memory data.
std::string perfBackgroundMemoryNote(const frameContext& v, const AuditBackgroundPerfWindow& w,
                                     uint64_t withWindowBytes);
// The resident processes as rows and the on-demand ones as cards, on one
// CPU scale (at least 10 %) and one memory scale (at least 50 MB).
struct perfBackgroundScales {
  double cpu = 10, memoryMB = 50;
};
perfBackgroundScales perfBackgroundScalesOf(const AuditBackgroundPerfWindow& w);
void renderAuditBackgroundProcessList(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit,
                                      const AuditBackgroundPerfWindow& w, float width, const auditPalette& p);
void renderAuditBackgroundOnDemandList(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit,
                                       const AuditBackgroundPerfWindow& w, float width, const auditPalette& p);

}  // namespace kivo::desktopui
