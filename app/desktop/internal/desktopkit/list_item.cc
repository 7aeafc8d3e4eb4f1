#include "app/desktop/internal/desktopkit/list_item.h"

#include <cairo.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "app/desktop/internal/desktopkit/highlight.h"
#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/revorir/kit.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopkit {
namespace {

constexpr ui::CubicBezier kEaseOut{0, 0, 0.58, 1};

struct thumbFadeState {
  bool initialized = false;
  std::string lastID;
  bool hadImage = false;
};

uint64_t ColorKey(ui::Color c) {
  return (static_cast<uint64_t>(c.r) << 24) | (static_cast<uint64_t>(c.g) << 16) |
         (static_cast<uint64_t>(c.b) << 8) | c.a;
}

ui::TextStyle Type(float size, int weight, ui::Color color, bool mono = false) {
  ui::TextStyle ts;
  revorir::dressType(ts, "body-regular");
  ts.size = size;
  if (weight > 0) ts.weight = weight;
  ts.color = color;
  ts.single_line = true;
  if (mono) ts.family = "monospace";
  return ts;
}

ui::Style Square(float s, float radius) {
  ui::Style st;
  st.width = st.height = s;
  st.shrink = 0;
  st.radius = ui::Corners::All(radius);
  return st;
}

// Tiles are pictures of what the text says: hidden from assistive technology.
void Hide(ui::Ui& ui) { ui.Current().role = "presentation"; }

// A box keyed `key` styled by `box`, hidden from assistive technology,
// with the kit icon `icon` (keyed "icon") centred in it.
void IconTile(const Kit& kit, ui::Ui& ui, std::string_view key, ui::Style box, std::string_view icon, float size,
              ui::Color color) {
  box.align_items = ui::Align::Center;
  box.justify = ui::Align::Center;
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, box);
  Hide(ui);
  ui.Key("icon");
  kit.Icon(ui, icon, size, color);
  ui.Close();
}

// A picture keyed `key`, fitted inside `box`, hidden from assistive
// technology (the row's text names what it shows).
void IconImage(ui::Ui& ui, std::string_view key, const CardImage& image, const ui::Style& box) {
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Image, box);
  ui.Current().image = image;
  ui.Current().image_contain = true;
  Hide(ui);
  ui.Close();
}

