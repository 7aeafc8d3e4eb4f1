// Small building blocks the grid's card frame and bodies share: their
// type, labels, images and tag chips. Internal to the widget kit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/grid_items.h"
#include "app/desktop/internal/desktopkit/highlight.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/style_parts.h"

namespace kivo::desktopkit::gridparts {

inline ui::Color White(uint8_t a) { return ui::Color::Rgba(255, 255, 255, a); }

// Caption type at an exact size, weight and colour.
ui::TextStyle Type(float size, int weight, ui::Color color, bool single_line = true, int max_lines = 0,
                   bool mono = false);

// A keyed text element.
void Label(ui::Ui& ui, std::string_view key, std::string text, const ui::TextStyle& ts, const ui::Style& box = {});

// A keyed highlighted text with the item's search terms.
void Marked(const Kit& kit, ui::Ui& ui, std::string_view key, std::string_view text, const GridItem& item,
            const HighlightedTextProps& props, const ui::Style& box = {});

// A keyed picture of size w x h, scaled to fit inside and not shrinking;
// `label` empty: hidden from assistive technology.
void Picture(ui::Ui& ui, std::string_view key, const CardImage& image, float w, float h, float radius,
             std::string_view label = {});

using parts::Row;

// The tag chips of the first two tags, keyed by position. `dark`: the
// chips of the dark cards (white on translucent white).
struct ChipLook {
  float height, dot, dot_radius, label_size;
  ui::Color background, label;
};
void TagChips(const Kit& kit, ui::Ui& ui, const std::vector<GridTag>& tags, const ChipLook& look);

// The sizes and colours of a card's footer.
struct FooterLook {
  ui::Edges padding;
  float icon;  // the side of the picture before the meta line
  float meta_size;
  ui::Color meta_color;
  ChipLook chips;
};
// The picture before the meta line: its key, the image (none when null or
// empty) and its corner radius.
struct FooterIcon {
  std::string_view key;
  const CardImage* image = nullptr;
  float radius = 0;
};
// The meta-and-tags row at a card's foot, keyed "foot": the picture and
// the meta line growing beside it (a spacer when `meta` is empty), then
// the chips of the first two tags.
void cardFooter(const Kit& kit, ui::Ui& ui, const GridItem& item, const std::string& meta, const FooterIcon& icon,
                const FooterLook& look);

// The pin and the time at the end of a card's head, keyed "trail" (nothing
// when the item is neither pinned nor timed): `gap` between them and the
// pin `pin_size` square.
void cardTrail(const Kit& kit, ui::Ui& ui, const GridItem& item, float gap, float pin_size);

using parts::Presentation;

}  // namespace kivo::desktopkit::gridparts
