/*
 * Turns performance series and background processes into display metadata, formats sizes, times
 * and durations, places samples on a time axis, and draws the tiles, legends, gauge and range bar.
 * Metadata for a background process is built by picking a palette index and passing it to the
 * general series path, which resolves the name first and derives the tile label from it. The text
 * helpers work on UTF-8 code points, so Chinese names are cut between characters. The drawing
 * functions open and close their own boxes in the frame under construction and keep no state
 * between calls.
 */
#include "app/desktop/internal/desktopui/perf/audit_perf.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "app/desktop/internal/desktopui/roomkit/plugin_builtins.h"
#include "app/desktop/internal/desktopui/perf/perf_view.h"

namespace kivo::desktopui {
namespace {

// ---- labels ----

struct hostProcess {
  std::string_view id, name;
};
constexpr std::array<hostProcess, 6> kHostProcesses = {{
    {"system.gui", "GUI 主窗口"},
    {"system.kivod", "kivod 后台服务"},
    {"system.helper", "Helper 托盘助手"},
    {"system.cue", "Cue 轻提示"},
    {"system.stack", "悬浮模式"},
    {"system.quick_panel", "Quick Panel 快捷面板"},
}};

struct paletteRow {
  ui::Color color;
  std::string_view bg, fg;
};
// Position matters: callers pick a row by index, and row 5 is the one reserved for system.stack.
// The tile columns are kit colour names, looked up when the meta is built.
constexpr std::array<paletteRow, kPerfPaletteSize> kPalette = {{
    {kPerfBlue, "status-blue-background", "status-blue-text"},
    {kPerfPurple, "status-purple-background", "status-purple-text"},
    {ui::Color::Rgba(0x00, 0xA6, 0xC2), "status-cyan-background", "status-cyan-text"},
    {ui::Color::Rgba(0x5E, 0xA5, 0x00), "status-lime-background", "status-lime-text"},
    {ui::Color::Rgba(0xF5, 0x7C, 0x00), "status-orange-background", "status-orange-text"},
    {ui::Color::Rgba(0xEC, 0x00, 0x3F), "status-rose-background", "status-rose-text"},
    {ui::Color::Rgba(0x63, 0x66, 0xF1), "status-blue-background", "status-blue-text"},
    {ui::Color::Rgba(0x64, 0x74, 0x8B), "background-secondary-default", "text-secondary"},
}};

// The code points of a UTF-8 text (an invalid byte stands for itself).
std::vector<std::string_view> codePoints(std::string_view s) {
  // The pieces are views into s, so the caller's text must outlive the result.
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte alone decides the length: 0xE5 >> 4 is 14, so three bytes. Continuation bytes
    // are not checked.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text falls back to single bytes, so each leftover byte
    // counts as its own piece.
    if (i + n > s.size()) n = 1;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// White space: ASCII's, and the no-break, next-line and ideographic spaces.
bool isSpace(std::string_view cp) {
  if (cp.size() == 1) return cp[0] == ' ' || (cp[0] >= '\t' && cp[0] <= '\r');
  return cp == "\u00a0" || cp == "\u0085" || cp == "\u3000";
}

// The code points left once white space is trimmed from both ends.
std::pair<size_t, size_t> trimmed(const std::vector<std::string_view>& cps) {
  // Blank or empty text gives b == e, which both callers test for.
  size_t b = 0, e = cps.size();
  while (b < e && isSpace(cps[b])) ++b;
  while (e > b && isSpace(cps[e - 1])) --e;
  return {b, e};
}

bool asciiLetter(std::string_view cp) {
  return cp.size() == 1 && ((cp[0] >= 'A' && cp[0] <= 'Z') || (cp[0] >= 'a' && cp[0] <= 'z'));
}

ui::Style fixedBox(float w, float h) {
  ui::Style s;
  s.width = w;
  s.height = h;
  s.shrink = 0;
  return s;
}

}  // namespace

std::string perfPluginDisplayName(const frameContext& v, std::string_view id, std::string_view name) {
  // Host ids win over everything else, so a name sent for one of them is ignored.
  for (const hostProcess& h : kHostProcesses)
    if (h.id == id) return v.tr(h.name);
  if (const builtinPluginEntry* b = builtinPluginByID(id)) return v.tr(b->name);
  auto cps = codePoints(name);
  auto [b, e] = trimmed(cps);
  // Only the blank test uses the trimmed range; the returned name keeps its surrounding spaces.
  if (b != e) return std::string(name);
  return std::string(id);
}

std::string perfPluginShortLabel(std::string_view name) {
  auto cps = codePoints(name);
  auto [b, e] = trimmed(cps);
  if (b == e) return "P";
  // A name that starts with anything but an ASCII letter is cut to one character: "悬浮模式" gives
  // "悬".
  if (!asciiLetter(cps[b])) return std::string(cps[b]);
  // The value check matters as well as the size, because an invalid byte is also a one-byte piece.
  auto ascii = [&](size_t i) { return cps[i].size() == 1 && static_cast<unsigned char>(cps[i][0]) < 0x80; };
  size_t take = 1;
  // Letters are taken only while the run stays ASCII: "kivod 后台服务" gives "KIV", "Qt语" gives "QT",
  // "A语言" gives "A".
  if (e - b >= 3 && ascii(b + 1) && ascii(b + 2)) take = 3;
  else if (e - b >= 2 && ascii(b + 1)) take = 2;
  std::string out;
  for (size_t i = b; i < b + take; ++i) out += cps[i];
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

perfSeriesMeta perfMetaFor(const frameContext& v, const desktopkit::Kit& kit, int index,
                           const AuditPluginPerfSeries& series) {
  perfSeriesMeta m;
  m.id = series.id;
  m.name = perfPluginDisplayName(v, series.id, series.name);
  // The second modulo keeps a negative index inside the table: 9 becomes 1, and -1 becomes 7.
  int i = ((index % kPerfPaletteSize) + kPerfPaletteSize) % kPerfPaletteSize;
  // Placed after the wrap so that it overrides any index, whichever caller chose it.
  if (series.id == "system.stack") i = kPerfStackPaletteIndex;
  const paletteRow& row = kPalette[static_cast<size_t>(i)];
  m.color = row.color;
  m.tileBg = kit.Color(row.bg);
  m.tileFg = kit.Color(row.fg);
  m.shortLabel = perfPluginShortLabel(m.name);
  return m;
}

perfSeriesMeta perfBackgroundMeta(const frameContext& v, const desktopkit::Kit& kit, int index,
                                  const AuditBackgroundPerfProcess& process) {
  // These ids replace the caller's index, so their colours don't move when the order of processes
  // changes. Other processes keep the index passed in and may share a colour with a fixed one.
  static constexpr std::array<std::pair<std::string_view, int>, 5> kFixed = {{
      {"system.kivod", 0},
      {"system.quick_panel", 1},
      {"system.helper", 2},
      {"system.cue", 4},
      {"system.stack", 5},
  }};
  for (const auto& [id, fixed] : kFixed)
    if (process.id == id) index = fixed;
  AuditPluginPerfSeries s;
  s.id = process.id;
  s.name = process.name;
  s.runtime = process.runtime;
  return perfMetaFor(v, kit, index, s);
}

double bytesToMB(uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

float clamp01f(float f) {
  if (!(f > 0)) return 0;  // NaN too
  return f > 1 ? 1 : f;
}

// For example, 1310720 bytes are exactly 1.25 MB: times 10 is 12.5, rounded to 13, stored as 1.3.
std::vector<double> bytesSeriesToMB(const std::vector<uint64_t>& bytes) {
  std::vector<double> out;
  out.reserve(bytes.size());
  // std::round rounds halves away from zero, unlike printf's "%.1f".
  for (uint64_t b : bytes) out.push_back(std::round(bytesToMB(b) * 10) / 10);
  return out;
}

std::string formatPerfTimeLabel(int64_t unix_ms, std::string_view window) {
  if (unix_ms <= 0) return "--:--";
  time_t t = static_cast<time_t>(unix_ms / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  // tm_mon counts from 0, hence the + 1.
  if (window == "7d" || window == "30d" || window == "90d") return fmt::format("{}/{}", tm.tm_mon + 1, tm.tm_mday);
  if (window == "custom") return fmt::format("{}/{} {:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

std::string formatPerfDuration(int64_t ms) {
  if (ms <= 0) return "";
  int64_t s = ms / 1000;
  // Durations under a second show as "1s", not "0s".
  if (s < 60) return fmt::format("{}s", std::max<int64_t>(s, 1));
  int64_t m = s / 60;
  if (m < 60) return fmt::format("{}m", m);
  // Leftover seconds are dropped: 7385000 ms is 7385 s, then 123 m, shown as "2h 3m".
  int64_t h = m / 60, r = m % 60;
  return r != 0 ? fmt::format("{}h {}m", h, r) : fmt::format("{}h", h);
}

perfTimeAxis newPerfTimeAxis(std::vector<int64_t> times) {
  perfTimeAxis a;
  for (size_t i = 1; i < times.size(); ++i)
    if (times[i] < times[i - 1]) {
      a.ordered = false;
      break;
    }
  // Both ends are converted before subtracting, so extreme times cannot overflow int64_t. This
  // must read times before the move below.
  if (times.size() > 1) a.span = static_cast<double>(times.back()) - static_cast<double>(times.front());
  a.timestampsMs = std::move(times);
  return a;
}

double perfTimeFraction(const perfTimeAxis& axis, int i) {
  const size_t n = axis.timestampsMs.size();
  // Fewer than two samples also stop here, which keeps n - 1 below from being zero.
  if (i < 0 || static_cast<size_t>(i) >= n || n < 2) return 0;
  // With times 0, 10, 40, sample 1 sits at 0.25. If all times are equal the span is 0, and the
  // even spacing by index applies instead.
  if (axis.ordered && axis.span > 0) {
    double f = (static_cast<double>(axis.timestampsMs[static_cast<size_t>(i)]) -
                static_cast<double>(axis.timestampsMs.front())) /
               axis.span;
    return std::clamp(f, 0.0, 1.0);
  }
  return static_cast<double>(i) / static_cast<double>(n - 1);
}

ui::Color perfAlpha(ui::Color c, double f) { return c.AtPercent(f * 100); }

void renderPerfPluginTile(ui::Ui& ui, float edge, const perfSeriesMeta& meta) {
  ui::Style s = fixedBox(edge, edge);
  s.axis = ui::Axis::Row;
  s.radius = ui::Corners::All(7);
  s.justify = ui::Align::Center;
  s.align_items = ui::Align::Center;
  s.background = meta.tileBg;
  ui.Open(ui::Kind::Box, s);
  ui::TextStyle ts;
  ts.single_line = true;
  ts.weight = 700;
  ts.color = meta.tileFg;
  // Counts characters, not bytes: "悬" is three bytes but still gets the larger size.
  ts.size = codePoints(meta.shortLabel).size() < 3 ? 11.5f : 9.5f;
  ui.Text(meta.shortLabel, ts);
  ui.Close();
}

void renderPerfSwatchLegend(ui::Ui& ui, const desktopkit::Kit& kit, const std::string& label, ui::Color color) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.gap = 5;
  row.align_items = ui::Align::Center;
  ui.Open(ui::Kind::Box, row);
  ui::Style sw = fixedBox(10, 6);
  sw.radius = ui::Corners::All(2);
  sw.background = color;
  ui.Open(ui::Kind::Box, sw);
  ui.Close();
  ui::TextStyle ts;
  ts.single_line = true;
  ts.size = 10.5f;
  ts.color = kit.Color("text-tertiary");
  ui.Text(label, ts);
  ui.Close();
}

void renderPerfRangeLegend(ui::Ui& ui, const desktopkit::Kit& kit, const frameContext& v) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.gap = 10;
  row.align_items = ui::Align::Center;
  ui.Open(ui::Kind::Box, row);
  renderPerfSwatchLegend(ui, kit, v.tr("均值"), kPerfBlue);
  renderPerfSwatchLegend(ui, kit, v.tr("峰值区间"), perfAlpha(kPerfBlue, 0.32));
  ui.Close();
}

void renderPerfGaugeTrack(ui::Ui& ui, float fraction, ui::Color track, ui::Color fill) {
  const float f = clamp01f(fraction);
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.grow = 1;
  row.height = 6;
  row.radius = ui::Corners::All(999);
  row.background = track;
  row.clip = true;
  ui.Open(ui::Kind::Box, row);
  if (f > 0) {
    ui::Style s;
    s.height = 6;
    s.width = 0;
    s.basis = 0;
    s.radius = ui::Corners::All(999);
    s.background = fill;
    // Fill and remainder split the width by their grow values from a zero basis: 0.25 against 0.75
    // fills a quarter. The floor of 0.03 keeps a tiny fraction visible.
    s.grow = std::max(f, 0.03f);
    ui.Open(ui::Kind::Box, s);
    ui.Close();
  }
  if (f < 1) {
    ui::Style s;
    s.height = 6;
    s.width = 0;
    s.basis = 0;
    s.grow = std::max(1 - f, 0.001f);
    ui.Open(ui::Kind::Box, s);
    ui.Close();
  }
  ui.Close();
}

void renderPerfRangeBar(ui::Ui& ui, const desktopkit::Kit& kit, double solid, double peak, ui::Color color) {
  const double a = clamp01f(static_cast<float>(solid));
  // The peak never falls below the solid part: solid 0.6 with peak 0.4 draws both to 0.6.
  const double p = std::max(a, static_cast<double>(clamp01f(static_cast<float>(peak))));
  const ui::Color track = perfAlpha(kit.Color("text-primary"), kit.Dark ? 0.12 : 0.08);
  ui::Style s;
  s.grow = 1;
  s.height = 11;
  ui.Open(ui::Kind::Box, s);
  // The key must cover every value the hook captures; one left out could change without a repaint.
  ui.Current().paint_key = PaintKey().add(a).add(p).add(color).add(track).value();
  ui.Current().draw = [a, p, color, track](ui::Painter& pt, const ui::Rect& r) {
    // The bars below are at least 4 px wide and would spill out of a narrower box.
    if (r.w <= 4) return;
    auto bar = [&](double w, ui::Color c) {
      pt.FillRect({r.x, r.y + 2, static_cast<float>(w), 7}, ui::Corners::All(3.5f), c);
    };
    // Paint order matters: each bar starts at the left edge, so the solid part must cover the
    // translucent peak range, which covers the track.
    bar(r.w, track);
    if (p > 0) bar(std::max(r.w * p, 4.0), perfAlpha(color, 0.25));
    if (a > 0) bar(std::max(r.w * a, 4.0), color);
    if (p > 0) {
      // Centres the 2.5 px marker on the peak, then keeps it inside the box: in a 100 px box at x
      // 0, a peak of 1 moves it from 98.75 to 97.5.
      double x = std::min(std::max(r.x + r.w * p - 1.25, static_cast<double>(r.x)), r.x + r.w - 2.5);
      pt.FillRect({static_cast<float>(x), r.y, 2.5f, 11}, ui::Corners::All(1.25f), color);
    }
  };
  ui.Close();
}

}  // namespace kivo::desktopui
