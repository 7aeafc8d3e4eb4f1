// The drawing of the performance views' charts: a small canvas of lines,
// paths, gradients and text (Cairo in windows, a recorder in tests), the
// sparkline's picture, and the trend chart's painter with the pointer's
// sample.
//
// Every routine is a function of its arguments.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopui/perf/audit_perf.h"
#include "app/desktop/internal/ui/painter.h"
#include "app/desktop/internal/ui/text.h"

typedef struct _cairo_surface cairo_surface_t;

namespace kivo::desktopui {

// A path of moves, lines, closes and circles.
struct perfPath {
  enum class Op : uint8_t { Move, Line, Close, Circle };
  struct Step {
    Op op;
    float x = 0, y = 0, r = 0;
  };
  std::vector<Step> steps;
  void moveTo(float x, float y) { steps.push_back({Op::Move, x, y}); }
  void lineTo(float x, float y) { steps.push_back({Op::Line, x, y}); }
  void close() { steps.push_back({Op::Close}); }
  void circle(float cx, float cy, float r) { steps.push_back({Op::Circle, cx, cy, r}); }
  bool empty() const { return steps.empty(); }
};

struct perfStroke {
  float width = 1;
  ui::Color color;
  std::vector<double> dashes;  // on, off, ...: empty for a solid line
  double dashOffset = 0;
  bool round = true;  // round joins and caps, else mitred joins and butt caps
};

class perfCanvas {
 public:
  virtual ~perfCanvas() = default;
  // An axis-aligned line: a bar of `width` centred on the segment.
  virtual void line(float x0, float y0, float x1, float y1, float width, ui::Color color) = 0;
  // Text with its line box's top-left corner at (x, y).
  virtual void text(float x, float y, float size, ui::Color color, const std::string& text) = 0;
  virtual void fill(const perfPath& path, ui::Color color) = 0;
  // A linear gradient over the path's bounds; 180 degrees runs top to bottom.
  virtual void fillGradient(const perfPath& path, ui::Color from, ui::Color to, float angle) = 0;
  virtual void stroke(const perfPath& path, const perfStroke& stroke) = 0;
};

// The canvas over a window's painter; text is laid out by `text` in the
// interface font with tabular figures.
std::unique_ptr<perfCanvas> painterPerfCanvas(ui::Painter& painter, ui::TextEngine& text);

// The sparkline's picture in (x, y, w, h).
void paintPerfSparkline(perfCanvas& c, const ui::Rect& r, const perfSparklineSpec& spec);

// ---- trend charts ----

// One line of a trend chart.
struct perfChartSeries {
  std::string id, name;
  ui::Color color;
  std::vector<double> values;  // one per sample time, in the chart's unit
};

struct perfChartSpec {
  std::vector<perfChartSeries> series;
  perfTimeAxis axis;
  double yMax = 1.15;
  int hovered = -1;
  std::vector<bool> gaps;  // parallel to the sample times; shorter leaves the rest unflagged
  std::string window;      // picks the time labels' form
  std::string unit;        // "%" gives one decimal on the value labels
  std::string focused;     // the focused series' id, empty for none
  bool aggregated = false;
  ui::Color grid, label, crosshair;
};

// The plot inside a chart box: 38 px of value labels on the left, 22 px of
// time labels below.
struct perfPlot {
  float left, right, width, top, bottom, height;
};
perfPlot perfPlotIn(const ui::Rect& r);

// The hovered sample of a chart box `width` wide with the pointer at
// `pointer_x` from its left edge (none when the pointer is not over it):
// the sample at or before the pointer's time, -1 for none.
int perfChartHoverIndex(float width, std::optional<float> pointer_x, const perfTimeAxis& axis);
struct perfChartHover {
  int index = -1;
  float x = 0;  // the pointer from the box's left edge; 0 with no hover
};
// The same for the chart box of this interaction, read from the toolkit.
perfChartHover perfChartHoverBucket(const ui::Ui& ui, const ui::Interaction& box, const perfTimeAxis& axis);

// The whole chart; the body (axes and lines) and the crosshair apart.
void paintPerfMultiChart(perfCanvas& c, const ui::Rect& r, const perfChartSpec& spec);
void paintPerfChartBody(perfCanvas& c, const ui::Rect& r, const perfChartSpec& spec);
void paintPerfAxes(perfCanvas& c, const ui::Rect& r, const perfPlot& plot, const perfChartSpec& spec);
void paintPerfSeries(perfCanvas& c, const perfPlot& plot, const perfChartSpec& spec, bool single,
                     const perfChartSeries& s);
// The crosshair and its dots at sample `hovered`.
void paintPerfCrosshair(perfCanvas& c, const perfPlot& plot, const perfChartSpec& spec, int hovered);

// A picture kept between frames: what a draw hook paints, drawn once into
// an image of the box's size (and `margin` px around it for labels that
// overhang) and copied onto the window at each repaint until its key, size,
// scale or sub-pixel place changes. Under a rotation or skew it draws
// straight onto the window instead.
class perfPicture {
 public:
  perfPicture() = default;
  perfPicture(const perfPicture&) = delete;
  perfPicture& operator=(const perfPicture&) = delete;
  ~perfPicture();
  void paint(ui::Painter& p, const ui::Rect& r, uint64_t key, float margin,
             const std::function<void(ui::Painter&, const ui::Rect&)>& draw);
  size_t bytes() const;

 private:
  uint64_t key_ = 0;
  int w_ = 0, h_ = 0;
  double sx_ = 0, sy_ = 0, fx_ = 0, fy_ = 0;
  float margin_ = 0;
  cairo_surface_t* surface_ = nullptr;
};

// What the trend charts show, derived from a result once and kept while
// it and the series' names and colours stay the same.
struct perfTrendSeries {
  std::vector<perfChartSeries> cpu, mem;
  double cpuMax = 1.15, memMax = 1.15;
};
// A chart's spec with its key, which stands for everything its body shows.
struct perfKeptSpec {
  uint64_t key = 0;
  std::shared_ptr<const perfChartSpec> spec;
};

// What the trend row keeps between frames: the charts' pictures by slot
// ("cpu", "mem"), their specs, and the series derived for them.
struct perfPictureStore {
  std::map<std::string, perfPicture> slots;
  std::map<std::string, perfKeptSpec> specs;
  uint64_t trendKey = 0;
  std::shared_ptr<const perfTrendSeries> trend;
};
// The store kept as the state of the element being built (made on first
// use, gone with the element).
std::shared_ptr<perfPictureStore> perfKeptIn(ui::Ui& ui);
// Pictures drawn afresh in this process, all of them (benchmarks read it).
int perfPictureDraws();

}  // namespace kivo::desktopui
