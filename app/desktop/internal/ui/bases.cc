#include "app/desktop/internal/ui/bases.h"

#include <cairo.h>

#include <cmath>

#include "app/desktop/internal/ui/painter.h"

namespace kivo::ui {

ButtonState ButtonBase(Ui& ui, const Style& style, std::string_view role, bool disabled) {
  ButtonState b;
  static_cast<Interaction&>(b) = ui.Open(Kind::Box, style);
  Element& e = ui.Current();
  e.role = std::string(role);
  e.hit = true;
  e.focusable = !disabled;
  e.disabled = disabled;
  if (disabled) {
    b.clicked = b.pressed = false;
    return b;
  }
  b.space_held = b.focused && ui.KeyHeld("space");
  b.activated = b.clicked || ui.KeyPressed(b, "Enter") || ui.KeyReleased(b, "Space");
  return b;
}

ToggleState ToggleBase(Ui& ui, bool* value, const Style& style, std::string_view role, bool disabled) {
  ToggleState t;
  static_cast<ButtonState&>(t) = ButtonBase(ui, style, role, disabled);
  if (t.activated && value) {
    *value = !*value;
    t.changed = true;
  }
  ui.Current().checked = value && *value;
  return t;
}

void Spinner(Ui& ui, float size, Color color) {
  Style s;
  s.width = s.height = size;
  s.shrink = 0;
  ui.Open(Kind::Box, s);
  Element& e = ui.Current();
  e.hidden = false;
  e.role = "progressbar";
  // One turn a second, drawn at 60 steps a turn.
  double turn = std::fmod(ui.time_ms() / 1000.0, 1.0);
  e.paint_key = static_cast<uint64_t>(turn * 60);
  e.draw = [turn, color](Painter& p, const Rect& r) {
    cairo_t* cr = p.cairo();
    double lw = std::max(1.5, r.w / 8.0);
    double rad = r.w / 2 - lw / 2;
    double a0 = turn * 2 * M_PI;
    cairo_new_path(cr);
    cairo_arc(cr, r.x + r.w / 2, r.y + r.h / 2, rad, a0, a0 + 1.5 * M_PI);
    cairo_set_source_rgba(cr, color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0);
    cairo_set_line_width(cr, lw);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_stroke(cr);
  };
  ui.Close();
  ui.RequestFrameAfter(1000.0 / 60);
}

}  // namespace kivo::ui
