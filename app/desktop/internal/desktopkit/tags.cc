/*
 * Builds tag pills, kind badges, progress bars and disclosures into the current frame, and picks
 * the colours they use. TagTint turns a colour name or custom colour into a background and ink
 * pair; SwatchColor and kindColors fall back on it, and the widgets take their colours from there
 * or from the kit. Each widget opens a root box without setting a key, adds its children and
 * closes it again, returning what the box or its buttons reported for this frame. Apart from a
 * disclosure's open flag, which belongs to the caller, nothing is stored here between frames.
 */
#include "app/desktop/internal/desktopkit/tags.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/style_parts.h"

namespace kivo::desktopkit {
namespace {

using parts::Presentation;

// The type style is applied first and the fields below then replace its size, spacing, weight and
// colour, so the order matters.
ui::TextStyle Small(const Kit& kit, float size, int weight, ui::Color color) {
  ui::TextStyle ts;
  revorir::dressType(ts, "caption-1-regular");
  ts.size = size;
  ts.line_height = 0;
  ts.letter_spacing = 0;
  ts.weight = weight;
  ts.color = color;
  (void)kit;
  return ts;
}

}  // namespace

// Returns background first, ink second. A custom colour is its own ink over a faint version of
// itself; gray, empty and unknown names all end in the neutral pair.
std::pair<ui::Color, ui::Color> TagTint(const Kit& kit, std::string_view color) {
  if (auto c = parseCustomColor(color)) {
    // Alpha x 41/255, rounded: an opaque colour gets alpha 41.
    ui::Color bg = *c;
    // A half-transparent colour stays proportionally fainter: alpha 128 gives 20.58, stored as 21.
    bg.a = static_cast<uint8_t>(std::clamp(std::lround(c->a * 0.16078432), 0L, 255L));
    return {bg, *c};
  }
  // "green" is an alias, since the kit colour names built below use "lime".
  std::string_view name = color == "green" ? "lime" : color;
  if (name == "blue" || name == "lime" || name == "orange" || name == "purple") {
    std::string base = "status-" + std::string(name);
    return {kit.Color(base + "-background"), kit.Color(base + "-text")};
  }
  return {kit.Color("background-tertiary-default"), kit.Color("text-secondary")};
}

// Solid colour for a dot rather than a pill. Names not handled here, such as "orange", take the
// ink of TagTint, so an unknown name gets text-secondary while gray or empty gets text-tertiary.
ui::Color SwatchColor(const Kit& kit, std::string_view color) {
  if (auto c = parseCustomColor(color)) return *c;
  if (color.empty() || color == "gray") return kit.Color("text-tertiary");
  if (color == "blue") return kit.Color("accent-500");
  if (color == "lime" || color == "green") return kit.Color("notification-success-foreground");
  return TagTint(kit, color).second;
}

std::pair<ui::Color, ui::Color> kindColors(const Kit& kit, int kind) {
  switch (kind) {
    case KindCode: return {kit.Color("accent-950"), kit.Color("text-white")};
    case KindImage:
    case KindFile: return TagTint(kit, "orange");
    case KindFolder: return TagTint(kit, "purple");
    default: return {kit.Color("background-tertiary-default"), kit.Color("text-secondary")};
  }
}

std::string_view kindIcon(int kind) {
  switch (kind) {
    case KindCode: return "code";
    case KindImage: return "image";
    case KindFile: return "file";
    case KindFolder: return "folder";
    default: return "text";
  }
}

// A null `percent` means progress is unknown and selects the sweeping form.
ui::Interaction ProgressBar(const Kit& kit, ui::Ui& ui, std::string_view label, const double* percent) {
  ui::Style track;
  track.height = 6;
  track.radius = ui::Corners::All(3);
  track.background = kit.Color("background-tertiary-default");
  track.clip = true;
  track.min_width = 0;
  ui::Interaction in = ui.Open(ui::Kind::Box, track);
  ui::Element& e = ui.Current();
  e.role = "progressbar";
  e.label = std::string(label);
  ui::Style fill;
  fill.absolute = true;
  fill.top = 0;
  fill.bottom = 0;
  fill.radius = ui::Corners::All(3);
  fill.background = kit.Color("accent-500");
  if (percent) {
    // NaN is caught before the clamp, which would let it through to lround. Values outside 0 to
    // 100 are pinned; 42.6 fills 0.426 of the track and is reported as "43".
    double v = std::isnan(*percent) ? 0 : std::clamp(*percent, 0.0, 100.0) / 100;
    e.value = std::to_string(static_cast<int>(std::lround(v * 100)));
    fill.left = 0;
    fill.left_fraction = 0;
    fill.width_fraction = static_cast<float>(v);
  } else {
    // Indeterminate: a third of the track sweeping across every 1.2 s.
    e.busy = true;
    double phase = std::fmod(ui.time_ms(), 1200.0) / 1200.0;
    // The left edge runs from -0.3, just outside the track, to 1.0, just past its end; at 600 ms
    // it is 0.35. The track's clip hides the overhang, so the restart is not seen.
    fill.left_fraction = static_cast<float>(phase * 1.3 - 0.3);
    fill.width_fraction = 0.3f;
    // Asks for the next step of the sweep, which would otherwise wait for some other cause to
    // redraw.
    ui.RequestFrameAfter(16);
  }
  parts::Decoration(ui, "fill", fill);
  ui.Close();
  return in;
}

// Form 1 is a pill with icon and label; any other value is a 40 by 32 tile without visible text.
// `image` is used only by the tile of an image kind, which shows the icon when it is null.
ui::Interaction KindBadge(const Kit& kit, ui::Ui& ui, int kind, std::string_view label, int form,
                          std::shared_ptr<void> image) {
  auto [bg, fg] = kindColors(kit, kind);
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Center;
  s.shrink = 0;
  s.background = bg;
  if (form == 1) {
    s.height = 22;
    s.padding = ui::Edges::XY(9, 0);
    s.radius = ui::Corners::All(11);
    s.gap = 4;
  } else {
    s.width = 40;
    s.height = 32;
    s.radius = ui::Corners::All(6);
    s.clip = true;
    if (kind == KindImage) s.background = kit.Color("text-white");
  }
  ui::Interaction in = ui.Open(ui::Kind::Box, s);
  ui.Current().label = std::string(label);
  ui.Current().role = "img";
  if (form == 1) {
    ui.Key("icon");
    kit.Icon(ui, kindIcon(kind), 15, fg);
    ui.Text(std::string(label), Small(kit, 12, 700, fg));
    // Applies to the text just added: the badge itself already carries the label, which would
    // otherwise be exposed twice.
    Presentation(ui);
  } else if (kind == KindImage && image) {
    ui::Style img;
    img.width = 40;
    img.height = 32;
    ui.Key("image");
    ui.Open(ui::Kind::Image, img);
    ui.Current().image = std::move(image);
    Presentation(ui);
    ui.Close();
  } else {
    ui.Key("icon");
    kit.Icon(ui, kindIcon(kind), 16, fg);
  }
  ui.Close();
  return in;
}

TagResult Tag(const Kit& kit, ui::Ui& ui, std::string_view label, const TagOptions& o) {
  auto [bg, fg] = TagTint(kit, o.Color);
  ui::Style pill;
  pill.axis = ui::Axis::Row;
  pill.height = 22;
  // The right padding drops from 9 to 6 when a remove button ends the pill.
  pill.padding = ui::Edges{0, o.RemoveLabel.empty() ? 9.f : 6.f, 0, 9};
  pill.radius = ui::Corners::All(11);
  pill.gap = 4;
  pill.align_items = ui::Align::Center;
  pill.shrink = 0;
  pill.background = bg;
  TagResult r;
  r.Element = ui.Open(ui::Kind::Box, pill);
  if (o.Dashed) {
    ui::Color c = fg;
    // Packs the captured colour into one number, so a changed colour changes the key: r 255, g
    // 128, b 0, a 255 gives 0xFF8000FF.
    ui.Current().paint_key = (static_cast<uint64_t>(c.r) << 24) | (c.g << 16) | (c.b << 8) | c.a;
    ui.Current().draw_over = [c](ui::Painter& p, const ui::Rect& rect) {
      cairo_t* cr = p.cairo();
      cairo_save(cr);
      // A 1 wide stroke is centred on its path, so the half-unit inset keeps the whole line inside
      // the pill.
      p.PathRounded(ui::Rect{rect.x + 0.5f, rect.y + 0.5f, rect.w - 1, rect.h - 1}, ui::Corners::All(11));
      const double dashes[] = {3, 2};
      cairo_set_dash(cr, dashes, 2, 0);
      cairo_set_line_width(cr, 1);
      cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
      cairo_stroke(cr);
      cairo_restore(cr);
    };
  }
  // Shared by the clickable and the plain body, so both hold the same keyed children.
  auto texts = [&] {
    ui.Key("label");
    ui.Text(std::string(label), Small(kit, 12, 700, fg));
    if (!o.Suffix.empty()) {
      ui::Style faint;
      faint.opacity = 0.8f;
      ui.Key("suffix");
      ui.Text(o.Suffix, Small(kit, 12, 400, fg), faint);
    }
  };
  ui::Style body;
  body.axis = ui::Axis::Row;
  body.gap = 4;
  body.align_items = ui::Align::Center;
  if (!o.ClickLabel.empty()) {
    body.radius = ui::Corners::All(11);
    ui.Key("body");
    ui::ButtonState b = ui::ButtonBase(ui, body, "button", false);
    ui.Current().label = o.ClickLabel;
    r.BodyClicked = b.activated;
    texts();
    ui.Close();
  } else {
    ui.Key("body");
    ui.Open(ui::Kind::Box, body);
    texts();
    ui.Close();
  }
  // Built after the body is closed, as its sibling, so the two buttons are not nested and report
  // their clicks separately.
  if (!o.RemoveLabel.empty()) {
    ui.Key("remove");
    r.RemoveClicked = RemoveButton(kit, ui, o.RemoveLabel).activated;
  }
  ui.Close();
  return r;
}

// `open` is the caller's flag and is required; a click flips it in place.
ui::Interaction Disclosure(const Kit& kit, ui::Ui& ui, std::string_view label, bool* open,
                           const std::function<void()>& body) {
  if (!open) Fatal("desktopkit: Disclosure requires Open");
  ui::Style col;
  col.gap = 8;
  ui::Interaction in = ui.Open(ui::Kind::Box, col);
  ui::Style hd;
  hd.axis = ui::Axis::Row;
  hd.gap = 6;
  hd.padding = ui::Edges::XY(0, 2);
  hd.radius = ui::Corners::All(6);
  hd.align_items = ui::Align::Center;
  hd.align_self = ui::Align::Start;
  ui.Key("hd");
  ui::ButtonState b = ui::ButtonBase(ui, hd, "button", false);
  // Flipped before anything reads it, so the expanded state, the chevron and the body all follow
  // the click in this same frame.
  if (b.activated) *open = !*open;
  ui.Current().label = std::string(label);
  ui.Current().expanded = *open;
  ui::Color fg = kit.Color("text-secondary");
  ui.Key("chevron");
  kit.glyph(ui, *open ? "chevronDown" : "chevronRight", 11, fg);
  ui::TextStyle ts;
  revorir::dressType(ts, "body-2-regular");
  ts.size = 13;
  ts.color = fg;
  ui.Key("label");
  ui.Text(std::string(label), ts);
  ui.Close();
  if (*open) {
    ui.Key("body");
    ui.Open(ui::Kind::Box, {});
    // Runs at once inside the "body" box, so it must close every element it opens. An empty
    // function leaves the box empty.
    if (body) body();
    ui.Close();
  }
  ui.Close();
  return in;
}

}  // namespace kivo::desktopkit
