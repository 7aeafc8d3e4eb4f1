/*
 * Builds a row of toggle buttons of which one is selected, with the choice kept in the caller's
 * string behind Value. It works in passes: build the segments and apply a click, find the selected
 * one, then settle the looks, since a click on a late segment changes how earlier ones must
 * appear. The solid variant adds a surface that slides under the selection, placed from the bounds
 * the segments had in the previous frame.
 */
#include "app/desktop/revorir/segmented.h"

namespace kivo::revorir {

ui::Interaction SegmentedControl(const Kit& kit, ui::Ui& ui, const SegmentedControlOptions& o) {
  if (!o.Value) Fatal("revorir: SegmentedControl requires Value");
  // An empty variant means "solid". "plain" has no padding, no background and no sliding surface;
  // other names stop the program.
  bool solid = o.Variant.empty() || o.Variant == "solid";
  if (!solid && o.Variant != "plain") Fatal("revorir: unsupported Segmented variant");
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.align_items = ui::Align::Start;
  row.align_self = ui::Align::Start;
  row.gap = 2;
  row.radius = ui::Corners::All(10);
  if (solid) {
    row.padding = ui::Edges::All(4);
    row.background = kit.Color("segmented-control-background");
  }
  ui::Interaction group = ui.Open(ui::Kind::Box, row);
  int row_index = ui.CurrentIndex();
  ui.Current().role = "group";
  ui.Current().label = o.Label;
  // Stays -1 when the whole control or each item is disabled. It is the keyboard entry point when
  // nothing is selected.
  int first_enabled = -1;
  for (size_t i = 0; i < o.Items.size(); ++i) {
    if (first_enabled < 0 && !o.Disabled && !o.Items[i].Disabled) first_enabled = static_cast<int>(i);
  }
  // Element indices are kept so that the later pass can reach the segments again through
  // ElementAt, once they are no longer current.
  struct Seg {
    int element = -1, label = -1;
    ui::Interaction in;
    ui::Rect bounds;
  };
  std::vector<Seg> segs(o.Items.size());
  float color_ms = ui.reduced_motion() ? 0 : 200;
  for (size_t i = 0; i < o.Items.size(); ++i) {
    const SegmentedItem& it = o.Items[i];
    bool disabled = o.Disabled || it.Disabled;
    ui::Style seg;
    seg.axis = ui::Axis::Row;
    seg.align_items = ui::Align::Center;
    seg.justify = ui::Align::Center;
    seg.padding = ui::Edges::XY(10, 4);
    seg.radius = ui::Corners::All(6);
    seg.min_width = 0;
    seg.z = 1;  // above the sliding surface
    if (disabled) seg.opacity = 0.5f;
    // The item's value is the element key, so values should be distinct within a control.
    ui.Key(it.Value);
    ui::ButtonState b = ui::ButtonBase(ui, seg, "toggle", disabled);
    segs[i].element = ui.CurrentIndex();
    segs[i].in = b;
    segs[i].bounds = b.bounds;
    ui.Current().label = it.Label;
    ui.Current().focus_ring_color = kit.Color("border-focus-ring");
    ui.Current().focus_ring_offset = 0;
    if (b.activated && !disabled) *o.Value = it.Value;  // this frame already shows it
    ui::Style content;
    content.axis = ui::Axis::Row;
    content.align_items = ui::Align::Center;
    content.gap = 4;
    ui.Key("content");
    ui.Open(ui::Kind::Box, content);
    if (it.Leading) {
      it.Leading(ui, 16);
    } else if (!it.Icon.empty()) {
      ui.Key("icon");
      ui.AddIcon(IconSVG(it.Icon), 16, kit.Color("text-secondary"));
    }
    if (!it.IconOnly) {
      ui.Key("label");
      kit.Text(ui, it.Label, "body-regular");
      ui.Current().text_style.single_line = true;
      segs[i].label = ui.CurrentIndex();
    }
    ui.Close();
    ui.Close();
  }
  // Stays -1 when Value matches no item, in which case no segment is checked and no surface is
  // drawn. With duplicate values the last match wins.
  int selected = -1;
  for (size_t i = 0; i < o.Items.size(); ++i) {
    if (o.Items[i].Value == *o.Value) selected = static_cast<int>(i);
  }
  // Settle every segment's look with the final choice.
  for (size_t i = 0; i < segs.size(); ++i) {
    bool sel = static_cast<int>(i) == selected;
    ui::Element& e = ui.ElementAt(segs[i].element);
    e.checked = sel;
    bool disabled = o.Disabled || o.Items[i].Disabled;
    // At most one segment can take keyboard focus: the selected one, or the first enabled one when
    // nothing is selected. With no selection and item 0 disabled, item 1 gets it if enabled.
    e.focusable = !disabled && (selected >= 0 ? sel : static_cast<int>(i) == first_enabled);
    if (segs[i].label >= 0) {
      ui::Element& l = ui.ElementAt(segs[i].label);
      dressType(l.text_style, sel ? "body-medium" : "body-regular");
      // Hover gives an unselected label the primary colour, while the heavier type style is kept
      // for the selected one.
      l.text_style.color = kit.Color(sel || segs[i].in.hovered ? "text-primary" : "text-secondary");
      l.style.transition_ms = color_ms;
    }
  }
  // One surface for the whole row, sliding to the selected segment over
  // 200 ms (placed from the previous frame's bounds of the segments).
  if (solid && selected >= 0) {
    const ui::Rect& b = segs[static_cast<size_t>(selected)].bounds;
    const ui::Rect& rb = group.bounds;
    // On a control's first frame there are no earlier bounds to place the surface from, so it is
    // left out and another frame is requested.
    if (!b.Empty() && !rb.Empty()) {
      ui.Key("selection");
      ui::Style surf;
      surf.absolute = true;
      surf.radius = ui::Corners::All(6);
      surf.background = kit.Color("segmented-control-selected-background");
      kit.shadows(surf, "2xs");
      surf.z = 0;
      ui.Open(ui::Kind::Box, surf);
      // The surface lies below the segments (z 0 against their 1) and lets the pointer through, so
      // it does not take their clicks.
      ui.Current().pass_through = true;
      ui.Current().role = "presentation";
      ui::CubicBezier ease(0.25, 0.1, 0.25, 1);
      double ms = ui.reduced_motion() ? 0 : 200;
      // Positions are relative to the row, not the window: a row at x = 20 with the selected
      // segment at x = 24 gives 4. Moving the whole row therefore does not start a slide.
      double x = ui.Animate("x", b.x - rb.x, ms, ease);
      double y = ui.Animate("y", b.y - rb.y, ms, ease);
      double w = ui.Animate("w", b.w, ms, ease);
      double h = ui.Animate("h", b.h, ms, ease);
      ui::Style& s = ui.Current().style;
      s.left = static_cast<float>(x) - row.border_width;
      s.top = static_cast<float>(y) - row.border_width;
      s.width = static_cast<float>(w);
      s.height = static_cast<float>(h);
      ui.Close();
    } else {
      ui.RequestRedraw();  // bounds arrive with the next frame
    }
  }
  (void)row_index;
  ui.Close();
  return group;
}

}  // namespace kivo::revorir
