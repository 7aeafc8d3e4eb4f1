/*
 * Draws a slider out of nested boxes and formats the number in its bubble. Slider opens a column
 * and hands the caller's value to ui::SliderBase, which may change it; the drawing steps after
 * that only read the value and the returned state. The track and the selected part are closed at
 * once, but sliderOpenThumb leaves the thumb open, so the dot and the bubble become its children
 * until Slider closes it. Calling these helpers in another order would change the nesting.
 */
#include "app/desktop/revorir/slider.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace kivo::revorir {

// The scientific form is made first because its exponent decides the notation: 123456 gives
// 1.23456e+05, and 5 is still plain, while 1500000 gives 1.5e+06 and keeps the exponent form.
std::string FormatShortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  // Fixed notation is asked for only within this range, which keeps its text well inside buf;
  // 1e300 written that way would need over 300 digits.
  if (exp >= -4 && exp <= 5) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  // The shortest mantissa is kept and the exponent written with a sign and at least two digits:
  // 0.00001 has exp -5 and becomes "1e-05".
  std::string mant = sci.substr(0, e);
  char ex[16];
  std::snprintf(ex, sizeof ex, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
  return mant + ex;
}

namespace {

// Raises each colour channel by a tenth and keeps alpha. Adding 0.5 makes the cast round, and the
// cap stops the byte from wrapping: 100 becomes 110, and 240 would be 264 but stays at 255.
ui::Color Lighten(ui::Color c) {
  auto ch = [](uint8_t v) { return static_cast<uint8_t>(std::min(v * 1.1 + 0.5, 255.0)); };
  return ui::Color{ch(c.r), ch(c.g), ch(c.b), c.a};
}


// The track and, over it, the selected part up to the value.
void sliderTrack(const Kit& kit, ui::Ui& ui, const ui::SliderState& st, double fraction, float color_ms) {
  ui::Style track;
  track.absolute = true;
  track.left = track.right = 0;
  // 13 plus half the height of 6 puts the centre at 16, the middle of the 32 px slider. The
  // selected part uses the same numbers, and the thumb's top of 6 and height of 20 share that
  // centre, so change them together.
  track.top = 13;
  track.height = 6;
  track.radius = ui::Corners::All(3);
  track.background = kit.Color(st.hovered ? "background-tertiary-hover" : "background-tertiary-default");
  track.shadows = {ui::Shadow{0, 1, 1, 0, kit.Color("slider-track-shadow"), true}};
  track.transition_ms = color_ms;
  ui.Key("track");
  ui.Open(ui::Kind::Box, track);
  ui.Close();

  ui::Style sel;
  sel.absolute = true;
  sel.left = 0;
  sel.top = 13;
  sel.height = 6;
  sel.width_fraction = static_cast<float>(fraction);
  sel.radius = ui::Corners::All(3);
  sel.gradient = ui::Gradient{90, kit.Color("accent-500"), kit.Color("accent-600")};
  sel.shadows = {ui::Shadow{0, 1, 0, 0, kit.Color("slider-highlight"), true},
                 ui::Shadow{0, 1, 2, 0, kit.Color("slider-accent-shadow")}};
  ui.Key("selected");
  ui.Open(ui::Kind::Box, sel);
  ui.Close();
}

// Opens the thumb at the value: its border, shadows and scale follow
// hover and press; a focus ring while the focus is visible.
void sliderOpenThumb(const Kit& kit, ui::Ui& ui, const ui::SliderState& st, const SliderOptions& o, double fraction,
                     bool pressed) {
  ui::Style thumb;
  thumb.absolute = true;
  thumb.left_fraction = static_cast<float>(fraction);
  thumb.top = 6;
  thumb.width = thumb.height = 20;
  thumb.radius = ui::Corners::All(10);
  thumb.align_items = ui::Align::Center;
  thumb.justify = ui::Align::Center;
  thumb.background = kit.Color("control-indicator-background");
  thumb.border_width = 1;
  thumb.border_color = kit.Color("border-button-default");
  ui.Key("thumb");
  ui::Interaction th = ui.Open(ui::Kind::Box, thumb);
  ui::Style& ts = ui.Current().style;
  // A pressed thumb starts without shadows; the press block below gives it the glow instead.
  if (!pressed) {
    ts.shadows = {ui::Shadow{0, 2, 4, 0, kit.Color("slider-thumb-shadow")},
                  ui::Shadow{0, 1, 0, 0, kit.Color("slider-thumb-highlight"), true}};
  }
  double scale = 1;
  if (th.hovered && !o.Disabled) {
    ts.border_color = kit.Color("border-button-hover");
    scale = 1.05;
  }
  // Comes after the hover block so that a thumb both hovered and pressed takes the accent border
  // and the larger scale.
  if (pressed && !o.Disabled) {
    ts.border_color = kit.Color("accent-500");
    ui::Color glow = kit.Color("accent-600");
    // Takes 22% of the colour's own alpha, rounded: an opaque 255 gives 56.
    glow.a = static_cast<uint8_t>(std::clamp(255.0 * (glow.a / 255.0 * 0.22) + 0.5, 0.0, 255.0));
    ts.shadows = {ui::Shadow{0, 3, 8, 0, glow}};
    scale = 1.1;
  }
  if (o.Disabled) scale = 1;
  // Eases to the target over 150 ms, so the frame in which a press begins still draws the old
  // scale.
  double sc = ui.Animate("pose-scale", scale, 150, ui::CubicBezier(0.25, 0.1, 0.25, 1));
  ui.Current().style.transform.scale = static_cast<float>(sc);
  // left_fraction puts the thumb's left edge at the value; going back half its 20 px width centres
  // it there.
  ui.Current().style.transform.tx = -10;
  if (st.focus_visible) {
    ui::Color rc = ui.theme().focus_ring;
    float rw = ui.theme().focus_ring_width, ro = ui.theme().focus_ring_offset;
    ui.Current().paint_key = 1;
    // The colour and sizes are captured by value because the stored callback outlives these
    // locals.
    ui.Current().draw_over = [rc, rw, ro](ui::Painter& p, const ui::Rect& r) {
      p.FocusRing(r, ui::Corners::All(10), rc, ro, rw);
    };
  }
}

// The thumb's centre dot, lighter while lit.
void sliderDot(const Kit& kit, ui::Ui& ui, bool lit) {
  ui::Style dot;
  dot.width = dot.height = 8;
  dot.radius = ui::Corners::All(4);
  ui::Color a = kit.Color("accent-500"), b = kit.Color("accent-600");
  if (lit) {
    a = Lighten(a);
    b = Lighten(b);
  }
  dot.gradient = ui::Gradient{180, a, b};
  dot.shadows = {ui::Shadow{0, 1, 0, 0, kit.Color("slider-highlight"), true}};
  ui.Key("dot");
  ui.Open(ui::Kind::Box, dot);
  ui.Close();
}

// The value's bubble above the thumb, with its pointer below; raised and
// with a deeper shadow while lit.
void sliderBubble(const Kit& kit, ui::Ui& ui, const SliderOptions& o, double value, bool lit) {
  std::string text = o.Format ? o.Format(value) : FormatShortest(value);
  ui::TextStyle vs;
  dressType(vs, "caption-1-medium");
  vs.color = kit.Color("text-primary");
  vs.single_line = true;
  // Measured before the bubble is opened, since both its width and its centring offset depend on
  // the text.
  float tw = std::ceil(ui.text().Layout(text, {}, vs, ui::kNone)->width());
  // Adds 8 px of padding and a 1 px border on each side, with a floor of 32 for short values: a
  // text 20 wide gives 38, one 10 wide gives 32.
  float bw = std::max(32.f, tw + 16 + 2);
  ui::Style bubble;
  bubble.absolute = true;
  bubble.bottom = 29 + (lit ? 2.f : 0.f);
  bubble.left = (20 - 2) / 2.f - bw / 2;  // centred on the thumb's padding box
  bubble.width = bw;
  bubble.height = 28;
  bubble.padding = ui::Edges::XY(8, 0);
  bubble.radius = ui::Corners::All(8);
  bubble.border_width = 1;
  bubble.border_color = kit.Color("border-button-default");
  bubble.background = kit.Color("background-primary-default");
  bubble.align_items = ui::Align::Center;
  bubble.justify = ui::Align::Center;
  kit.shadows(bubble, lit ? "dropdown" : "xs");
  ui.Key("bubble");
  ui.Open(ui::Kind::Box, bubble);
  ui.Key("value");
  ui.Text(text, vs);
  ui::Style arrow;
  arrow.absolute = true;
  arrow.bottom = -4.5f;
  // Counted from inside the 1 px border, less half the arrow's 8 px: a bubble 38 wide gives 14, so
  // the arrow's centre falls at 19 from the outer edge.
  arrow.left = bw / 2 - 1 - 4;
  arrow.width = arrow.height = 8;
  arrow.transform.rotate = 45;
  arrow.background = kit.Color("background-primary-default");
  ui.Key("arrow");
  ui.Open(ui::Kind::Box, arrow);
  ui::Color edge = kit.Color("border-button-default");
  // Packs the four channels of the edge colour, eight bits each, so different colours give
  // different keys.
  ui.Current().paint_key = (uint64_t{edge.r} << 24) | (uint64_t{edge.g} << 16) | (uint64_t{edge.b} << 8) | edge.a;
  // Only the lower two edges, so the square reads as a pointer.
  ui.Current().draw_over = [edge](ui::Painter& p, const ui::Rect& r) {
    // These are the right and bottom sides before the turn of 45 degrees, which brings their
    // shared corner to the bottom. The half pixel keeps the 1 px line within the square.
    p.StrokeLine(r.right() - 0.5f, r.y, r.right() - 0.5f, r.bottom() - 0.5f, 1, edge);
    p.StrokeLine(r.x, r.bottom() - 0.5f, r.right() - 0.5f, r.bottom() - 0.5f, 1, edge);
  };
  ui.Close();
  ui.Close();
}

}  // namespace

