#include "app/desktop/internal/desktopui/perf/audit_perf_chart.h"

#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace kivo::desktopui {
namespace {

bool gapAt(const std::vector<bool>& gaps, size_t i) { return i < gaps.size() && gaps[i]; }
bool anyGap(const std::vector<bool>& gaps) { return std::find(gaps.begin(), gaps.end(), true) != gaps.end(); }

void setColor(cairo_t* cr, ui::Color c) { cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0); }

void tracePath(cairo_t* cr, const perfPath& path) {
  cairo_new_path(cr);
  for (const perfPath::Step& s : path.steps) switch (s.op) {
      case perfPath::Op::Move:
        cairo_move_to(cr, s.x, s.y);
        break;
      case perfPath::Op::Line:
        cairo_line_to(cr, s.x, s.y);
        break;
      case perfPath::Op::Close:
        cairo_close_path(cr);
        break;
      case perfPath::Op::Circle:
        cairo_new_sub_path(cr);
        cairo_arc(cr, s.x, s.y, s.r, 0, 2 * M_PI);
        break;
    }
}

class painterCanvas final : public perfCanvas {
 public:
  painterCanvas(ui::Painter& p, ui::TextEngine& text) : p_(p), text_(text) {}
  void line(float x0, float y0, float x1, float y1, float width, ui::Color color) override {
    cairo_t* cr = p_.cairo();
    cairo_save(cr);
    cairo_new_path(cr);
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_width(cr, width);
    setColor(cr, color);
    cairo_stroke(cr);
    cairo_restore(cr);
  }
  void text(float x, float y, float size, ui::Color color, const std::string& text) override {
    ui::TextStyle ts;
    ts.size = size;
    ts.single_line = true;
    ts.features = "tnum";
    auto block = text_.Layout(text, {}, ts, ui::kNone);
    if (block) p_.Text(*block, x, y, color);
  }
  void fill(const perfPath& path, ui::Color color) override {
    cairo_t* cr = p_.cairo();
    cairo_save(cr);
    tracePath(cr, path);
    setColor(cr, color);
    cairo_fill(cr);
    cairo_restore(cr);
  }
  void fillGradient(const perfPath& path, ui::Color from, ui::Color to, float angle) override {
    cairo_t* cr = p_.cairo();
    cairo_save(cr);
    tracePath(cr, path);
    double x0, y0, x1, y1;
    cairo_path_extents(cr, &x0, &y0, &x1, &y1);
    // The gradient line of the angle through the bounds' centre, long
    // enough that its ends meet the bounds' corners (0 runs bottom to top,
    // 90 left to right, 180 top to bottom).
    const double a = angle * M_PI / 180, dx = std::sin(a), dy = -std::cos(a);
    const double w = x1 - x0, h = y1 - y0, len = std::abs(w * dx) + std::abs(h * dy);
    const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    cairo_pattern_t* g =
        cairo_pattern_create_linear(cx - dx * len / 2, cy - dy * len / 2, cx + dx * len / 2, cy + dy * len / 2);
    cairo_pattern_add_color_stop_rgba(g, 0, from.r / 255.0, from.g / 255.0, from.b / 255.0, from.a / 255.0);
    cairo_pattern_add_color_stop_rgba(g, 1, to.r / 255.0, to.g / 255.0, to.b / 255.0, to.a / 255.0);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    cairo_restore(cr);
  }
  void stroke(const perfPath& path, const perfStroke& s) override {
    cairo_t* cr = p_.cairo();
    cairo_save(cr);
    tracePath(cr, path);
    cairo_set_line_width(cr, s.width);
    cairo_set_line_cap(cr, s.round ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, s.round ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
    if (!s.dashes.empty()) cairo_set_dash(cr, s.dashes.data(), static_cast<int>(s.dashes.size()), s.dashOffset);
    setColor(cr, s.color);
    cairo_stroke(cr);
    cairo_restore(cr);
  }

 private:
  ui::Painter& p_;
  ui::TextEngine& text_;
};

// The step from the previous sample: across at its height, then up or
// down to this one's, so each value holds until the next sample time.
void stepTo(perfPath& p, float x, float prev_y, float y) {
  p.lineTo(x, prev_y);
  p.lineTo(x, y);
}

// The steps of samples [from, to), none flagged, appended to `p` (which
// the first one joins with a move, or with a step from `prev` when
// `joined`). Three or more samples in one pixel column draw as that
// column's span: across at the previous height, down to the lowest and up
// to the highest, then to the last; a dense series thus costs a few points
// a column whatever its length.
template <class X, class Y>
float stepRun(perfPath& p, size_t from, size_t to, bool joined, float prev, X x, Y y) {
  size_t i = from;
  while (i < to) {
    const float col = std::floor(x(i));
    size_t j = i + 1;
    while (j < to && std::floor(x(j)) == col) ++j;
    if (j - i < 3) {
      for (size_t k = i; k < j; ++k) {
        if (joined) stepTo(p, x(k), prev, y(k));
        else p.moveTo(x(k), y(k));
        joined = true;
        prev = y(k);
      }
    } else {
      float lo = y(i), hi = y(i);
      for (size_t k = i + 1; k < j; ++k) lo = std::min(lo, y(k)), hi = std::max(hi, y(k));
      const float at = x(i);
      if (joined) p.lineTo(at, prev);
      else p.moveTo(at, y(i));
      p.lineTo(at, lo);
      p.lineTo(at, hi);
      p.lineTo(at, y(j - 1));
      joined = true;
      prev = y(j - 1);
    }
    i = j;
  }
  return prev;
}

// The step line through the samples, broken at every flagged one.
template <class X, class Y>
perfPath stepLine(size_t n, const std::vector<bool>& gaps, X x, Y y) {
  perfPath p;
  size_t i = 0;
  while (i < n) {
    if (gapAt(gaps, i)) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && !gapAt(gaps, j)) ++j;
    stepRun(p, i, j, false, 0, x, y);
    i = j;
  }
  return p;
}

