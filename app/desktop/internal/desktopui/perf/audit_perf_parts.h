// The text styles, rows and rules the performance page's sections are
// drawn with. Internal to this package.
//
// Thread-safety: pure functions; the window's UI thread calls them.
#pragma once

#include "app/desktop/internal/desktopui/roomkit/audit_palette.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

// One line of text unless `wrap`; `tnum` gives figures of equal width, so
// a column of numbers stays aligned while they change.
inline ui::TextStyle perfText(ui::Color c, float size, int weight = 400, bool tnum = false, bool wrap = false) {
  ui::TextStyle ts;
  ts.size = size;
  ts.weight = weight;
  ts.color = c;
  ts.single_line = !wrap;
  if (tnum) ts.features = "tnum";
  return ts;
}

// A row of children `gap` apart, aligned across by `align`.
inline ui::Style perfRow(float gap, ui::Align align = ui::Align::Center) {
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.gap = gap;
  s.align_items = align;
  return s;
}

// The one-pixel line in `c` along the element's bottom edge.
inline ui::Shadow perfBottomRule(ui::Color c) {
  ui::Shadow s;
  s.y = -1;
  s.color = c;
  s.inset = true;
  return s;
}

// A card on the inset background inside a hairline border, its children
// `gap` apart.
inline ui::Style perfInsetCard(const auditPalette& p, ui::Edges padding, float gap) {
  ui::Style s;
  s.padding = padding;
  s.gap = gap;
  s.radius = ui::Corners::All(10);
  s.background = p.insetBg;
  s.border_width = 1;
  s.border_color = p.sep;
  return s;
}

}  // namespace kivo::desktopui
