// The parts the history window's preview cards, rows, sheets and empty
// states draw alike: the " · " joining of a card's facts, the "%d" and "%s"
// filling of catalogue texts and the cutting of a text quoted in one, their
// text element, the rows, columns and tinted tiles they are laid out in, the
// cards' outlined shell and inner rules, and a picture drawn to cover its
// box.
//
// Thread-safety: the window's UI thread (the drawing helpers); pure
// otherwise.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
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

// `format` (translated first) with its first "%s" replaced by `arg`.
std::string fillS(std::string format, std::string_view arg);

// `s` itself when it has at most `limit` code points; otherwise its first
// `keep` code points and "…", so a name or query quoted in a sentence keeps
// the sentence to one line.
std::string cutText(std::string_view s, size_t limit, size_t keep);

// A text element keyed `key` in `size`, `weight` and `color`; on one line
// when `oneLine`, in the monospace family when `mono`, laid out by `box`.
void historyText(ui::Ui& ui, std::string_view key, std::string_view s, float size, int weight, ui::Color color,
                 bool oneLine, bool mono, const ui::Style& box = {});

// A row whose children are centred across it, `gap` apart.
ui::Style rowStyle(float gap);

// A column `gap` apart that takes the width its row leaves and may shrink
// below its content's (a card's text beside its badge).
ui::Style growColumn(float gap);


// The 22 px tile, keyed "icon", tinted `tint` with the 12 px `glyph`
// (keyed "glyph") in the tint's text colour, that heads a preview card.
void cardIconTile(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view tint, std::string_view glyph);

// A box `radius` rounded on `fill` inside a one-pixel `border`, `padding`
// in: the boxes set into a card (code, a QR code's text, raw JSON, a
// duration), the card's own outline, the empty states' pictures.
ui::Style outlinedStyle(ui::Color fill, ui::Color border, float radius, ui::Edges padding = {});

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
