// A keyed box of a fixed height standing for content that is not built
// (rows or pieces of text outside the window).
//
// Thread-safety: UI thread only.
#pragma once

#include <string>
#include <utility>

#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

// Nothing when `height` is not positive.
inline void keyedGap(ui::Ui& ui, std::string key, float height) {
  if (height <= 0) return;
  ui::Style s;
  s.height = height;
  s.shrink = 0;
  ui.Key(std::move(key));
  ui.Open(ui::Kind::Box, s);
  ui.Close();
}

}  // namespace kivo::desktopui
