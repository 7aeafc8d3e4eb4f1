/*
 * Builds the pieces shared by the history's empty states from boxes, icons and text in an element
 * tree that is filled again for each frame. emptyPaletteFor settles the colours of a scheme, and
 * the drawing functions read them by slot, turning to the kit for icons, the focus ring and the
 * accent colours. A drawing function opens its box, fills it and closes it again, so the tree is
 * as balanced after the call as before it. Where a function sets no key for its outer box, the
 * caller has to call ui.Key just before it. Between frames nothing is kept but the parsed product
 * mark.
 */
#include "app/desktop/internal/desktopui/history/history_empty_blocks.h"

#include <memory>
#include <string>

#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/internal/desktopui/history/history_card_parts.h"

namespace kivo::desktopui {
namespace {

using ui::Color;

// Each cast keeps the low 8 bits of its shift, so 0xf59e0b splits into 0xf5, 0x9e and 0x0b. The
// alpha runs from 0 to 255: the 36 used in the dark table is about 14% opaque.
constexpr Color rgb(uint32_t hex, uint8_t a = 255) {
  return Color::Rgba(static_cast<uint8_t>(hex >> 16), static_cast<uint8_t>(hex >> 8), static_cast<uint8_t>(hex), a);
}

// Slots 1..26 of the light and the dark scheme (slot 0 comes from the kit).
constexpr std::array<Color, kEmptySlots> kLight = {
    Color{},          rgb(0xffffff),     rgb(0xf7f7f9), rgb(0xf0f0f4), rgb(0xe8e8ec), rgb(0xe4e4e8),
    rgb(0xdcdce2),    rgb(0xc5c5ce),     rgb(0xececf0), rgb(0xf7f7f9), rgb(0xe4e4e8), rgb(0xffffff),
    rgb(0xe4e4e8),    rgb(0x111114, 15), rgb(0xffffff), rgb(0xe8e8ec), rgb(0x111114), rgb(0x686870),
    rgb(0x96969f),    rgb(0x5ea500),     rgb(0xfffbeb), rgb(0xfde68a), rgb(0x92400e), rgb(0xd97706),
    rgb(0xf0f6ff),    rgb(0xdbeafe),     rgb(0x155dfc)};
// Positions must match emptySlot one for one, here and in the light table: the entry at index 22
// is kEmptyWarningText. A list that is too short still compiles and leaves its last slots at a
// default colour, so a new slot needs a value in both tables. The white entries with a low alpha
// lighten whatever they are drawn on.
constexpr std::array<Color, kEmptySlots> kDark = {
    Color{},           rgb(0x242428),     rgb(0x232327),     rgb(0x2b2b31),     rgb(0xffffff, 20), rgb(0xffffff, 24),
    rgb(0xffffff, 36), rgb(0xffffff, 61), rgb(0x2c2c32),     rgb(0x25252b),     rgb(0xffffff, 28), rgb(0x2b2b32),
    rgb(0xffffff, 36), rgb(0x000000, 97), rgb(0x2c2c33),     rgb(0xffffff, 23), rgb(0xf4f4f6),     rgb(0x9c9ca6),
    rgb(0x6e6e78),     rgb(0x84cc16),     rgb(0xd97706, 36), rgb(0xf59e0b, 71), rgb(0xfbbf24),     rgb(0xf59e0b),
    rgb(0x2b7fff, 36), rgb(0x2b7fff, 61), rgb(0x4da0ff)};

// The product mark: a black square and, on it, a pixel-art cat's face
// (ears, eyes, whisker bars, nose) as one even-odd path, so the eyes and
// the nose are holes in the face.
constexpr std::string_view kProductMark =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1254 1254">)"
    R"(<rect width="1254" height="1254" fill="#000"/>)"
    R"(<path fill="#fff" fill-rule="evenodd" d=")"
    // ears and face
    "M270 250h114v114h114v114h258v-114h114v-114h114v684h-114v114h-486v-114h-114z"
    // eyes
    "M441 592h114v114h-114zM699 592h114v114h-114z"
    // nose
    "M584 763h86v57h-86z"
    // whisker bars outside the face
    R"(M141 706h100v40h-100zM141 786h100v40h-100zM1013 706h100v40h-100zM1013 786h100v40h-100z"/></svg>)";

std::shared_ptr<const ui::Icon> productMark() {
  // Parsed once, on first use; every later frame reuses the picture.
  static const std::shared_ptr<const ui::Icon> mark = ui::Icon::Parse(kProductMark);
  return mark;
}

// One of the first run emblem's cards: `w` x `h`, `radius` rounded, on
// `fill` inside a one-pixel `edge`, placed by the caller in the emblem's box.
ui::Style emblemCard(float w, float h, float radius, ui::Color fill, ui::Color edge) {
  ui::Style c = outlinedStyle(fill, edge, radius);
  // Out of the flow, so the three cards can overlap in the emblem's box without pushing one
  // another aside.
  c.absolute = true;
  c.width = w;
  c.height = h;
  return c;
}

// One of the pair behind the front card, mirrored by `left`. In the 112 wide box the left card
// spans 4 to 72 and the right one 40 to 108 before they are turned, so they overlap in the middle,
// where the front card covers them.
void ghostCard(ui::Ui& ui, std::string_view key, bool left, const emptyPalette& p) {
  ui::Style c = emblemCard(68, 46, 10, p[kEmptyGhostFill], p[kEmptyGhostEdge]);
  if (left) {
    c.left = 4;
    c.top = 14;
  } else {
    c.right = 4;
    c.top = 16;
  }
  c.transform.rotate = left ? -7.f : 7.f;
  c.opacity = 0.78f;
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, c);
  ui.Close();
}

}  // namespace