// The area under the steps, from `left` down to `floor`.
template <class X, class Y>
perfPath stepArea(size_t n, float left, float floor, X x, Y y) {
  perfPath p;
  p.moveTo(left, y(0));
  if (n > 1) stepRun(p, 1, n, true, y(0), x, y);
  p.lineTo(x(n - 1), floor);
  p.lineTo(left, floor);
  p.close();
  return p;
}

// Bars from `floor` up to each sample, one per pixel column: the tallest
// of the samples that share it.
template <class X, class Y>
void columnBars(perfCanvas& c, size_t n, const std::vector<double>& values, const std::vector<bool>& gaps, float floor,
                float width, ui::Color color, X x, Y y) {
  size_t i = 0;
  while (i < n) {
    const float col = std::floor(x(i));
    size_t best = n;
    size_t j = i;
    for (; j < n && std::floor(x(j)) == col; ++j) {
      if (values[j] > 0 && !gapAt(gaps, j) && (best == n || values[j] > values[best])) best = j;
    }
    if (best < n) c.line(x(best), floor, x(best), y(best), width, color);
    i = j;
  }
}

double roundHalfAway(double v) { return std::round(v); }

}  // namespace

std::unique_ptr<perfCanvas> painterPerfCanvas(ui::Painter& painter, ui::TextEngine& text) {
  return std::make_unique<painterCanvas>(painter, text);
}

