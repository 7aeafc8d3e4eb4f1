// Pieces the transfer centre's files share (transfer.cc,
// transfer_center.cc): their type helpers, the frame time and the edge
// line. Internal to the widget kit.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopkit::transferparts {

// `s`, or `fallback` when it is empty.
inline std::string Or(std::string_view s, std::string_view fallback) { return std::string(s.empty() ? fallback : s); }

// The frame's time in nanoseconds, what the animations are a function of.
inline int64_t FrameNs(const ui::Ui& ui) { return static_cast<int64_t>(ui.time_ms() * 1e6); }

// One line of type; `tnum`: tabular figures; `ellipsis`: cut with an
// ellipsis where the box is narrower than the text.
inline ui::TextStyle TxtType(float size, int weight, ui::Color color, bool tnum = false, bool ellipsis = false) {
  ui::TextStyle ts;
  ts.size = size;
  ts.weight = weight;
  ts.color = color;
  ts.single_line = !ellipsis;
  ts.max_lines = 1;
  if (tnum) ts.features = "tnum";
  return ts;
}

// A keyed line of that type in the box `box`.
inline void Txt(ui::Ui& ui, std::string_view key, std::string text, float size, int weight, ui::Color color,
                bool tnum = false, const ui::Style& box = {}, bool ellipsis = false) {
  ui.Key(std::string(key));
  ui.Text(std::move(text), TxtType(size, weight, color, tnum, ellipsis), box);
}

// The accent ink of a sent task: accent-400 in the dark, accent-600 in the light.
inline ui::Color Accent4Or6(const Kit& kit) { return kit.Color(kit.Dark ? "accent-400" : "accent-600"); }

// A 1-wide line along the bottom (dy −1) or top (dy 1) edge, as an inset
// shadow without blur.
inline void EdgeLine(const Kit& kit, ui::Ui& ui, float dy) {
  ui.Current().style.shadows.push_back(
      ui::Shadow{.x = 0, .y = dy, .blur = 0, .spread = 0, .color = kit.Color("separator-border"), .inset = true});
}

}  // namespace kivo::desktopkit::transferparts
