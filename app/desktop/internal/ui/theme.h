// Theme: the element layer's own look for what it draws by itself (focus
// rings, scroll bars, selections, toolkit-drawn menus): colour roles, the
// default font and a few sizes. A design system fills it from its tokens;
// Light() and Dark() are the built-in themes it starts from.
#pragma once

#include <string>

#include "app/desktop/internal/ui/color.h"

namespace kivo::ui {

struct Theme {
  std::string font_family = "Inter";
  float font_size = 13;
  Color window_background, text, muted_text, surface, surface_hovered, surface_pressed, border, focus_ring,
      accent, text_on_accent, accent_hovered, accent_pressed, accent_inactive, danger, success, warning,
      selection, inverse_surface, inverse_text, scrollbar;
  float focus_ring_width = 2;
  float focus_ring_offset = 1;
  float radius = 6;
  float scrollbar_width = 6;
  bool dark = false;

  static Theme Light();
  static Theme Dark();
};

// How menus are shown: drawn by the element layer, or by the platform.
enum class MenuPresentation { Toolkit, Native };

}  // namespace kivo::ui
