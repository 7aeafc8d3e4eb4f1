// Small style pieces the kit's widget files share.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <string>
#include <string_view>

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

// Marks Current() as hidden from assistive technology.
inline void Presentation(ui::Ui& ui) { ui.Current().role = "presentation"; }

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
