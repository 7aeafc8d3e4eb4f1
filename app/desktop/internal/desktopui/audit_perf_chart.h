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
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopui/audit_perf.h"
#include "app/desktop/internal/ui/painter.h"
#include "app/desktop/internal/ui/text.h"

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

void paintPerfMultiChart(perfCanvas& c, const ui::Rect& r, const perfChartSpec& spec);
void paintPerfAxes(perfCanvas& c, const ui::Rect& r, const perfPlot& plot, const perfChartSpec& spec);
void paintPerfSeries(perfCanvas& c, const perfPlot& plot, const perfChartSpec& spec, bool single,
                     const perfChartSeries& s);
void paintPerfCrosshair(perfCanvas& c, const perfPlot& plot, const perfChartSpec& spec);

}  // namespace kivo::desktopui