// The picture scaled to cover the box and cropped to it.
void DrawCover(ui::Painter& p, const ui::Rect& r, const CardImage& image) {
  auto* s = static_cast<cairo_surface_t*>(image.get());
  if (!s) return;
  int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  if (w <= 0 || h <= 0 || r.Empty()) return;
  double k = std::max(r.w / w, r.h / h);
  cairo_t* cr = p.cairo();
  cairo_save(cr);
  cairo_rectangle(cr, r.x, r.y, r.w, r.h);
  cairo_clip(cr);
  cairo_translate(cr, r.x + (r.w - w * k) / 2, r.y + (r.h - h * k) / 2);
  cairo_scale(cr, k, k);
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

void Thumbnail(const Kit& kit, ui::Ui& ui, const ItemListItem& it) {
  auto& fs = ui.State<thumbFadeState>("thumb-fade");
  if (!fs.initialized || fs.lastID != it.ID) {
    fs.initialized = true;
    fs.lastID = it.ID;
    fs.hadImage = it.Image != nullptr;
    ui.JumpChannel("thumb-a", 1);
  } else if (!fs.hadImage && it.Image) {
    fs.hadImage = true;
    ui.JumpChannel("thumb-a", 0);
  }
  double a = ui.Animate("thumb-a", 1, 140, kEaseOut, true);
  ui::Style fill;
  fill.absolute = true;
  fill.left = fill.top = fill.right = fill.bottom = 0;
  if (it.Image) {
    ui.Key("thumb");
    ui.Open(ui::Kind::Box, fill);
    ui::Element& e = ui.Current();
    e.role = "presentation";
    if (a < 0.999) e.style.opacity = static_cast<float>(a);
    CardImage img = it.Image;
    auto over = it.ImageDrawOver;
    e.draw = [img, over](ui::Painter& p, const ui::Rect& r) {
      DrawCover(p, r, img);
      if (over) over(p, r);
    };
    e.paint_key = reinterpret_cast<uintptr_t>(img.get());
    ui.Close();
  } else {
    ui.Key("thumb-skel");
    ShimmerBox(kit, ui, 0, fill);
  }
}

void LeadingTile(const Kit& kit, ui::Ui& ui, const ItemListItem& it, ui::Color surface) {
  ui::Color sep = kit.Color("separator-border");
  auto [kind_bg, kind_fg] = gridKindTint(kit, it.Kind);
  if (it.ColorSwatch) {
    ui::Style s = Square(28, 7);
    s.margin.top = 2;
    s.border_width = 1;
    s.border_color = sep;
    s.background = *it.ColorSwatch;
    parts::Decoration(ui, "color-swatch", s);
    return;
  }
  if (!textutil::TrimSpace(it.VideoBadge).empty()) {
    auto [bg, fg] = TagTint(kit, "purple");
    ui::Style s = Square(34, 7);
    s.background = bg;
    s.border_width = 1;
    s.border_color = sep;
    s.align_items = ui::Align::Center;
    s.justify = ui::Align::Center;
    s.gap = 1;
    ui.Key("video-tile");
    ui.Open(ui::Kind::Box, s);
    Hide(ui);
    ui::Style play = Square(10, 0);
    ui.Key("play");
    ui.Open(ui::Kind::Box, play);
    ui.Current().role = "presentation";
    ui::Color c = fg;
    ui.Current().draw = [c](ui::Painter& p, const ui::Rect& r) {
      cairo_t* cr = p.cairo();
      cairo_save(cr);
      cairo_new_path(cr);
      cairo_move_to(cr, r.x + 2.5, r.y + 1.5);
      cairo_line_to(cr, r.x + 8.5, r.y + 5);
      cairo_line_to(cr, r.x + 2.5, r.y + 8.5);
      cairo_close_path(cr);
      cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
      cairo_fill(cr);
      cairo_restore(cr);
    };
    ui.Current().paint_key = ColorKey(c);
    ui.Close();
    ui::TextStyle ts = Type(7.5f, 700, fg, true);
    ui.Key("ext");
    ui.Text(videoBadgeText(it.VideoBadge), ts);
    ui.Close();
    return;
  }
  if ((it.Kind == KindImage || it.Kind == KindFile) && (it.Image || it.ImageLoading)) {
    ui::Style s = Square(34, 7);
    s.clip = true;
    s.border_width = 1;
    s.border_color = sep;
    ui.Key("thumb-slot");
    ui.Open(ui::Kind::Box, s);
    Hide(ui);
    Thumbnail(kit, ui, it);
    ui.Close();
    return;
  }
  if (!it.SourceAppName.empty()) {
    ui::Style s = Square(28, 0);
    s.margin.top = 2;
    ui.Key("app-tile");
    ui.Open(ui::Kind::Box, s);
    Hide(ui);
    if (it.SourceAppIcon) {
      IconImage(ui, "app-icon", it.SourceAppIcon, Square(28, 7));
    } else {
      ui::Style fb = Square(28, 7);
      fb.background = kit.Color("background-secondary-default");
      fb.border_width = 1;
      fb.border_color = sep;
      IconTile(kit, ui, "app-fallback", fb, "package", 14, kit.Color("text-secondary"));
    }
    ui::Style corner = Square(14, 4.5f);
    corner.absolute = true;
    corner.right = -2;
    corner.bottom = -2;
    corner.background = kind_bg;
    corner.border_width = 1.5f;
    corner.border_color = surface;
    IconTile(kit, ui, "kind-corner", corner, kindIconName(it.Kind), 8.5f, kind_fg);
    ui.Close();
    return;
  }
  ui::Style s = Square(28, 7);
  s.margin.top = 2;
  s.background = kind_bg;
  IconTile(kit, ui, "kind-tile", s, kindIconName(it.Kind), 14, kind_fg);
}

void TagChips(const Kit& kit, ui::Ui& ui, const std::vector<GridTag>& tags) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.gap = 4;
  row.align_items = ui::Align::Center;
  row.shrink = 0;
  ui.Key("tags");
  ui.Open(ui::Kind::Box, row);
  ui::Color chip_bg = kit.Dark ? scaleAlpha(kit.Color("text-primary"), 0.08) : kit.Color("background-tertiary-default");
  for (size_t i = 0; i < tags.size() && i < 2; ++i) {
    ui::Style chip;
    chip.axis = ui::Axis::Row;
    chip.height = 17;
    chip.padding = ui::Edges::XY(5.5f, 0);
    chip.radius = ui::Corners::All(8.5f);
    chip.gap = 3.5f;
    chip.align_items = ui::Align::Center;
    chip.background = chip_bg;
    ui.Key(itoaPos(i));
    ui.Open(ui::Kind::Box, chip);
    ui::Style dot = Square(5, 2.5f);
    dot.background = SwatchColor(kit, tags[i].Color);
    parts::Decoration(ui, "dot", dot);
    ui.Key("lbl");
    ui.Text(tags[i].Label, Type(10, 500, kit.Color("text-secondary")));
    ui.Close();
  }
  ui.Close();
}

}  // namespace

