/*
 * Draws the checkbox and the switch and reports their state back to the caller. For both,
 * ToggleBase opens the control's element and is given the caller's boolean; the code then reads
 * that boolean, styles the open element, nests the box or track inside it, adds the label and
 * closes it. The nesting rests on matched Open and Close calls, with ui.Current() meaning the
 * element opened last. The look is worked out afresh on each call, while the animation values for
 * the mark and the thumb are kept by the Ui under named channels.
 */
#include "app/desktop/revorir/toggle.h"

#include <cairo.h>

#include <cmath>

namespace kivo::revorir {
namespace {

struct Pt {
  double x, y;
};

// The check mark in its 16-unit square, flattened, for trimming by length.
std::vector<Pt> CheckPath() {
  // Straight stroke, curved corner, straight stroke: 2 points, 8 from the cubic and 1 last point
  // make 11. The loop starts at 1 because t = 0 would repeat the point already there, and i = 8
  // gives t = 1, which lands on p3.
  std::vector<Pt> pts{{4, 7.7002}, {6.64645, 10.3466}};
  Pt p0{6.64645, 10.3466}, c1{6.84171, 10.5419}, c2{7.15829, 10.5419}, p3{7.35355, 10.3466};
  for (int i = 1; i <= 8; ++i) {
    double t = i / 8.0, u = 1 - t;
    pts.push_back({u * u * u * p0.x + 3 * u * u * t * c1.x + 3 * u * t * t * c2.x + t * t * t * p3.x,
                   u * u * u * p0.y + 3 * u * u * t * c1.y + 3 * u * t * t * c2.y + t * t * t * p3.y});
  }
  pts.push_back({12, 5.7002});
  return pts;
}

// Strokes the first part of the path, measured by length, so the mark grows at an even rate along
// its bends. A fraction of 0 or less draws nothing, and more than 1 counts as 1.
void DrawCheck(ui::Painter& p, const ui::Rect& r, double fraction, ui::Color color) {
  static const std::vector<Pt> path = CheckPath();
  if (fraction <= 0) return;
  double total = 0;
  for (size_t i = 1; i < path.size(); ++i) total += std::hypot(path[i].x - path[i - 1].x, path[i].y - path[i - 1].y);
  double left = total * std::min(1.0, fraction);
  // Scales the 16-unit square to the box: a 14-wide box gives 0.875 per unit and, below, a stroke
  // 1.75 wide.
  double unit = r.w / 16.0;
  cairo_t* cr = p.cairo();
  cairo_new_path(cr);
  cairo_move_to(cr, r.x + path[0].x * unit, r.y + path[0].y * unit);
  // Spends the remaining length segment by segment. The path is about 11.1 units long, so at
  // fraction 0.5 there are about 5.5 to spend: the first stroke takes 3.74, the corner about 0.8,
  // and the last stroke is cut at k of about 0.16.
  for (size_t i = 1; i < path.size() && left > 0; ++i) {
    double seg = std::hypot(path[i].x - path[i - 1].x, path[i].y - path[i - 1].y);
    // A zero-length segment takes the first branch, because left is above 0 inside the loop, so
    // the division never has a zero divisor.
    double k = seg <= left ? 1 : left / seg;
    cairo_line_to(cr, r.x + (path[i - 1].x + (path[i].x - path[i - 1].x) * k) * unit,
                  r.y + (path[i - 1].y + (path[i].y - path[i - 1].y) * k) * unit);
    left -= seg;
  }
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_width(cr, r.w / 8.0);
  cairo_set_source_rgba(cr, color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0);
  cairo_stroke(cr);
}

}  // namespace

// Expects the checkbox element to be the current one on entry and leaves it current on return,
// with the box and label added as children.
void dressCheckbox(const Kit& kit, ui::Ui& ui, const ui::ToggleState& base, bool checked, const CheckboxOptions& o) {
  // Left unset here because each branch below either assigns all three or ends in Fatal, which
  // does not return.
  float side, gap;
  const char* type;
  if (o.Size.empty() || o.Size == "md" || o.Size == "medium") {
    side = 16, gap = 8, type = "body-medium";
  } else if (o.Size == "sm" || o.Size == "small") {
    side = 14, gap = 6, type = "body-2-medium";
  } else {
    Fatal("revorir: unsupported Checkbox size");
  }
  ui::Element& e = ui.Current();
  e.label = o.Label;
  // The element spans box and label, so its own ring is turned off and one is painted around the
  // box alone.
  e.focus_ring = false;
  e.style.axis = ui::Axis::Row;
  e.style.align_items = ui::Align::Center;
  e.style.gap = gap;
  e.style.align_self = ui::Align::Start;
  // A disabled checkbox keeps its resting colours under the pointer.
  bool hover = base.hovered && !o.Disabled;
  bool ring = base.focus_visible;

  ui::Style box;
  box.width = box.height = side;
  box.shrink = 0;
  box.radius = ui::Corners::All(4);
  if (checked) {
    box.gradient = ui::Gradient{180, kit.Color(hover ? "accent-400" : "accent-500"),
                                kit.Color(hover ? "accent-500" : "accent-600")};
    // The checked box has no border; an inset shadow with spread 1 draws the edge instead.
    box.shadows = {ui::Shadow{0, 2, 0, 0, kit.Color("control-highlight"), true},
                   ui::Shadow{0, 0, 0, 1, kit.Color("accent-500"), true}};
  } else {
    box.background = kit.Color("background-primary-default");
    box.border_width = 1;
    box.border_color = kit.Color(hover ? "border-checkbox-hover" : "border-checkbox-default");
    kit.shadows(box, "xs");
  }
  // Set on the box only, so the label keeps its full strength.
  if (o.Disabled) box.opacity = 0.5f;
  ui.Key("box");
  ui.Open(ui::Kind::Box, box);
  ui::Color ring_color = ui.theme().focus_ring;
  float ring_w = ui.theme().focus_ring_width, ring_off = ui.theme().focus_ring_offset;
  if (ring) {
    ui.Current().paint_key = 1;
    // The values are captured by copy because the painter is stored on the element and must not
    // refer to locals of this call.
    ui.Current().draw_over = [ring_color, ring_w, ring_off](ui::Painter& p, const ui::Rect& r) {
      p.FocusRing(r, ui::Corners::All(4), ring_color, ring_off, ring_w);
    };
  }
  // The glyph exists only while checked, filling the box so that DrawCheck gets the box's full
  // width to scale by.
  if (checked) {
    ui::Style g;
    g.absolute = true;
    g.left = g.top = 0;
    g.width = g.height = side;
    ui.Key("glyph");
    ui.Open(ui::Kind::Box, g);
    ui.Current().role = "presentation";
    bool& started = ui.State<bool>("started", false);
    // Puts the channel at 0 once, so that the mark grows from nothing, also for a checkbox that is
    // checked when first shown. Jumping on each call would hold the mark at its start.
    if (!started) {
      ui.JumpChannel("check-draw", 0);
      started = true;
    }
    double f = ui.Animate("check-draw", 1, 200, ui::CubicBezier(0.65, 0, 0.35, 1), true);
    ui::Color white = kit.Color("checkbox-check");
    // The key follows the drawn fraction in millionths, so 0.5 gives 500000, in step with the f
    // that the painter captures.
    ui.Current().paint_key = static_cast<uint64_t>(f * 1e6);
    ui.Current().draw = [f, white](ui::Painter& p, const ui::Rect& r) { DrawCheck(p, r, f, white); };
    ui.Close();
  }
  ui.Close();
  // Only the visible text is left out here; the element's label was set above in either case.
  if (!o.HideLabel && !o.Label.empty()) {
    ui.Key("label");
    kit.Text(ui, o.Label, type);
  }
}

// The pointer is checked before anything is opened. *value is read after ToggleBase returns, so a
// flip made during that call is already in what gets drawn, and the final Close matches the
// element ToggleBase left open.
ui::ToggleState Checkbox(const Kit& kit, ui::Ui& ui, bool* value, CheckboxOptions o) {
  if (!value) Fatal("revorir: Checkbox requires Value");
  ui::ToggleState t = ui::ToggleBase(ui, value, {}, "checkbox", o.Disabled);
  dressCheckbox(kit, ui, t, *value, o);
  ui.Close();
  return t;
}

ui::ToggleState Switch(const Kit& kit, ui::Ui& ui, bool* value, SwitchOptions o) {
  if (!value) Fatal("revorir: Switch requires Value");
  float track_r, thumb_r, chip_r;
  if (o.Shape.empty() || o.Shape == "pill") {
    // Half of each part's size: track 24, thumb 18 and chip 7.5 high, which makes the ends round.
    track_r = 12, thumb_r = 9, chip_r = 3.75f;
  } else if (o.Shape == "rectangle") {
    track_r = 4.5f, thumb_r = 1.5f, chip_r = 0.75f;
  } else {
    Fatal("revorir: unsupported Switch shape");
  }
  ui::ToggleState t = ui::ToggleBase(ui, value, {}, "switch", o.Disabled);
  bool on = *value;
  {
    ui::Element& e = ui.Current();
    e.label = o.Label;
    e.focus_ring = false;
    e.style.axis = ui::Axis::Row;
    e.style.align_items = ui::Align::Center;
    e.style.gap = 8;
    e.style.align_self = ui::Align::Start;
  }
  ui::Style track;
  track.width = 42;
  track.height = 24;
  track.shrink = 0;
  track.radius = ui::Corners::All(track_r);
  if (on) {
    track.gradient = ui::Gradient{180, kit.Color("accent-500"), kit.Color("accent-600")};
    track.shadows = {ui::Shadow{0, 1.5f, 0, 0, kit.Color("control-highlight"), true},
                     ui::Shadow{0, 0, 0, 0.75f, kit.Color("accent-500"), true}};
  } else {
    track.background = kit.Color("background-tertiary-default");
  }
  // Applies to the track element, not to the label beside it.
  if (o.Disabled) track.opacity = 0.5f;
  ui.Key("track");
  ui.Open(ui::Kind::Box, track);
  if (t.focus_visible) {
    ui::Color rc = ui.theme().focus_ring;
    float rw = ui.theme().focus_ring_width, ro = ui.theme().focus_ring_offset;
    ui.Current().paint_key = 1;
    ui.Current().draw_over = [rc, rw, ro, track_r](ui::Painter& p, const ui::Rect& r) {
      p.FocusRing(r, ui::Corners::All(track_r), rc, ro, rw);
    };
  }
  // The thumb keeps a margin of 3 at both ends: 42 - 18 - 3 = 21 when on. A change in the track or
  // thumb width must be carried into these numbers, as must top, which is (24 - 18) / 2 = 3.
  double x = ui.Animate("thumb-x", on ? 21 : 3, 200, ui::CubicBezier(0.25, 0.1, 0.25, 1));
  ui::Style thumb;
  thumb.absolute = true;
  thumb.left = static_cast<float>(x);
  thumb.top = 3;
  thumb.width = thumb.height = 18;
  thumb.radius = ui::Corners::All(thumb_r);
  thumb.align_items = ui::Align::Center;
  thumb.justify = ui::Align::Center;
  thumb.gradient = ui::Gradient{180, kit.Color("control-indicator-background"),
                                kit.Color("control-indicator-background-subtle"), 0.43837f, 1.0f, true};
  thumb.shadows = {ui::Shadow{0, 3, 3, 0, kit.Color("switch-thumb-shadow")},
                   ui::Shadow{0, 0.75f, 0, 0, kit.Color("switch-thumb-edge")}};
  ui.Key("thumb");
  ui.Open(ui::Kind::Box, thumb);
  ui::Style chip;
  chip.width = chip.height = 7.5f;
  chip.shrink = 0;
  chip.radius = ui::Corners::All(chip_r);
  chip.border_width = 0.375f;
  if (on) {
    chip.border_color = kit.Color("accent-600");
  } else {
    ui::Color c = kit.Color("border-button-default");
    // Halves the alpha the token already has: an opaque 255 becomes 128.
    c.a = AlphaOf(static_cast<float>(c.a) / 255.0f * 0.5f);
    chip.border_color = c;
  }
  // The angle is 0 where the thumb has 180, so the chip's gradient runs the opposite way to the
  // thumb's.
  chip.gradient = ui::Gradient{0, kit.Color(on ? "switch-on-chip-start" : "switch-off-chip-start"),
                               kit.Color(on ? "switch-on-chip-end" : "switch-off-chip-end"), 0.43837f, 1.0f, true};
  chip.shadows = {ui::Shadow{0, 3, 3, 0, kit.Color("switch-thumb-shadow")}};
  ui.Key("chip");
  ui.Open(ui::Kind::Box, chip);
  ui.Current().role = "presentation";
  // Closes the chip; the order of the closes mirrors the nesting, and the label must come after
  // the track's so that it sits beside the track.
  ui.Close();
  ui.Close();  // thumb
  ui.Close();  // track
  if (!o.HideLabel && !o.Label.empty()) {
    ui.Key("label");
    kit.Text(ui, o.Label, "body-medium");
  }
  ui.Close();
  return t;
}

}  // namespace kivo::revorir
