// The collapsed search trigger: the one toolbar button that stands for the
// whole token search field in narrow windows. It says whether a search is
// active (an accent look, with a badge counting the conditions) and asks
// its owner to expand the search when clicked. Also the count badge the
// token search field's filter button reuses.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <functional>
#include <string>

#include "app/desktop/internal/desktopkit/kit.h"

namespace kivo::desktopkit {

// 15 high, at least 15 wide, the count's digits at 9.5 bold on the accent;
// hidden from accessibility (the owner's label carries the meaning).
void searchCountBadge(const Kit& kit, ui::Ui& ui, int count);

struct searchTriggerSpec {
  std::string Label;
  std::string Tooltip;
  int Count = 0;  // conditions set; a badge when above 0
  bool Active = false;
  bool Loading = false;
  bool Disabled = false;
  bool ReturnFocus = false;  // focus the button in this frame
  std::function<void()> OnExpand;
};
// The outer row (role search) holding the button "search-trigger".
ui::Interaction searchTrigger(const Kit& kit, ui::Ui& ui, const searchTriggerSpec& s);

}  // namespace kivo::desktopkit
