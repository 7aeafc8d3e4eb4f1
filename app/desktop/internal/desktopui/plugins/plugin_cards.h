// The drawn pieces every plug-in screen shares: the row, the growing
// column and the card they are laid out with, the icon tile, the header
// card of a plug-in page, the strip of facts, the card of a plug-in that
// needs no configuration and the numbered how-to steps. Pure drawing: each
// reads its arguments and the design tokens and keeps no state; texts
// arrive translated.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/bitmap.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct pluginHeaderBadge {
  std::string text;   // empty: skipped, keeping its position number
  std::string color;  // a tag colour name: "gray", "green", "orange", "blue", "purple"
};

struct pluginFact {
  std::string label, value;
  bool monospace = false;
};

// A row of children `gap` apart, aligned across by `align`; wrapping onto
// further lines when `wrap`.
ui::Style pluginRow(float gap, bool wrap = false, ui::Align align = ui::Align::Center);
// A column that takes the rest of its row and may shrink to nothing (so a
// long text in it is cut, not the row pushed wider), children `gap` apart.
ui::Style pluginGrowColumn(float gap);

// A card on the card surface inside the devices' card border, its corners
// `radius` round.
ui::Style pluginCard(const desktopkit::Kit& kit, float radius);

// The link, alone in its row under `rowKey`, that shows or hides a
// plug-in's source and technical facts: a click flips `open`, and its
// chevron points down while they show.
void pluginTechInfoLink(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view rowKey, std::string_view linkKey,
                        const std::string& label, bool& open);

// A square tile `size` points wide: the picture when there is one, else the
// icon in the tone's glyph colour.
void pluginIconTile(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view icon, std::string_view tone,
                    const std::shared_ptr<ui::Bitmap>& image, float size);
// `actions` empty: no actions column.
void pluginDetailHeaderCard(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view icon, std::string_view tone,
                            const std::shared_ptr<ui::Bitmap>& image, std::string_view title,
                            std::string_view description, const std::vector<pluginHeaderBadge>& badges,
                            const std::function<void()>& actions);
// Nothing for an empty list.
void pluginFactStrip(ui::Ui& ui, const desktopkit::Kit& kit, const std::vector<pluginFact>& facts);
void pluginZeroConfigCard(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view title, std::string_view description);
void pluginHowToCard(ui::Ui& ui, const desktopkit::Kit& kit, const std::vector<std::string>& steps);

}  // namespace kivo::desktopui
