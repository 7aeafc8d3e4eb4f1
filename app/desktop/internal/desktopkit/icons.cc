/*
 * Turns icon names into drawn icons in two steps: a fixed table maps the name onto a glyph name,
 * and a cache holds the parsed SVG of the glyphs. Kit::Icon goes through both, while Kit::glyph
 * and Kit::glyphSVG start at the second. Both maps are built on first use and only read
 * afterwards. An unknown name or a glyph that does not parse ends the program.
 */
#include "app/desktop/internal/desktopkit/icons.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "app/desktop/internal/desktopkit/glyphs_data.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/revorir/tokens.h"

namespace kivo::desktopkit {
namespace {

using Table = revorir::NameMap<std::string_view>;

// Note the crossing pair: the icon "gear" draws the glyph "cog", while the
// icon "settings" draws the glyph "gear".
const std::vector<std::pair<std::string_view, std::string_view>> kIcons = {
    {"add", "plus"},
    {"back", "chevronLeft"},
    {"chat", "message"},
    {"check", "check"},
    {"chevronDown", "chevronDown"},
    {"chevronRight", "chevronRight"},
    {"copy", "copy"},
    {"maximize", "maximize"},
    {"delete", "trash"},
    {"desktop", "desktop"},
    {"devices", "devices"},
    {"dismiss", "close"},
    {"download", "download"},
    {"edit", "pencil"},
    {"file", "doc"},
    {"folder", "folder"},
    {"text", "textLines"},
    {"code", "codeBrackets"},
    {"link", "chain"},
    {"image", "picture"},
    {"filter", "filter"},
    {"gear", "cog"},
    {"globe", "globe"},
    {"grid", "grid"},
    {"history", "history"},
    {"info", "info"},
    {"keyboard", "keyboard"},
    {"list", "list"},
    {"lock", "lock"},
    {"merge", "merge"},
    {"moon", "moon"},
    {"more", "more"},
    {"package", "box"},
    {"phone", "phone"},
    {"pin", "pin"},
    {"plugins", "puzzle"},
    {"quickPanel", "flash"},
    {"remove", "minus"},
    {"osAndroid", "osAndroid"},
    {"osIOS", "osIOS"},
    {"osLinux", "osLinux"},
    {"osMacOS", "osMacOS"},
    {"osWindows", "osWindows"},
    {"retry", "retry"},
    {"search", "search"},
    {"send", "arrowRight"},
    {"settings", "gear"},
    {"shield", "shield"},
    {"sidebar", "sidebar"},
    {"sun", "sun"},
    {"tablet", "tablet"},
    {"tag", "tag"},
    {"unknown", "unknown"},
    {"unlock", "lockOpen"},
    {"update", "arrowUpCircle"},
    {"warning", "warning"},
};

// Made before the first window (static initialisation of the program) and
// only read afterwards.
const Table& IconTable() {
  static const Table table = [] {
    Table t;
    t.reserve(kIcons.size());
    for (const auto& [icon, glyph] : kIcons) t.emplace(icon, glyph);
    return t;
  }();
  return table;
}

using Cache = revorir::NameMap<std::shared_ptr<const ui::Icon>>;

const Cache& Glyphs() {
  static std::once_flag once;
  static Cache* cache = nullptr;
  // Concurrent first callers wait here until the glyphs are parsed. The map is never deleted, so
  // references to it stay valid while the program shuts down.
  std::call_once(once, [] {
    auto* c = new Cache();
    c->reserve(GlyphTexts().size());
    for (const auto& [name, svg] : GlyphTexts()) {
      std::string why;
      auto icon = ui::Icon::Parse(svg, &why);
      // RejectGlyph does not return, so a null icon never enters the cache.
      if (!icon) RejectGlyph(name, why);
      c->emplace(name, std::move(icon));
    }
    cache = c;
  });
  return *cache;
}

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& IconGlyphs() { return kIcons; }

std::string_view GlyphOf(std::string_view icon) {
  // One step only: "settings" gives "gear", which is not looked up again and so does not turn into
  // "cog". No icon in the table has an empty glyph, so an empty result can only mean an unknown
  // name.
  const Table& t = IconTable();
  auto it = t.find(icon);
  return it == t.end() ? std::string_view{} : it->second;
}

void RejectGlyph(std::string_view glyph, std::string_view why) {
  Fatal("desktopkit: invalid generated Remix glyph " + std::string(glyph) + ": " + std::string(why));
}

std::shared_ptr<const ui::Icon> Kit::glyphSVG(std::string_view glyph_name) {
  // The name is a glyph's, not an icon's: "trash" is found, "delete" is not.
  const Cache& c = Glyphs();
  auto it = c.find(glyph_name);
  if (it == c.end()) Fatal("desktopkit: unknown glyph " + std::string(glyph_name));
  return it->second;
}

ui::Interaction Kit::glyph(ui::Ui& ui, std::string_view glyph_name, float size, std::optional<ui::Color> tint) const {
  ui::Interaction in = ui.AddIcon(glyphSVG(glyph_name), size, tint ? *tint : Color("text-primary"));
  // Current() is the icon just added, so these settings must follow AddIcon.
  ui.Current().hidden = false;
  ui.Current().role = "presentation";
  return in;
}

ui::Interaction Kit::Icon(ui::Ui& ui, IconName name, float size, std::optional<ui::Color> tint) const {
  // Checked before the lookup, since GlyphOf returns an empty view for an empty name too and that
  // would stop the program. The blank box has the icon's size and does not shrink, so the space an
  // icon would take is kept.
  if (name.empty()) {
    ui::Style s;
    s.width = s.height = size;
    s.shrink = 0;
    ui::Interaction in = ui.Open(ui::Kind::Box, s);
    ui.Current().role = "presentation";
    ui.Close();
    return in;
  }
  std::string_view g = GlyphOf(name);
  if (g.empty()) Fatal("desktopkit: unknown icon " + std::string(name));
  return glyph(ui, g, size, tint);
}

}  // namespace kivo::desktopkit
