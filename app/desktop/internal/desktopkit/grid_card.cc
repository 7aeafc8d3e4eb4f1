// The card frame of the grid: surface and looks, the choice of body, the
// plain card's header, image area and footer, badges, quick actions and
// the pointer rules.
#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopkit/grid_card_parts.h"
#include "app/desktop/internal/desktopkit/grid_cards.h"
#include "app/desktop/internal/desktopkit/list_common.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopkit {

using namespace gridparts;

namespace {

// Curve of the image fade in gridImageBody: it sets off at full pace and slows toward the end.
constexpr ui::CubicBezier kEaseOut{0, 0, 0.58, 1};

// `top` with its alpha laid over the opaque `base` (source-over in sRGB).
ui::Color Over(ui::Color top, ui::Color base) {
  // The two weights sum to 1, so each channel stays within 0 to 255 and the cast cannot wrap. With
  // a top alpha of 51, a is 0.2, and 200 over 20 gives 40 + 16 = 56. The result takes the base's
  // alpha, so an opaque base stays opaque.
  double a = top.a / 255.0;
  auto ch = [a](uint8_t t, uint8_t b) { return static_cast<uint8_t>(std::lround(t * a + b * (1 - a))); };
  return ui::Color::Rgba(ch(top.r, base.r), ch(top.g, base.g), ch(top.b, base.b), base.a);
}

// The image area's fade: an image there when its item is first shown
// appears at once, one that arrives later fades in.
struct ThumbFade {
  // Tells a fresh state from one that has already judged an item, even an item whose ID is empty.
  bool initialized = false;
  // A different ID makes gridImageBody judge afresh, so another item's image is not taken for one
  // that arrived late.
  std::string lastID;
  // Goes from false to true once per item and is not reset when the image goes away, so an image
  // that vanishes and returns does not fade a second time.
  bool hadImage = false;
};

// Stands in the header in place of the source app when the item names none. The tint and the glyph
// follow Kind even when the wording comes from KindLabel.
void gridA1KindPill(const Kit& kit, ui::Ui& ui, const GridItem& item) {
  auto [bg, fg] = gridKindTint(kit, item.Kind);
  std::string label = item.KindLabel;
  if (label.empty()) {
    // Only an item without its own label gets a built-in word; a kind not listed here reads
    // "Text".
    switch (item.Kind) {
      case KindCode: label = "Code"; break;
      case KindImage: label = "Image"; break;
      case KindFile: label = "File"; break;
      case KindFolder: label = "Folder"; break;
      default: label = "Text"; break;
    }
  }
  ui::Style pill = Row(4);
  pill.height = 20;
  pill.padding = ui::Edges::XY(6.5f, 0);
  pill.radius = ui::Corners::All(6);
  pill.background = bg;
  pill.shrink = 0;
  ui.Key("kind-pill");
  ui.Open(ui::Kind::Box, pill);
  ui.Key("icon");
  kit.Icon(ui, kindIcon(item.Kind), 11, fg);
  Label(ui, "kl", std::move(label), Type(10.5f, 600, fg));
  ui.Close();
}

// Left side is the source app or the kind pill, right side the pin and time. `reserve` is the
// width gridQuickReserve sets aside for the quick actions, 0 when they are not shown.
void gridA1Header(const Kit& kit, ui::Ui& ui, const GridItem& item, float reserve) {
  ui::Style head = Row(6);
  head.height = 34;
  // The reserved width replaces the normal right padding and is not added to it: 66 stays 66,
  // while 0 becomes 11. A long app name thus ends before the buttons.
  head.padding = {6, std::max(reserve, 11.f), 4, 11};
  head.shrink = 0;
  ui.Key("head");
  ui.Open(ui::Kind::Box, head);
  if (!item.SourceAppName.empty()) {
    ui::Style src = Row(6);
    src.grow = 1;
    // Without a zero minimum the box could not get narrower than its texts, and a long app name
    // would push the trail out of the row.
    src.min_width = 0;
    ui.Key("src-app");
    ui.Open(ui::Kind::Box, src);
    if (item.SourceAppIcon) {
      Picture(ui, "app-icon", item.SourceAppIcon, 18, 18, 4.5f);
    } else {
      // Same 18 x 18 footprint and radius as the real icon, so the app name starts at the same
      // place with or without one.
      ui::Style fb;
      fb.width = fb.height = 18;
      fb.radius = ui::Corners::All(4.5f);
      fb.background = kit.Color("background-tertiary-default");
      fb.align_items = fb.justify = ui::Align::Center;
      fb.shrink = 0;
      ui.Key("app-fallback");
      ui.Open(ui::Kind::Box, fb);
      Presentation(ui);
      ui.Key("icon");
      kit.Icon(ui, "package", 11, kit.Color("text-secondary"));
      ui.Close();
    }
    ui::Style name;
    name.min_width = 0;
    name.shrink = 1;
    Label(ui, "app-name", item.SourceAppName, Type(11.5f, 600, kit.Color("text-primary")), name);
    // Shows the explicit label only; the fallback words of the kind pill are not used beside an
    // app name.
    if (!item.KindLabel.empty()) {
      ui::Style keep;
      keep.shrink = 0;
      Label(ui, "kind-dot", "· " + item.KindLabel, Type(10.5f, 400, kit.Color("text-tertiary")), keep);
    }
    ui.Close();
  } else {
    gridA1KindPill(kit, ui, item);
    // Does the job of the growing app box in the other branch: it pushes the trail to the right
    // edge.
    ui.Spacer(1);
  }
  // The pin and time give way while quick actions are shown, as both sit in the top right corner.
  if (reserve == 0) cardTrail(kit, ui, item, 5, 11.5f);
  ui.Close();
}

// Draws the picture area, then the caption row beneath it. The area shows the media, else a
// shimmer while loading, else a glyph; the app chip and the pin float over it, since image cards
// have no header to hold them.
void gridImageBody(const Kit& kit, ui::Ui& ui, const GridItem& item) {
  ui::Style wrap;
  wrap.grow = 1;
  wrap.min_height = 0;
  wrap.clip = true;
  wrap.background = kit.Color("background-tertiary-default");
  wrap.align_items = wrap.justify = ui::Align::Center;
  ui.Key("img-wrap");
  ui.Open(ui::Kind::Box, wrap);
  ThumbFade& fade = ui.State<ThumbFade>("grid-img-fade");
  bool has = static_cast<bool>(item.Media);
  // First sight of an item: the channel jumps to 1, so there is nothing left to animate whether or
  // not an image is there.
  if (!fade.initialized || fade.lastID != item.ID) {
    fade.initialized = true;
    fade.lastID = item.ID;
    fade.hadImage = has;
    ui.JumpChannel("gimg-a", 1);
  } else if (!fade.hadImage && has) {
    // The flag is set along with the jump to 0, so the restart happens in one frame only;
    // otherwise every later frame would put the image back to invisible.
    fade.hadImage = true;
    ui.JumpChannel("gimg-a", 0);
  }
  // The target is 1 in every case. Only the jumps above decide whether there is a distance to
  // cover, so this has to come after them.
  double alpha = ui.Animate("gimg-a", 1, 140, kEaseOut, true);
  if (has) {
    ui::Style box;
    box.absolute = true;
    box.left = box.top = box.right = box.bottom = 0;
    // The opacity is set only during the fade; a finished one leaves the style at its default.
    if (alpha < 0.999) box.opacity = static_cast<float>(alpha);
    ui.Key("media-box");
    // The media callback is handed the bounds of this box, which is why the box is opened first
    // and the callback runs inside it.
    ui::Interaction in = ui.Open(ui::Kind::Box, box);
    item.Media(ui, in.bounds);
    ui.Close();
  } else if (item.ImageLoading) {
    ui::Style box;
    box.absolute = true;
    box.left = box.top = box.right = box.bottom = 0;
    ui.Key("img-skel");
    ShimmerBox(kit, ui, 0, box);
  } else {
    ui.Key("img-icon");
    kit.Icon(ui, "image", 24, kit.Color("text-secondary"));
  }
  // Shared by the app chip and the pin: nearly opaque, so both stay legible on a picture of any
  // colour.
  ui::Color chip_bg = scaleAlpha(kit.Color("background-primary-default"), 0.9);
  if (!item.SourceAppName.empty()) {
    ui::Style chip = Row(5);
    chip.absolute = true;
    chip.top = 8;
    chip.left = 8;
    chip.padding = {3, 8, 3, 4};
    chip.radius = ui::Corners::All(8);
    chip.background = chip_bg;
    chip.z = 2;
    ui.Key("img-app");
    ui.Open(ui::Kind::Box, chip);
    kit.shadowed(ui.Current(), "xs");
    if (item.SourceAppIcon) {
      Picture(ui, "ico", item.SourceAppIcon, 15, 15, 3.5f);
    } else {
      ui.Key("ico");
      kit.Icon(ui, "package", 12, kit.Color("text-secondary"));
    }
    Label(ui, "nm", item.SourceAppName, Type(10.5f, 600, kit.Color("text-primary")));
    ui.Close();
  }
  if (item.Pinned) {
    ui::Style pin;
    pin.absolute = true;
    // Bottom right, because the top right corner belongs to the badges and quick actions that
    // gridCard adds.
    pin.bottom = 7;
    pin.right = 7;
    pin.width = pin.height = 22;
    pin.radius = ui::Corners::All(6);
    pin.align_items = pin.justify = ui::Align::Center;
    pin.background = chip_bg;
    pin.z = 2;
    ui.Key("img-pin");
    ui.Open(ui::Kind::Box, pin);
    kit.shadowed(ui.Current(), "xs");
    ui.Key("icon");
    kit.Icon(ui, "pin", 11, kit.Color("status-orange-text"));
    ui.Close();
  }
  ui.Close();

  ui::Style cap = Row(6);
  // No bottom padding here; the footer that follows brings its own 4 at the top.
  cap.padding = {6, 11, 0, 11};
  cap.shrink = 0;
  ui.Key("img-cap");
  ui.Open(ui::Kind::Box, cap);
  ui::Style grow;
  grow.grow = 1;
  // The title gives up width when space is short, while the time beside it keeps its full size.
  grow.min_width = 0;
  Marked(kit, ui, "title", item.Title, item,
         {.Size = 12.5f, .Weight = 600, .Color = kit.Color("text-primary"), .SingleLine = true}, grow);
  if (!item.Time.empty()) {
    ui::Style keep;
    keep.shrink = 0;
    Label(ui, "time", item.Time, Type(10.5f, 400, kit.Color("text-tertiary")), keep);
  }
  ui.Close();
}

// Meta wins over Subtitle. The row is drawn even when both are empty, so plain and image cards
// keep a footer.
void gridA1Footer(const Kit& kit, ui::Ui& ui, const GridItem& item) {
  const std::string& meta = item.Meta.empty() ? item.Subtitle : item.Meta;
  cardFooter(kit, ui, item, meta, {"source-icon", &item.SourceIcon, 0},
             {{4, 11, 9, 11},
              14,
              10.5f,
              kit.Color("text-tertiary"),
              {18, 5.5f, 3, 10, kit.Color("background-tertiary-default"), kit.Color("text-secondary")}});
}

// A 22 x 22 quick-action button; true when clicked this frame.
bool QuickButton(const Kit& kit, ui::Ui& ui, std::string_view key, const std::string& label, ui::Color icon,
                 ui::Color icon_hover) {
  // `key` serves both as the element's key and as the icon's name, so it must be a name the kit's
  // Icon knows. The button is closed before the click is reported, so the caller can go on adding
  // siblings.
  ui::Style s;
  s.width = s.height = 22;
  s.radius = ui::Corners::All(5.5f);
  s.align_items = s.justify = ui::Align::Center;
  s.shrink = 0;
  ui.Key(std::string(key));
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
  ui::Element& e = ui.Current();
  // Keeps the button out of keyboard focus; it exists only while the pointer is over the card.
  e.focusable = false;
  e.label = label;
  e.tooltip = label;
  e.description = label;
  if (b.hovered) e.style.background = kit.Color("background-secondary-hover");
  ui.Key("icon");
  kit.Icon(ui, key, 12.5f, b.hovered ? icon_hover : icon);
  ui.Close();
  return b.clicked;
}

}  // namespace