std::string videoBadgeText(std::string_view badge) {
  std::string out(textutil::TrimSpace(badge));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (out.size() > 4) out.resize(4);
  return out;
}

std::string_view kindIconName(int kind) {
  switch (kind) {
    case KindCode: return "code";
    case KindImage: return "image";
    case KindFile: return "file";
    case KindFolder: return "folder";
    default: return "text";
  }
}

ui::Color colorOver(ui::Color top, ui::Color below) {
  double ta = top.a / 255.0, ba = below.a / 255.0;
  double oa = ta + ba * (1 - ta);
  if (oa <= 0) return ui::Color::Rgba(0, 0, 0, 0);
  auto ch = [&](uint8_t t, uint8_t b) {
    return static_cast<uint8_t>(std::lround((t * ta + b * ba * (1 - ta)) / oa));
  };
  return ui::Color::Rgba(ch(top.r, below.r), ch(top.g, below.g), ch(top.b, below.b),
                         static_cast<uint8_t>(std::lround(oa * 255)));
}

float l1ListRowEstimate(const ItemListItem& it) {
  float h = 18 + 20;  // padding and the title line
  if (!it.Excerpt.empty()) h += 2.5f + 15;
  if (!(it.Meta.empty() && it.Subtitle.empty() && it.Tags.empty())) h += 2.5f + 1 + 17;
  return std::max(h, 18.f + 36) + 3;  // the tile's height; the bottom margin
}

