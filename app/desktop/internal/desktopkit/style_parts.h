// Small style pieces the kit's widget files share.
//
// Thread-safety: the window's UI thread.
#pragma once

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

}  // namespace kivo::desktopkit::parts