GridCardClasses gridCardClasses(const GridItem& item) {
  // An image rules out the other classes, and the two link classes exclude each other by
  // LinkImage. `video` can be set together with a link class, and the branch order in gridCard
  // then picks the link body. A LinkImage without title or description makes no link card.
  GridCardClasses c;
  c.image = item.Kind == KindImage || item.Media || item.ImageLoading;
  bool link_text = !item.LinkTitle.empty() || !item.LinkDescription.empty();
  c.immersive_link = !c.image && item.LinkImage && link_text;
  c.text_link = !c.image && !item.LinkImage && link_text;
  c.video = !c.image && item.VideoPreview;
  c.dark = c.immersive_link || c.video;
  return c;
}

float gridQuickReserve(bool hot, const GridItem& item) {
  if (!hot) return 0;
  int n = (item.OnCopy ? 1 : 0) + (item.OnPin ? 1 : 0);
  // Two 22 wide buttons, the gap of 2, the padding of 2 on each side and the right offset of 8
  // come to 58 before borders, so 66 leaves some air. One button comes to 34 against 40. Change
  // these together with the `qa` box in gridCard.
  return n == 2 ? 66.f : n == 1 ? 40.f : 0.f;
}

// The card is opened first, since its hover state is known only then; the open element is
// restyled, filled with one body, topped with badges and quick actions, and only then is the click
// judged. Results go into `st` for the list to act on: selection, anchor, cursor, clicked and
// activated item.
void gridCard(const Kit& kit, ui::Ui& ui, ListState& st, int index, float height, const GridItem& item) {
  const GridCardClasses cls = gridCardClasses(item);
  const bool selected = st.sel.Has(item.ID);

  ui::Color bg = kit.CardSurface();
  if (cls.text_link) {
    bg = kit.Dark ? ui::Color::Rgba(0x15, 0x1A, 0x26) : ui::Color::Rgba(0xF8, 0xFA, 0xFE);
  } else if (cls.video && !cls.immersive_link) {
    // An immersive link is left out because its picture covers the surface anyway. Text link and
    // video cards keep their own colour when selected and show selection by the ring.
    bg = ui::Color::Rgba(0x18, 0x13, 0x2C);
  } else if (selected) {
    // The tint is flattened onto the card surface instead of being left translucent, so what lies
    // behind the card does not show through.
    bg = Over(scaleAlpha(kit.Color("accent-500"), kit.Dark ? 0.13 : 0.06), kit.CardSurface());
  }

  ui::Style card;
  card.grow = 1;
  card.width = 0;  // grows from nothing: every cell of a row gets the same width
  card.min_width = 0;
  card.height = height;
  card.radius = ui::Corners::All(12);
  card.clip = true;
  card.background = bg;
  card.border_width = 1;
  card.border_color = cls.dark ? (kit.Dark ? White(0x24) : ui::Color::Rgba(0, 0, 0, 0x1F)) : kit.Color("separator-border");
  // Keyed by ID rather than index, so the card's identity goes with the item when the order
  // changes.
  ui.Key(item.ID);
  ui::Interaction in = ui.Open(ui::Kind::Box, card);
  ui::Element& e = ui.Current();
  e.hit = true;
  e.role = "listitem";
  e.label = item.Title;
  e.selected = selected;

  // Recorded even while a menu is open, whereas `hot`, which drives the hover looks and quick
  // actions, is off then.
  if (in.hovered) st.grid.hover = item.ID;
  const bool hot = in.hovered && !st.menuOpen;
  // `card` has already been handed over, so hover changes go to the open element. A selected card
  // skips them and keeps its selection colours.
  if (hot && !selected) {
    if (cls.dark) {
      e.style.border_color = kit.Dark ? White(0x4D) : ui::Color::Rgba(0, 0, 0, 0x3D);
    } else if (cls.text_link) {
      e.style.border_color = kit.Color("border-button-hover");
    } else {
      e.style.border_color = kit.Color("border-button-hover");
      e.style.background = ui::MixOklab(kit.Color("background-primary-hover"), bg, 0.55);
    }
  }
  if (selected) {
    ui::Color ring = kit.Color("accent-500");
    // Packs the ring's four channels into one number, so a change of accent changes the key of the
    // drawing below.
    e.paint_key = (static_cast<uint64_t>(ring.r) << 24) | (ring.g << 16) | (ring.b << 8) | ring.a;
    // The colour is captured by value, as the drawing may run after this function has returned.
    e.draw_over = [ring](ui::Painter& p, const ui::Rect& r) { p.StrokeInside(r, ui::Corners::All(12), 1.8f, ring); };
  }
  const float reserve = gridQuickReserve(hot, item);

  // The order matters where classes overlap: an item with both link texts and a video preview gets
  // a link body.
  if (cls.image) {
    gridImageBody(kit, ui, item);
    gridA1Footer(kit, ui, item);
  } else if (cls.immersive_link) {
    gridImmersiveLinkCard(kit, ui, hot, reserve > 0, item);
  } else if (cls.text_link) {
    gridImmersiveTextLinkCard(kit, ui, height, reserve, item);
  } else if (cls.video) {
    gridImmersiveVideoCard(kit, ui, hot, height, reserve, item);
  } else {
    gridA1Header(kit, ui, item, reserve);
    gridSemanticBody(kit, ui, item);
    gridA1Footer(kit, ui, item);
  }

  if (item.Badges) {
    ui::Style badges = Row(4);
    badges.absolute = true;
    badges.top = 6;
    badges.right = 6;
    // Below the quick actions at 4, so those cover the badges in the shared corner.
    badges.z = 3;
    ui.Key("badges");
    ui.Open(ui::Kind::Box, badges);
    item.Badges(ui);
    ui.Close();
  }

  // Set when a quick button took the click, so that the same press does not also select or
  // activate the card under it.
  bool taken = false;
  if (hot && (item.OnCopy || item.OnPin)) {
    ui::Style qa = Row(2);
    qa.absolute = true;
    qa.top = 5;
    qa.right = 8;
    qa.padding = ui::Edges::All(2);
    qa.radius = ui::Corners::All(7);
    qa.background = scaleAlpha(kit.Color("background-primary-default"), 0.95);
    qa.border_width = 1;
    qa.border_color = kit.Color("border-button-default");
    qa.z = 4;
    ui.Key("qa");
    ui.Open(ui::Kind::Box, qa);
    kit.shadowed(ui.Current(), "xs");
    auto [primary, secondary, tertiary] = kit.fgTone();
    (void)tertiary;
    if (item.OnCopy) {
      std::string label = item.CopyLabel.empty() ? "Copy" : item.CopyLabel;
      if (QuickButton(kit, ui, "copy", label, secondary, primary)) {
        taken = true;
        // `item` is read again below, so the callback must leave it alive and in place.
        item.OnCopy();
      }
    }
    if (item.OnPin) {
      std::string label = item.PinLabel.empty() ? "Pin" : item.PinLabel;
      // A pinned item's icon stays orange under the pointer too; only the unpinned one brightens
      // on hover.
      ui::Color icon = item.Pinned ? kit.Color("status-orange-text") : secondary;
      if (QuickButton(kit, ui, "pin", label, icon, item.Pinned ? icon : primary)) {
        taken = true;
        item.OnPin();
      }
    }
    ui.Close();
  }

  if (!taken && in.clicked) {
    uint32_t mods = ui.press_mods();
    // Shift is tested first, so Shift with Ctrl extends the range. This branch sets no anchor,
    // unlike the other two: with the anchor at 2, a Shift click on 5 asks for the range 2 to 5.
    if (mods & ui::kShift) {
      st.gridRange(st.grid.anchor, index);
    } else if (mods & ui::kCtrl) {
      st.sel.Toggle(item.ID);
      st.grid.anchor = index;
    } else {
      // A plain click replaces the whole selection with this one item, even if it was already
      // among those selected.
      st.sel.Clear();
      st.sel.Add(item.ID);
      st.grid.anchor = index;
    }
    // The cursor follows each of the three kinds of click. The flag beside the ID says that a
    // click took place, so the ID need not be tested for emptiness.
    st.cur = index;
    st.clicked = item.ID;
    st.clickedB = true;
  }
  // Judged apart from the click above, so one frame can report the item both as clicked and as
  // activated.
  if (!taken && ui.DoubleClicked(in)) {
    st.activated = item.ID;
    st.activatedB = true;
  }
  ui.Close();
}

}  // namespace kivo::desktopkit
