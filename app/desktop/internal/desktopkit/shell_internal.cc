#include "app/desktop/internal/desktopkit/shell_internal.h"

#include "app/desktop/internal/ui/tooltip.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::desktopkit {

void shellTooltip(const Kit& kit, ui::Ui& ui, const ui::Interaction& anchor, std::string_view text,
                  TipSide side) {
  if (text.empty()) return;
  ui::TooltipOptions o;
  if (side == TipSide::Right) o.placement = {ui::Side::Right, ui::Align::Center, 8, 8};
  o.style.padding = ui::Edges::XY(8, 5);
  o.style.radius = ui::Corners::All(6);
  o.style.background = kit.Color("background-popover");
  o.style.border_width = 1;
  o.style.border_color = kit.Color("separator-border");
  o.style.z = 100;
  std::string t(text);
  ui::TooltipBase(ui, anchor, o, [&] {
    ui.Current().role = "tooltip";
    ui::TextStyle ts;
    ts.color = kit.Color("text-primary");
    revorir::dressType(ts, "caption-1-regular");
    ts.single_line = true;
    ui.Text(t, ts);
  });
}

ui::Color shellQuietHover(const Kit& kit) {
  return kit.Dark ? ui::Color::Rgba(255, 255, 255, 0x0F) : ui::Color::Rgba(0xF3, 0xF3, 0xF6);
}
ui::Color shellQuietPress(const Kit& kit) {
  return kit.Dark ? ui::Color::Rgba(255, 255, 255, 0x1A) : ui::Color::Rgba(0xEC, 0xEC, 0xF0);
}

namespace {

bool QuietButton(const Kit& kit, ui::Ui& ui, std::string_view label, std::string_view icon,
                 std::string_view accessible, std::string_view tooltip, bool keep_focus) {
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Center;
  s.shrink = 0;
  s.height = 28;
  if (label.empty()) {
    s.width = 28;
  } else {
    s.padding = ui::Edges::XY(8, 0);
    s.gap = 5;
  }
  s.radius = ui::Corners::All(7);
  uint64_t focus_before = ui.focused();
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
  ui::Element& e = ui.Current();
  e.label = std::string(accessible);
  e.tooltip = std::string(tooltip);
  e.focus_ring_color = kit.Color("border-focus-ring");
  e.focus_ring_offset = 2;
  bool pressed = b.pressed || b.space_held;
  ui::Color icon_c = kit.Color("foreground-icon-secondary");
  ui::Color text_c = kit.Color("text-secondary");
  if (pressed || b.hovered) {
    e.style.background = pressed ? shellQuietPress(kit) : shellQuietHover(kit);
    icon_c = kit.Color("foreground-icon-primary");
    text_c = kit.Color("text-primary");
  }
  double scale = ui.Animate("toolbar-press-scale", pressed && !ui.reduced_motion() ? revorir::Number("press-scale") : 1,
                            ui.reduced_motion() ? 0 : revorir::Number(pressed ? "press-ms" : "return-ms"),
                            kEaseOutCubicCurve);
  if (scale != 1) e.style.transform.scale = static_cast<float>(scale);
  // Children below may move the tree's storage: `e` is not used after.
  if (!icon.empty()) {
    ui.Key("ic");
    kit.Icon(ui, icon, 15, icon_c);
    ui.Current().role = "presentation";
  }
  if (!label.empty()) {
    ui.Key("lbl");
    kit.Text(ui, std::string(label), TextOptions{.Role = TextSmall, .Strong = true, .SingleLine = true});
    ui.Current().text_style.color = text_c;
  }
  ui.Close();
  if (keep_focus && b.clicked && ui.focused() != focus_before) ui.Focus(focus_before);
  shellTooltip(kit, ui, b, tooltip);
  return b.activated;
}

}  // namespace

bool quietIconButton(const Kit& kit, ui::Ui& ui, const QuietIconButton& b) {
  std::string tip = b.Tooltip.empty() ? b.Label : b.Tooltip;
  return QuietButton(kit, ui, {}, b.Icon, b.Label, tip, b.KeepFocus);
}

bool quietLabelButton(const Kit& kit, ui::Ui& ui, std::string_view label, std::string_view icon) {
  return QuietButton(kit, ui, label, icon, label, {}, false);
}

}  // namespace kivo::desktopkit
