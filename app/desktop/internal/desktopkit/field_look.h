// The look every text field of the kit shares: a palette (fldPal) from the
// design tokens of the kit's scheme, one styling step (fldStyle) that turns
// the palette and the field's state into background, text colour, radius
// and a 2 px inner ring, the bare inner input (fldBareInput) that sits in
// such a container, and the colours of tags, swatches and token kinds
// shown inside fields. Pure: nothing here keeps state.
//
// Thread-safety: the window's UI thread (the palette itself is a value).
#pragma once

#include <string_view>
#include <utility>

#include "app/desktop/internal/desktopkit/kit.h"

namespace kivo::desktopkit {

// A value record; callers copy it and override single sizes.
struct fldPal {
  ui::Color bg, fg, fg2, hint, edge, underline, focus, accent, danger, fill, hover, press, popup;
  float h = 0, radius = 0, padX = 0, size = 0, popupRadius = 0;
};

fldPal FieldPalette(const Kit& kit);

// Dresses the container element `e` (hovered: the pointer is over it).
// A disabled field shows no ring, even when invalid; otherwise invalid
// wins over focused over hovered.
ui::Element& fldStyle(const Kit& kit, ui::Element& e, bool hovered, bool focused, bool invalid, bool disabled,
                      const fldPal& p);

// The box of a field's container: a row of its parts centred across,
// `gap` apart, the palette's padding at each end, at least `min_width`.
ui::Style fldRow(const fldPal& p, float gap, float min_width);

// Dresses a text-input base element that sits in a styled container. The
// placeholder is drawn by the field (the element layer's text input draws
// no text of its own); it is returned for that.
ui::Element& fldBareInput(ui::Element& e, const fldPal& p);

// Colours of tags and swatches inside fields ("#..." custom colours with
// an 18 % background), and of search filter tokens by kind (1 tag, 2
// device, 3 time, 4 content type).
std::pair<ui::Color, ui::Color> fldTagInk(const Kit& kit, std::string_view name);
ui::Color fldSwatch(const Kit& kit, std::string_view name);
std::pair<ui::Color, ui::Color> fldKindColors(const Kit& kit, int kind);

}  // namespace kivo::desktopkit
