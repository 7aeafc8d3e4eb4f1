// What the split view hands its toolbar row each frame: the props and the
// values it derived from them, and the builder of the sidebar toggle.
#pragma once

#include <functional>

#include "app/desktop/internal/desktopkit/split_view.h"

namespace kivo::desktopkit {

struct SplitFrame {
  const SplitViewProps* props = nullptr;
  float W = 0;  // content width
  bool collapsed = false, overlay_mode = false, has_rail = false, rail_shown = false;
  float S = 0, sidebar_target = 0;
  bool back_needed = false, drawer_open = false;
  double q = 0;  // drawer progress
  std::function<void()> toggle;  // builds the sidebar toggle (or nothing)
};

// Leading host controls sit in the sidebar's caption row.
bool splitLeadingInSidebar(const SplitFrame& f);

void splitToolbarRow(const Kit& kit, ui::Ui& ui, const SplitFrame& f);

}  // namespace kivo::desktopkit