emptyButtonStyle emptyButtonStyleOf(bool primary, bool quiet) {
  if (primary) return emptyButtonStyle::primary;
  return quiet ? emptyButtonStyle::quiet : emptyButtonStyle::standard;
}

emptyPalette emptyPaletteFor(bool dark, const desktopkit::ColorTheme* theme) {
  emptyPalette p;
  p.dark = dark;
  p.c = dark ? kDark : kLight;
  // Has to follow the copy of the table, which would otherwise overwrite it with the default
  // colour that stands in slot 0.
  p.c[kEmptyCanvas] = desktopkit::Kit{dark, theme}.workspaceCanvas();
  return p;
}

void emptySquircleBadge(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* theme, std::string_view icon,
                        std::optional<Color> dot, const emptyPalette& p, const emptyTone& tone) {
  const desktopkit::Kit kit{dark, theme};
  ui::Style badge;
  badge.width = badge.height = 52;
  badge.margin.bottom = 16;
  badge.shrink = 0;
  // Carries no fill of its own. It holds the tile and, beside it, the pip, which is therefore
  // placed against this box's corner and not laid out among the tile's content.
  ui.Open(ui::Kind::Box, badge);
  ui.Current().role = "presentation";
  ui::Style tile;
  tile.grow = 1;
  tile.radius = ui::Corners::All(15);
  tile.background = tone.fill;
  tile.border_width = 1;
  tile.border_color = tone.edge;
  tile.align_items = tile.justify = ui::Align::Center;
  ui.Key("tile");
  ui.Open(ui::Kind::Box, tile);
  ui.Key("icon");
  kit.Icon(ui, icon, 24, tone.glyph);
  ui.Close();
  if (dot) {
    ui::Style pip;
    pip.absolute = true;
    // Minus 3 lets the 16 wide pip reach past the 52 wide badge, from 39 to 55 on both axes. The 9
    // wide dot centred in it leaves a ring of 3.5 in the canvas colour, which separates the dot
    // from the tile.
    pip.right = pip.bottom = -3;
    pip.width = pip.height = 16;
    pip.radius = ui::Corners::All(8);
    pip.background = p[kEmptyCanvas];
    pip.align_items = pip.justify = ui::Align::Center;
    ui.Key("pip");
    ui.Open(ui::Kind::Box, pip);
    ui::Style d;
    d.width = d.height = 9;
    d.radius = ui::Corners::All(4.5f);
    d.background = *dot;
    ui.Key("dot");
    ui.Open(ui::Kind::Box, d);
    ui.Close();
    ui.Close();
  }
  ui.Close();
}

void emptyTitleText(ui::Ui& ui, std::string_view s, const emptyPalette& p) {
  ui::Style box;
  box.max_width = 420;
  box.align_items = ui::Align::Center;
  ui.Open(ui::Kind::Box, box);
  ui::TextStyle ts;
  ts.size = 17;
  ts.weight = 600;
  ts.color = p[kEmptyPrimaryText];
  // A title that wraps keeps each of its lines centred, not only its box.
  ts.halign = ui::TextStyle::HAlign::Center;
  ui.Key("text");
  ui.Text(std::string(s), ts);
  // The box is the element still open here, so the heading role goes to it and not to the text
  // inside.
  ui.Current().role = "heading";
  ui.Close();
}

void emptyDescText(ui::Ui& ui, std::string_view s, const emptyPalette& p) {
  ui::Style box;
  box.max_width = 444;
  box.margin.top = 7;
  box.align_items = ui::Align::Center;
  ui.Open(ui::Kind::Box, box);
  ui::TextStyle ts;
  ts.size = 13;
  ts.color = p[kEmptySecondaryText];
  ts.halign = ui::TextStyle::HAlign::Center;
  ui.Key("text");
  ui.Text(std::string(s), ts);
  ui.Close();
}

