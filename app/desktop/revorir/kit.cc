/*
 * Turns design token names into values for the controls: colours, shadows, type styles, numbers,
 * geometries, icons and the toolkit theme. Lookups read shared tables, and a missing name ends in
 * Unknown, which stops the program; only the notification icon has a fallback. Colours all pass
 * through ColorTheme::Color, so an override also reaches gradients, shadows, text and the theme.
 * Icon parsing and font registration happen once per process, on first use.
 */
#include "app/desktop/revorir/kit.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <cstring>
#include <mutex>

namespace kivo::revorir {
namespace {

// Removes the prefix at most once and returns other names unchanged: "--color-text-primary"
// becomes "text-primary". The result is a view into the caller's characters, so it must not
// outlive them. The size test comes first to keep memcmp within a short name.
std::string_view DropPrefix(std::string_view name, std::string_view prefix) {
  if (name.size() >= prefix.size() && std::memcmp(name.data(), prefix.data(), prefix.size()) == 0) {
    name.remove_prefix(prefix.size());
  }
  return name;
}

// Being noreturn, it lets the lookups use their iterator right after the check without another
// branch. This depends on Fatal not returning.
[[noreturn]] void Unknown(std::string_view what, std::string_view name) {
  std::string msg = "revorir: unknown ";
  msg += what;
  msg += ' ';
  msg += name;
  Fatal(msg);
}

// The Inter variable file of Debian's fonts-inter-variable.
constexpr const char* kInterFile = "/usr/share/fonts/truetype/inter-vf/Inter.var.ttf";

}  // namespace

ui::Color ColorTheme::Color(const ColorTheme* theme, bool dark, std::string_view name) {
  name = DropPrefix(name, "--color-");
  int scheme = dark ? 1 : 0;
  const NameMap<ui::Color>* map = &Tables().full[scheme];
  // An override map replaces the built-in one for its scheme and is not merged with it: a token it
  // lacks stops the program, even if the built-in map has it.
  if (theme && theme->schemes[scheme]) map = theme->schemes[scheme].get();
  auto it = map->find(name);
  if (it == map->end()) Unknown("color token", name);
  return it->second;
}

std::pair<ui::Color, ui::Color> Kit::Gradient(std::string_view name) const {
  std::string base = "gradient-" + std::string(name);
  return {Color(base + "-from"), Color(base + "-to")};
}

std::vector<Shadow> Kit::Shadows(std::string_view name) const {
  const auto& table = Tables().shadows[Dark ? 1 : 0];
  auto it = table.find(name);
  if (it == table.end()) Unknown("shadow", name);
  // Works on a copy, since the table is shared. The colours are filled in per layer by index, so
  // layer 0 of "xs" takes "shadow-xs-0", and each layer needs its own colour token.
  std::vector<Shadow> out = it->second;
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].Color = Color("shadow-" + std::string(name) + "-" + std::to_string(i));
  }
  return out;
}

// Appends to the shadows the style already has; calling it twice on one style doubles them.
void Kit::shadows(ui::Style& style, std::string_view name) const {
  for (const Shadow& s : Shadows(name)) style.shadows.push_back(ui::Shadow{s.X, s.Y, s.Blur, s.Spread, s.Color, s.Inset});
}

// Sets only the font fields and leaves colour and line mode alone, so an element that already
// exists can be restyled, as the segmented control does with its labels.
void dressType(ui::TextStyle& text, std::string_view style) {
  style = DropPrefix(style, "text-");
  const auto& table = Tables().type_styles;
  auto it = table.find(style);
  if (it == table.end()) Unknown("typography", style);
  const TypeStyle& t = it->second;
  text.family = std::string(kFontFamily);
  text.size = t.Size;
  text.weight = t.Weight;
  text.line_height = t.LineHeight;
  text.letter_spacing = t.LetterSpacing;
}

ui::Interaction Kit::Text(ui::Ui& ui, std::string text, std::string_view style, const ui::Style& box) const {
  ui::TextStyle ts;
  ts.color = Color("text-primary");
  dressType(ts, style);
  return ui.Text(std::move(text), ts, box);
}

// Takes the bare name only: unlike dressType it does not drop a leading "text-". The reference
// points into the table, so nothing is copied.
const TypeStyle& Typography(std::string_view name) {
  const auto& table = Tables().type_styles;
  auto it = table.find(name);
  if (it == table.end()) Unknown("typography", name);
  return it->second;
}

float Number(std::string_view name) {
  const auto& table = Tables().numbers;
  auto it = table.find(name);
  if (it == table.end()) Unknown("number", name);
  return it->second;
}

const Metrics& Geometry(std::string_view component, std::string_view size) {
  // The two parts form one key: "input" and "medium" look up "input/medium", and the joined key is
  // what the failure message shows.
  std::string key = std::string(component) + "/" + std::string(size);
  const auto& table = Tables().geometries;
  auto it = table.find(key);
  if (it == table.end()) Unknown("geometry", key);
  return it->second;
}

const closeButtonMetrics& CloseMetrics(std::string_view size) {
  const auto& table = Tables().close_metrics;
  auto it = table.find(size);
  if (it == table.end()) Unknown("close button size", size);
  return it->second;
}

ui::CubicBezier Easing(std::string_view prefix) {
  std::string p(prefix);
  return ui::CubicBezier(Number(p + "-ease-x1"), Number(p + "-ease-y1"), Number(p + "-ease-x2"),
                         Number(p + "-ease-y2"));
}

