#include "app/desktop/internal/desktopui/plugins/plugin_images.h"

#include <algorithm>

#include "app/desktop/internal/desktopui/plugins/plugin_lookup.h"

namespace kivo::desktopui {
namespace {

bool has(std::span<const std::string> list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// One list of the names: the lookups that pick a plug-in's picture use it too.
bool isPluginGlyph(std::string_view name) { return pluginNamedIcon(name); }

pluginIcon pluginIconForCategory(std::string_view category, std::span<const std::string> capabilities) {
  if (has(capabilities, "sync_backend")) return {"globe", "teal"};
  if (category == "sync") return {"globe", "teal"};
  if (category == "text") return {"edit", "accent"};
  if (category == "share") return {"send", "purple"};
  if (category == "organize") return {"tag", "accent"};
  if (has(capabilities, "action")) return {"send", "purple"};
  return {"package", "accent"};
}

pluginIcon pluginPresentationIcon(std::string_view category, std::span<const std::string> capabilities,
                                  std::span<const std::string> candidates) {
  pluginIcon fallback = pluginIconForCategory(category, capabilities);
  for (const std::string& c : candidates) {
    if (isPluginGlyph(c)) return {c, fallback.tone};
  }
  return fallback;
}

pluginToneTokens pluginToneColors(std::string_view tone, bool dark) {
  if (tone == "teal") return {"status-cyan-background", "status-cyan-background", "status-cyan-text"};
  if (tone == "purple") return {"status-purple-background", "status-purple-background", "status-purple-text"};
  if (tone == "accent") return {"", "", dark ? "accent-400" : "accent-600", true, false};
  return {"", "", "text-primary", false, true};
}

pluginTileMetrics pluginTileMetricsFor(float s) {
  if (s >= 44) return {12, 20, s - 6};
  if (s > 32) return {10, 18, s - 6};
  return {8, 15, s - 4};
}

}  // namespace kivo::desktopui
