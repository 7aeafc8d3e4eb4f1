// Native menu icons of menu entries, for menus the platform draws (the
// tray's). A swatch is a coloured dot (full colour), an icon the glyph (a
// template image the platform may tint). Icons of the built-in swatches
// and of glyphs are made once and kept for the life of the process in one
// cache; custom colours, and swatches under a custom colour theme, are
// made afresh on every call.
//
// Thread-safety: callable from any thread that builds a native menu; the
// cache is guarded by its mutex, so an icon is made at most once per key.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/desktop/internal/desktopkit/menus.h"
#include "app/desktop/internal/uigtk/menu_icon.h"

namespace kivo::desktopkit {

// Null for an entry with neither a swatch nor a known icon. Stops the
// program when a built-in picture cannot be made (a programming fault).
std::shared_ptr<const uigtk::NativeMenuIcon> menuEntryImage(const Kit& kit, const MenuEntry* entry);

// The picture and cache key menuEntryImage uses (the key is empty when
// the picture must not be cached); for tests.
struct menuImageSource {
  std::string svg, key;
  bool template_image = false;
};
std::optional<menuImageSource> menuEntryImageSource(const Kit& kit, const MenuEntry& entry);

// How many icons the cache holds.
size_t menuIconCacheSize();

}  // namespace kivo::desktopkit
