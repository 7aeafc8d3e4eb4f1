#include "app/desktop/internal/desktopkit/menu_image.h"

#include <fmt/format.h>

#include <unordered_map>

#include "app/desktop/internal/desktopkit/glyphs_data.h"
#include "app/desktop/internal/desktopkit/icons.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "internal/base/mutex.h"

namespace kivo::desktopkit {
namespace {

struct IconCache {
  base::Mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const uigtk::NativeMenuIcon>> icons GUARDED_BY(mu);
};

IconCache& Cache() {
  static IconCache* cache = new IconCache();  // for the life of the process
  return *cache;
}

std::string_view GlyphText(std::string_view glyph) {
  for (const auto& [name, svg] : GlyphTexts()) {
    if (name == glyph) return svg;
  }
  return {};
}

}  // namespace

std::optional<menuImageSource> menuEntryImageSource(const Kit& kit, const MenuEntry& e) {
  if (!e.Swatch.empty()) {
    ui::Color c = SwatchColor(kit, e.Swatch);
    menuImageSource s;
    s.svg = fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\" width=\"16\" height=\"16\">"
        "<circle cx=\"8\" cy=\"8\" r=\"4\" fill=\"#{:02x}{:02x}{:02x}\"/></svg>",
        c.r, c.g, c.b);
    const std::string& w = e.Swatch;
    bool builtin = w == "blue" || w == "gray" || w == "green" || w == "orange" || w == "purple";
    if (builtin && kit.Colors == nullptr) s.key = fmt::format("swatch/{}/{}", kit.Dark ? "true" : "false", w);
    return s;
  }
  if (e.Icon.empty()) return std::nullopt;
  std::string_view glyph = GlyphOf(e.Icon);
  if (glyph.empty()) return std::nullopt;
  menuImageSource s;
  s.svg = std::string(GlyphText(glyph));
  s.key = "glyph/" + std::string(glyph);
  s.template_image = true;
  return s;
}

std::shared_ptr<const uigtk::NativeMenuIcon> menuEntryImage(const Kit& kit, const MenuEntry* entry) {
  if (!entry) return nullptr;
  auto src = menuEntryImageSource(kit, *entry);
  if (!src) return nullptr;
  IconCache& cache = Cache();
  base::MutexLock lock(cache.mu);
  if (!src->key.empty()) {
    if (auto it = cache.icons.find(src->key); it != cache.icons.end()) return it->second;
  }
  auto icon = uigtk::NativeMenuIcon::FromSvg(src->svg, src->template_image);
  if (!icon) Fatal("desktopkit: menu icon " + src->key + ": " + icon.error().message());
  if (!src->key.empty()) cache.icons.emplace(src->key, *icon);
  return *icon;
}

size_t menuIconCacheSize() {
  IconCache& cache = Cache();
  base::MutexLock lock(cache.mu);
  return cache.icons.size();
}

}  // namespace kivo::desktopkit