void emptyKeycap(ui::Ui& ui, std::string_view s, const emptyPalette& p) {
  ui::Style cap;
  cap.padding = ui::Edges::XY(6, 3);
  cap.radius = ui::Corners::All(5);
  cap.background = p[kEmptySurface];
  cap.border_width = 1;
  cap.border_color = p[kEmptyControlBorder];
  // Without blur, and moved down by 1, the shadow shows as a hard line under the cap, like the
  // lower edge of a key.
  cap.shadows.push_back(ui::Shadow{.x = 0, .y = 1, .blur = 0, .spread = 0, .color = p[kEmptyDivider]});
  cap.shrink = 0;
  ui.Open(ui::Kind::Box, cap);
  ui.Current().role = "presentation";
  historyText(ui, "text", s, 11, 500, p[kEmptyPrimaryText], true, false);
  ui.Close();
}

ui::Style emptyGuideRowStyle() {
  ui::Style row = rowStyle(12);
  row.width_fraction = 1;
  // With the 32 high icon tile, 11 above and below make the row at least 54 high.
  row.padding = ui::Edges::XY(14, 11);
  return row;
}

// The colours are the caller's choice: a static row passes the neutral tile colours, the devices
// row switches to the accent tint while no device is paired.
void emptyGuideIcon(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view icon, ui::Color fill, ui::Color edge,
                    ui::Color glyph) {
  ui::Style ic = desktopkit::parts::FilledTile(32, 8, fill);
  ic.border_width = 1;
  ic.border_color = edge;
  ui.Key("ic");
  ui.Open(ui::Kind::Box, ic);
  ui.Current().role = "presentation";
  ui.Key("icon");
  kit.Icon(ui, icon, 15, glyph);
  ui.Close();
}

void emptyGuideBody(ui::Ui& ui, std::string_view title, std::string_view subtitle, const emptyPalette& p) {
  ui.Key("body");
  ui.Open(ui::Kind::Box, growColumn(2));
  historyText(ui, "t", title, 12.5f, 600, p[kEmptyPrimaryText], true, false);
  historyText(ui, "s", subtitle, 11.5f, 400, p[kEmptySecondaryText], false, false);
  ui.Close();
}

void emptyGuideStaticRow(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* theme, std::string_view icon,
                         std::string_view title, std::string_view subtitle, const emptyPalette& p,
                         std::string_view keycap) {
  const desktopkit::Kit kit{dark, theme};
  ui.Open(ui::Kind::Box, emptyGuideRowStyle());
  emptyGuideIcon(ui, kit, icon, p[kEmptyIconTileFill], p[kEmptyIconTileEdge], p[kEmptySecondaryText]);
  emptyGuideBody(ui, title, subtitle, p);
  // An empty keycap is an ordinary case: the quick panel's row passes "" when the configuration
  // cannot be read, and then has no cap at all.
  if (!keycap.empty()) {
    ui.Key("kbd");
    emptyKeycap(ui, keycap, p);
  }
  ui.Close();
}