namespace {

// The card's fill and border for its state; returns the colour it shows
// (what the tile's edges blend into).
ui::Color CardLook(const Kit& kit, ui::Element& card, bool selected, bool hover) {
  ui::Color accent = kit.Color("accent-500");
  ui::Color hover_fill = kit.Dark ? kit.Color("background-primary-default") : kit.Color("background-secondary-default");
  ui::Color canvas = kit.workspaceCanvas();
  ui::Color clear = ui::Color::Rgba(0, 0, 0, 0);
  if (selected) {
    ui::Color bg = scaleAlpha(accent, kit.Dark ? 0.15 : 0.09);
    card.style.background = bg;
    card.style.border_color = scaleAlpha(accent, kit.Dark ? 0.62 : 0.48);
    return colorOver(bg, canvas);
  }
  card.style.border_color = clear;
  if (hover) {
    card.style.background = hover_fill;
    return hover_fill;
  }
  return canvas;
}

// The title line: the highlighted title, then the pin and the time (made
// invisible while the quick copy button stands over them).
void RowTitleLine(const Kit& kit, ui::Ui& ui, const ItemListItem& it, bool copy_shown) {
  ui::Style top = parts::Row(6);
  top.height = 20;
  top.min_width = 0;
  ui.Key("top");
  ui.Open(ui::Kind::Box, top);
  ui::Style wrap;
  wrap.grow = 1;
  wrap.min_width = 0;
  wrap.shrink = 1;
  ui.Key("title-wrap");
  ui.Open(ui::Kind::Box, wrap);
  HighlightedTextProps tp;
  tp.Size = 13;
  tp.Weight = 600;
  tp.Color = kit.Color("text-primary");
  tp.Mono = it.Monospace;
  tp.SingleLine = true;
  tp.FitsRoom = true;  // the title's box is the only part of the line that shrinks
  ui.Key("title");
  HighlightedText(kit, ui, it.Title, it.Highlight, tp);
  ui.Close();
  ui::Style trail = parts::Row(4);
  trail.shrink = 0;
  trail.opacity = copy_shown ? 0 : 1;
  ui.Key("trail");
  ui.Open(ui::Kind::Box, trail);
  if (!it.KindLabel.empty()) {
    // In the kind's own ink, so the word reads with the tile's icon.
    ui.Key("kind-label");
    ui.Text(it.KindLabel, Type(10.5f, 500, gridKindTint(kit, it.Kind).second));
  }
  if (it.Pinned) {
    ui.Key("pin");
    kit.Icon(ui, "pin", 11, kit.Color("status-orange-text"));
  }
  if (!it.Time.empty()) {
    ui.Key("time");
    ui.Text(it.Time, Type(11, 0, kit.Color("text-tertiary")));
  }
  ui.Close();
  ui.Close();
}

// The bottom line, when there is meta or a tag: the source icon and the
// meta line (or a spacer), then the tag chips.
void RowMetaLine(const Kit& kit, ui::Ui& ui, const ItemListItem& it) {
  const std::string& meta = it.Meta.empty() ? it.Subtitle : it.Meta;
  if (meta.empty() && it.Tags.empty()) return;
  ui::Style bot;
  bot.axis = ui::Axis::Row;
  bot.align_items = ui::Align::Center;
  bot.gap = 6;
  bot.min_width = 0;
  bot.margin.top = 1;
  ui.Key("bot");
  ui.Open(ui::Kind::Box, bot);
  if (!meta.empty()) {
    if (it.SourceIcon) {
      IconImage(ui, "source-icon", it.SourceIcon, Square(14, 0));
    }
    ui::Style ms;
    ms.grow = 1;
    ms.min_width = 0;
    ui.Key("meta");
    ui.Text(meta, Type(10.8f, 0, kit.Color("text-tertiary")), ms);
  } else {
    ui.Spacer();
  }
  if (!it.Tags.empty()) TagChips(kit, ui, it.Tags);
  ui.Close();
}

// The texts beside the tile: title line, excerpt, meta line.
void RowTexts(const Kit& kit, ui::Ui& ui, const ItemListItem& it, bool copy_shown) {
  ui::Style col;
  col.gap = 2.5f;
  col.grow = 1;
  col.min_width = 0;
  col.shrink = 1;
  ui.Key("col");
  ui.Open(ui::Kind::Box, col);
  RowTitleLine(kit, ui, it, copy_shown);
  if (!it.Excerpt.empty()) {
    HighlightedTextProps ep;
    ep.Size = 11.8f;
    ep.Color = kit.Color("text-secondary");
    ep.Mono = it.ExcerptKind == KindCode;
    ep.SingleLine = true;
    // The texts' column is the only part of the card that shrinks: an
    // excerpt of hundreds of characters is shaped only as far as the row
    // can show it.
    ep.FitsRoom = true;
    ui.Key("excerpt");
    HighlightedText(kit, ui, it.Excerpt, it.Highlight, ep);
  }
  RowMetaLine(kit, ui, it);
  ui.Close();
}

// The quick copy button at the card's top right, over the time.
void RowQuickCopy(const Kit& kit, ui::Ui& ui, const ItemListItem& it) {
  ui::Style b;
  b.axis = ui::Axis::Row;
  b.absolute = true;
  b.top = 9;
  b.right = 11;
  b.z = 2;
  b.height = 20;
  b.padding = ui::Edges::XY(6.5f, 0);
  b.radius = ui::Corners::All(5.5f);
  b.gap = 3.5f;
  b.align_items = ui::Align::Center;
  b.shrink = 0;
  b.border_width = 1;
  ui.Key("quick-copy");
  ui::ButtonState bs = ui::ButtonBase(ui, b, "button", false);
  ui::Element& e = ui.Current();
  e.focusable = false;
  std::string label = it.CopyLabel.empty() ? std::string("Copy") : it.CopyLabel;
  e.label = label;
  ui::Color ink = kit.Color("text-secondary");
  if (bs.hovered) {
    ui::Color accent = kit.Color("accent-500");
    e.style.background = accent;
    e.style.border_color = accent;
    ink = kit.Color("text-on-accent");
  } else {
    e.style.background = kit.CardSurface();
    e.style.border_color = kit.Color("border-button-default");
  }
  ui.Key("icon");
  kit.Icon(ui, "copy", 10.5f, ink);
  ui.Key("label");
  ui.Text(label, Type(10.5f, 500, ink));
  ui.Close();
  if (bs.activated && it.OnCopy) it.OnCopy();
}

}  // namespace

ui::Interaction l1ListRow(const Kit& kit, ui::Ui& ui, bool menuOpen, bool selected, const ItemListItem& it) {
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.align_items = ui::Align::Start;
  s.gap = 10;
  s.padding = ui::Edges::XY(11, 9);
  s.margin = ui::Edges{0, 6, 3, 8};
  s.radius = ui::Corners::All(10);
  s.grow = 1;
  s.border_width = 1.25f;
  ui.Key("card");
  ui::Interaction in = ui.Open(ui::Kind::Box, s);
  // Not hit-testable itself: a press on the card belongs to the list's
  // row around it (the hover still reaches it).
  ui::Element& card = ui.Current();
  card.role = "presentation";
  const bool hover = in.hovered && !menuOpen;
  ui::Color surface = CardLook(kit, card, selected, hover);
  const bool copy_shown = hover && it.OnCopy != nullptr;
  LeadingTile(kit, ui, it, surface);
  RowTexts(kit, ui, it, copy_shown);
  if (copy_shown) RowQuickCopy(kit, ui, it);
  ui.Close();  // card
  return in;
}

}  // namespace kivo::desktopkit
