#include "app/desktop/internal/desktopkit/controls.h"

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopkit/row_title.h"
#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/revorir/button.h"
#include "app/desktop/revorir/segmented.h"
#include "app/desktop/revorir/select.h"
#include "app/desktop/revorir/slider.h"
#include "app/desktop/revorir/toggle.h"

namespace kivo::desktopkit {

void dressButton(const Kit& kit, ui::Ui& ui, const ui::ButtonState& b, std::string_view text, const ButtonProps& p) {
  if (p.Variant == ButtonQuiet) {
    dressQuietButton(kit, ui, b, text,
                     quietButtonSpec{.Size = p.Size,
                                     .Icon = p.Icon,
                                     .Label = p.Label,
                                     .Tooltip = p.Tooltip,
                                     .Disabled = p.Disabled,
                                     .Busy = p.Busy});
    return;
  }
  revorir::ButtonOptions o;
  switch (p.Variant) {
    case ButtonPrimary: o.Variant = "primary"; break;
    case ButtonDanger: o.Variant = "danger"; break;
    default: o.Variant = "secondary"; break;
  }
  o.Size = p.Size == SizeSmall ? "small" : "medium";
  o.Label = p.Label;
  o.IconOnly = text.empty();
  o.Disabled = p.Disabled;
  o.Busy = p.Busy;
  bool disabled = p.Disabled || p.Busy;
  if (!p.Icon.empty()) {
    // The icon takes the colour of the button's text, as the design
    // system's own icons do.
    const char* ink = "text-primary";
    switch (p.Variant) {
      case ButtonPrimary: ink = disabled ? "button-primary-disabled-foreground" : "text-on-accent"; break;
      case ButtonDanger: ink = disabled ? "foreground-disabled-danger" : "text-on-danger"; break;
      case ButtonLink: ink = disabled ? "text-tertiary" : b.pressed ? "accent-800" : "accent-600"; break;
      default: ink = disabled ? "text-tertiary" : "text-primary"; break;
    }
    ui::Color color = kit.Color(ink);
    std::string icon = p.Icon;
    o.Leading = [&kit, icon, color](ui::Ui& u, float size) {
      u.Key("host-icon");
      kit.Icon(u, icon, size, color);
    };
  }
  int button = ui.CurrentIndex();
  if (p.Variant == ButtonLink) {
    revorir::DressLinkButton(kit.rv(), ui, b, text, std::move(o));
  } else {
    revorir::DressButton(kit.rv(), ui, b, text, std::move(o));
  }
  // Dressing added children: the tooltip belongs to the button itself.
  std::string tooltip = !p.Tooltip.empty() ? p.Tooltip : text.empty() ? p.Label : std::string();
  if (!tooltip.empty()) ui.ElementAt(button).tooltip = tooltip;
}

ui::ButtonState Button(const Kit& kit, ui::Ui& ui, std::string_view text, const ButtonProps& p) {
  ui::ButtonState b = ui::ButtonBase(ui, {}, "button", p.Disabled || p.Busy);
  dressButton(kit, ui, b, text, p);
  ui.Close();
  return b;
}

ui::ButtonState RemoveButton(const Kit& kit, ui::Ui& ui, std::string_view label) {
  ui::ButtonState b = ui::ButtonBase(ui, parts::IconButtonBox(20, 4), "button", false);
  ui::Element& e = ui.Current();
  e.label = std::string(label);
  e.tooltip = std::string(label);
  e.style.opacity = b.hovered ? 1 : 0.7f;
  ui.Key("x");
  kit.glyph(ui, "close", 10, kit.Color("text-secondary"));
  ui.Close();
  return b;
}

ui::ToggleState Checkbox(const Kit& kit, ui::Ui& ui, bool* value, std::string_view label, bool hide_label,
                         bool disabled) {
  return revorir::Checkbox(
      kit.rv(), ui, value,
      revorir::CheckboxOptions{.Label = std::string(label), .HideLabel = hide_label, .Disabled = disabled});
}

ui::SliderState Slider(const Kit& kit, ui::Ui& ui, double* value, const SliderProps& p) {
  double step = p.Step > 0 ? p.Step : (p.Max - p.Min) / 100;
  if (!p.Compact) {
    revorir::SliderOptions o;
    o.Label = p.Label;
    o.HideLabel = NamedByRow(p.Label);
    o.Min = p.Min;
    o.Max = p.Max;
    o.Step = step;
    o.HideValue = p.HideValue;
    return revorir::Slider(kit.rv(), ui, value, o);
  }
  if (!value) Fatal("desktopkit: compact Slider requires Value");
  ui::Style s;
  s.height = 28;
  s.width = 74;
  s.shrink = 0;
  ui.Key("slider");
  // With Min >= Max the base has no range to move in: an empty track.
  double hi = p.Max > p.Min ? p.Max : p.Min;
  ui::SliderState st = ui::SliderBase(ui, value, p.Min, hi, step, s, false);
  ui::Element& e = ui.Current();
  e.label = p.Label;
  e.focus_ring = false;
  double f = p.Min < p.Max ? std::clamp((*value - p.Min) / (p.Max - p.Min), 0.0, 1.0) : 0.0;
  if (std::isnan(f)) f = 0;
  auto part = [&](const char* key, ui::Style ps) {
    ps.absolute = true;
    parts::Decoration(ui, key, ps);
  };
  ui::Style track;
  track.left = 0;
  track.right = 0;
  track.top = 12;
  track.height = 4;
  track.radius = ui::Corners::All(2);
  track.background = kit.Color(st.hovered ? "background-tertiary-hover" : "background-tertiary-default");
  part("track", track);
  ui::Style fill;
  fill.left = 0;
  fill.top = 12;
  fill.width = static_cast<float>(74 * f);
  fill.height = 4;
  fill.radius = ui::Corners::All(2);
  fill.background = kit.Color("accent-500");
  part("fill", fill);
  ui::Style thumb;
  thumb.left = static_cast<float>(74 * f) - 7;
  thumb.top = 7;
  thumb.width = thumb.height = 14;
  thumb.radius = ui::Corners::All(7);
  thumb.background = kit.Color("control-indicator-background");
  thumb.border_width = 1.5f;
  thumb.border_color = kit.Color("accent-500");
  thumb.shadows.push_back(ui::Shadow{0, 1, 3, 0, kit.Color("toggle-shadow")});
  if (st.pressed || st.dragging) {
    ui::Color glow = kit.Color("accent-500");
    glow.a = static_cast<uint8_t>(std::clamp(std::lround(glow.a * 0.32), 0L, 255L));
    thumb.shadows.push_back(ui::Shadow{0, 2, 6, 0, glow});
  }
  part("thumb", thumb);
  ui.Close();
  return st;
}

SelectResult Select(const Kit& kit, ui::Ui& ui, const SelectProps& p) {
  ui::Style col;
  col.min_width = 0;
  ui.Open(ui::Kind::Box, col);
  std::string* binding = p.Value ? p.Value : &ui.State<std::string>("value");
  std::string before = *binding;
  revorir::SelectOptions o;
  o.Value = binding;
  for (const SelectItem& it : p.Items) o.Items.push_back({it.Value, it.Label, false});
  o.Label = p.Label;
  // The compact select is a toolbar's: a 52 px strip has no room for a
  // label above the trigger, so the label only names it.
  o.HideLabel = p.Compact || NamedByRow(p.Label);
  o.Placeholder = p.Placeholder;
  o.Size = p.Compact ? "sm" : "md";
  o.Disabled = p.Disabled;
  ui.Key("select");
  SelectResult r;
  r.Element = revorir::Select(kit.rv(), ui, o);
  r.Changed = *binding != before;
  ui.Close();
  return r;
}

ui::Color toolbarGroupBackground(bool dark) {
  return dark ? ui::Color::Rgba(0x14, 0x14, 0x17) : ui::Color::Rgba(0xF1, 0xF1, 0xF4);
}
ui::Color toolbarPillColor(bool dark) {
  return dark ? ui::Color::Rgba(0x2C, 0x2C, 0x32) : ui::Color::Rgba(0xFF, 0xFF, 0xFF);
}

SegmentedResult SegmentedControl(const Kit& kit, ui::Ui& ui, const SegmentedProps& p) {
  ui::Style box;
  box.min_width = 0;
  box.align_items = ui::Align::Start;
  ui.Open(ui::Kind::Box, box);
  std::string* binding = p.Value ? p.Value : &ui.State<std::string>("value");
  std::string before = *binding;
  SegmentedResult r;
  ui.Key("segments");
  if (p.Toolbar) {
    r.Element = toolbarSegmentedControl(kit, ui, binding, p.Items, p.Label);
  } else {
    revorir::SegmentedControlOptions o;
    o.Value = binding;
    o.Label = p.Label;
    for (size_t i = 0; i < p.Items.size(); ++i) {
      const SegmentedItem& it = p.Items[i];
      revorir::SegmentedItem ri{.Value = it.Value, .Label = it.Label, .IconOnly = it.IconOnly};
      if (!it.Icon.empty()) {
        std::string icon = it.Icon;
        std::string key = std::to_string(i);
        ri.Leading = [&kit, icon, key](ui::Ui& u, float size) {
          u.Key(key);
          kit.Icon(u, icon, size, kit.Color("text-secondary"));
        };
      }
      o.Items.push_back(std::move(ri));
    }
    r.Element = revorir::SegmentedControl(kit.rv(), ui, o);
  }
  r.Changed = *binding != before;
  ui.Close();
  return r;
}

ui::Interaction toolbarSegmentedControl(const Kit& kit, ui::Ui& ui, std::string* value,
                                        const std::vector<SegmentedItem>& items, std::string_view label) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.height = 30;
  row.padding = ui::Edges::All(2);
  row.gap = 1;
  row.radius = ui::Corners::All(8);
  row.align_items = ui::Align::Center;
  row.shrink = 0;
  row.background = toolbarGroupBackground(kit.Dark);
  row.border_width = 1;
  row.border_color = kit.Color("separator-border");
  ui::Interaction group = ui.Open(ui::Kind::Box, row);
  ui.Current().role = "group";
  ui.Current().label = std::string(label);
  double d = ui.reduced_motion() ? 0 : 200;

