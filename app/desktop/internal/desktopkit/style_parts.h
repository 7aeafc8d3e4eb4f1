// Small style pieces the kit's widget files share.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopkit::parts {

// A row whose children are centred across it, `gap` apart.
inline ui::Style Row(float gap) {
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.gap = gap;
  s.align_items = ui::Align::Center;
  return s;
}

// A count pill `height` tall and at least as wide, its figures centred
// `pad` in from each end; it does not shrink.
inline ui::Style Pill(float height, float pad) {
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.min_width = height;
  s.height = height;
  s.padding = ui::Edges::XY(pad, 0);
  s.radius = ui::Corners::All(height / 2);
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Center;
  s.shrink = 0;
  return s;
}

// The box of a small square icon button: `side` wide, corners `radius`,
// its glyph centred; it does not shrink.
inline ui::Style IconButtonBox(float side, float radius) {
  ui::Style s;
  s.width = s.height = side;
  s.radius = ui::Corners::All(radius);
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Center;
  s.shrink = 0;
  return s;
}

// A square tile `side` wide filled with `fill`, corners `radius`, what it
// holds centred; it does not shrink (an icon's tile, a count badge).
inline ui::Style FilledTile(float side, float radius, ui::Color fill) {
  ui::Style s = IconButtonBox(side, radius);
  s.background = fill;
  return s;
}

// Marks Current() as hidden from assistive technology.
inline void Presentation(ui::Ui& ui) { ui.Current().role = "presentation"; }

// An empty box keyed `key` and styled by `box`, hidden from assistive
// technology: a drawn mark, separator or spacer.
inline void Decoration(ui::Ui& ui, std::string key, const ui::Style& box) {
  ui.Key(std::move(key));
  ui.Open(ui::Kind::Box, box);
  Presentation(ui);
  ui.Close();
}

// The name of a status row: a growing box `key` (a row, `gap` apart) that
// holds the text `text_key`, which gives up its width first and carries
// its whole text as a tooltip for when it is cut. The box is left open
// for what follows the name in it; the caller closes it.
inline void OpenRowName(ui::Ui& ui, std::string_view key, float gap, std::string_view text_key,
                        const std::string& text, const ui::TextStyle& ts) {
  ui::Style box = Row(gap);
  box.grow = 1;
  box.min_width = 0;
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, box);
  ui::Style give;
  give.min_width = 0;
  give.shrink = 1;
  ui.Key(std::string(text_key));
  ui.Text(text, ts, give);
  ui.Current().tooltip = text;
}

}  // namespace kivo::desktopkit::parts