void paintPerfSparkline(perfCanvas& c, const ui::Rect& r, const perfSparklineSpec& spec) {
  const perfTimeAxis axis = newPerfTimeAxis(spec.timesMs);
  const size_t n = std::min(spec.values.size(), spec.timesMs.size());
  if (n < 2) {
    perfPath p;
    p.moveTo(r.x + 2, r.y + r.h / 2);
    p.lineTo(r.x + r.w - 2, r.y + r.h / 2);
    c.stroke(p, {1.2f, spec.placeholder, {3, 3}, 0, true});
    return;
  }
  double most = 0.1;
  for (size_t i = 0; i < n; ++i) most = std::max(most, spec.values[i]);
  const double top = 1.12 * most;
  const float baseline = r.y + r.h - 3;
  auto x = [&](size_t i) { return static_cast<float>(r.x + 2 + perfTimeFraction(axis, static_cast<int>(i)) * (r.w - 4)); };
  auto y = [&](size_t i) { return static_cast<float>(baseline - spec.values[i] / top * (r.h - 6)); };
  if (spec.bars) {
    columnBars(c, n, spec.values, spec.gaps, baseline, 1.6f, spec.color, x, y);
    return;
  }
  if (spec.fill && !anyGap(spec.gaps))
    c.fillGradient(stepArea(n, r.x + 2, r.y + r.h, x, y), perfAlpha(spec.color, 0.28), perfAlpha(spec.color, 0.02),
                   180);
  c.stroke(stepLine(n, spec.gaps, x, y), {1.6f, spec.color, {}, 0, true});
}

void renderPerfSparkline(ui::Ui& ui, perfSparklineSpec spec) {
  ui::Style s;
  s.width = spec.width;
  s.height = spec.height;
  s.shrink = 0;
  ui.Open(ui::Kind::Box, s);
  // vector<bool> is packed: its flags go in one by one.
  PaintKey key;
  key.list(spec.values).list(spec.timesMs).add(spec.gaps.size());
  for (bool g : spec.gaps) key.add(g);
  key.add(spec.bars).add(spec.fill).add(spec.color).add(spec.placeholder);
  ui.Current().paint_key = key.value();
  ui::TextEngine* text = &ui.text();
  auto shared = std::make_shared<const perfSparklineSpec>(std::move(spec));
  ui.Current().draw = [shared, text](ui::Painter& p, const ui::Rect& r) {
    auto c = painterPerfCanvas(p, *text);
    paintPerfSparkline(*c, r, *shared);
  };
  ui.Close();
}

perfPlot perfPlotIn(const ui::Rect& r) {
  return {r.x + 38, r.x + r.w - 12, r.w - 50, r.y + 10, r.y + r.h - 22, r.h - 32};
}

int perfChartHoverIndex(float width, std::optional<float> pointer_x, const perfTimeAxis& axis) {
  const size_t n = axis.timestampsMs.size();
  if (n == 0 || !pointer_x) return -1;
  const float pw = width - 50;
  if (pw <= 10) return -1;
  if (n == 1) return 0;
  const double t = std::clamp((*pointer_x - 38) / static_cast<double>(pw), 0.0, 1.0);
  if (axis.ordered && axis.span > 0) {
    // The last sample whose offset from the first is at most the pointer's:
    // the sample at or before the pointer's time, not the nearest one.
    const double at = axis.span * t;
    const int64_t first = axis.timestampsMs.front();
    auto it = std::upper_bound(axis.timestampsMs.begin(), axis.timestampsMs.end(), at,
                               [first](double v, int64_t ts) { return v < static_cast<double>(ts - first); });
    return std::max(0, static_cast<int>(it - axis.timestampsMs.begin()) - 1);
  }
  return std::min(static_cast<int>(static_cast<double>(n - 1) * t), static_cast<int>(n - 1));
}

perfChartHover perfChartHoverBucket(const ui::Ui& ui, const ui::Interaction& box, const perfTimeAxis& axis) {
  std::optional<float> px;
  if (box.hovered && ui.pointer_inside()) px = ui.pointer_x() - box.bounds.x;
  int i = perfChartHoverIndex(box.bounds.w, px, axis);
  if (i < 0) return {};
  return {i, *px};
}

void paintPerfMultiChart(perfCanvas& c, const ui::Rect& r, const perfChartSpec& spec) {
  const perfPlot plot = perfPlotIn(r);
  if (plot.width <= 10 || plot.height <= 10) return;
  paintPerfChartBody(c, r, spec);
  if (spec.hovered >= 0 && static_cast<size_t>(spec.hovered) < spec.axis.timestampsMs.size())
    paintPerfCrosshair(c, plot, spec, spec.hovered);
}