namespace {

struct ParsedIcons {
  NameMap<std::shared_ptr<const ui::Icon>> kit, status;
};

// Parses both icon tables on the first lookup of either kind, while other threads wait in
// call_once. One text that does not parse therefore stops the program whichever icon was asked
// for. The parsed maps are not freed, so references into them stay valid.
const ParsedIcons& Icons() {
  static std::once_flag once;
  static ParsedIcons* icons = nullptr;
  std::call_once(once, [] {
    auto* p = new ParsedIcons();
    for (const auto& [name, svg] : Tables().kit_icons) {
      auto icon = ui::Icon::Parse(svg);
      if (!icon) Fatal("revorir: icon " + name + ": the SVG text does not parse");
      p->kit[name] = icon;
    }
    for (const auto& [name, svg] : Tables().notification_icons) {
      auto icon = ui::Icon::Parse(svg);
      if (!icon) Fatal("revorir: icon " + name + ": the SVG text does not parse");
      p->status[name] = icon;
    }
    icons = p;
  });
  return *icons;
}

}  // namespace

std::shared_ptr<const ui::Icon> IconSVG(std::string_view name) {
  const auto& m = Icons().kit;
  auto it = m.find(name);
  if (it == m.end()) Unknown("icon", name);
  return it->second;
}

std::shared_ptr<const ui::Icon> NotificationIcon(std::string_view status) {
  const auto& m = Icons().status;
  auto it = m.find(status);
  // An unknown status shows the neutral icon instead of stopping the program, so the status table
  // must keep its "neutral" entry.
  if (it == m.end()) it = m.find("neutral");
  return it->second;
}

// The steps depend on their order: the font file is registered first, then the aliases that refer
// to its family, and Pango is told last. A failure is stored like a success, so later calls return
// it and do not try again.
Status LoadFonts() {
  static std::once_flag once;
  static Status* result = nullptr;
  std::call_once(once, [] {
    Status r;
    FcConfig* config = FcConfigGetCurrent();
    if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(kInterFile))) {
      r = Fail(Error::New(std::string("revorir: cannot register the interface font ") + kInterFile));
    } else {
      // The family name the tables name, as an alias of the registered file.
      // And Inter itself falls back to the CJK face the text engine names
      // after it: Pango measures a font's metrics for a language by laying
      // out that language's sample text in the bare family (no fallbacks of
      // ours), so Japanese would otherwise open Noto Sans CJK JP (the
      // system's choice for "ja") beside the SC face every text draws with,
      // a second face of the same file, mapped and cached again (some 3.5 MB
      // resident) for a measure nothing shows.
      static const char kAlias[] =
          "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"fonts.dtd\"><fontconfig>"
          "<alias binding=\"same\"><family>RevorIR Inter</family><prefer><family>Inter</family></prefer></alias>"
          "<alias binding=\"same\"><family>Inter</family><accept><family>Noto Sans CJK SC</family></accept></alias>"
          "</fontconfig>";
      // If the aliases fail to load, the error is recorded but Pango is still notified, because
      // the font file itself has already been added.
      if (!FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(kAlias), FcTrue)) {
        r = Fail(Error::New("revorir: cannot register the family name RevorIR Inter"));
      }
      PangoFontMap* map = pango_cairo_font_map_get_default();
      // Pango caches what it has read from fontconfig and has to be told that the configuration
      // changed. The type check is needed because the default font map can belong to a backend
      // without fontconfig.
      if (PANGO_IS_FC_FONT_MAP(map)) pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(map));
    }
    result = new Status(std::move(r));
  });
  return *result;
}

// Starts from the toolkit's theme for the scheme and replaces the fields below; the others keep
// the toolkit's values. An override colour map has to contain each colour token named here, or
// building the theme stops the program.
ui::Theme Kit::Theme() const {
  ui::Theme t = Dark ? ui::Theme::Dark() : ui::Theme::Light();
  t.font_family = std::string(kFontFamily);
  t.font_size = Typography("body-regular").Size;
  t.window_background = Color("background-full");
  t.text = Color("text-primary");
  t.muted_text = Color("text-secondary");
  t.surface = Color("background-primary-default");
  t.surface_hovered = Color("background-primary-hover");
  t.surface_pressed = Color("background-primary-active");
  t.border = Color("border-button-default");
  t.focus_ring = Color("border-focus-ring");
  t.accent = Color("accent-500");
  t.text_on_accent = Color("text-on-accent");
  t.accent_hovered = Color("accent-600");
  t.accent_pressed = Color("accent-800");
  t.accent_inactive = Color("native-inactive-accent");
  t.danger = Color("text-error-primary");
  t.success = Color("notification-success-foreground");
  t.warning = Color("status-yellow-text");
  t.selection = Color("native-selection");
  t.inverse_surface = Color("native-inverse");
  t.inverse_text = Color("native-inverse-text");
  t.scrollbar = Color("native-scrollbar");
  t.focus_ring_width = 2;
  t.focus_ring_offset = 2;
  // The theme's general corner radius is that of a medium input, so changing that geometry changes
  // both.
  t.radius = Geometry("input", "medium").Radius;
  t.scrollbar_width = 4;
  return t;
}

// Sets the theme on the ui, so it belongs before the elements that are to use it; the test harness
// calls it at the start of each frame.
void Kit::Apply(ui::Ui& ui) const {
  ui.SetTheme(Theme());
  ui.SetMenuPresentation(ui::MenuPresentation::Toolkit);
}

}  // namespace kivo::revorir
