/*
 * Turns the constant source data into the lookup tables that the controls read. The first call to
 * Tables runs Build, which parses the source colours, fills the plain tables and then has
 * BuildFull derive the complete colour table of each scheme from them. That order matters, because
 * BuildFull reads the base colours, button pairs, shadows, fixed colours and numbers. A malformed
 * colour or a missing name ends the program through Fatal, so no caller sees a half-built table.
 */
#include "app/desktop/revorir/tokens.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/desktop/revorir/icons.h"
#include "app/desktop/revorir/tokens_data.h"

namespace kivo::revorir {
namespace {

Color Hex(const char* s) {
  auto c = Color::Parse(s);
  if (!c) Fatal(std::string("revorir: bad colour in the token tables ") + s);
  return *c;
}

// Multiplies the alpha the colour already has instead of replacing it: an opaque colour scaled by
// 0.25 gets 64, and a half-transparent one gets about half of that.
Color Scaled(Color c, float factor) {
  c.a = AlphaOf(static_cast<float>(c.a) / 255.0f * factor);
  return c;
}

// A null light value means the light colour is computed elsewhere; dark must never be null, as it
// is parsed unconditionally.
struct FixedPair {
  const char* name;
  const char* light;
  const char* dark;
};
// Dock and drawer colours fixed per scheme; the dark values replace the
// light ones (and the scaled dock background) in the dark scheme.
constexpr FixedPair kDockColours[] = {
    {"dock-background", nullptr, "#222222F0"}, {"dock-border", "#0A0A0A17", "#FFFFFF1A"},
    {"dock-shadow-far", "#0000001A", "#0000007A"}, {"dock-shadow-near", "#0000000F", "#00000052"},
    {"drawer-shadow-inset", "#00000029", "#00000094"}, {"drawer-shadow-edge", "#0000001F", "#00000073"},
};

// Fills one scheme's full table, 0 for light and 1 for dark. Later steps look up names written by
// earlier ones and may overwrite them, so the order of the steps is part of the result.
void BuildFull(TokenTables& t, int scheme) {
  NameMap<Color>& full = t.full[scheme];
  const NameMap<Color>& base = t.base[scheme];
  // Finds only what has been written to the full table so far, and returns a copy.
  auto get = [&](std::string_view name) {
    auto it = full.find(name);
    if (it == full.end()) Fatal(std::string("revorir: unknown color token ") + std::string(name));
    return it->second;
  };
  // 1. base colours
  full = base;
  // 2. gradient ends
  for (const auto& [name, pair] : t.button_pairs[scheme]) {
    // The pair "button-primary-hover" becomes gradient-button-primary-hover-from and the same name
    // ending in -to.
    full["gradient-" + name + "-from"] = pair.first;
    full["gradient-" + name + "-to"] = pair.second;
  }
  // 3. shadow colours
  for (const auto& [name, list] : t.shadows[scheme]) {
    // Layers are numbered from 0, so the two-layer "dropdown" gives shadow-dropdown-0 and
    // shadow-dropdown-1.
    for (size_t i = 0; i < list.size(); ++i) full["shadow-" + name + "-" + std::to_string(i)] = list[i].Color;
  }
  // 4. fixed overlays
  for (const auto& [name, c] : t.fixed) full[name] = c;
  // 5. aliases
  full["background-dialog"] = get("background-full");
  full["background-popover"] = get("background-primary-default");
  full["text-on-accent"] = get("text-white");
  full["text-on-danger"] = get("text-white");
  // 6. dialog backdrop
  auto op = t.numbers.find("dialog-backdrop-opacity");
  if (op == t.numbers.end()) Fatal("revorir: unknown number dialog-backdrop-opacity");
  // Black with the opacity turned into a byte; 0.7 would give 179.
  full["dialog-backdrop"] = Color::Rgba(0, 0, 0, AlphaOf(op->second));
  // 7. dock and drawer
  full["dock-background"] = Scaled(get("background-primary-default"), 0.95f);
  for (const FixedPair& p : kDockColours) {
    // Skipping the null entry keeps the scaled dock background just written.
    if (p.light) full[p.name] = Hex(p.light);
  }
  if (scheme == 1) {
    for (const FixedPair& p : kDockColours) full[p.name] = Hex(p.dark);
  }
  // 8. native roles
  full["native-inverse"] = Color{};
  full["native-inverse-text"] = Color{};
  full["native-inactive-accent"] = get("accent-500");
  // With an opaque accent the alpha is 64 here, and 0.35 of an opaque text colour gives 89 below.
  full["native-selection"] = Scaled(get("accent-500"), 0.25f);
  full["native-scrollbar"] = Scaled(get("text-secondary"), 0.35f);
}

Shadow Sh(float x, float y, float blur, float spread, const char* c, bool inset = false) {
  return Shadow{x, y, blur, spread, Hex(c), inset};
}

// Allocates the tables and hands the pointer to the caller, which keeps it for the life of the
// process.
TokenTables* Build() {
  auto* t = new TokenTables();
  for (size_t i = 0; i < data::kCloseMetricCount; ++i) {
    const auto& e = data::kCloseMetrics[i];
    // Filled by position, so the order must match the fields of closeButtonMetrics; the geometries
    // below depend on Metrics in the same way.
    t->close_metrics[e.size] = {e.v.container, e.v.glyph, e.v.stroke_width, e.v.inset};
  }
  t->fixed.reserve(data::kFixedColorCount);
  for (size_t i = 0; i < data::kFixedColorCount; ++i) t->fixed[data::kFixedColors[i].name] = Hex(data::kFixedColors[i].color);
  for (const auto& [name, svg] : NotificationIconTexts()) t->notification_icons[std::string(name)] = std::string(svg);
  for (int s = 0; s < 2; ++s) t->base[s].reserve(data::kBaseColorCount);
  for (size_t i = 0; i < data::kBaseColorCount; ++i) {
    const auto& e = data::kBaseColors[i];
    t->base[0][e.name] = Hex(e.light);
    t->base[1][e.name] = Hex(e.dark);
  }
  static constexpr std::pair<const char*, int> kWeights[] = {
      {"-regular", 400}, {"-medium", 500}, {"-semibold", 600}, {"-bold", 700}};
  for (size_t i = 0; i < data::kTypeFamilyCount; ++i) {
    const auto& f = data::kTypeFamilies[i];
    // Each family yields four styles, named by family plus weight suffix.
    for (const auto& [suffix, weight] : kWeights) {
      std::string name = std::string(f.name) + suffix;
      float lh = f.line_height;
      // This one style departs from its family's line height; the other title-3 weights keep it.
      if (name == "title-3-regular") lh = 24;
      t->type_styles[name] = TypeStyle{name, f.size, lh, f.letter_spacing, weight};
    }
  }
  for (size_t i = 0; i < data::kGeometryCount; ++i) {
    const auto& g = data::kGeometries[i];
    t->geometries[g.key] = {g.v.height, g.v.radius, g.v.padding_x, g.v.padding_y, g.v.icon_size, g.v.gap, g.v.border_width};
  }
  for (size_t i = 0; i < data::kNumberCount; ++i) t->numbers[data::kNumbers[i].name] = data::kNumbers[i].value;
  for (size_t i = 0; i < data::kButtonPairCount; ++i) {
    const auto& p = data::kButtonPairs[i];
    t->button_pairs[0][p.name] = {Hex(p.light_from), Hex(p.light_to)};
    t->button_pairs[1][p.name] = {Hex(p.dark_from), Hex(p.dark_to)};
  }
  // Index 0 is the light scheme and 1 the dark one, which uses stronger alphas for the same
  // offsets.
  t->shadows[0]["2xs"] = {Sh(0, 1, 0, 0, "#0000000D")};
  t->shadows[1]["2xs"] = {Sh(0, 1, 0, 0, "#00000029")};
  t->shadows[0]["xs"] = {Sh(0, 1, 2, 0, "#0000000D")};
  t->shadows[1]["xs"] = {Sh(0, 1, 2, 0, "#0000002E")};
  t->shadows[0]["dropdown"] = {Sh(0, 1, 1, 0, "#0000000A"), Sh(0, 4, 4, 0, "#00000005")};
  t->shadows[1]["dropdown"] = {Sh(0, 1, 1, 0, "#00000024"), Sh(0, 4, 4, 0, "#0000001A")};
  for (int s = 0; s < 2; ++s) {
    t->shadows[s]["checkbox-selected"] = {Sh(0, 2, 0, 0, "#FFFFFF40", true), Sh(0, 0, 0, 1, "#2B7FFF", true)};
  }
  // Must come after all the tables above that BuildFull reads. The icons that follow are not among
  // them.
  for (int s = 0; s < 2; ++s) {
    t->full[s].reserve(160);
    BuildFull(*t, s);
  }
  for (const auto& [name, svg] : KitIconTexts()) t->kit_icons[std::string(name)] = std::string(svg);
  return t;
}

}  // namespace

// Adding 0.5 before the cut rounds to the nearest step: 0.25 gives 63.75 + 0.5 = 64.25, so 64. The
// two early returns keep the cast within 0 to 255.
uint8_t AlphaOf(float x) {
  if (x <= 0) return 0;
  if (x >= 1) return 255;
  return static_cast<uint8_t>(static_cast<int>(255.0f * x + 0.5f));
}

void Fatal(std::string_view message) {
  // Written by length because a string_view need not end in a null byte.
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  // abort does not promise to flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

const TokenTables& Tables() {
  // A function-local static is initialised once even when several threads call at the same time.
  // The tables are never deleted, so references stay valid while the process shuts down.
  static const TokenTables* tables = Build();
  return *tables;
}

}  // namespace kivo::revorir
