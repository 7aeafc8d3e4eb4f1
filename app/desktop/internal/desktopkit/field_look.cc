/*
 * Turns the kit's design tokens into the look of a text field: palette, container, inner input and
 * the colours of tags and tokens. A field takes FieldPalette first, may adjust its copy, and
 * passes it to the styling functions, which write into the caller's element. The colour lookups
 * build on fldTagInk, whose neutral pair catches unknown names.
 */
#include "app/desktop/internal/desktopkit/field_look.h"

#include <algorithm>
#include <string>

namespace kivo::desktopkit {

// Colours follow the kit's scheme; sizes come from the medium input geometry and the regular body
// type, and are the same in light and dark.
fldPal FieldPalette(const Kit& kit) {
  const revorir::Metrics& m = revorir::Geometry("input", "medium");
  fldPal p;
  p.bg = kit.Color("background-tertiary-default");
  p.fg = kit.Color("text-primary");
  p.fg2 = kit.Color("text-secondary");
  p.hint = kit.Color("text-tertiary");
  p.edge = kit.Color("border-button-default");
  p.underline = kit.Color("border-button-default");
  p.focus = kit.Color("border-button-active");
  p.accent = kit.Color("accent-500");
  p.danger = kit.Color("border-error-default");
  p.fill = kit.Color("background-secondary-default");
  p.hover = kit.Color("background-primary-hover");
  p.press = kit.Color("background-primary-active");
  p.popup = kit.Color("background-full");
  p.h = m.Height;
  p.radius = m.Radius;
  p.padX = m.PaddingX;
  p.size = revorir::Typography("body-regular").Size;
  p.popupRadius = revorir::Number("select-popup-radius");
  return p;
}

ui::Element& fldStyle(const Kit& kit, ui::Element& e, bool hovered, bool focused, bool invalid, bool disabled,
                      const fldPal& p) {
  e.style.radius = ui::Corners::All(p.radius);
  e.style.background = p.bg;
  e.text_style.color = p.fg;
  // The field draws its own ring below, so the element layer's focus ring is turned off to avoid
  // two.
  e.focus_ring = false;
  if (invalid) e.style.background = kit.Color("background-tertiary-error");
  if (disabled) {
    e.style.background = kit.Color("input-disabled-background");
    e.text_style.color = kit.Color("input-disabled-text");
    // Returning here skips the ring, and the disabled background has already replaced the error
    // one.
    return e;
  }
  // Starts fully transparent, which means no ring. Later assignments win, so their order is the
  // precedence of the states.
  ui::Color ring;
  if (hovered) ring = kit.Color("border-button-hover");
  if (focused) ring = p.focus;
  if (invalid) ring = p.danger;
  // The ring is appended, so dressing the same element twice would stack two.
  if (ring.a != 0) e.style.shadows.push_back(ui::Shadow{0, 0, 0, 2, ring, true});
  return e;
}

ui::Style fldRow(const fldPal& p, float gap, float min_width) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.align_items = ui::Align::Center;
  row.gap = gap;
  row.padding = ui::Edges::XY(p.padX, 0);
  row.min_width = min_width;
  return row;
}

ui::Element& fldBareInput(ui::Element& e, const fldPal& p) {
  e.style.background = {};
  e.text_style.color = p.fg;
  revorir::dressType(e.text_style, "body-regular");
  e.style.grow = 1;
  // Lets the input shrink below its content's width, so long text cannot push its neighbours out
  // of the row.
  e.style.min_width = 0;
  e.style.height = p.h;
  return e;
}

std::pair<ui::Color, ui::Color> fldTagInk(const Kit& kit, std::string_view name) {
  if (name.starts_with('#')) {
    if (auto c = parseColor(name)) {
      ui::Color bg = *c;
      float x = std::clamp(c->a / 255.0f * 0.18f, 0.0f, 1.0f);
      // An opaque colour gives 255 * 0.18 + 0.5 = 46.4, stored as 46; a half-transparent one is
      // scaled down in proportion. A "#" name that does not parse falls through to the neutral
      // pair.
      bg.a = static_cast<uint8_t>(255 * x + 0.5f);
      return {bg, *c};
    }
  }
  // The tokens know this colour as lime, so "green" is an alias.
  std::string_view n = name == "green" ? "lime" : name;
  if (n == "blue" || n == "lime" || n == "orange" || n == "purple") {
    std::string base = "status-" + std::string(n);
    return {kit.Color(base + "-background"), kit.Color(base + "-text")};
  }
  return {kit.Color("background-secondary-default"), kit.Color("text-primary")};
}

ui::Color fldSwatch(const Kit& kit, std::string_view name) {
  if (name.starts_with('#')) {
    if (auto c = parseColor(name)) return *c;
  }
  return fldTagInk(kit, name).second;
}

std::pair<ui::Color, ui::Color> fldKindColors(const Kit& kit, int kind) {
  switch (kind) {
    case 1: return fldTagInk(kit, "purple");
    case 2:
      // Kinds 2 and 3 use fixed colours that a custom theme does not change. The dark backgrounds
      // have alpha 0x33, a fifth of full opacity.
      return kit.Dark ? std::pair{ui::Color::Rgba(0x14, 0xB8, 0xA6, 0x33), ui::Color::Rgba(0x5E, 0xEA, 0xD4)}
                      : std::pair{ui::Color::Rgba(0xCC, 0xFB, 0xF1), ui::Color::Rgba(0x0F, 0x76, 0x6E)};
    case 3:
      return kit.Dark ? std::pair{ui::Color::Rgba(0xF5, 0x9E, 0x0B, 0x33), ui::Color::Rgba(0xFC, 0xD3, 0x4D)}
                      : std::pair{ui::Color::Rgba(0xFE, 0xF3, 0xC7), ui::Color::Rgba(0xB4, 0x53, 0x09)};
    case 4: return fldTagInk(kit, "blue");
    default: return {kit.Color("background-secondary-default"), kit.Color("text-primary")};
  }
}

}  // namespace kivo::desktopkit
