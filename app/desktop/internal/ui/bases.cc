#include "app/desktop/internal/ui/bases.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <string>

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

SliderState SliderBase(Ui& ui, double* value, double min, double max, double step, const Style& style,
                       bool disabled) {
  SliderState s;
  static_cast<ButtonState&>(s) = ButtonBase(ui, style, "slider", disabled);
  if (disabled || !value) return s;
  double before = *value;
  if ((s.pressed || s.clicked) && !s.bounds.Empty()) {
    s.dragging = true;
    double f = std::clamp(static_cast<double>(ui.pointer_x() - s.bounds.x) / s.bounds.w, 0.0, 1.0);
    *value = min + f * (max - min);
  }
  if (step <= 0) step = 1;
  auto clampv = [&](double v) { return std::clamp(v, min, max); };
  if (ui.KeyPressed(s, "ArrowRight") || ui.KeyPressed(s, "ArrowUp")) *value = clampv(*value + step);
  if (ui.KeyPressed(s, "ArrowLeft") || ui.KeyPressed(s, "ArrowDown")) *value = clampv(*value - step);
  if (ui.KeyPressed(s, "Home")) *value = min;
  if (ui.KeyPressed(s, "End")) *value = max;
  s.changed = *value != before;
  ui.Current().value = std::to_string(*value);
  return s;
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
