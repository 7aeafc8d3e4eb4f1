// The parts the history window's preview cards, rows and empty states draw
// alike: the " · " joining of a card's facts, the "%d" filling of catalogue
// texts, their text element, the cards' outlined shell and inner rules, and
// a picture drawn to cover its box.
//
// Thread-safety: the window's UI thread (the drawing helpers); pure
// otherwise.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/ui/painter.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

// The non-empty parts joined with " · "; "" when all are empty.
std::string joinParts(const std::vector<std::string>& parts);

// `format` (translated first) with its first "%d" replaced by `n`.
template <std::integral N>
std::string fillD(std::string format, N n) {
  if (size_t at = format.find("%d"); at != std::string::npos) format.replace(at, 2, std::to_string(n));
  return format;
}

// A text element keyed `key` in `size`, `weight` and `color`; on one line
// when `oneLine`, in the monospace family when `mono`, laid out by `box`.
void historyText(ui::Ui& ui, std::string_view key, std::string_view s, float size, int weight, ui::Color color,
                 bool oneLine, bool mono, const ui::Style& box = {});

// The outline every preview card takes: rounded, clipped to its corners,
// on `background` with a one-pixel `border`, never shrunk by its column.
ui::Style previewCardStyle(ui::Color background, ui::Color border);

// `s` with a one-pixel `border` rule along its top edge (`top`) and along
// its right edge (`right`), drawn inside it.
ui::Style bordered(ui::Style s, ui::Color border, bool top, bool right);

// Draws the cairo image surface `image` scaled to cover `r` and cropped to
// it; nothing for no image, an empty surface or an empty box.
void drawCover(ui::Painter& p, const ui::Rect& r, const std::shared_ptr<void>& image);

}  // namespace kivo::desktopui