ui::SliderState Slider(const Kit& kit, ui::Ui& ui, double* value, const SliderOptions& o) {
  if (!value) Fatal("revorir: Slider requires Value");
  // Equal bounds are refused too, as the fraction below divides by their difference.
  if (o.Min >= o.Max) Fatal("revorir: Slider requires Max > Min");
  ui::Style col;
  col.min_width = 0;
  col.gap = 8;
  col.align_items = ui::Align::Stretch;
  ui.Open(ui::Kind::Box, col);
  if (!o.Label.empty() && !o.HideLabel) {
    ui.Key("label");
    kit.Text(ui, o.Label, "body-medium");
  }
  ui::Style s;
  s.height = 32;
  // The bubble is placed absolutely above the thumb, so this margin keeps room for it under the
  // label.
  if (!o.HideValue) s.margin.top = 32;
  if (o.Disabled) s.opacity = 0.5f;
  ui.Key("slider");
  ui::SliderState st = ui::SliderBase(ui, value, o.Min, o.Max, o.Step, s, o.Disabled);
  {
    // Must run before the track is opened, while the slider is still the current element. A label
    // hidden by HideLabel still names it, and the thumb draws the focus ring in its place.
    ui::Element& e = ui.Current();
    e.label = !o.AccessLabel.empty() ? o.AccessLabel : !o.Label.empty() ? o.Label : "Value";
    e.focus_ring = false;
  }
  bool pressed = st.pressed || st.dragging;
  // Computed after SliderBase so that it shows this frame's input. Only the drawing is clamped: in
  // a range of 0 to 1 a value of 2 gives fraction 1, while the bubble still reads 2.
  double fraction = std::clamp((*value - o.Min) / (o.Max - o.Min), 0.0, 1.0);
  float color_ms = ui.reduced_motion() ? 0 : 150;

  sliderTrack(kit, ui, st, fraction, color_ms);
  sliderOpenThumb(kit, ui, st, o, fraction, pressed);
  bool lit = pressed || st.focused;
  sliderDot(kit, ui, lit);
  if (!o.HideValue) sliderBubble(kit, ui, o, *value, lit);
  ui.Close();  // thumb
  ui.Close();  // slider
  ui.Close();  // column
  return st;
}

}  // namespace kivo::revorir
