// The performance views' shared pieces: each series' display meta (name, tile label,
// colours), the time axis of sparklines and trend charts, the formatters of
// sizes, times and durations, and the small blocks the performance page and
// its background section are built from (tiles, legends, gauge, range bar,
// sparkline).
//
// The blocks add elements to the frame being built and keep nothing between
// frames; the callers pass everything in.
//
// Thread-safety: the window's UI thread; the records and the pure functions
// are plain values usable anywhere.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_state.h"
#include "app/desktop/internal/ui/color.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct frameContext;
struct perfView;

// ---- series labels and colours ----------------------------------------------

struct perfSeriesMeta {
  std::string id;
  std::string name;        // in the current language
  std::string shortLabel;  // the tile's one to three characters
  ui::Color color;         // opaque, from the series palette
  ui::Color tileBg, tileFg;
};

// The series palette's size: series i and i + 8 share a colour.
inline constexpr int kPerfPaletteSize = 8;
// The palette index "system.stack" always takes.
inline constexpr int kPerfStackPaletteIndex = 5;

// A host process's or plug-in's display name: the host processes' own
// names, a built-in plug-in's table name (both translated), else the name
// the service sent when it is not blank, else the id.
std::string perfPluginDisplayName(const frameContext& v, std::string_view id, std::string_view name);
// The tile label of a display name.
std::string perfPluginShortLabel(std::string_view name);
// `index` is the series' position in the result (0 or more).
perfSeriesMeta perfMetaFor(const frameContext& v, const desktopkit::Kit& kit, int index,
                           const AuditPluginPerfSeries& series);
// A background process's meta: five host processes have fixed colours.
perfSeriesMeta perfBackgroundMeta(const frameContext& v, const desktopkit::Kit& kit, int index,
                                  const AuditBackgroundPerfProcess& process);

// ---- formatters and the time axis --------------------------------------------

double bytesToMB(uint64_t bytes);
float clamp01f(float f);
// Each entry in MB with one decimal, halves away from zero.
std::vector<double> bytesSeriesToMB(const std::vector<uint64_t>& bytes);
// "--:--" for 0 or less; month/day for the day windows, month/day and hour
// for "custom", else hour:minute, in the local time zone.
std::string formatPerfTimeLabel(int64_t unix_ms, std::string_view window);
// "59s", "5m", "2h", "2h 3m"; empty for 0 or less.
std::string formatPerfDuration(int64_t ms);

struct perfTimeAxis {
  std::vector<int64_t> timestampsMs;
  bool ordered = true;  // no time below the one before it
  double span = 0;      // last minus first, with two or more times
};
perfTimeAxis newPerfTimeAxis(std::vector<int64_t> times);
// Sample i's horizontal place, 0..1: by time on an ordered axis with a
// span, else evenly by index; 0 for an index out of range.
double perfTimeFraction(const perfTimeAxis& axis, int i);

// A colour at opacity x f: alpha round(a * f), halves up, in 0..255.
ui::Color perfAlpha(ui::Color c, double f);

// A hash of a draw hook's inputs (FNV-1a over their bytes), set as the
// element's paint key so that it repaints exactly when they change. Lists
// add their length first, so two lists never run into each other; lists of
// numbers are mixed a whole number at a time (a page hashes tens of
// thousands of samples each frame, and a byte at a time cost milliseconds).
class PaintKey {
 public:
  PaintKey& add(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h_ = (h_ ^ b[i]) * 0x100000001B3ull;
    return *this;
  }
  template <class T>
  PaintKey& add(const T& v) {
    return add(&v, sizeof v);
  }
  template <class T>
  PaintKey& list(const std::vector<T>& v) {
    add(v.size());
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8) {
      // Four chains over the values in turn, folded in order at the end: a
      // page keys tens of thousands of samples a frame, and one chain of
      // multiplies would wait on each step.
      uint64_t lane[4] = {h_, h_ ^ 0x9E3779B97F4A7C15ull, h_ ^ 0xC2B2AE3D27D4EB4Full, h_ ^ 0x165667B19E3779F9ull};
      const size_t n = v.size();
      size_t i = 0;
      for (; i + 4 <= n; i += 4) {
        for (size_t k = 0; k < 4; ++k) mix(lane[k], v[i + k]);
      }
      for (; i < n; ++i) mix(lane[0], v[i]);
      for (uint64_t l : lane) mix(h_, l);
    } else {
      for (const T& x : v) add(x);
    }
    return *this;
  }
  uint64_t value() const { return h_; }

 private:
  template <class T>
  static void mix(uint64_t& h, const T& x) {
    uint64_t w = 0;
    std::memcpy(&w, &x, sizeof x);
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }

  uint64_t h_ = 0xCBF29CE484222325ull;
};

// ---- blocks -----------------------------------------------------------------

// The fixed colours of the blocks.
inline constexpr ui::Color kPerfBlue = ui::Color::Rgba(0x2B, 0x7F, 0xFF);
inline constexpr ui::Color kPerfPurple = ui::Color::Rgba(0x98, 0x10, 0xFA);
inline constexpr ui::Color kPerfGreen = ui::Color::Rgba(0x22, 0xC5, 0x5E);
inline constexpr ui::Color kPerfAmber = ui::Color::Rgba(0xF5, 0x9E, 0x0B);

// A square of `edge` px with the meta's short label.
void renderPerfPluginTile(ui::Ui& ui, float edge, const perfSeriesMeta& meta);
// A swatch (10 x 6) and its label (shown as given).
void renderPerfSwatchLegend(ui::Ui& ui, const desktopkit::Kit& kit, const std::string& label, ui::Color color);
// "均值" and "峰值区间", translated.
void renderPerfRangeLegend(ui::Ui& ui, const desktopkit::Kit& kit, const frameContext& v);
// A 6 px track filled to the fraction (a small positive one still shows).
void renderPerfGaugeTrack(ui::Ui& ui, float fraction, ui::Color track, ui::Color fill);
// An 11 px bar: the solid part to `solid`, the peak range and marker to
// the larger of the two.
void renderPerfRangeBar(ui::Ui& ui, const desktopkit::Kit& kit, double solid, double peak, ui::Color color);

struct perfSparklineSpec {
  std::vector<double> values;
  std::vector<int64_t> timesMs;
  std::vector<bool> gaps;
  bool bars = false, fill = false;
  float width = 0, height = 0;
  ui::Color color, placeholder;
};
// A box of the spec's size, its line (or bars) painted with no element
// per point (audit_perf_chart.cc).
void renderPerfSparkline(ui::Ui& ui, perfSparklineSpec spec);

}  // namespace kivo::desktopui