void paintPerfChartBody(perfCanvas& c, const ui::Rect& r, const perfChartSpec& spec) {
  const perfPlot plot = perfPlotIn(r);
  if (plot.width <= 10 || plot.height <= 10) return;
  paintPerfAxes(c, r, plot, spec);
  // The focused line goes last, over the faded ones: a faded line drawn
  // over it would tint it where they cross or overlap (idle series all lie
  // on the floor).
  const perfChartSeries* focused = nullptr;
  for (const perfChartSeries& s : spec.series) {
    if (!spec.focused.empty() && s.id == spec.focused && !focused) {
      focused = &s;
      continue;
    }
    paintPerfSeries(c, plot, spec, spec.series.size() == 1, s);
  }
  if (focused) paintPerfSeries(c, plot, spec, spec.series.size() == 1, *focused);
}

void paintPerfAxes(perfCanvas& c, const ui::Rect& r, const perfPlot& plot, const perfChartSpec& spec) {
  for (int k = 0; k < 4; ++k) {
    const float y = plot.top + k * plot.height / 3;
    c.line(plot.left, y, plot.right, y, 1, spec.grid);
    const double v = (1 - k / 3.0) * spec.yMax;
    std::string label = spec.unit == "%" ? fmt::format("{:.1f}", v) : fmt::format("{:.0f}", roundHalfAway(v));
    c.text(r.x + 2, y - 6, 10, spec.label, label);
  }
  const std::vector<int64_t>& ts = spec.axis.timestampsMs;
  const size_t n = ts.size();
  if (n == 0) return;
  int count = n >= 4 ? 4 : n >= 2 ? 2 : 1;
  if (spec.axis.ordered && spec.axis.span <= 0) count = 1;
  for (int i = 0; i < count; ++i) {
    const double g = count == 1 ? 0 : static_cast<double>(i) / (count - 1);
    int64_t t;
    double frac;
    if (spec.axis.ordered && spec.axis.span > 0) {
      t = ts.front() + static_cast<int64_t>(spec.axis.span * g);
      frac = g;
    } else {
      const size_t j = static_cast<size_t>(roundHalfAway(g * static_cast<double>(n - 1)));
      t = ts[j];
      frac = n == 1 ? 0 : static_cast<double>(j) / static_cast<double>(n - 1);
    }
    float x = static_cast<float>(plot.left + frac * plot.width);
    if (i > 0) x -= i == count - 1 ? 30 : 14;
    c.text(x, r.y + r.h - 14, 10, spec.label, formatPerfTimeLabel(t, spec.window));
  }
}

void paintPerfSeries(perfCanvas& c, const perfPlot& plot, const perfChartSpec& spec, bool single,
                     const perfChartSeries& s) {
  const size_t n = std::min(spec.axis.timestampsMs.size(), s.values.size());
  if (n == 0) return;
  const bool focused = !spec.focused.empty() && spec.focused == s.id;
  const bool dimmed = !spec.focused.empty() && !focused;
  const float width = focused ? 2.4f : 1.7f;
  const ui::Color color = dimmed ? perfAlpha(s.color, 0.18) : s.color;
  auto x = [&](size_t i) {
    return static_cast<float>(plot.left + perfTimeFraction(spec.axis, static_cast<int>(i)) * plot.width);
  };
  auto y = [&](size_t i) { return static_cast<float>(plot.bottom - s.values[i] / spec.yMax * plot.height); };
  if (spec.aggregated) {
    columnBars(c, n, s.values, spec.gaps, plot.bottom, width, color, x, y);
    return;
  }
  if (n == 1) {
    if (gapAt(spec.gaps, 0)) return;
    perfPath dot;
    dot.circle(plot.left, y(0), 3);
    c.fill(dot, color);
    return;
  }
  if (!anyGap(spec.gaps) && (focused || single))
    c.fillGradient(stepArea(n, plot.left, plot.bottom, x, y), perfAlpha(s.color, 0.22), perfAlpha(s.color, 0.02),
                   180);
  c.stroke(stepLine(n, spec.gaps, x, y), {width, color, {}, 0, true});
}

