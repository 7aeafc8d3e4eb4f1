// The look the history workspace's empty states and its no-results view
// share: one palette of 27 colours per colour scheme, and the seven elements
// built on it (badge, title, description, guide row, keycap, action
// button, the first run's emblem).
//
// Each element adds itself at the caller's position under the key the
// caller gave it and keeps nothing between frames; the palette is a value
// built anew by the frame that draws an empty state.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

// The slots of emptyPalette::c, by the role the empty states give them.
enum emptySlot : int {
  kEmptyCanvas = 0,
  kEmptySurface,
  kEmptySubtleSurface,
  kEmptyHoverSurface,
  kEmptyDivider,
  kEmptyBorder,
  kEmptyControlBorder,
  kEmptyStrongBorder,
  kEmptyKeycapFill,
  kEmptyGhostFill,
  kEmptyGhostEdge,
  kEmptyFrontFill,
  kEmptyFrontEdge,
  kEmptyFrontShadow,
  kEmptyIconTileFill,
  kEmptyIconTileEdge,
  kEmptyPrimaryText,
  kEmptySecondaryText,
  kEmptyTertiaryText,
  kEmptyLiveGreen,
  kEmptyWarningTint,
  kEmptyWarningTintBorder,
  kEmptyWarningText,
  kEmptyWarningAccent,
  kEmptyAccentTint,
  kEmptyAccentTintBorder,
  kEmptyAccentText,
  kEmptySlots
};

struct emptyPalette {
  std::array<ui::Color, kEmptySlots> c{};
  bool dark = false;
  ui::Color operator[](int slot) const { return c[static_cast<size_t>(slot)]; }
};

// Fill, edge and glyph of a badge.
struct emptyTone {
  ui::Color fill, edge, glyph;
};

enum class emptyButtonStyle { standard, primary, quiet };
// Primary wins over quiet; neither is standard.
emptyButtonStyle emptyButtonStyleOf(bool primary, bool quiet);

// Slot 0 is the kit's workspace canvas; the others are fixed per scheme.
emptyPalette emptyPaletteFor(bool dark, const desktopkit::ColorTheme* theme);

// 52 x 52 rounded tile with the icon at 24; with a dot colour, a status
// dot ringed in the canvas colour at its bottom-right corner ("pip").
void emptySquircleBadge(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* theme, std::string_view icon,
                        std::optional<ui::Color> dot, const emptyPalette& p, const emptyTone& tone);
void emptyTitleText(ui::Ui& ui, std::string_view text, const emptyPalette& p);
void emptyDescText(ui::Ui& ui, std::string_view text, const emptyPalette& p);
// Icon tile, title and subtitle, and a keycap when `keycap` is not empty.
void emptyGuideStaticRow(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* theme, std::string_view icon,
                         std::string_view title, std::string_view subtitle, const emptyPalette& p,
                         std::string_view keycap);
// The pieces of a guide row, for a row drawn as a button (the devices row)
// as much as for a static one: the row's style (the caller keys and opens
// it), its 32 px icon tile keyed "ic" with the icon keyed "icon", and its
// title over its subtitle keyed "body".
ui::Style emptyGuideRowStyle();
void emptyGuideIcon(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view icon, ui::Color fill, ui::Color edge,
                    ui::Color glyph);
void emptyGuideBody(ui::Ui& ui, std::string_view title, std::string_view subtitle, const emptyPalette& p);
void emptyKeycap(ui::Ui& ui, std::string_view text, const emptyPalette& p);
// A 32-high button; the caller reads `activated` of the result in the
// same frame and runs the button's effect.
ui::ButtonState emptyActionButton(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* theme, std::string_view label,
                                  std::string_view icon, std::string_view keycap, const emptyPalette& p,
                                  emptyButtonStyle style);
// The first run's picture, keyed "canvas-emblem": two ghost cards tilted
// behind a front card that carries the product mark and two text bars.
void emptyFirstRunEmblem(ui::Ui& ui, const emptyPalette& p);

}  // namespace kivo::desktopui
