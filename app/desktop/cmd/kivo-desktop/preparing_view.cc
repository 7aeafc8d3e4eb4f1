/*
 * Draws the start screen: a window-filling dot matrix with a cat head and wordmark lit into it, a
 * status or error column, and a bottom bar with the diagnostics button. renderPreparingView builds
 * the element tree once per frame, while the matrix is painted later by a draw hook on the root,
 * after layout, so the hook can read where the button ended up. In that paint the glyph cells are
 * stamped into a map first; then one pass over the grid emits one dot per cell, taking the stamped
 * cell where there is one. The caller's state record carries the time origin, the last painted
 * bounds and the cached geometry from frame to frame, so the bottom bar reports what the previous
 * paint measured.
 */
#include "app/desktop/cmd/kivo-desktop/preparing_view.h"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/i18n/i18n.h"

namespace kivo::desktop {
namespace {

using Seconds = std::chrono::duration<double>;

// The glyphs, one row per line as they show.
// clang-format off
constexpr std::array<std::string_view, 11> kCatHead = {
    "..11.......11..",
    "..111.....111..",
    "..1111...1111..",
    "..11H11111H11..",
    "..11111111111..",
    ".1111111111111.",
    "..111E111E111..",
    "11111E111E11111",
    "..1111MMM1111..",
    ".111111M111111.",
    "...111111111...",
};
// "kivo" in a blocky face with two-cell strokes; "I" is the dot of the i.
constexpr std::array<std::string_view, 10> kWordmark = {
    "WW......II...................",
    "WW......II...................",
    "WW...........................",
    "WW..WW..WW..WW....WW...WWWWW.",
    "WW.WW...WW..WW....WW..WW...WW",
    "WWWW....WW...WW..WW...WW...WW",
    "WWW.....WW...WW..WW...WW...WW",
    "WWWW....WW....WWWW....WW...WW",
    "WW.WW...WW....WWWW....WW...WW",
    "WW..WW..WW.....WW......WWWWW.",
};
// clang-format on
constexpr int kCatW = 15, kCatH = 11, kMarkW = 29, kMarkH = 10, kLockupGap = 3;
constexpr double kDot = 3.64;

// Takes 0xRRGGBB. The casts to a byte drop the higher bits, so no masks are needed.
constexpr rgb3 Hex3(uint32_t v) { return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
constexpr ui::Color Hex4(uint32_t v, uint8_t a = 0xff) {
  return ui::Color::Rgba(uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), a);
}
ui::Color WithAlpha(rgb3 c, double alpha) {
  return ui::Color::Rgba(c.r, c.g, c.b, uint8_t(std::lround(255 * std::clamp(alpha, 0.0, 1.0))));
}
// Clamping comes before the cast, since a value outside 0..1 would not fit the byte.
uint8_t AlphaByte(double a) { return uint8_t(std::lround(255 * std::clamp(a, 0.0, 1.0))); }

double Since(runtime::TimePoint now, runtime::TimePoint then) { return Seconds(now - then).count(); }

// Folds v into a running hash for the paint keys. The shifted copies of h make the order of the
// values count.
uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}
// The raw bit pattern, so that the slightest change of a double changes a paint key. memcpy keeps
// the reinterpretation within the aliasing rules.
uint64_t Bits(double d) {
  uint64_t u = 0;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

// Height of the wave at distance d, in 0..1: the weights sum to 1 and the negative half is cut to
// dark. The phases fall with t, so crests run outward; at speed 3.8 the first term covers 3.8 /
// 0.36, about 10.6 cells a second. backgroundDotEnergy computes the same formula from tables, so
// the two must change together or the glyphs and the background fall out of step.
double Wave(double d, double speed, double t) {
  return std::max(0.0, 0.65 * std::sin(0.36 * d - speed * t) + 0.35 * std::sin(0.17 * d - 0.55 * speed * t + 1.2));
}

// cc and cr are the cell the waves spread from; ox and oy are the centre of cell (0, 0) in user
// units, since dots are drawn around their point.
struct Grid {
  int cols = 0, rows = 0, cc = 0, cr = 0;
  double ox = 0, oy = 0;
};

// Collects the cells that replace background dots. A later Put on the same cell overwrites the
// earlier one, so drawing order decides overlaps.
struct Stamper {
  const Grid& g;
  std::unordered_map<int, pixelCell>& cells;
  void Put(int col, int row, pixelCell c) {
    // Glyphs may hang over the edge of a small window. Without this test column -1 of row 3 would
    // get key 2999 and turn up in row 2.
    if (col < 0 || row < 0 || col >= g.cols || row >= g.rows) return;
    // Row 3, column 42 becomes 3042. The key is unique for columns below 1000, and
    // drawPreparingMatrix looks cells up by the same formula.
    cells[row * 1000 + col] = c;
  }
};

double rippleBoostAt(const Grid& g, int col, int row, double speed, const MatrixInput& in) {
  if (in.reduced_motion || in.error) return 0;
  double w = Wave(std::hypot(col - g.cc, row - g.cr), speed, in.t);
  return w * w;
}

pixelCell catHeadPixelCell(char ch, int glyph_row, double r, const MatrixInput& in, const pixelPalette& pal) {
  const rgb3 body = in.error ? pal.base : pal.catA;
  const rgb3 highlight = in.slow ? pal.warn : pal.cyan;
  // The cutout colour equals the matrix background, so these cells read as holes in the head.
  const pixelCell cut{pal.cutout, 0.96f, 1.65f};
  switch (ch) {
    case 'E': {
      // The eyes close for the last 0.16 s of each 3.6 s. The eyes span glyph rows 6 and 7;
      // filling just row 6 with the body colour leaves row 7 open as a slit.
      bool blink = !in.reduced_motion && !in.error && std::fmod(in.t, 3.6) > 3.44;
      if (blink && glyph_row == 6) return {body, 0.94f, 1.92f};
      // On an error the eyes pulse between 0.30 and full opacity, or stay at full under reduced
      // motion.
      if (in.error) return {pal.errCol, float(in.reduced_motion ? 1 : 0.65 + 0.35 * std::sin(5 * in.t)), 1.92f};
      return cut;
    }
    case 'H':
    case 'M': return cut;
    default:
      if (in.error) return {body, 0.52f, 1.88f};
      // At r = 0 the cell is plain body colour at 0.82 opacity and scale 1.88; at r = 1 it is 85%
      // highlight, opaque and scaled 2.16.
      return {mixRGB3(body, highlight, 0.85 * r), float(std::min(1.0, 0.82 + 0.18 * r)), float(1.88 + 0.28 * r)};
  }
}

// left and top are grid cells, not user units. The '.' cells are skipped rather than stamped, so
// background dots show through the gaps of the glyph.
void stampCatHeadPixels(Stamper& s, int left, int top, double speed, const MatrixInput& in, const pixelPalette& pal) {
  for (int row = 0; row < kCatH; ++row) {
    for (int col = 0; col < kCatW; ++col) {
      char ch = kCatHead[row][col];
      if (ch == '.') continue;
      double r = rippleBoostAt(s.g, left + col, top + row, speed, in);
      s.Put(left + col, top + row, catHeadPixelCell(ch, row, r, in, pal));
    }
  }
}

void stampWordmarkPixels(Stamper& s, int left, int top, double speed, const MatrixInput& in, const pixelPalette& pal) {
  const rgb3 body = in.error ? pal.base : pal.catA;
  const rgb3 dot = in.error ? pal.errCol : (in.slow ? pal.warn : pal.accent);
  const rgb3 highlight = in.slow ? pal.warn : pal.cyan;
  for (int row = 0; row < kMarkH; ++row) {
    for (int col = 0; col < kMarkW; ++col) {
      char ch = kWordmark[row][col];
      if (ch == '.') continue;
      double r = rippleBoostAt(s.g, left + col, top + row, speed, in);
      pixelCell c;
      if (ch == 'I') {
        // Swings between 0.44 and 1, slower while the start is slow. The dot keeps its own colour
        // and takes just a little size from the wave.
        double a = in.reduced_motion ? 1 : 0.72 + 0.28 * std::sin(in.t * (in.slow ? 2.8 : 5.2));
        c = {dot, float(a), float(2.05 + 0.18 * r)};
      } else if (in.error) {
        c = {body, 0.55f, 1.88f};
      } else {
        c = {mixRGB3(body, highlight, 0.85 * r), float(std::min(1.0, 0.82 + 0.18 * r)), float(1.88 + 0.28 * r)};
      }
      s.Put(left + col, top + row, c);
    }
  }
}

// An arrow running down and right to the diagnostics button, with two small chevrons trailing
// behind it.
void stampErrorArrowPixels(Stamper& s, const MatrixInput& in, const pixelPalette& pal) {
  const ui::Rect& b = in.diag_button;
  // The bounds are empty until the button has been laid out once; there is nothing to point at
  // yet.
  if (b.w <= 0 || b.h <= 0) return;
  const Grid& g = s.g;
  // The grid cell nearest the button's top left corner; the whole arrow is placed relative to it.
  const int bx = int(std::lround((b.x - g.ox) / kMatrixPitch));
  const int by = int(std::lround((b.y - g.oy) / kMatrixPitch));
  const bool rm = in.reduced_motion;
  const bool nudge = !rm && std::sin(4.6 * in.t) > 0.25;
  // The tip rests two columns left of and one row above that cell, and the nudge moves it one cell
  // along the diagonal. The limits keep a column and a row free at the matrix edge.
  const int tip_c = std::min(bx - 2 + (nudge ? 1 : 0), g.cols - 2);
  const int tip_r = std::min(by - (nudge ? 0 : 1), g.rows - 2);
  // Runs from 0 to 14 every 1.4 s. The brightness below peaks where q meets 12 - k or 10 - i: at 2
  // for the far chevron, at 9 for the shaft cell next to the tip, so the light travels toward the
  // button.
  const double q = rm ? 0 : std::fmod(10 * in.t, 14);
  // Each chevron is a corner cell with a dimmer, smaller one to its left and one above. They are
  // placed from bx and by, so they stay put while the tip nudges.
  for (int k : {6, 10}) {
    double a = rm ? 0.42 : std::max(0.22, 0.85 - 0.16 * std::abs(12 - k - q));
    float scale = float(1.45 + 0.45 * a);
    s.Put(bx - k - 2, by - k - 1, {pal.errCol, float(a), scale});
    s.Put(bx - k - 3, by - k - 1, {pal.errCol, float(0.85 * a), 0.92f * scale});
    s.Put(bx - k - 2, by - k - 2, {pal.errCol, float(0.85 * a), 0.92f * scale});
  }
  for (int i = 1; i <= 5; ++i) {
    double a = rm ? 0.8 : std::max(0.42, 1 - 0.14 * std::abs(10 - i - q));
    s.Put(tip_c - i, tip_r - i, {pal.errCol, float(a), float(1.78 + 0.2 * a)});
  }
  const double head = rm ? 0.96 : 0.82 + 0.18 * std::sin(6.5 * in.t);
  // Offsets from the tip: an edge of three cells to the left, one of three upward, and the inner
  // diagonal cell. The head goes last because that inner cell is also the first shaft cell and
  // must get the head's look.
  constexpr std::array<std::pair<int, int>, 8> kHead = {
      {{0, 0}, {-1, 0}, {-2, 0}, {-3, 0}, {0, -1}, {0, -2}, {0, -3}, {-1, -1}}};
  for (auto [dc, dr] : kHead) s.Put(tip_c + dc, tip_r + dr, {pal.errCol, float(head), 2.02f});
}

// energy sets a background dot's size and opacity; extra just decides whether a lit dot turns
// cyan.
struct Energy {
  double energy = 0, extra = 0;
};

// Per-frame terms of the waves: the time phases' sines and cosines.
struct WavePhases {
  double s1, c1, s2, c2, s3, c3, s4, c4;
};
// By sin(a - b) = sin a cos b - cos a sin b, each cell's wave needs two products instead of a sine
// call: b depends on time and is computed here once per frame, a depends on distance and comes
// from PrepareGeometry's tables. The factors of t must match the formulas in backgroundDotEnergy.
WavePhases PhasesAt(double t, double speed) {
  return {std::sin(speed * t),
          std::cos(speed * t),
          std::sin(0.55 * speed * t - 1.2),
          std::cos(0.55 * speed * t - 1.2),
          std::sin(2 * t),
          std::cos(2 * t),
          std::sin(1.4 * t),
          std::cos(1.4 * t)};
}

// backgroundDotEnergy for cell k of the scratch's geometry (column j, row i).
Energy backgroundDotEnergy(const MatrixScratch& m, size_t k, int j, int i, const WavePhases& w, int span,
                           const MatrixInput& in) {
  Energy e;
  const double d = m.d[k];
  if (in.error) {
    // sin(1.4 t - 0.35 d)
    double ripple = in.reduced_motion ? 0 : 0.14 * std::max(0.0, w.s4 * m.c35[k] - w.c4 * m.s35[k]);
    // The ring gives at most 0.22 and the ripple about 0.025. Against the 0.14 threshold in
    // drawPreparingMatrix, that colours a band about 3 cells to either side of radius 16 and
    // leaves the rest at rest.
    e.energy = 0.22 * m.ring[k] + 0.18 * ripple;
  } else {
    // 0.65 sin(0.36 d - speed t) + 0.35 sin(0.17 d - (0.55 speed t - 1.2))
    const double wave = std::max(
        0.0, 0.65 * (m.s36[k] * w.c1 - m.c36[k] * w.s1) + 0.35 * (m.s17[k] * w.c2 - m.c17[k] * w.s2));
    // Waves fade with distance down to a floor of 0.16. With a span of 100 the factor is 0.5 at 36
    // cells and reaches the floor near 60.
    const double falloff = std::max(0.16, 1 - d / (0.72 * span));
    // The few cells with a high hash twinkle between 0 and 0.44, with j + i shifting their phases
    // apart. At t = 0, as under reduced motion, this leaves a still pattern.
    e.energy = m.hash[k] > 0.94 ? 0.22 + 0.22 * std::sin(3 * in.t + j + i) : 0;
    e.energy += 0.68 * wave * wave * falloff;
    // Peaks at 0.4 while cyan needs more than 0.35, so just the narrow crests of this wave change
    // colour.
    e.extra = 0.4 * std::max(0.0, m.s26[k] * w.c3 - m.c26[k] * w.s3);
  }
  // export_pulse falls from 1 to 0, which moves a bright band from the top row to the bottom. At
  // 0.5 with 60 rows it sits on row 30, and three rows away it still has exp(-0.9), about 0.41,
  // enough to turn dots cyan.
  if (in.export_pulse > 0) {
    double u = i - (1 - in.export_pulse) * m.rows;
    double band = std::exp(-u * u / 10);
    e.energy = std::min(1.0, e.energy + 0.75 * band);
    e.extra = std::max(e.extra, band);
  }
  return e;
}

// Fills the per-cell tables that backgroundDotEnergy reads, so it has to run before the dot pass
// of a frame.
void PrepareGeometry(MatrixScratch& m, const Grid& g) {
  // The tables depend on the grid's size and wave centre alone, so a frame at an unchanged size
  // skips the trigonometry. ox and oy are left out because the tables work in cells.
  if (m.cols == g.cols && m.rows == g.rows && m.cc == g.cc && m.cr == g.cr) return;
  m.cols = g.cols;
  m.rows = g.rows;
  m.cc = g.cc;
  m.cr = g.cr;
  const size_t n = size_t(g.cols) * g.rows;
  for (auto* v : {&m.d, &m.hash, &m.ring, &m.s36, &m.c36, &m.s17, &m.c17, &m.s26, &m.c26, &m.s35, &m.c35}) v->resize(n);
  for (int i = 0; i < g.rows; ++i) {
    for (int j = 0; j < g.cols; ++j) {
      const size_t k = size_t(i) * g.cols + j;
      const double d = std::hypot(j - g.cc, i - g.cr);
      m.d[k] = float(d);
      // Hashing the cell's position rather than drawing random numbers keeps the twinkling on the
      // same cells after a rebuild.
      m.hash[k] = float(pixelHash2(j, i));
      // 1 at radius 16, falling to about 0.61 three cells to either side.
      m.ring[k] = float(std::exp(-(d - 16) * (d - 16) / 18));
      m.s36[k] = float(std::sin(0.36 * d));
      m.c36[k] = float(std::cos(0.36 * d));
      m.s17[k] = float(std::sin(0.17 * d));
      m.c17[k] = float(std::cos(0.17 * d));
      m.s26[k] = float(std::sin(0.26 * d));
      m.c26[k] = float(std::cos(0.26 * d));
      m.s35[k] = float(std::sin(0.35 * d));
      m.c35[k] = float(std::cos(0.35 * d));
    }
  }
}

using Dot = MatrixScratch::Dot;

// The dots written straight into the pixels of an ARGB32 image target (the
// headless window's surface, the GTK host's frame buffer), blended over
// what is there: 20,000 small boxes through Cairo's path and compositor
// cost most of a frame at 2560 x 1440, and written here they cost a
// fraction of one. Only when user space maps to pixels by a translation and
// a uniform positive scale and the clip is a list of rectangles (the damage
// areas); false, with nothing drawn, otherwise.
bool FillDotsDirect(cairo_t* cr, const std::vector<Dot>& dots) {
  // The group target, so that inside a pushed group the dots land in the group and not on the
  // surface beneath it.
  cairo_surface_t* target = cairo_get_group_target(cr);
  if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(target) != CAIRO_FORMAT_ARGB32) {
    return false;
  }
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  if (m.xy != 0 || m.yx != 0 || m.xx <= 0 || m.xx != m.yy) return false;
  double dev_sx = 1, dev_sy = 1, off_x = 0, off_y = 0;
  cairo_surface_get_device_scale(target, &dev_sx, &dev_sy);
  cairo_surface_get_device_offset(target, &off_x, &off_y);
  if (dev_sx != dev_sy) return false;
  // The rectangles come back in user space and pass through px and py like the dots. The list must
  // be destroyed on the failure path too.
  cairo_rectangle_list_t* clips = cairo_copy_clip_rectangle_list(cr);
  if (clips->status != CAIRO_STATUS_SUCCESS) {
    cairo_rectangle_list_destroy(clips);
    return false;
  }
  // Writing to the pixels bypasses Cairo's own transform, so the matrix, the device scale and the
  // device offset are applied by hand.
  const double k = m.xx * dev_sx;  // user units to pixels
  auto px = [&](double ux) { return ux * k + m.x0 * dev_sx + off_x; };
  auto py = [&](double uy) { return uy * k + m.y0 * dev_sy + off_y; };
  const int width = cairo_image_surface_get_width(target), height = cairo_image_surface_get_height(target);
  const int stride = cairo_image_surface_get_stride(target);
  // Cairo may hold pending drawing for the surface; it must reach memory before the pixels are
  // read for blending.
  cairo_surface_flush(target);
  unsigned char* data = cairo_image_surface_get_data(target);
  for (int c = 0; c < clips->num_rectangles; ++c) {
    const cairo_rectangle_t& r = clips->rectangles[c];
    // Clamping to the surface as well as the clip is what keeps the writes below inside the
    // buffer.
    const int cx0 = std::max(0, int(std::lround(px(r.x)))), cy0 = std::max(0, int(std::lround(py(r.y))));
    const int cx1 = std::min(width, int(std::lround(px(r.x + r.width))));
    const int cy1 = std::min(height, int(std::lround(py(r.y + r.height))));
    if (cx0 >= cx1 || cy0 >= cy1) continue;
    for (const Dot& d : dots) {
      const uint32_t a = d.colour & 0xff;
      if (a == 0) continue;
      // Each edge is rounded on its own. At scale 1 a dot of side 3.64 around x = 20 runs from
      // 18.18 to 21.82 and fills pixels 18 to 21.
      int x0 = int(std::lround(px(d.x - d.side / 2))), x1 = int(std::lround(px(d.x + d.side / 2)));
      int y0 = int(std::lround(py(d.y - d.side / 2))), y1 = int(std::lround(py(d.y + d.side / 2)));
      // A dot keeps at least one pixel at small scales. This comes before the clipping, which may
      // still remove the dot altogether.
      x1 = std::max(x1, x0 + 1);
      y1 = std::max(y1, y0 + 1);
      x0 = std::max(x0, cx0);
      y0 = std::max(y0, cy0);
      x1 = std::min(x1, cx1);
      y1 = std::min(y1, cy1);
      if (x0 >= x1 || y0 >= y1) continue;
      // Premultiplied source, OVER: out = src + dst * (255 - a) / 255.
      const uint32_t sr = ((d.colour >> 24) * a + 127) / 255, sg = (((d.colour >> 16) & 0xff) * a + 127) / 255,
                     sb = (((d.colour >> 8) & 0xff) * a + 127) / 255;
      const uint32_t inv = 255 - a;
      // A rounded division by 255 without dividing: dst 255 with inv 128 gives t = 32768 and a
      // result of 128. The premultiplied source is at most a and this term at most 255 - a, so a
      // channel cannot overflow into its neighbour.
      auto blend = [inv](uint32_t dst, uint32_t src) {
        uint32_t t = dst * inv + 128;
        return src + ((t + (t >> 8)) >> 8);
      };
      for (int y = y0; y < y1; ++y) {
        // The stride counts bytes and may include padding, so the row is found in bytes before the
        // cast to 32-bit pixels.
        auto* row = reinterpret_cast<uint32_t*>(data + size_t(y) * stride);
        for (int x = x0; x < x1; ++x) {
          const uint32_t v = row[x];
          if (inv == 0) {
            row[x] = 0xff000000u | sr << 16 | sg << 8 | sb;
            continue;
          }
          row[x] = blend(v >> 24, a) << 24 | blend((v >> 16) & 0xff, sr) << 16 | blend((v >> 8) & 0xff, sg) << 8 |
                   blend(v & 0xff, sb);
        }
      }
    }
  }
  cairo_rectangle_list_destroy(clips);
  // Tells Cairo that the pixels changed behind its back, so that it drops anything it cached from
  // them.
  cairo_surface_mark_dirty(target);
  return true;
}

// Tries the direct path first and otherwise batches through Cairo. The fallback sorts the caller's
// vector in place, which is fine because drawPreparingMatrix refills it on each paint.
void FillDots(ui::Painter& p, std::vector<Dot>& dots) {
  cairo_t* cr = p.cairo();
  if (FillDotsDirect(cr, dots)) return;
  // Dots never overlap (the largest is 11 on a 13 pitch), so their order is
  // free: one path and one fill per colour instead of one per dot. Their
  // edges are snapped to device pixels and filled without antialiasing,
  // which keeps Cairo on its path for pixel-aligned boxes: a pixel-art
  // matrix loses nothing, and a large window's 20,000 dots stay within a
  // frame.
  std::sort(dots.begin(), dots.end(), [](const Dot& a, const Dot& b) { return a.colour < b.colour; });
  cairo_save(cr);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  size_t i = 0;
  while (i < dots.size()) {
    const uint32_t c = dots[i].colour;
    cairo_new_path(cr);
    for (; i < dots.size() && dots[i].colour == c; ++i) {
      const Dot& d = dots[i];
      const float x0 = p.Snap(d.x - d.side / 2), y0 = p.Snap(d.y - d.side / 2);
      // Snapping can bring both edges together, so the far edge is held at least one device pixel
      // away.
      const float x1 = std::max(p.Snap(d.x + d.side / 2), x0 + float(1 / p.scale()));
      const float y1 = std::max(p.Snap(d.y + d.side / 2), y0 + float(1 / p.scale()));
      cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
    }
    // The inner loop has already moved past this colour, and its path is discarded by the next
    // cairo_new_path.
    if ((c & 0xff) == 0) continue;
    cairo_set_source_rgba(cr, (c >> 24) / 255.0, ((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0,
                          (c & 0xff) / 255.0);
    cairo_fill(cr);
  }
  // The path is not part of what cairo_save and cairo_restore cover, so it is cleared by hand.
  cairo_new_path(cr);
  cairo_restore(cr);
}

// Packs to 0xRRGGBBAA, for example 0x3b93ff80, so equal colours sort together. Alpha is the low
// byte here but the high byte in an ARGB32 pixel.
uint32_t Key(rgb3 c, uint8_t alpha) { return uint32_t(c.r) << 24 | uint32_t(c.g) << 16 | uint32_t(c.b) << 8 | alpha; }

ui::Color Tertiary(const desktopkit::Kit& kit, double alpha_factor = 1) {
  ui::Color c = kit.Color("text-tertiary");
  c.a = uint8_t(std::lround(c.a * alpha_factor));
  return c;
}

}  // namespace

// How much longer the view has to stay up. A zero shown_at counts as not shown yet and gives the
// full minimum; once the minimum has passed the result stays at zero.
std::chrono::nanoseconds preparingRemaining(runtime::TimePoint shown_at, runtime::TimePoint now) {
  if (shown_at == runtime::TimePoint{}) return kPreparingMinimum;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(kPreparingMinimum) - (now - shown_at);
  return std::max(left, std::chrono::nanoseconds(0));
}

// The order of the tests is their priority: a moving index rebuild hides the slow warning, and the
// slow warning holds even when Ready is set. detail is a translation key, not finished text.
PhaseInfo preparingPhaseInfo(runtime::TimePoint now, const preparingViewProps& props) {
  double e = 0;
  // A missing or future start leaves the elapsed time at 0, so the bar begins at the phase's
  // lowest value.
  if (props.StartedAt != runtime::TimePoint{} && props.StartedAt < now) e = Since(now, props.StartedAt);
  const double s = props.ShownAt == runtime::TimePoint{} ? 1 : Since(now, props.ShownAt);
  constexpr std::string_view kHistory = "正在载入历史记录首帧…";
  // A service rebuilding an older history's search index is slow but
  // moving: the start waits as long as it moves, and the bar follows it
  // through the service request's part of the start.
  if (!props.Ready && props.RebuildPercent >= 0 && (props.Phase.empty() || props.Phase == "tray_request")) {
    // Capped so that the bar stays in this phase's share: 50 percent gives 0.24 and 100 gives
    // 0.36.
    const int pct = std::min(props.RebuildPercent, 100);
    return {"INDEX_REBUILD", "正在重建历史记录的搜索索引（%d%%）…", 0.12 + 0.24 * pct / 100.0, pct};
  }
  if (props.Slow) return {"WAITING > 5S", "后台服务响应较慢，仍在等待连接。如长时间无响应可导出诊断日志。", 0.42};
  // Stays at 0.84 for about the first 0.43 s after the view appeared, then climbs to 1 at one
  // second. Without a ShownAt it is 1 at once.
  if (props.Ready) return {"HISTORY_LOAD", kHistory, std::max(0.84, std::min(1.0, 0.72 + 0.28 * s))};
  if (props.Phase == "history") return {"HISTORY_LOAD", kHistory, 0.94};
  // Rises by 0.04 a second from 0.40 and stops at 0.62 after 5.5 s.
  if (props.Phase == "gui_profile")
    return {"GUI_PROFILE", "正在校验本地配置与数据目录…", std::min(0.62, 0.40 + 0.04 * e)};
  // Also taken for phases not named above. The bar closes in on 0.36 ever more slowly, at about
  // 0.23 after one second, so it keeps moving without reaching the next phase's share.
  return {"TRAY_REQUEST", "正在唤醒后台服务…", 0.12 + 0.24 * (1 - std::exp(-0.65 * e))};
}

// Translates first and fills in the number afterwards, so each language can place it freely: with
// 42, "%d%%" becomes "42%". The text is searched rather than used as a format string, so a
// translation without the placeholders still comes through.
std::string preparingDetailText(std::string_view lang, const PhaseInfo& phase) {
  std::string text(i18n::Translate(lang, phase.detail));
  if (phase.percent < 0) return text;
  if (auto at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(phase.percent));
  if (auto at = text.find("%%"); at != std::string::npos) text.replace(at, 2, "%");
  return text;
}

pixelPalette preparingPalette(bool dark) {
  pixelPalette p;
  p.bg = dark ? Hex4(0x101116) : Hex4(0xf6f7fa);
  // Must stay equal to bg, or the cut cells of the cat head would show as marks instead of holes.
  p.cutout = dark ? Hex3(0x101116) : Hex3(0xf6f7fa);
  p.base = dark ? Hex3(0xffffff) : Hex3(0x0f172a);
  p.accent = dark ? Hex3(0x3b93ff) : Hex3(0x2b7fff);
  p.cyan = dark ? Hex3(0x38bdf8) : Hex3(0x0ea5e9);
  p.catA = dark ? Hex3(0xf1f5f9) : Hex3(0x1e293b);
  p.warn = dark ? Hex3(0xf59e0b) : Hex3(0xd97706);
  p.errCol = dark ? Hex3(0xf87171) : Hex3(0xdc2626);
  p.trackBg = dark ? Hex4(0x18191f, 0xcc) : Hex4(0xffffff, 0xd1);
  p.trackBdr = dark ? Hex4(0xffffff, 0x1a) : Hex4(0x0f172a, 0x1a);
  p.cellOff = dark ? Hex4(0xffffff, 0x14) : Hex4(0x0f172a, 0x12);
  p.cellHead = dark ? Hex4(0x7cc4ff) : Hex4(0x60a5fa);
  p.warnHead = dark ? Hex4(0xfcd34d) : Hex4(0xfbbf24);
  // Opacity of a background dot is waveScale times its energy plus baseAlpha: full energy in the
  // dark palette gives 0.64 + 0.075 = 0.715.
  p.baseAlpha = dark ? 0.075 : 0.085;
  p.waveScale = dark ? 0.64 : 0.58;
  return p;
}

// The early returns double as a clamp, so f outside 0..1 cannot push a channel out of range. From
// 200 to 100 at 0.25 gives 175.
rgb3 mixRGB3(rgb3 a, rgb3 b, double f) {
  if (f <= 0) return a;
  if (f >= 1) return b;
  // std::lround rounds halves away from zero.
  auto ch = [f](uint8_t x, uint8_t y) { return uint8_t(std::lround(x + (double(y) - x) * f)); };
  return {ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b)};
}

// A repeatable pseudo-random value in 0..1: the fraction left after magnifying a sine. Subtracting
// the floor keeps it non-negative for a negative v too.
double pixelHash2(double x, double y) {
  double v = std::sin(127.1 * x + 311.7 * y) * 43758.5453;
  return v - std::floor(v);
}

void drawPixelProgressBar(ui::Painter& p, const ui::Rect& r, double progress, bool slow, const pixelPalette& pal) {
  if (r.w <= 0 || r.h <= 0) return;
  p.FillRect(r, ui::Corners::All(6), pal.trackBg);
  p.StrokeInside(r, ui::Corners::All(1), 6, pal.trackBdr);
  if (r.w - 8 <= 0 || r.h - 8 <= 0) return;
  // 0.42 lights 8 of the 20 cells. The clamp covers progress outside 0..1.
  const int n = std::clamp(int(std::lround(progress * 20)), 0, 20);
  // Cell width after 4 of padding on each side and 19 gaps of 3, which make the 57. At a width of
  // 240 it is 8.75.
  const float c = (r.w - 8 - 57) / 20;
  const ui::Color lit = slow ? WithAlpha(pal.warn, 1) : WithAlpha(pal.accent, 1);
  for (int i = 0; i < 20; ++i) {
    // The last lit cell gets the brighter head colour; with n = 0 there is no head.
    ui::Color col = i >= n ? pal.cellOff : (i == n - 1 ? (slow ? pal.warnHead : pal.cellHead) : lit);
    p.FillRect({r.x + 4 + i * (3 + c), r.y + 4, c, r.h - 8}, ui::Corners::All(1), col);
  }
}

void drawPreparingMatrix(ui::Painter& p, const ui::Rect& root, const MatrixInput& in, const pixelPalette& pal,
                         MatrixScratch& scratch) {
  if (root.w <= 0 || root.h <= 0) return;
  p.FillRect(root, {}, pal.bg);
  Grid g;
  // Rounding up covers the whole root, and ox and oy then centre the grid. A width of 1280 gives
  // 99 columns spanning 1274, so the outer dots sit 3 in from each side.
  g.cols = int(std::ceil(root.w / kMatrixPitch));
  g.rows = int(std::ceil(root.h / kMatrixPitch));
  if (g.cols < 1 || g.rows < 1) return;
  g.cc = g.cols / 2;
  // The lockup's centre lies 64 above the middle to leave the text column room below. The row can
  // turn negative in a very low window; Stamper drops what falls outside.
  g.cr = int(std::floor((root.h * 0.5 - 64) / kMatrixPitch));
  g.ox = root.x + (root.w - (g.cols - 1) * kMatrixPitch) / 2;
  g.oy = root.y + (root.h - (g.rows - 1) * kMatrixPitch) / 2;
  const rgb3 dot_colour = in.error ? pal.errCol : (in.slow ? pal.warn : pal.accent);
  const double speed = in.slow ? 2.2 : 3.8;

  PrepareGeometry(scratch, g);
  auto& stamped = scratch.stamped;
  // Clearing instead of building anew lets the scratch reuse its storage from paint to paint.
  stamped.clear();
  stamped.reserve(512);
  Stamper s{g, stamped};
  // The lockup is 15 + 3 + 29 = 47 cells wide, so it starts 23 cells left of the centre column.
  const int left = g.cc - (kCatW + kMarkW + kLockupGap) / 2;
  const int tallest = std::max(kCatH, kMarkH);
  const int top = g.cr - tallest / 2;
  stampCatHeadPixels(s, left, top + (tallest - kCatH) / 2, speed, in, pal);
  stampWordmarkPixels(s, left + kCatW + kLockupGap, top + (tallest - kMarkH) / 2, speed, in, pal);
  // Stamped after the glyphs, so the arrow wins where they share a cell.
  if (in.error) stampErrorArrowPixels(s, in, pal);

  const int span = std::max(g.cols, g.rows);
  const WavePhases w = PhasesAt(in.t, speed);
  std::vector<Dot>& dots = scratch.dots;
  dots.clear();
  dots.reserve(size_t(g.cols) * g.rows);
  for (int i = 0; i < g.rows; ++i) {
    const float y = float(g.oy + kMatrixPitch * i);
    for (int j = 0; j < g.cols; ++j) {
      const float x = float(g.ox + kMatrixPitch * j);
      const size_t k = size_t(i) * g.cols + j;
      if (!stamped.empty()) {
        if (auto it = stamped.find(i * 1000 + j); it != stamped.end()) {
          const pixelCell& c = it->second;
          dots.push_back({Key(c.rgb, AlphaByte(c.alpha)), x, y, float(std::min(kDot * c.scale, 11.0))});
          continue;
        }
      }
      Energy e = backgroundDotEnergy(scratch, k, j, i, w, span, in);
      // A glow of radius 96 around the pointer, 0.55 at its centre and about 0.14 halfway out.
      // Stamped cells have already left the loop, so it does not touch the glyphs.
      if (in.pointer_inside) {
        const float dx = x - in.pointer_x, dy = y - in.pointer_y;
        if (dx * dx + dy * dy < 96 * 96) {
          const double r = std::sqrt(double(dx) * dx + double(dy) * dy);
          e.energy = std::min(1.0, e.energy + 0.55 * (1 - r / 96) * (1 - r / 96));
        }
      }
      // Above the threshold a dot takes the state's colour and grows with its energy, up to 1.65
      // times the resting side; below it the dot keeps its size and the neutral colour.
      if (e.energy > 0.14) {
        rgb3 c = (e.extra > 0.35 && !in.slow && !in.error) ? pal.cyan : dot_colour;
        dots.push_back({Key(c, AlphaByte(std::min(0.84, pal.waveScale * e.energy + pal.baseAlpha))), x, y,
                        float(kDot * (1 + 0.65 * e.energy))});
      } else {
        dots.push_back({Key(pal.base, AlphaByte(0.18 * e.energy + pal.baseAlpha)), x, y, float(kDot)});
      }
    }
  }
  FillDots(p, dots);
}

namespace {

// What the steps of one frame of the view share.
struct PreparingFrame {
  // These references serve the render call alone. Draw hooks run later, so they copy the values
  // they need instead of capturing the frame.
  ui::Ui& ui;
  const desktopkit::Kit& kit;
  const preparingViewProps& props;
  runtime::TimePoint now;
  bool rm = false;
  bool error = false;
  pixelPalette pal;
  std::string tr(std::string_view text) const { return std::string(i18n::Translate(props.Lang, text)); }
};

// A box that only holds room, hidden from accessibility.
void presentationBox(ui::Ui& ui, const char* key, const ui::Style& style) {
  ui.Key(key);
  ui.Open(ui::Kind::Box, style);
  ui.Current().role = "presentation";
  ui.Close();
}

// The values known before layout. The pointer and the button's bounds are added by openMatrixRoot
// and its draw hook.
MatrixInput matrixInput(const PreparingFrame& f, const preparingViewState& state) {
  MatrixInput in;
  in.slow = f.props.Slow;
  in.error = f.error;
  in.reduced_motion = f.rm;
  in.t = f.rm ? 0 : std::max(0.0, Since(f.now, state.originAt));
  if (!f.rm && f.props.ExportPulseAt != runtime::TimePoint{}) {
    double s = Since(f.now, f.props.ExportPulseAt);
    // Falls from 1 to 0 over 1.1 s, so 0.55 s after the export it is 0.5. A time still in the
    // future gives 0.
    in.export_pulse = (s >= 0 && s < 1.1) ? 1 - s / 1.1 : 0;
  }
  return in;
}

// The root, whose own picture is the dot matrix: it repaints when a value
// the matrix reads changes, and finds the diagnostics button laid out.
void openMatrixRoot(PreparingFrame& f, preparingViewState* state, std::shared_ptr<preparingViewState> fresh) {
  // Leaves the root open on return: the column and the bar become its children, and
  // renderPreparingView closes it.
  ui::Ui& ui = f.ui;
  MatrixInput in = matrixInput(f, *state);
  ui::Style root;
  root.grow = 1;
  root.clip = true;
  root.min_width = root.min_height = 0;
  ui.Key("preparing-root");
  ui::Interaction root_in = ui.Open(ui::Kind::Box, root);
  ui.Current().hit = true;  // reports whether the pointer is inside
  in.pointer_inside = ui.pointer_inside() && root_in.hovered;
  in.pointer_x = ui.pointer_x();
  in.pointer_y = ui.pointer_y();
  // t changes with each animated frame and so forces a repaint; under reduced motion it stays 0
  // and the other values decide. The flags take separate bits so that no two combinations
  // coincide.
  uint64_t key = Mix(Mix(Bits(in.t), Bits(in.export_pulse)),
                     uint64_t(in.slow) | uint64_t(f.error) << 1 | uint64_t(f.kit.Dark) << 2);
  // Pointer moves outside the root do not count, which spares repaints that would look the same.
  if (in.pointer_inside) key = Mix(key, Mix(Bits(in.pointer_x), Bits(in.pointer_y)));
  // The bounds are those of the last paint, so a button found in a new place changes the next
  // frame's key.
  key = Mix(key, Mix(Bits(state->diagBtnBounds.x), Bits(state->diagBtnBounds.y)));
  ui.Current().paint_key = key;
  ui::Ui* uip = &ui;
  // fresh is captured to keep a temporary record alive as long as the hook. When it is null, state
  // is the caller's record and must itself outlive the hook. mutable is needed because diag_button
  // is filled in inside.
  ui.Current().draw = [uip, state, fresh, in, pal = f.pal](ui::Painter& p, const ui::Rect& r) mutable {
    state->rootBounds = r;
    // The button is laid out by now: the arrow finds it in this very frame.
    if (const ui::Element* b = uip->Find("diag-btn-wrap")) state->diagBtnBounds = b->rect;
    // If the button was not found, the bounds of an earlier paint remain in use.
    in.diag_button = state->diagBtnBounds;
    drawPreparingMatrix(p, r, in, pal, state->scratch);
  };
}

void errorBlock(const PreparingFrame& f) {
  ui::Ui& ui = f.ui;
  ui.Key("err-title");
  f.kit.Text(ui, f.tr("无法启动应用"), {.Role = desktopkit::TextTitle});
  ui.Key("err-desc");
  f.kit.Text(ui, f.tr(f.props.ErrorMessage), {.Tone = desktopkit::ToneSecondary});
  ui::Style gap;
  gap.height = 6;
  presentationBox(ui, "err-gap", gap);
  ui.Key("retry-startup");
  auto retry = desktopkit::Button(
      f.kit, ui, f.tr("重试"),
      {.Variant = desktopkit::ButtonPrimary, .Size = desktopkit::SizeMedium, .Disabled = f.props.Starting});
  // Starting is checked here as well as in Disabled, so an activation cannot begin a second start,
  // and an empty callback is skipped.
  if (retry.activated && !f.props.Starting && f.props.OnRetry) f.props.OnRetry();
}

// The title with its blinking pixel cursor.
void titleRow(const PreparingFrame& f, rgb3 lit) {
  ui::Ui& ui = f.ui;
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.align_items = ui::Align::Center;
  row.gap = 8;
  ui.Key("title-row");
  ui.Open(ui::Kind::Box, row);
  ui.Key("preparing-title");
  f.kit.Text(ui, f.tr("正在准备应用…"), {.Role = desktopkit::TextTitle});
  ui::Style cursor;
  cursor.width = 7;
  cursor.height = 14;
  // The steady opacity for reduced motion, between the two blinking ones.
  double blink = 0.7;
  // Unix milliseconds in 450 ms halves: dim on odd ones, bright on even.
  if (!f.rm) blink = (f.now.time_since_epoch() / std::chrono::milliseconds(450)) % 2 != 0 ? 0.16 : 0.92;
  cursor.background = WithAlpha(lit, blink);
  presentationBox(ui, "pixel-cursor", cursor);
  ui.Close();
}

// A small monospace caption in the tertiary tone.
void phaseCaption(const PreparingFrame& f, const char* key, const std::string& text) {
  f.ui.Key(key);
  f.kit.Text(f.ui, text, {.Mono = true, .SingleLine = true});
  // Applies to the text just added, so it has to follow the Text call directly.
  f.ui.Current().text_style.size = 11;
  f.ui.Current().text_style.color = Tertiary(f.kit);
}

// The 20-cell bar, and under it the phase's led, code and percentage.
void progressBlock(const PreparingFrame& f, const PhaseInfo& phase, rgb3 lit) {
  ui::Ui& ui = f.ui;
  ui::Style wrap;
  wrap.width = 240;
  wrap.gap = 6;
  wrap.padding.top = 8;
  ui.Key("progress-wrap");
  ui.Open(ui::Kind::Box, wrap);
  ui::Style bar;
  bar.height = 14;
  ui.Key("pixel-progress");
  ui.Open(ui::Kind::Box, bar);
  ui.Current().role = "presentation";  // hidden from accessibility
  const double progress = phase.progress;
  const bool slow = f.props.Slow;
  // The bar repaints when its progress, the slow flag or the theme changes, not with each frame of
  // the matrix.
  ui.Current().paint_key = Mix(Bits(progress), uint64_t(slow) | uint64_t(f.kit.Dark) << 1);
  ui.Current().draw = [progress, slow, pal = f.pal](ui::Painter& p, const ui::Rect& r) {
    drawPixelProgressBar(p, r, progress, slow, pal);
  };
  ui.Close();

  ui::Style phase_row;
  phase_row.axis = ui::Axis::Row;
  phase_row.align_items = ui::Align::Center;
  ui.Key("phase-row");
  ui.Open(ui::Kind::Box, phase_row);
  ui::Style left;
  left.axis = ui::Axis::Row;
  left.align_items = ui::Align::Center;
  left.gap = 5;
  ui.Key("phase-left");
  ui.Open(ui::Kind::Box, left);
  ui::Style led;
  led.width = led.height = 5;
  led.background = WithAlpha(lit, 1);
  ui.Key("phase-led");
  ui.Open(ui::Kind::Box, led);
  ui.Close();
  phaseCaption(f, "phase-code", std::string(phase.code));
  ui.Close();
  ui.Key("phase-spacer");
  ui.Spacer();
  // Shows the whole start's progress, not phase.percent: an index rebuild at 50 percent reads 24%
  // here while the description above says 50%.
  phaseCaption(f, "phase-pct", fmt::format("{:02d}%", int(std::lround(progress * 100))));
  ui.Close();  // phase-row
  ui.Close();  // progress-wrap
}

void statusBlock(const PreparingFrame& f) {
  // Worked out once, so the description, the bar and the captions agree within a frame.
  const PhaseInfo phase = preparingPhaseInfo(f.now, f.props);
  const rgb3 lit = f.props.Slow ? f.pal.warn : f.pal.accent;
  titleRow(f, lit);
  f.ui.Key("preparing-desc");
  f.kit.Text(f.ui, preparingDetailText(f.props.Lang, phase), {.Tone = desktopkit::ToneSecondary});
  progressBlock(f, phase, lit);
}

// Centre column: room for the painted lockup, then the status block.
void centreColumn(const PreparingFrame& f) {
  ui::Ui& ui = f.ui;
  ui::Style center;
  center.grow = 1;
  center.min_height = 0;
  center.padding = {40, 32, 32, 32};
  center.align_items = ui::Align::Center;
  center.justify = ui::Align::Center;
  center.gap = 8;
  ui.Key("preparing-center");
  ui.Open(ui::Kind::Box, center);
  ui::Style spacer;
  spacer.width = 480;
  // The lockup is painted by the root and unknown to layout. This height covers its 11 rows of 13,
  // or 143.
  spacer.height = 148;
  presentationBox(ui, "lockup-spacer", spacer);
  if (f.error) {
    errorBlock(f);
  } else {
    statusBlock(f);
  }
  ui.Close();  // preparing-center
}

// The matrix's telemetry line and the diagnostics button.
void bottomBar(const PreparingFrame& f, const preparingViewState& state) {
  ui::Ui& ui = f.ui;
  ui::Style bottom;
  // Taken out of the flow, so the bar does not shift the centred column.
  bottom.absolute = true;
  bottom.left = 24;
  bottom.right = 24;
  bottom.bottom = 18;
  bottom.axis = ui::Axis::Row;
  bottom.align_items = ui::Align::Center;
  ui.Key("preparing-bottom");
  ui.Open(ui::Kind::Box, bottom);
  // The counts of the matrix as last painted, or of the window before
  // the first paint (the view fills it).
  const ui::Rect b = state.rootBounds.Empty() ? ui::Rect{0, 0, ui.width(), ui.height()} : state.rootBounds;
  // Rounds up as drawPreparingMatrix does, so the text matches the painted grid: 1280 x 800 gives
  // 99×62.
  const int cols = std::max(1, int(std::ceil(b.w / kMatrixPitch)));
  const int rows = std::max(1, int(std::ceil(b.h / kMatrixPitch)));
  ui.Key("matrix-telemetry");
  f.kit.Text(ui, fmt::format("MATRIX {:02d}×{:02d} · {}", cols, rows, f.rm ? "STATIC" : "60HZ"),
             {.Mono = true, .SingleLine = true});
  ui.Current().text_style.size = 10.5f;
  ui.Current().text_style.color = Tertiary(f.kit, 0.72);
  ui.Current().role = "presentation";  // hidden from accessibility
  ui.Key("bottom-spacer");
  ui.Spacer();
  ui::Style wrap;
  wrap.radius = ui::Corners::All(8);
  if (f.error) {
    wrap.border_width = 1.5f;
    wrap.border_color = WithAlpha(f.pal.errCol, 0x8c / 255.0);
    wrap.background = WithAlpha(f.pal.errCol, 0x1a / 255.0);
  }
  // The root's draw hook finds the button by this key to aim the error arrow; the two strings must
  // stay the same.
  ui.Key("diag-btn-wrap");
  ui.Open(ui::Kind::Box, wrap);
  ui.Key("export-startup-diagnostics");
  auto exp = desktopkit::Button(f.kit, ui, f.tr("导出诊断日志"),
                                {.Variant = desktopkit::ButtonSecondary,
                                 .Size = desktopkit::SizeSmall,
                                 .Icon = "download",
                                 .Disabled = f.props.Exporting,
                                 .Busy = f.props.Exporting});
  if (exp.activated && !f.props.Exporting && f.props.OnExport) f.props.OnExport();
  ui.Close();
  ui.Close();  // preparing-bottom
}

}  // namespace

void renderPreparingView(ui::Ui& ui, const desktopkit::Kit& kit, preparingViewState* state_in,
                         const preparingViewProps& props, runtime::TimePoint now) {
  // A missing record is a fresh one for this frame; the draw hooks hold it.
  std::shared_ptr<preparingViewState> fresh;
  if (state_in == nullptr) {
    fresh = std::make_shared<preparingViewState>();
    state_in = fresh.get();
  }
  // Set on the first render so the animation starts at t = 0. With a temporary record this happens
  // on each call, so the waves stand still.
  if (state_in->originAt == runtime::TimePoint{}) state_in->originAt = now;
  PreparingFrame f{ui, kit, props, now, ui.reduced_motion(), !props.ErrorMessage.empty(), preparingPalette(kit.Dark)};
  openMatrixRoot(f, state_in, fresh);
  centreColumn(f);
  bottomBar(f, *state_in);
  ui.Close();  // preparing-root
  // Keeps the animation going. Under reduced motion the view requests no further frames itself.
  if (!f.rm) ui.RequestFrameAfter(kPreparingFrameMs);
}

}  // namespace kivo::desktop