void paintPerfCrosshair(perfCanvas& c, const perfPlot& plot, const perfChartSpec& spec, int hovered) {
  const int h = hovered;
  const float x = static_cast<float>(plot.left + perfTimeFraction(spec.axis, h) * plot.width);
  perfPath line;
  line.moveTo(x, plot.top);
  line.lineTo(x, plot.bottom);
  c.stroke(line, {1, spec.crosshair, {3, 3}, 0, false});
  if (gapAt(spec.gaps, static_cast<size_t>(h))) return;
  for (const perfChartSeries& s : spec.series) {
    if (static_cast<size_t>(h) >= s.values.size()) continue;
    if (!spec.focused.empty() && spec.focused != s.id) continue;
    perfPath dot;
    dot.circle(x, static_cast<float>(plot.bottom - s.values[static_cast<size_t>(h)] / spec.yMax * plot.height), 3);
    c.fill(dot, s.color);
  }
}

namespace {
int pictureDraws = 0;  // the UI thread's: pictures are drawn at its paint
}  // namespace

perfPicture::~perfPicture() {
  if (surface_ != nullptr) cairo_surface_destroy(surface_);
}

size_t perfPicture::bytes() const {
  return surface_ == nullptr ? 0 : static_cast<size_t>(cairo_image_surface_get_stride(surface_)) * h_;
}

void perfPicture::paint(ui::Painter& p, const ui::Rect& r, uint64_t key, float margin,
                        const std::function<void(ui::Painter&, const ui::Rect&)>& draw) {
  cairo_t* cr = p.cairo();
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  if (m.xy != 0 || m.yx != 0 || m.xx <= 0 || m.yy <= 0) {
    draw(p, r);
    return;
  }
  // The picture's top-left corner on a device pixel; the box's fraction of
  // a pixel drawn into it, so the copy lands exactly where drawing would.
  double dx = r.x - margin, dy = r.y - margin;
  cairo_user_to_device(cr, &dx, &dy);
  const double ox = std::floor(dx), oy = std::floor(dy), fx = dx - ox, fy = dy - oy;
  const int w = static_cast<int>(std::ceil((r.w + 2 * margin) * m.xx + fx));
  const int h = static_cast<int>(std::ceil((r.h + 2 * margin) * m.yy + fy));
  if (w <= 0 || h <= 0) return;
  if (surface_ == nullptr || key != key_ || w != w_ || h != h_ || m.xx != sx_ || m.yy != sy_ || fx != fx_ ||
      fy != fy_ || margin != margin_) {
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* pc = cairo_create(surface_);
    cairo_translate(pc, fx, fy);
    cairo_scale(pc, m.xx, m.yy);
    cairo_translate(pc, -(r.x - margin), -(r.y - margin));
    {
      ui::Painter inner(pc, p.scale(), p.cache());
      draw(inner, r);
    }
    cairo_destroy(pc);
    cairo_surface_flush(surface_);
    key_ = key, w_ = w, h_ = h, sx_ = m.xx, sy_ = m.yy, fx_ = fx, fy_ = fy, margin_ = margin;
    ++pictureDraws;
  }
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_set_source_surface(cr, surface_, ox, oy);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_rectangle(cr, ox, oy, w, h);
  cairo_fill(cr);
  cairo_restore(cr);
}

int perfPictureDraws() { return pictureDraws; }

std::shared_ptr<perfPictureStore> perfKeptIn(ui::Ui& ui) {
  auto& kept = ui.State<std::shared_ptr<perfPictureStore>>("perf-kept");
  if (!kept) kept = std::make_shared<perfPictureStore>();
  return kept;
}

}  // namespace kivo::desktopui
