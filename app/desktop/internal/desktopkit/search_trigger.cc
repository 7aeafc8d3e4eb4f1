/*
 * Draws the button that stands in for a collapsed search, and the badge with the number of its
 * conditions. searchTrigger opens a row with a button inside, reads the button's state, and
 * derives size, colours and press scale from it before the glyph and the badge are added. The
 * owner's callback runs last, after both elements are closed, so neither is still open when the
 * owner reacts. The press scale carries over from frame to frame, held by ui.Animate under a fixed
 * name.
 */
#include "app/desktop/internal/desktopkit/search_trigger.h"

#include <algorithm>

#include "app/desktop/internal/desktopkit/highlight.h"
#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopkit {

void searchCountBadge(const Kit& kit, ui::Ui& ui, int count) {
  ui::Style s = parts::Pill(15, 4);
  s.background = kit.Color("accent-500");
  ui.Open(ui::Kind::Box, s);
  ui.Current().role = "presentation";
  ui::TextStyle ts;
  ts.family = "RevorIR Inter";
  ts.size = 9.5f;
  ts.weight = 700;
  ts.color = kit.Color("text-on-accent");
  ts.single_line = true;
  ui.Key("n");
  // Clamped before the cast: -1 would otherwise wrap to 18446744073709551615.
  ui.Text(itoaPos(static_cast<uint64_t>(std::max(0, count))), ts, ui::Style{.shrink = 0});
  ui.Close();
}

ui::Interaction searchTrigger(const Kit& kit, ui::Ui& ui, const searchTriggerSpec& s) {
  ui::Style outer;
  outer.axis = ui::Axis::Row;
  outer.align_items = ui::Align::Center;
  outer.shrink = 0;
  ui::Interaction row = ui.Open(ui::Kind::Box, outer);
  ui.Current().role = "search";

  ui::Style bs;
  bs.axis = ui::Axis::Row;
  bs.shrink = 0;
  bs.align_items = ui::Align::Center;
  bs.justify = ui::Align::Center;
  bs.radius = ui::Corners::All(7);
  ui.Key("search-trigger");
  ui::ButtonState b = ui::ButtonBase(ui, bs, "button", s.Disabled);
  ui::Element& e = ui.Current();
  e.label = s.Label;
  e.tooltip = s.Tooltip;
  e.focus_ring_color = kit.Color("border-focus-ring");
  e.focus_ring_offset = 2;
  if (s.ReturnFocus) ui.Focus(b.id);
  // Holding Space looks the same as holding the pointer down.
  bool pressed = !s.Disabled && (b.pressed || b.space_held);
  ui::Color accent = kit.Color("accent-500");
  if (s.Active) {
    e.style.height = 28;
    e.style.padding = ui::Edges::XY(7, 0);
    e.style.gap = 5;
    // Pressed is tested before hovered, because a button held with the pointer is normally both:
    // 22 pressed, 18 hovered, 12 at rest.
    e.style.background = accent.AtPercent(pressed ? 22 : b.hovered ? 18 : 12);
    e.style.border_width = 1;
    e.style.border_color = accent.AtPercent(32);
  } else {
    e.style.width = e.style.height = 28;
  }
  ui::Color glyph = kit.Color("foreground-icon-secondary");
  if (!s.Active) {
    if (s.Disabled) {
      e.style.opacity = 0.35f;
    } else if (pressed) {
      e.style.background = kit.Dark ? ui::Color::Rgba(255, 255, 255, 0x1A) : ui::Color::Rgba(0xEC, 0xEC, 0xF0);
      glyph = kit.Color("foreground-icon-primary");
    } else if (b.hovered) {
      e.style.background = kit.Dark ? ui::Color::Rgba(255, 255, 255, 0x0F) : ui::Color::Rgba(0xF3, 0xF3, 0xF6);
      glyph = kit.Color("foreground-icon-primary");
    }
  }
  // Press feedback: a slight shrink, back with the cubic ease-out.
  static constexpr ui::CubicBezier kEaseOutCubic{1.0 / 3, 1, 2.0 / 3, 1};
  bool reduce = ui.reduced_motion();
  double target = pressed && !reduce ? revorir::Number("press-scale") : 1;
  // The duration follows the direction: press-ms going down, return-ms coming back. Under reduced
  // motion the target stays 1 as well, so the button keeps its size.
  double ms = reduce ? 0 : pressed ? revorir::Number("press-ms") : revorir::Number("return-ms");
  double scale = ui.Animate("toolbar-press-scale", target, ms, kEaseOutCubic);
  if (scale != 1) ui.Current().style.transform.scale = static_cast<float>(scale);

  if (s.Loading) {
    ui.Key("glyph-spin");
    ui::Spinner(ui, s.Active ? 13 : 14, accent);
  } else {
    ui.Key("glyph");
    kit.Icon(ui, "search", s.Active ? 14 : 15, s.Active ? accent : glyph);
  }
  ui.Current().style.shrink = 0;
  ui.Current().role = "presentation";
  // Count can be 0 while Active is set; the badge is then left out instead of showing a 0.
  if (s.Active && s.Count > 0) {
    ui.Key("acnt");
    searchCountBadge(kit, ui, s.Count);
  }
  ui.Close();  // button
  ui.Close();  // row
  if (b.activated && s.OnExpand) s.OnExpand();
  return row;
}

}  // namespace kivo::desktopkit