ui::ButtonState emptyActionButton(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* theme, std::string_view label,
                                  std::string_view icon, std::string_view keycap, const emptyPalette& p,
                                  emptyButtonStyle style) {
  const desktopkit::Kit kit{dark, theme};
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.height = 32;
  s.padding = ui::Edges::XY(14, 0);
  s.radius = ui::Corners::All(8);
  s.gap = 6;
  s.align_items = s.justify = ui::Align::Center;
  s.shrink = 0;
  // The button stays open after this call, so the icon, label and keycap below become its children
  // until the Close at the end.
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
  // The writes through el come before the first child is added. Keep them there, because the
  // element list grows with each child.
  ui::Element& el = ui.Current();
  el.label = std::string(label);
  el.focus_ring_color = kit.Color("border-focus-ring");
  el.focus_ring_offset = 2;
  const bool hovered = b.hovered;
  Color ink;
  switch (style) {
    case emptyButtonStyle::primary:
      // Colours are set after the button is opened, since whether it is hovered is known only from
      // ButtonBase's result.
      el.style.background = el.style.border_color = kit.Color(hovered ? "accent-600" : "accent-500");
      el.style.border_width = 1;
      ink = kit.Color("text-white");
      break;
    case emptyButtonStyle::quiet:
      // A quiet button has no fill or border at rest; hovering adds the fill and darkens or
      // lightens the ink to the primary text colour.
      if (hovered) el.style.background = p[kEmptyHoverSurface];
      ink = p[hovered ? kEmptyPrimaryText : kEmptySecondaryText];
      break;
    case emptyButtonStyle::standard:
      el.style.background = p[hovered ? kEmptySubtleSurface : kEmptySurface];
      el.style.border_width = 1;
      el.style.border_color = p[hovered ? kEmptyStrongBorder : kEmptyControlBorder];
      ink = p[kEmptyPrimaryText];
      // The soft shadow belongs to the light scheme; in the dark one the border alone sets the
      // button off.
      if (!p.dark) el.style.shadows.push_back(ui::Shadow{.x = 0, .y = 1, .blur = 2, .spread = 0, .color = Color::Rgba(0, 0, 0, 10)});
      break;
  }
  if (!icon.empty()) {
    ui.Key("ic");
    kit.Icon(ui, icon, 14, ink);
    // The icon was just added, so it is last in the list, while Current() would still give the
    // button.
    ui.ElementAt(static_cast<int>(ui.elements().size()) - 1).role = "presentation";
  }
  historyText(ui, "lbl", label, 12.5f, 500, ink, true, false);
  if (!keycap.empty()) {
    const bool primary = style == emptyButtonStyle::primary;
    ui::Style kb;
    kb.padding = ui::Edges::XY(5, 1);
    kb.radius = ui::Corners::All(4);
    // On the accent fill the cap is white at 51 of 255, or 20%, so it follows the accent colour
    // under it, hovered or not.
    kb.background = primary ? Color::Rgba(255, 255, 255, 51) : p[kEmptyKeycapFill];
    ui.Key("kbd");
    ui.Open(ui::Kind::Box, kb);
    ui.Current().role = "presentation";
    historyText(ui, "text", keycap, 10.5f, 500, primary ? kit.Color("text-white") : p[kEmptySecondaryText], true,
                false);
    ui.Close();
  }
  ui.Close();
  return b;
}

void emptyFirstRunEmblem(ui::Ui& ui, const emptyPalette& p) {
  ui::Style box;
  box.width = 112;
  box.height = 74;
  box.margin.bottom = 18;
  box.shrink = 0;
  ui.Key("canvas-emblem");
  ui.Open(ui::Kind::Box, box);
  ui.Current().role = "presentation";
  // The ghosts come before the front card so that it is painted over them.
  ghostCard(ui, "ghost-l", true, p);
  ghostCard(ui, "ghost-r", false, p);
  ui::Style front = emblemCard(78, 58, 12, p[kEmptyFrontFill], p[kEmptyFrontEdge]);
  // 17 on the left and a width of 78 leave 17 on the right of the 112 wide box, which centres the
  // card.
  front.left = 17;
  front.top = 4;
  front.shadows.push_back(ui::Shadow{.x = 0, .y = 6, .blur = 18, .spread = 0, .color = p[kEmptyFrontShadow]});
  front.align_items = front.justify = ui::Align::Center;
  front.gap = 6;
  ui.Key("front");
  ui.Open(ui::Kind::Box, front);
  ui::Style cat;
  cat.width = cat.height = 24;
  cat.radius = ui::Corners::All(6);
  // The mark is a full square of the same 24 size; clipping gives it this box's rounded corners.
  cat.clip = true;
  cat.shrink = 0;
  cat.background = Color::Rgba(0x11, 0x11, 0x14);
  ui.Key("cat");
  ui.Open(ui::Kind::Box, cat);
  ui::Style mark;
  mark.width = mark.height = 24;
  ui.Key("mark");
  ui.Open(ui::Kind::Icon, mark);
  ui.Current().icon = productMark();
  ui.Current().label = "Kivo";
  ui.Close();
  ui.Close();
  ui::Style lines;
  lines.width = 42;
  lines.gap = 3.5f;
  lines.align_items = ui::Align::Center;
  ui.Key("lines");
  ui.Open(ui::Kind::Box, lines);
  // In the dark scheme the keycap fill (0x2c2c32) is almost the front card's own fill (0x2b2b32),
  // and bars in it would vanish, so they are translucent white there.
  const Color bar = p.dark ? Color::Rgba(255, 255, 255, 36) : p[kEmptyKeycapFill];
  // The second bar is shorter and centred, 7.5 in from both ends of the first, like the last line
  // of a paragraph.
  for (auto [key, w] : {std::pair{"l1", 42.f}, std::pair{"l2", 27.f}}) {
    ui::Style l;
    l.width = w;
    l.height = 3;
    l.radius = ui::Corners::All(1.5f);
    l.background = bar;
    ui.Key(key);
    ui.Open(ui::Kind::Box, l);
    ui.Close();
  }
  ui.Close();
  ui.Close();
  ui.Close();
}

}  // namespace kivo::desktopui
