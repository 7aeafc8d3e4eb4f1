/*
 * Works out the width left for a toolbar and builds its quiet buttons. ToolbarIconButton hands an
 * empty visible label to ToolbarQuietButton, which opens a button base, has dressQuietButton style
 * and fill it, then closes it. dressQuietButton writes to ui.Current(), so the button must still
 * be the open element when it is called. It settles names, size and state first, then colours and
 * press scale, then adds the children.
 */
#include "app/desktop/internal/desktopkit/toolbar.h"

#include <algorithm>

namespace kivo::desktopkit {

// A 1000 wide window at scale 1 with 344 reserved and a 32 wide trailing control leaves 656 - 16 -
// 8 - 32 = 600. The comparisons are strict, so 600 is not yet Compact; the classes nest, so a
// Narrow toolbar is Compact too.
ToolbarMetrics ToolbarLayoutWithHost(ui::Ui& ui, float scale, float reserved, float leading, float trailing) {
  float w = ui.width();
  if (scale > 0) w /= scale;
  float x = std::max(0.f, w - reserved);
  float lead_pad = leading > 0 ? 8 : 16;
  float trail_pad = trailing > 0 ? 8 : 16;
  ToolbarMetrics m;
  m.AvailWidth = std::max(0.f, x - lead_pad - trail_pad - leading - trailing);
  m.Compact = m.AvailWidth < 600;
  m.Narrow = m.AvailWidth < 480;
  m.UltraNarrow = m.AvailWidth < 360;
  return m;
}

// The dark fill is white at alpha 15 of 255, so the surface below shows through; the light one is
// opaque.
ui::Color quietHoverFill(bool dark) {
  return dark ? ui::Color::Rgba(255, 255, 255, 0x0F) : ui::Color::Rgba(0xF3, 0xF3, 0xF6);
}
ui::Color quietPressFill(bool dark) {
  return dark ? ui::Color::Rgba(255, 255, 255, 0x1A) : ui::Color::Rgba(0xEC, 0xEC, 0xF0);
}

void dressQuietButton(const Kit& kit, ui::Ui& ui, const ui::ButtonState& b, std::string_view label,
                      const quietButtonSpec& spec) {
  std::string access = spec.Label.empty() ? std::string(label) : spec.Label;
  // With no Tooltip, an icon-only button shows its accessible label; one with visible text gets
  // none.
  std::string tooltip = spec.Tooltip.empty() && label.empty() ? access : spec.Tooltip;
  bool disabled = spec.Disabled || spec.Busy;

  // Disabled buttons ignore presses and hovers (the base already drops
  // clicks and presses; hover is dropped here).
  bool hovered = b.hovered && !disabled;
  bool pressed = !disabled && (b.pressed || b.space_held);
  {
    ui::Element& e = ui.Current();
    e.label = access;
    e.disabled = disabled;
    e.focusable = !disabled;
    e.busy = spec.Busy;
    e.focus_ring_color = kit.Color("border-focus-ring");
    e.focus_ring_offset = 2;
    if (!tooltip.empty()) e.tooltip = tooltip;
    ui::Style& s = e.style;
    s.axis = ui::Axis::Row;
    s.align_items = ui::Align::Center;
    s.justify = ui::Align::Center;
    s.shrink = 0;
    if (!label.empty()) {
      bool small = spec.Size == SizeSmall;
      s.height = small ? 28 : 32;
      s.padding = ui::Edges::XY(small ? 8 : 10, 0);
      s.gap = small ? 5 : 6;
      s.radius = ui::Corners::All(small ? 7 : 8);
      if (spec.Wrap) {
        // Keep the fixed height as the minimum before it turns auto: a small button starts at 28
        // and grows with its lines.
        s.min_height = s.height;
        s.height = ui::kAuto;
        s.padding.top = s.padding.bottom = 5;
      }
    } else {
      // Without a visible label the button is a 28 square, whatever spec.Size says.
      s.width = s.height = 28;
      s.radius = ui::Corners::All(7);
    }
  }

  ui::Color icon = kit.Color("foreground-icon-secondary");
  ui::Color text = kit.Color("text-secondary");
  // A Tint with alpha 0 counts as unset and leaves the secondary colours.
  if (spec.Tinted && !disabled && spec.Tint.a > 0) icon = text = spec.Tint;
  ui::Color fill;
  float opacity = 1;
  // Busy also sets disabled, so it is tested first; otherwise a busy button would fade to 0.35
  // instead of 0.65.
  if (spec.Busy) {
    opacity = 0.65f;
  } else if (disabled) {
    opacity = 0.35f;
  } else if (pressed || hovered) {
    fill = pressed ? quietPressFill(kit.Dark) : quietHoverFill(kit.Dark);
    if (!spec.Tinted) {
      icon = kit.Color("foreground-icon-primary");
      text = kit.Color("text-primary");
    }
  }

  // Press feedback: a slight shrink, back with the cubic ease-out.
  static constexpr ui::CubicBezier kEaseOutCubic{1.0 / 3, 1, 2.0 / 3, 1};
  bool reduce = ui.reduced_motion();
  double target = pressed && !reduce ? revorir::Number("press-scale") : 1;
  // Shrinking and returning have their own durations; reduced motion holds the scale at 1 with no
  // duration.
  double ms = reduce ? 0 : pressed ? revorir::Number("press-ms") : revorir::Number("return-ms");
  double scale = ui.Animate("toolbar-press-scale", target, ms, kEaseOutCubic);
  {
    ui::Style& s = ui.Current().style;
    s.background = fill;
    s.opacity = opacity;
    if (scale != 1) s.transform.scale = static_cast<float>(scale);
  }

  if (spec.Busy) {
    ui.Key("busy");
    ui::Spinner(ui, 15, icon);
    ui.Current().role = "presentation";
  } else if (!spec.Icon.empty()) {
    ui.Key("ic");
    kit.Icon(ui, spec.Icon, 15, icon);
  }
  if (!label.empty()) {
    ui.Key("lbl");
    kit.Text(ui, std::string(label), {.Role = TextSmall, .Strong = true, .SingleLine = !spec.Wrap});
    // Current() is now the text just added, not the button.
    ui.Current().text_style.color = text;
  }
  if (!spec.Hint.empty()) {
    ui::Style chip;
    chip.padding = ui::Edges::XY(5, 1.5f);
    chip.radius = ui::Corners::All(5);
    chip.background = kit.workspaceCanvas();
    chip.border_width = 1;
    chip.border_color = kit.Color("separator-border");
    chip.shrink = 0;
    ui.Key("hint");
    ui.Open(ui::Kind::Box, chip);
    ui.Current().role = "presentation";
    ui::TextStyle ts;
    revorir::dressType(ts, "caption-1-medium");
    // These replace values from dressType, so they must come after it.
    ts.size = 10;
    ts.line_height = 0;
    ts.letter_spacing = 0;
    ts.weight = 500;
    ts.color = kit.Color("text-tertiary");
    ts.single_line = true;
    ui.Text(spec.Hint, ts);
    ui.Close();
  }
}

ui::ButtonState ToolbarQuietButton(const Kit& kit, ui::Ui& ui, std::string_view label,
                                   const ToolbarQuietButtonProps& p) {
  quietButtonSpec spec{.Size = SizeSmall,
                       .Icon = p.Icon,
                       .Label = p.Label,
                       .Tooltip = p.Tooltip,
                       .Hint = p.Hint,
                       .Tinted = p.Tinted,
                       .Tint = p.Tint,
                       .Disabled = p.Disabled,
                       .Busy = p.Busy};
  // Same condition as `disabled` in dressQuietButton: the two must agree, or a button that looks
  // disabled could still report clicks.
  ui::ButtonState b = ui::ButtonBase(ui, {}, "button", p.Disabled || p.Busy);
  dressQuietButton(kit, ui, b, label, spec);
  ui.Close();
  return b;
}

// The icon button is the quiet button with no visible label and no hint.
ui::ButtonState ToolbarIconButton(const Kit& kit, ui::Ui& ui, const ToolbarIconButtonProps& p) {
  return ToolbarQuietButton(kit, ui, "", {.Icon = p.Icon, .Label = p.Label, .Tooltip = p.Tooltip, .Tinted = p.Tinted,
                                          .Tint = p.Tint, .Disabled = p.Disabled, .Busy = p.Busy});
}

}  // namespace kivo::desktopkit
