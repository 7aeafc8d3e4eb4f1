/*
 * Gives buttons their colours, metrics and children from the kit's tables. Button and LinkButton
 * open a base with ui::ButtonBase, hand its state to the matching Dress function and close the
 * element; CloseButton does all of this itself. The Dress functions write to ui.Current(), so the
 * button must be the current element when they start. Hover and press come from the ButtonState of
 * the same frame, and an unknown variant or size ends in Fatal.
 */
#include "app/desktop/revorir/button.h"

#include <cairo.h>

namespace kivo::revorir {
namespace {

// Everything but xs gets the medium type, so a bad size is not caught here; both callers run
// Geometry first, which rejects it.
const char* TypeFor(std::string_view size) { return size == "xs" ? "caption-1-semibold" : "body-medium"; }

// The icon is marked as presentation because the button element already carries the label.
void KitIcon(ui::Ui& ui, const std::string& key, const std::string& name, float size, ui::Color color) {
  ui.Key(key);
  ui.AddIcon(IconSVG(name), size, color);
  ui.Current().hidden = false;
  ui.Current().role = "presentation";
}

}  // namespace

void DressButton(const Kit& kit, ui::Ui& ui, const ui::ButtonState& b, std::string_view text, ButtonOptions o) {
  if (o.Variant.empty()) o.Variant = "primary";
  if (o.Size.empty()) o.Size = "medium";
  const std::string& v = o.Variant;
  // Checked up front because the last branch of the colour choice takes whatever is left as ghost.
  if (v != "primary" && v != "secondary" && v != "ghost" && v != "danger") {
    Fatal("revorir: unknown button variant " + v);
  }
  const Metrics& m = Geometry("button", o.Size);
  // An icon or a Leading callback without text makes the button icon-only even when the flag is
  // unset.
  bool icon_only = o.IconOnly || (text.empty() && (!o.Icon.empty() || o.Leading));
  bool disabled = o.Disabled || o.Busy;
  std::string label = o.Label.empty() ? std::string(text) : o.Label;
  // Text counts as the label even when it is not drawn, so IconOnly with text passes, while an
  // icon with neither text nor Label stops here.
  if (icon_only && label.empty()) Fatal("revorir: icon-only button requires Label");

  ui::Element& e = ui.Current();
  e.label = label;
  e.disabled = disabled;
  e.focusable = !disabled;
  e.busy = o.Busy;
  ui::Style& s = e.style;
  s.axis = ui::Axis::Row;
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Center;
  s.height = m.Height;
  s.padding = ui::Edges::XY(m.PaddingX, m.PaddingY);
  s.radius = ui::Corners::All(m.Radius);
  s.gap = m.Gap;
  s.shrink = 0;
  // The height doubles as the width and the padding goes, so a medium button is a 36 by 36 square
  // with its 20 px icon centred.
  if (icon_only) {
    s.width = s.height = m.Height;
    s.padding = {};
  }
  ui::TextStyle ts;
  dressType(ts, TypeFor(o.Size));

  bool pressed = b.pressed || b.space_held;
  // Later assignments win: disabled beats active, and active beats hover. The result is also part
  // of the gradient's name, as in button-primary-hover, so these words must match the kit's names.
  std::string state = b.hovered ? "hover" : "default";
  if (pressed) state = "active";
  if (disabled) state = "disabled";

  ui::Color text_color = kit.Color(v == "danger" ? "text-on-danger" : "text-on-accent");
  float color_ms = Number("color-ms");
  bool reduced = ui.reduced_motion();
  if (v == "primary" || v == "danger") {
    auto [from, to] = kit.Gradient("button-" + v + "-" + state);
    // A duration of 0 makes the colours land at once. Pressing and disabling are immediate, while
    // hovering and letting go blend over color-ms.
    bool direct = state == "active" || disabled || reduced;
    from = ui.AnimateColor("gradient-start", from, direct ? 0 : color_ms, kColorEase);
    to = ui.AnimateColor("gradient-end", to, direct ? 0 : color_ms, kColorEase);
    ui.Current().style.gradient = ui::Gradient{180, from, to};
    text_color = disabled ? kit.Color(v == "primary" ? "button-primary-disabled-foreground" : "foreground-disabled-danger")
                          : text_color;
  } else if (v == "secondary") {
    const char* bg = disabled ? "background-primary-disabled"
                     : state == "hover" ? "background-primary-hover"
                     : state == "active" ? "background-primary-active"
                                         : "background-primary-default";
    // There is no disabled border: the state is then neither hover nor active, so the default one
    // stays even under the pointer.
    const char* border = state == "hover" ? "border-button-hover" : state == "active" ? "border-button-active"
                                                                                     : "border-button-default";
    ui::Style& st = ui.Current().style;
    st.background = kit.Color(bg);
    st.border_width = Number("button-secondary-border");
    st.border_color = kit.Color(border);
    text_color = kit.Color(disabled ? "text-tertiary" : "text-primary");
  } else {
    const char* bg = disabled ? "button-ghost-disabled"
                     : state == "hover" ? "button-ghost-hover"
                     : state == "active" ? "button-ghost-active"
                                         : "button-ghost-background";
    ui.Current().style.background = kit.Color(bg);
    text_color = kit.Color(disabled ? "button-ghost-disabled-foreground" : "button-ghost-foreground");
  }
  // Busy counts as disabled, so this replaces the disabled ink picked above; the spinner and the
  // label both use it.
  if (o.Busy) text_color = kit.Color("text-primary");
  ts.color = text_color;
  {
    ui::Element& el = ui.Current();
    el.style.transition_ms = reduced ? 0 : color_ms;
    if (!disabled && v != "ghost") kit.shadows(el.style, "xs");
    el.focus_ring_color = kit.Color("border-focus-ring");
    el.focus_ring_offset = 2;
  }
  // Press scale, set before children are added (Current() moves on).
  double target = pressed && !disabled ? Number("press-scale") : 1.0;
  // A target below 1 means the button is going down. Press and return have their own durations,
  // 220 and 420 ms by the tests.
  double ms = target < 1 ? Number("press-ms") : Number("return-ms");
  // Under reduced motion the target is pinned to 1, so a press shows only in the colours.
  double scale = ui.Animate("scale", reduced ? 1.0 : target, ms, ui::CubicBezier(0.4, 0, 0.2, 1));
  ui.Current().style.transform.scale = static_cast<float>(scale);

  // One leading slot, filled by the first that applies: spinner, Leading callback, named icon. A
  // busy button thus loses its icon but keeps its label.
  if (o.Busy) {
    ui.Key("busy");
    ui::Spinner(ui, m.IconSize, text_color);
  } else if (o.Leading) {
    o.Leading(ui, m.IconSize);
  } else if (!o.Icon.empty()) {
    KitIcon(ui, "leading", o.Icon, m.IconSize, text_color);
  }
  // The trailing icon belongs to this block, so an icon-only button drops it along with the label.
  if (!icon_only) {
    ui::Style box;
    // This adds to the button's own padding: at medium, 8 + 4 puts the text 12 from the edge when
    // no icon precedes it.
    float pad = Number("button-label-padding-" + o.Size);
    box.padding = ui::Edges::XY(pad, 0);
    box.shrink = 1;
    ui.Key("label");
    ui.Open(ui::Kind::Box, box);
    ts.single_line = true;
    ui::Style tb;
    tb.transition_ms = reduced ? 0 : color_ms;
    ui.Key("text");
    ui.Text(std::string(text), ts, tb);
    ui.Close();
    if (!o.TrailingIcon.empty()) KitIcon(ui, "trailing", o.TrailingIcon, m.IconSize, text_color);
  }
}

ui::ButtonState Button(const Kit& kit, ui::Ui& ui, std::string_view text, ButtonOptions o) {
  // ButtonBase has to be told about disabled and busy itself, since the state it returns is
  // settled before DressButton marks the element.
  ui::ButtonState b = ui::ButtonBase(ui, {}, "button", o.Disabled || o.Busy);
  DressButton(kit, ui, b, text, std::move(o));
  ui.Close();
  return b;
}

// Lighter than DressButton: no fixed height, padding, background or press scale, and Variant and
// TrailingIcon are not read. The button metrics serve only for the icon size.
void DressLinkButton(const Kit& kit, ui::Ui& ui, const ui::ButtonState& b, std::string_view text,
                     ButtonOptions o) {
  if (o.Size.empty()) o.Size = "medium";
  const Metrics& m = Geometry("button", o.Size);
  bool disabled = o.Disabled || o.Busy;
  ui::Element& e = ui.Current();
  e.label = o.Label.empty() ? std::string(text) : o.Label;
  e.disabled = disabled;
  e.focusable = !disabled;
  e.busy = o.Busy;
  e.style.axis = ui::Axis::Row;
  e.style.align_items = ui::Align::Center;
  e.style.gap = 4;
  e.style.radius = ui::Corners::All(4);
  e.style.padding = {};
  e.style.shrink = 0;
  e.focus_ring_color = kit.Color("border-focus-ring");
  e.focus_ring_offset = 2;
  // The last match wins, so a link disabled while held down shows the tertiary ink.
  const char* c = "accent-600";
  if (b.pressed) c = "accent-800";
  if (disabled) c = "text-tertiary";
  ui::TextStyle ts;
  dressType(ts, TypeFor(o.Size));
  ts.color = kit.Color(c);
  if (o.Leading) {
    o.Leading(ui, m.IconSize);
  } else if (!o.Icon.empty()) {
    KitIcon(ui, "leading", o.Icon, m.IconSize, ts.color);
  }
  if (!o.IconOnly) {
    ts.single_line = true;
    ts.underline = b.hovered && !disabled;
    ui.Key("label");
    ui.Text(std::string(text), ts);
  }
}

ui::ButtonState LinkButton(const Kit& kit, ui::Ui& ui, std::string_view text, ButtonOptions o) {
  ui::ButtonState b = ui::ButtonBase(ui, {}, "link", o.Disabled || o.Busy);
  DressLinkButton(kit, ui, b, text, std::move(o));
  ui.Close();
  return b;
}

ui::ButtonState CloseButton(const Kit& kit, ui::Ui& ui, std::string_view size, std::string_view label,
                            bool disabled) {
  if (size.empty()) size = "xs";
  const auto& table = Tables().close_metrics;
  auto it = table.find(size);
  if (it == table.end()) Fatal("revorir: unknown CloseButton size " + std::string(size));
  // The button draws only a cross, so the label is the only thing that names it.
  if (label.empty()) Fatal("revorir: CloseButton requires Label");
  const closeButtonMetrics cm = it->second;
  ui::Style s;
  s.width = s.height = cm.container;
  s.shrink = 0;
  // Half the side makes the box a circle, for example a radius of 10 for the 20 px size.
  s.radius = ui::Corners::All(cm.container / 2);
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Center;
  s.background = kit.Color("background-tertiary-default");
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", disabled);
  ui::Element& e = ui.Current();
  e.label = std::string(label);
  e.focus_ring_color = kit.Color("border-focus-ring");
  e.focus_ring_offset = 2;
  if (disabled) e.style.opacity = 0.5f;
  bool reduced = ui.reduced_motion();
  float color_ms = Number("color-ms");
  e.style.transition_ms = reduced ? 0 : color_ms;
  ui::Color ink = kit.Color(!disabled && (b.hovered || b.pressed) ? "text-primary" : "foreground-icon-secondary");
  // The ink runs through a channel because the glyph is painted by a callback, which needs the
  // blended colour of this very frame.
  ink = ui.AnimateColor("close-ink", ink, reduced ? 0 : color_ms, kColorEase);
  ui::Style g;
  g.width = g.height = cm.glyph;
  g.shrink = 0;
  ui.Key("glyph");
  ui.Open(ui::Kind::Box, g);
  ui::Element& ge = ui.Current();
  // Packs the ink as RGBA, so #0A0A0A at full alpha gives 0x0A0A0AFF and the key changes with each
  // step of the blend. Widening before the shift keeps a red of 128 or more from overflowing an
  // int.
  ge.paint_key = (uint64_t{ink.r} << 24) | (uint64_t{ink.g} << 16) | (uint64_t{ink.b} << 8) | ink.a;
  // The element keeps this callback after CloseButton returns, so the metrics and the ink are
  // captured by value.
  ge.draw = [cm, ink](ui::Painter& p, const ui::Rect& r) {
    // Both diagonals stay inset from the glyph box: with a glyph of 10 and an inset of 1 they
    // would run between 1 and 9.
    float a = cm.inset, z = cm.glyph - cm.inset;
    p.StrokeLine(r.x + a, r.y + a, r.x + z, r.y + z, cm.strokeWidth, ink);
    p.StrokeLine(r.x + z, r.y + a, r.x + a, r.y + z, cm.strokeWidth, ink);
  };
  ui.Close();
  ui.Close();
  return b;
}

}  // namespace kivo::revorir
