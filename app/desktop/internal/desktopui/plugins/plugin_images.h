// How the plug-in workspace pictures a plug-in: which of the kit's icons
// and which tile tone stand for it, from its category, its capabilities and
// the icon names it declares, and the tile's proportions at each size.
//
// Thread-safety: pure functions, any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::desktopui {

// The 16 icon names a plug-in may choose for itself (case matters); any
// other declared icon is ignored.
bool isPluginGlyph(std::string_view name);

struct pluginIcon {
  std::string icon;       // an icon name of the kit
  std::string_view tone;  // "teal", "accent" or "purple"
  bool operator==(const pluginIcon&) const = default;
};

// The icon of a plug-in by what it declares; a sync backend is always a
// globe, whatever its category.
pluginIcon pluginIconForCategory(std::string_view category, std::span<const std::string> capabilities);
// The first candidate the plug-in may use, with the category's tone (never
// a candidate's); the category's icon when none qualifies.
pluginIcon pluginPresentationIcon(std::string_view category, std::span<const std::string> capabilities,
                                  std::span<const std::string> candidates);

// The tone's colour tokens: background, border and glyph. "accent" and
// every unknown tone take the card colours their caller hands in; the
// accent glyph follows the scheme.
struct pluginToneTokens {
  std::string_view background, border, glyph;
  bool accentSurface = false;  // background and border: the accent card surface
  bool neutralSurface = false;  // background and border: the inset card surface
  bool operator==(const pluginToneTokens&) const = default;
};
pluginToneTokens pluginToneColors(std::string_view tone, bool dark);

// An icon tile of `size` points: its corner radius, glyph size and picture size.
struct pluginTileMetrics {
  float radius = 0, glyph = 0, image = 0;
  bool operator==(const pluginTileMetrics&) const = default;
};
pluginTileMetrics pluginTileMetricsFor(float size);

}  // namespace kivo::desktopui
