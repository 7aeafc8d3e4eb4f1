// The performance page's background section: what the service's own
// processes used while no desktop window ran. Its header names the window
// on show (the range's summary or one session), a toggle picks between
// the two, and the timeline places every session on a track whose blocks
// select a session.
#include <algorithm>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/perf/audit_perf_page.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_parts.h"
#include "app/desktop/internal/desktopui/perf/perf_view.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/painter.h"

namespace kivo::desktopui {

namespace {

// Draws the background section from top to bottom, starting from one window resolved out of the
// page state. The header comes first, then either an empty card or the session timeline, then the
// statistics, composition and process lists for that same window. The shared state is
// s.backgroundSelection: empty or "summary" means the whole range, anything else is a session's
// key. The toggle and the blocks write it while the section is being drawn, after the window was
// resolved, so a click shows fully on the next pass. Times are in milliseconds, and the track and
// its ticks must be given the same start and end to line up.
constexpr float kTrackHeight = 28, kBlockHeight = 22, kMinBlock = 10, kDurationFrom = 42, kFallbackTrack = 680;

// Formats a millisecond timestamp in the machine's local time zone, dropping the part below a
// second. The longest format used here, a full date and time, needs 19 characters plus the
// terminator and fits the buffer. When strftime reports 0 the buffer's content is unspecified, so
// an empty string is returned in its place.
std::string localTime(int64_t ms, const char* format) {
  const time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  // A zero or negative time means unknown and must not print as a moment in 1970.
  if (ms <= 0 || !localtime_r(&t, &tm)) return "--:--";
  char buf[32];
  return strftime(buf, sizeof buf, format, &tm) ? buf : "";
}

// An empty selection counts as the summary, so a fresh state needs no setup. Code that compares
// the selection with a session key should ask this first.
bool summaryMode(const auditPerfState& s) { return s.backgroundSelection.empty() || s.backgroundSelection == "summary"; }

struct blockLook {
  ui::Color fill, text;
};
// Any status other than the two named here gets the blue of a complete period. Fill and text are
// chosen as a pair: the amber fill carries near-black text, the two blues carry white.
blockLook blockColors(std::string_view status) {
  if (status == "active") return {ui::Color::Rgba(0x0E, 0xA5, 0xE9), ui::Color::Rgba(0xFF, 0xFF, 0xFF)};
  if (status == "interrupted") return {kPerfAmber, ui::Color::Rgba(0x18, 0x18, 0x1B)};
  return {kPerfBlue, ui::Color::Rgba(0xFF, 0xFF, 0xFF)};
}

}  // namespace

// Finds the span the track covers: all sessions, widened by the requested custom range or by the
// sampled timestamps. It only ever widens, so no session's known start or end is cut off. The end
// returned is later than the start, which the block and tick arithmetic relies on.
std::pair<int64_t, int64_t> auditPerfTimelineRange(auditPerfState& s,
                                                   const std::vector<AuditBackgroundPerfWindow>& windows) {
  int64_t start = 0, end = 0;
  for (const auto& w : windows) {
    // A start of 0 means none found yet. Sessions without a start time are skipped here, or they
    // would drag the range back to 1970.
    if (w.started_at_ms > 0 && (start == 0 || w.started_at_ms < start)) start = w.started_at_ms;
    end = std::max(end, w.ended_at_ms);
  }
  const std::vector<int64_t>& ts = s.data.timestamps_ms;
  // A custom range counts only with both bounds set and in order; otherwise the timestamps below
  // are used, as for the other windows.
  if (auditPerfWindow(s) == "custom" && s.sinceMs > 0 && s.untilMs > s.sinceMs) {
    if (start == 0 || start > s.sinceMs) start = s.sinceMs;
    end = std::max(end, s.untilMs);
  } else if (ts.size() >= 2) {
    // The first and last entries are taken as the earliest and latest, so the timestamps have to
    // be in ascending order.
    if (ts.front() > 0 && (start == 0 || start > ts.front())) start = ts.front();
    end = std::max(end, ts.back());
  }
  // With no usable times both ends are still 0 and the range becomes 0 to 60,000 ms. A start
  // without a later end likewise gets one minute.
  if (start >= end) end = start + 60'000;
  return {start, end};
}

// Maps a session's times to pixels on the track. With a span of 3,600,000 ms and a 680 px track, a
// session from 900,000 to 1,800,000 ms after the range start gets fractions 0.25 and 0.5, so left
// is 170 and width is 170. The span must not be zero; the track passes at least 1.
perfBlockPlace perfSessionBlockPlace(const AuditBackgroundPerfWindow& w, int64_t rangeStart, double span,
                                     float trackWidth) {
  // Times outside the range stick to the nearest edge, so a block never starts left of the track.
  auto frac = [&](int64_t t) { return std::clamp(static_cast<double>(t - rangeStart) / span, 0.0, 1.0); };
  const double a = frac(w.started_at_ms), b = frac(w.ended_at_ms);
  perfBlockPlace pl;
  // The minimum keeps very short sessions visible and clickable. It also covers an end that lies
  // before the start, where the difference is negative.
  pl.width = std::max(kMinBlock, static_cast<float>((b - a) * trackWidth));
  pl.left = static_cast<float>(a * trackWidth);
  // A widened block near the right edge is moved left to fit: a 10 px block at 678 on a 680 px
  // track goes to 670. The lower bound of 0 matters on a track narrower than the block.
  if (pl.left + pl.width > trackWidth) pl.left = std::max(0.0f, trackWidth - pl.width);
  return pl;
}

namespace {

// One session's block; true while the pointer is over it.
bool renderAuditBackgroundSessionBlock(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, int64_t rangeStart,
                                       double span, float trackWidth, const AuditBackgroundPerfWindow& w,
                                       ui::Rect* bounds) {
  auditPerfState& s = v.perf;
  const std::string key = perfBackgroundSelectionKey(w);
  // In summary mode no block counts as selected, so every block keeps full opacity and has no
  // border.
  const bool summary = summaryMode(s), selected = !summary && s.backgroundSelection == key;
  const perfBlockPlace pl = perfSessionBlockPlace(w, rangeStart, span, trackWidth);
  const blockLook look = blockColors(w.status);
  ui::Style b = perfRow(0);
  b.absolute = true;
  b.left = pl.left;
  // 3 px above and below the 22 px block make up the track's 28 px height.
  b.top = 3;
  b.width = pl.width;
  b.height = kBlockHeight;
  b.radius = ui::Corners::All(5);
  b.background = look.fill;
  b.justify = ui::Align::Center;
  b.clip = true;
  if (selected) b.border_width = 2, b.border_color = kit.Color("text-primary");
  // Once one session is picked the others fade but stay clickable, so the user can move straight
  // to another.
  if (!summary && !selected) b.opacity = 0.32f;
  ui::ButtonState in = ui::ButtonBase(ui, b, "button", false);
  // The button stays open until the Close below, so Current still refers to it. The label gives
  // the start and status even for blocks too narrow to show text.
  ui.Current().label = localTime(w.started_at_ms, "%H:%M") + " · " + backgroundStatusLabel(v, w.status);
  ui.Current().selected = selected;
  // The duration is written only on blocks at least 42 px wide, and only if the formatter returned
  // something.
  if (const std::string d = formatPerfDuration(w.duration_ms); pl.width >= kDurationFrom && !d.empty()) {
    ui.Key("dur");
    ui.Text(d, perfText(look.text, 10, 650, true));
  }
  ui.Close();
  // Clicking the selected block again goes back to the summary. The header has already been drawn
  // at this point, so it follows on the next pass.
  if (in.activated) s.backgroundSelection = selected ? "summary" : key;
  *bounds = in.bounds;
  return in.hovered;
}

void renderAuditBackgroundHoverSummary(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const auditPalette& p,
                                       const ui::Rect& block, const AuditBackgroundPerfWindow& w) {
  // A recorded peak counts as memory data even if the supported flag is off; the dash appears only
  // when both are missing.
  const std::string memory = w.memory_supported || w.total_peak_memory_bytes > 0
                                 ? fmt::format("{:.1f} / {:.1f} MB", bytesToMB(w.total_avg_memory_bytes),
                                               bytesToMB(w.total_peak_memory_bytes))
                                 : "—";
  const std::string line = perfFill(v, "%s–%s · %s · 时长 %s · CPU %.1f%% / 峰 %.1f%% · 内存 %s",
                                    {localTime(w.started_at_ms, "%H:%M"), localTime(w.ended_at_ms, "%H:%M"),
                                     backgroundStatusDisplay(v, w.status).first, formatPerfDuration(w.duration_ms),
                                     fmt::format("{:.1f}", w.total_avg_cpu_percent),
                                     fmt::format("{:.1f}", w.total_peak_cpu_percent), memory});
  // The tip goes into a layer of its own, opened after the track was closed, because the track
  // clips its children and is just 28 px high.
  ui.OpenLayer();
  ui::Style tip = perfRow(0);
  tip.absolute = true;
  tip.padding = ui::Edges::XY(10, 5);
  tip.radius = ui::Corners::All(7);
  tip.background = p.cardBg;
  tip.border_width = 1;
  tip.border_color = kit.Color("border-button-hover");
  tip.shadows.push_back({0, 4, 14, 0, kit.Color("shadow-dropdown-0"), false});
  tip.max_width = ui.width() * 0.9f;
  // Placed by the size it had last frame: bottom centre on the block's top
  // centre, 6 px above it, 8 px inside the window.
  ui.Key("bg-hover-tip");
  const ui::Interaction own = ui.Open(ui::Kind::Box, tip);
  // On its first frame the tip has no measured size, so 300 by 24 stands in and the position
  // corrects itself once real bounds exist.
  const float w0 = own.bounds.w > 0 ? own.bounds.w : 300, h0 = own.bounds.h > 0 ? own.bounds.h : 24;
  // In a 1000 px window, a 40 px block at x 0 with a 300 px tip would put left at -130, which is
  // raised to 8. The inner max keeps the upper limit from falling below 8 in a narrow window,
  // since std::clamp requires ordered limits.
  ui.Current().style.left = std::clamp(block.x + block.w / 2 - w0 / 2, 8.0f, std::max(8.0f, ui.width() - w0 - 8));
  ui.Current().style.top = std::max(8.0f, block.y - 6 - h0);
  ui.Current().pass_through = true;
  ui.Current().role = "tooltip";
  ui.Current().label = line;
  ui.Key("line");
  ui.Text(line, perfText(kit.Color("text-primary"), 11, 400, true));
  ui.Close();
  ui.CloseLayer();
}

void renderAuditBackgroundTrack(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const auditPalette& p,
                                const std::vector<AuditBackgroundPerfWindow>& windows, int64_t start, int64_t end) {
  ui::Style track;
  track.height = kTrackHeight;
  track.radius = ui::Corners::All(7);
  track.border_width = 1;
  track.border_color = p.sep;
  track.clip = true;
  ui.Key("track");
  const ui::Interaction in = ui.Open(ui::Kind::Box, track);
  const ui::Color hatch = perfAlpha(kit.Color("text-primary"), kit.Dark ? 0.08 : 0.05);
  // The key is built from the hatch colour, the one value the draw callback captures. Anything
  // else the callback comes to depend on belongs in the key too.
  ui.Current().paint_key = PaintKey().add(hatch).value();
  ui.Current().draw = [hatch](ui::Painter& painter, const ui::Rect& r) {
    // The hatch stands for the time a window was open (nothing sampled).
    painter.Save();
    painter.Clip(r, ui::Corners::All(7));
    // Each stroke leans right by the track's full height, so the loop begins one height before the
    // left edge and runs past the right one. Without that the corners would stay bare; the clip
    // trims the excess.
    for (float x = r.x - r.h; x < r.x + r.w + r.h; x += 12) painter.StrokeLine(x, r.y + r.h, x + r.h, r.y, 3, hatch);
    painter.Restore();
  };
  // Bounds of 20 px or less mean the track has not been laid out yet, so blocks are placed on an
  // assumed 680 px until a real width is known.
  const float width = in.bounds.w > 20 ? in.bounds.w : kFallbackTrack;
  // Kept at 1 or more because block placement divides by it.
  const double span = static_cast<double>(std::max<int64_t>(1, end - start));
  const AuditBackgroundPerfWindow* hovered = nullptr;
  ui::Rect hoveredRect;
  for (size_t i = 0; i < windows.size(); ++i) {
    ui.Key("seg-" + std::to_string(i));
    ui::Rect r;
    // Where widened blocks overlap and several report a hover, the last one drawn wins, and the
    // tip takes both its session and its rectangle from it.
    if (renderAuditBackgroundSessionBlock(v, ui, kit, start, span, width, windows[i], &r)) hovered = &windows[i], hoveredRect = r;
  }
  ui.Close();
  if (hovered) {
    const AuditBackgroundPerfWindow copy = *hovered;  // the selection may change below
    renderAuditBackgroundHoverSummary(v, ui, kit, p, hoveredRect, copy);
  }
}

void renderAuditBackgroundTicks(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, int64_t start, int64_t end) {
  const std::string window = auditPerfWindow(v.perf);
  const int64_t span = std::max<int64_t>(1, end - start);
  ui::Style row = perfRow(0);
  row.justify = ui::Align::SpaceBetween;
  ui.Key("ticks");
  ui.Open(ui::Kind::Box, row);
  for (int i = 0; i < 5; ++i) {
    ui.Key("t-" + std::to_string(i));
    // The five labels stand at 0, 25, 50, 75 and 100 percent of the range; over four hours that is
    // one per hour. The window name is passed along so the formatter can suit the label to the
    // range.
    ui.Text(formatPerfTimeLabel(start + static_cast<int64_t>(static_cast<double>(span) * i * 0.25), window),
            perfText(kit.Color("text-tertiary"), 10, 400, true));
  }
  ui.Close();
}

void renderAuditBackgroundTimeline(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const auditPalette& p,
                                   const std::vector<AuditBackgroundPerfWindow>& windows, int64_t start, int64_t end) {
  ui.Key("timeline");
  ui.Open(ui::Kind::Box, perfInsetCard(p, ui::Edges::XY(14, 12), 8));
  ui::Style head = perfRow(8);
  head.wrap = true;
  ui.Key("head");
  ui.Open(ui::Kind::Box, head);
  ui.Key("title");
  ui.Text(v.tr("后台运行时段分布"), perfText(kit.Color("text-secondary"), 11.5f, 600), ui::Style{.grow = 1});
  ui::Style legend = perfRow(10);
  legend.wrap = true;
  ui.Key("legend");
  ui.Open(ui::Kind::Box, legend);
  renderPerfSwatchLegend(ui, kit, v.tr("完整时段"), kPerfBlue);
  renderPerfSwatchLegend(ui, kit, v.tr("采集中断"), kPerfAmber);
  renderPerfSwatchLegend(ui, kit, v.tr("GUI 运行中"), perfAlpha(kit.Color("text-primary"), 0.16));
  ui.Close();
  ui.Close();
  renderAuditBackgroundTrack(v, ui, kit, p, windows, start, end);
  renderAuditBackgroundTicks(v, ui, kit, start, end);
  ui.Close();
}

}  // namespace

namespace {

// Switches between the whole range and a single session. The session list must not be empty, since
// front() is read on a click; the header checks that before calling.
void renderAuditBackgroundScopeToggle(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const auditPalette& p) {
  auditPerfState& s = v.perf;
  const auto& sessions = s.background.sessions;
  const bool summary = summaryMode(s);
  ui::Style row = perfRow(6);
  row.shrink = 0;
  ui.Key("toggle");
  ui.Open(ui::Kind::Box, row);
  ui.Key("sum");
  if (renderPerfSegButton(ui, kit, perfFill(v, "全部汇总 (%d)", {std::to_string(sessions.size())}), summary, p)) {
    s.backgroundSelection = "summary";
  }
  ui.Key("latest");
  // The service sends its sessions newest first.
  if (renderPerfSegButton(ui, kit, v.tr("最近时段"), !summary, p)) s.backgroundSelection = perfBackgroundSelectionKey(sessions.front());
  ui.Close();
}

void renderAuditBackgroundHeader(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const auditPalette& p,
                                 const AuditBackgroundPerfWindow* w) {
  // The window may be null or hold no samples. The status pill and the period line are then left
  // out, while the title, the scope note and the toggle can still appear.
  const bool shown = w && w->sample_count > 0;
  ui::Style row = perfRow(12, ui::Align::Start);
  row.wrap = true;
  ui.Key("hdr");
  ui.Open(ui::Kind::Box, row);
  ui.Key("left");
  ui.Open(ui::Kind::Box, ui::Style{.gap = 4, .min_width = 220, .grow = 1});
  ui::Style titleRow = perfRow(8);
  titleRow.wrap = true;
  ui.Key("title-row");
  ui.Open(ui::Kind::Box, titleRow);
  ui.Key("title");
  ui.Text(v.tr("无 GUI 时的后台性能"), perfText(kit.Color("text-primary"), 14.5f, 650));
  const auto [statusText, statusCode] = shown ? backgroundStatusDisplay(v, w->status) : std::pair<std::string, std::string>{};
  if (shown) {
    ui.Key("pill");
    renderPerfStatusPill(ui, kit, statusText, statusCode, p);
  }
  ui.Close();
  if (shown) {
    const std::string from = localTime(w->started_at_ms, "%Y-%m-%d %H:%M:%S"), to = localTime(w->ended_at_ms, "%H:%M:%S");
    const std::string d = formatPerfDuration(w->duration_ms), n = std::to_string(w->sample_count);
    ui.Key("period");
    // An empty duration drops the accumulated part of the sentence instead of leaving a gap in it.
    ui.Text(d.empty() ? perfFill(v, "%s · %s 至 %s · %d 个样本", {statusText, from, to, n})
                      : perfFill(v, "%s · %s 至 %s · 累计 %s · %d 个样本", {statusText, from, to, d, n}),
            perfText(kit.Color("text-secondary"), 11.5f, 400, true, true));
  }
  ui.Key("scope");
  ui.Text(v.tr("常驻合计不含 GUI 主窗口和按需进程。"), perfText(kit.Color("text-tertiary"), 11, 400, false, true));
  ui.Close();
  if (!v.perf.background.sessions.empty()) renderAuditBackgroundScopeToggle(v, ui, kit, p);
  ui.Close();
}

void renderAuditBackgroundEmpty(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const auditPalette& p) {
  ui::Style col;
  col.padding = ui::Edges::XY(16, 22);
  col.gap = 4;
  col.radius = ui::Corners::All(10);
  col.background = p.insetBg;
  col.border_width = 1;
  col.border_color = p.sep;
  col.align_items = ui::Align::Center;
  ui.Key("bg-empty");
  ui.Open(ui::Kind::Box, col);
  ui.Key("empty");
  ui.Text(v.tr("所选时间段暂无后台性能统计"), perfText(kit.Color("text-secondary"), 12, 400, false, true));
  ui.Close();
}

}  // namespace

void renderAuditBackgroundView(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, uint64_t totalMemoryBytes,
                               float width, const auditPalette& p) {
  auditPerfState& s = v.perf;
  // Resolved once, before anything that can be clicked is drawn, so the header and the figures
  // below describe the same window in this pass.
  const AuditBackgroundPerfWindow* w = selectedAuditBackgroundWindow(s);
  ui::Style col;
  col.padding = ui::Edges{16, 18, 18, 18};
  col.gap = 12;
  col.shadows.push_back(perfBottomRule(p.sep));
  ui.Key("bg-section");
  ui.Open(ui::Kind::Box, col);
  ui.Current().role = "region";
  ui.Current().label = v.tr("无 GUI 时的后台性能");
  renderAuditBackgroundHeader(v, ui, kit, p, w);
  // A window without samples hides the timeline as well, but the header's toggle remains while
  // sessions exist, so the user can still switch to another window.
  if (!w || w->sample_count == 0) {
    renderAuditBackgroundEmpty(v, ui, kit, p);
  } else if (!s.background.sessions.empty()) {
    // A copy: a block's click may change what the selection points at.
    const std::vector<AuditBackgroundPerfWindow> sessions = s.background.sessions;
    const auto [start, end] = auditPerfTimelineRange(s, sessions);
    renderAuditBackgroundTimeline(v, ui, kit, p, sessions, start, end);
  }
  if (w && w->sample_count > 0) {
    const AuditBackgroundPerfWindow shown = *w;  // a click above may move the selection
    // The memory total passed here is what the average-memory card compares the background average
    // with to state a saving.
    renderAuditBackgroundStats(v, ui, kit, shown, totalMemoryBytes, width, p);
    renderAuditBackgroundComposition(v, ui, kit, shown, width, p);
    renderAuditBackgroundProcessList(v, ui, kit, shown, width, p);
    if (!shown.on_demand.empty()) renderAuditBackgroundOnDemandList(v, ui, kit, shown, width, p);
  }
  ui.Close();
}

}  // namespace kivo::desktopui