  struct Seg {
    int element = -1, icon = -1, label = -1;
    ui::ButtonState in;
  };
  std::vector<Seg> segs(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const SegmentedItem& it = items[i];
    ui::Style seg;
    seg.axis = ui::Axis::Row;
    seg.align_items = ui::Align::Center;
    seg.justify = ui::Align::Center;
    seg.radius = ui::Corners::All(6);
    seg.shrink = 0;
    seg.z = 1;  // above the sliding pill
    if (it.IconOnly) {
      seg.width = 26;
      seg.height = 24;
    } else {
      seg.height = 24;
      seg.padding = ui::Edges::XY(8, 0);
      seg.gap = 5;
    }
    ui.Key(it.Value);
    segs[i].in = ui::ButtonBase(ui, seg, "toggle", false);
    segs[i].element = ui.CurrentIndex();
    ui.Current().label = it.Label;
    ui.Current().tooltip = it.Label;
    ui.Current().focus_ring_color = kit.Color("border-focus-ring");
    ui.Current().focus_ring_offset = 1;
    // The click shows on this frame already.
    if (segs[i].in.activated) *value = it.Value;
    ui::Style content;
    content.axis = ui::Axis::Row;
    content.align_items = ui::Align::Center;
    content.justify = ui::Align::Center;
    content.gap = 5;
    content.z = 1;
    ui.Key("content");
    ui.Open(ui::Kind::Box, content);
    if (!it.Icon.empty()) {
      ui.Key("ic");
      kit.Icon(ui, it.Icon, 14);
      segs[i].icon = ui.CurrentIndex();
    }
    if (!it.IconOnly) {
      ui.Key("lbl");
      kit.Text(ui, it.Label, {.Role = TextSmall, .SingleLine = true});
      segs[i].label = ui.CurrentIndex();
    }
    ui.Close();
    ui.Close();
  }
  // The last item with the bound value is the selected one (a later click
  // in this frame counts: the segments are settled only now).
  int selected = -1;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].Value == *value) selected = static_cast<int>(i);
  }
  for (size_t i = 0; i < segs.size(); ++i) {
    bool sel = static_cast<int>(i) == selected;
    ui::Element& e = ui.ElementAt(segs[i].element);
    e.checked = sel;
    e.focusable = sel || (selected < 0 && i == 0);
    ui::Color fg = kit.Color(sel || segs[i].in.hovered ? "text-primary" : "foreground-icon-secondary");
    if (segs[i].icon >= 0) ui.ElementAt(segs[i].icon).icon_color = fg;
    if (segs[i].label >= 0) {
      ui::Element& l = ui.ElementAt(segs[i].label);
      revorir::dressType(l.text_style, sel ? "body-2-medium" : "body-2-regular");
      l.text_style.color = fg;
      l.style.transition_ms = static_cast<float>(d);
    }
    if (d > 0) e.style.transition_ms = static_cast<float>(d);
  }
  // One pill for the whole group, under the segments, sliding to the
  // selected one from its place in the previous frame; it belongs to this
  // group's element, so it never travels to another group.
  if (selected >= 0) {
    const ui::Rect& b = segs[static_cast<size_t>(selected)].in.bounds;
    if (!b.Empty() && !group.bounds.Empty()) {
      ui::Style pill;
      pill.absolute = true;
      pill.radius = ui::Corners::All(6);
      pill.background = toolbarPillColor(kit.Dark);
      if (!kit.Dark) pill.shadows.push_back(ui::Shadow{0, 1, 2, 0, ui::Color::Rgba(0, 0, 0, 15)});
      pill.z = 0;
      ui.Key("selection");
      ui.Open(ui::Kind::Box, pill);
      ui.Current().pass_through = true;
      ui.Current().role = "presentation";
      double x = ui.Animate("x", b.x - group.bounds.x - row.border_width, d, kEaseSegmented);
      double y = ui.Animate("y", b.y - group.bounds.y - row.border_width, d, kEaseSegmented);
      double w = ui.Animate("w", b.w, d, kEaseSegmented);
      double h = ui.Animate("h", b.h, d, kEaseSegmented);
      ui::Style& ps = ui.Current().style;
      ps.left = static_cast<float>(x);
      ps.top = static_cast<float>(y);
      ps.width = static_cast<float>(w);
      ps.height = static_cast<float>(h);
      ui.Close();
    } else {
      ui.RequestRedraw();  // the segments' places arrive with the next frame
    }
  }
  ui.Close();
  return group;
}

}  // namespace kivo::desktopkit
