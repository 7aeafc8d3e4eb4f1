/*
 * Draws a link entry as a card, and a directory entry as a column of its roots, totals and tree
 * rows. For a link, the URL is worked out first, then the host from that URL, then the shortened
 * description; the thumbnail's bitmap decides whether these go to the picture card or the plain
 * one. Both cards share the favicon, the marked texts and the URL strip, and use the same keys for
 * their common elements. Elements are built by setting a key, opening, adjusting the current
 * element and closing, so each path has to close what it opened, early returns included.
 */
#include "app/desktop/internal/desktopui/history/history_link_card.h"

#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "app/desktop/internal/desktopkit/highlight.h"
#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopui/display_helpers.h"
#include "app/desktop/internal/desktopui/history/history_card_parts.h"
#include "app/desktop/internal/desktopui/mirror/live_images.h"
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "app/desktop/internal/ui/bitmap.h"
#include "app/desktop/internal/ui/painter.h"
#include "internal/textutil/utf8.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::desktopui {
namespace {

using desktopkit::Kit;
using ui::Color;

// Cuts the six ASCII blanks from both ends and returns a view into `s`, which must therefore
// outlive the result. A text of blanks alone gives an empty view, which linkCardURL takes as "no
// text".
std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Marks the search terms; over the picture the marks take the colours made
// for dark surfaces.
void marked(ui::Ui& ui, const Kit& kit, std::string_view key, std::string_view text,
            const std::vector<std::string>& terms, float size, int weight, Color color, bool mono, bool single,
            bool overPicture, const ui::Style& box = {}) {
  desktopkit::HighlightedTextProps p;
  p.Size = size;
  p.Weight = weight;
  p.Color = color;
  p.Mono = mono;
  p.SingleLine = single;
  p.Active = overPicture;
  // The key has to be set right before the element it names is added.
  ui.Key(std::string(key));
  desktopkit::HighlightedText(kit, ui, text, terms, p, box);
}

// The favicon at `edge` with corner radius `radius`: a bitmap or an SVG in
// its own colours. False when the card has none.
bool favicon(ui::Ui& ui, const linkPreviewInfo& l, float edge, float radius, const std::string& host) {
  // When both forms are present the bitmap is used. On false nothing has been opened, so the
  // caller can put its own link icon in the same place.
  if (!l.favicon && !l.faviconSVG) return false;
  ui::Style s;
  s.width = s.height = edge;
  s.radius = ui::Corners::All(radius);
  s.clip = true;
  // Keeps the square from being squeezed when a long host name fills the row.
  s.shrink = 0;
  ui.Key("fav");
  if (l.favicon) {
    ui.Open(ui::Kind::Image, s);
    ui.Current().image = l.favicon->surface();
    ui.Current().image_contain = true;
  } else {
    ui.Open(ui::Kind::Icon, s);
    ui.Current().icon = l.faviconSVG;
    ui.Current().icon_color = Color{};  // its own colours
  }
  ui.Current().label = host;
  ui.Close();
  return true;
}

// The veil's stops over (10, 12, 16): light at the top, dark under the texts.
void drawScrim(ui::Painter& p, const ui::Rect& r) {
  // An empty rectangle has no height for the gradient to run along.
  if (r.Empty()) return;
  cairo_t* cr = p.cairo();
  // The gradient runs from the top to the bottom of `r`, so the stops are fractions of the box's
  // height: in a box 240 high the stop at 0.52 lies about 125 below the top, with an opacity of
  // 153 / 255 = 0.6.
  cairo_pattern_t* g = cairo_pattern_create_linear(r.x, r.y, r.x, r.y + r.h);
  constexpr struct {
    double at;
    int alpha;
  } stops[] = {{0, 97}, {0.28, 26}, {0.52, 153}, {0.74, 224}, {1, 242}};
  for (const auto& s : stops) cairo_pattern_add_color_stop_rgba(g, s.at, 10 / 255.0, 12 / 255.0, 16 / 255.0, s.alpha / 255.0);
  // The save and restore pair puts the painter's earlier source back. The context holds its own
  // reference to the pattern while it is the source, so this function still has to drop the one it
  // created.
  cairo_save(cr);
  cairo_rectangle(cr, r.x, r.y, r.w, r.h);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_restore(cr);
  cairo_pattern_destroy(g);
}

// Pins all four edges to the parent, so the layer covers the card without taking part in its
// layout; the picture, its holder and the veil all use it.
ui::Style overlay() {
  ui::Style s;
  s.absolute = true;
  s.left = s.top = s.right = s.bottom = 0;
  return s;
}

// The URL row at the foot of both cards. The colours come from the caller, and `overPicture` just
// chooses how search marks look.
void urlStrip(ui::Ui& ui, const Kit& kit, const std::vector<std::string>& terms, const std::string& url,
              Color background, Color border, Color tint, Color text, bool overPicture) {
  ui::Style strip = rowStyle(7);
  strip.padding = ui::Edges::XY(14, 9);
  strip.shrink = 0;
  strip.background = background;
  // An inset shadow moved down by 1 without blur shows as a thin line along the top edge alone,
  // which parts the strip from the texts above it.
  strip.shadows.push_back(ui::Shadow{.x = 0, .y = 1, .blur = 0, .spread = 0, .color = border, .inset = true});
  ui.Key("url-strip");
  ui.Open(ui::Kind::Box, strip);
  ui.Key("url-ico");
  kit.Icon(ui, "link", 11.5f, tint);
  ui::Style grow;
  grow.grow = 1;
  // Lets the single-line URL become narrower than its text, so a long one cannot push the card
  // wider.
  grow.min_width = 0;
  marked(ui, kit, "url-text", url, terms, 11, 0, text, true, true, overPicture, grow);
  ui.Close();
}

// Needs a thumbnail with a bitmap, as it reads both without a check; renderLinkPreviewCard makes
// sure of that. Layers are added from back to front: picture, veil, texts. The texts use fixed
// light colours in both themes because the veil beneath them is dark in both.
void pictureCard(ui::Ui& ui, const Kit& kit, const std::vector<std::string>& terms, const linkPreviewInfo& l,
                 const std::string& url, const std::string& host, const std::string& description, Color surface) {
  ui::Style card = previewCardStyle(surface, kit.Dark ? Color::Rgba(255, 255, 255, 36) : Color::Rgba(0, 0, 0, 31));
  card.min_height = 240;
  ui.Key("link-preview");
  ui.Open(ui::Kind::Box, card);

  const std::shared_ptr<historyImage> thumb = l.thumbnail;
  ui.Key("og-hero");
  ui.Open(ui::Kind::Box, overlay());
  ui.Current().pass_through = true;
  ui.Current().role = "presentation";
  ui.Key("og-img");
  ui.Open(ui::Kind::Box, overlay());
  {
    ui::Element& img = ui.Current();
    img.role = "img";
    img.label = l.title;
    std::shared_ptr<void> surface = thumb->bitmap->surface();
    // The closure owns a reference to the surface, since it is called for painting after this
    // function's locals are gone.
    img.draw = [surface](ui::Painter& p, const ui::Rect& r) { drawCover(p, r, surface); };
    // The surface's address serves as the key: the same picture gives the same value frame after
    // frame, and a different live surface gives another.
    img.paint_key = reinterpret_cast<uintptr_t>(surface.get());
    if (!thumb->released) {
      // The pixel copy goes once the picture has been painted accelerated.
      std::weak_ptr<historyImage> weak = thumb;
      // The closure keeps a plain pointer to the Ui, so it must not be called after the Ui is
      // gone. The picture is held weakly, and a hook that finds it gone does nothing.
      ui::Ui* owner = &ui;
      const double now = ui.time_ms();
      img.draw_over = [weak, now, owner](ui::Painter& p, const ui::Rect&) {
        if (auto h = weak.lock())
          h->afterAcceleratedPaint({ui::KeepsGpuCopy(p), now, [owner](double ms) { owner->RequestFrameAfter(ms); }});
      };
    }
  }
  ui.Close();
  ui.Close();

  ui.Key("og-scrim");
  ui.Open(ui::Kind::Box, overlay());
  ui.Current().pass_through = true;
  ui.Current().role = "presentation";
  // Added after the picture and before the texts, so it darkens the one and not the other.
  ui.Current().draw = drawScrim;
  ui.Close();

  ui::Style fg;
  fg.grow = 1;
  // Lifts the texts above the two absolute layers.
  fg.z = 1;
  ui.Key("og-fg");
  ui.Open(ui::Kind::Box, fg);
  // A favicon alone is enough for the pill; without a host name it simply has no text.
  if (!host.empty() || l.favicon || l.faviconSVG) {
    ui::Style top;
    top.axis = ui::Axis::Row;
    top.padding = {12, 14, 0, 14};
    ui.Key("og-top");
    ui.Open(ui::Kind::Box, top);
    ui::Style pill = rowStyle(6);
    pill.padding = {4, 9, 4, 6};
    // Far more than half the pill's height, so its ends come out round whatever the font size.
    pill.radius = ui::Corners::All(999);
    pill.background = Color::Rgba(12, 14, 18, 158);
    pill.border_width = 1;
    pill.border_color = Color::Rgba(255, 255, 255, 41);
    ui.Key("og-site-pill");
    ui.Open(ui::Kind::Box, pill);
    if (!favicon(ui, l, 14, 3, host)) {
      ui.Key("fav-ico");
      kit.Icon(ui, "link", 11, Color::Rgba(147, 197, 253));
    }
    if (!host.empty()) marked(ui, kit, "site", host, terms, 11.5f, 600, Color::Rgba(255, 255, 255, 240), false, true, true);
    ui.Close();
    ui.Close();
  }
  // Takes up the free height and so pushes the texts to the bottom, while at least 72 of the
  // picture stays clear between the pill and the title.
  ui::Style gap;
  gap.grow = 1;
  gap.min_height = 72;
  ui.Key("og-gap");
  ui.Open(ui::Kind::Box, gap);
  ui.Close();
  ui::Style body;
  body.padding = {10, 14, 12, 14};
  body.gap = 5;
  body.shrink = 0;
  ui.Key("lp-body");
  ui.Open(ui::Kind::Box, body);
  if (!l.title.empty()) {
    marked(ui, kit, "t", l.title, terms, 15, 600, Color::Rgba(255, 255, 255), false, false, true);
    // Applies to the title just added by `marked`, so nothing may be added between the two
    // statements.
    ui.Current().text_style.shadow = ui::TextShadow{.x = 0, .y = 1, .blur = 2, .color = Color::Rgba(0, 0, 0, 115)};
  }
  if (!description.empty())
    marked(ui, kit, "desc", description, terms, 12, 0, Color::Rgba(255, 255, 255, 209), false, false, true);
  ui.Close();
  if (!url.empty())
    urlStrip(ui, kit, terms, url, Color::Rgba(8, 10, 14, 143), Color::Rgba(255, 255, 255, 36),
             Color::Rgba(147, 197, 253), Color::Rgba(255, 255, 255, 219), true);
  ui.Close();
  ui.Close();
}

// The card without a picture takes its colours from the kit and the caller, so it follows the
// theme. `border` also draws the line above the URL strip.
void plainCard(ui::Ui& ui, const Kit& kit, const std::vector<std::string>& terms, const linkPreviewInfo& l,
               const std::string& url, const std::string& host, const std::string& description, Color surface,
               Color inner, Color border) {
  ui::Style card = previewCardStyle(surface, border);
  ui.Key("link-preview");
  ui.Open(ui::Kind::Box, card);
  ui::Style body;
  body.padding = ui::Edges::XY(14, 12);
  body.gap = 6;
  ui.Key("lp-body");
  ui.Open(ui::Kind::Box, body);
  if (!host.empty() || l.favicon || l.faviconSVG) {
    ui.Key("host");
    ui.Open(ui::Kind::Box, rowStyle(6));
    if (!favicon(ui, l, 16, 4, host)) {
      ui.Key("ico");
      ui.Open(ui::Kind::Box, desktopkit::parts::FilledTile(18, 5, kit.Color("status-blue-background")));
      kit.Icon(ui, "link", 11, kit.Color("status-blue-text"));
      ui.Close();
    }
    if (!host.empty()) marked(ui, kit, "h", host, terms, 12, 600, kit.Color("status-blue-text"), false, true, false);
    ui.Close();
  }
  if (!l.title.empty()) marked(ui, kit, "t", l.title, terms, 14.5f, 600, kit.Color("text-primary"), false, false, false);
  if (!description.empty())
    marked(ui, kit, "desc", description, terms, 12, 0, kit.Color("text-secondary"), false, false, false);
  ui.Close();
  if (!url.empty())
    urlStrip(ui, kit, terms, url, inner, border, kit.Color("accent-500"), kit.Color("accent-500"), false);
  ui.Close();
}

void line(ui::Ui& ui, const Kit& kit, std::string_view key, std::string text, const desktopkit::TextOptions& o) {
  ui.Key(std::string(key));
  kit.Text(ui, std::move(text), o);
}

}  // namespace

// The entry's own text wins over the canonical URL, so the card shows what would be copied apart
// from outer blanks. Both may be empty, and then the cards leave out the strip.
std::string linkCardURL(const entry& e, const linkPreviewInfo& l) {
  const std::string_view t = trimmed(e.text);
  return t.empty() ? l.canonical : std::string(t);
}

std::string linkCardHost(const linkPreviewInfo& l, std::string_view url) {
  if (!l.siteName.empty()) return l.siteName;
  // A text without a scheme, such as "example.com/a", yields no host here, so the card has no host
  // name for it.
  auto u = urlparse::Parse(url);
  if (!u || u->host.empty()) return {};
  std::string host = u->host;
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

std::string linkCardDescription(std::string_view description) {
  size_t i = 0, chars = 0;
  while (i < description.size() && chars < kLinkDescriptionChars) {
    char32_t cp = 0;
    const size_t n = textutil::DecodeCodePoint(description, i, cp);
    // A place that does not decode still moves on by one byte and counts as one character, so the
    // loop always ends.
    i += n == 0 ? 1 : n;
    ++chars;
  }
  // Reaching the end means nothing was cut. For 181 characters of three bytes, `i` stops at 540 of
  // 543 bytes and the first 180 are kept before the ellipsis; for 180 characters `i` is 540 of 540
  // and the text is returned as it is.
  if (i >= description.size()) return std::string(description);
  return std::string(description.substr(0, i)) + "…";
}

void renderLinkPreviewCard(ui::Ui& ui, const Kit& kit, const std::vector<std::string>& terms, const entry& e,
                           Color card, Color inner, Color border) {
  // Without link information no element is added at all.
  if (!e.linkPreview) return;
  const linkPreviewInfo& l = *e.linkPreview;
  const std::string url = linkCardURL(e, l);
  const std::string host = linkCardHost(l, url);
  const std::string description = linkCardDescription(l.description);
  // A thumbnail record may exist without pixels; that case gets the plain card.
  if (l.thumbnail && l.thumbnail->bitmap) {
    pictureCard(ui, kit, terms, l, url, host, description, card);
  } else {
    plainCard(ui, kit, terms, l, url, host, description, card, inner, border);
  }
}

void folderPreview(ui::Ui& ui, const Kit& kit, const frameContext& v, const entry& e,
                   const desktopkit::TextOptions& secondary) {
  // An entry without folder information is drawn from this empty record, which gives no roots,
  // zero counts and no rows.
  static const folderInfo kNone;
  const folderInfo& f = e.folder ? *e.folder : kNone;
  ui::Style col;
  col.width_fraction = 1;
  col.padding = ui::Edges::All(20);
  col.gap = 14;
  ui.Key("folder");
  ui.Open(ui::Kind::Box, col);
  for (size_t i = 0; i < f.names.size(); ++i) {
    // The index makes the keys of the roots distinct, even when two roots have the same name.
    const std::string n = std::to_string(i);
    ui::Style head;
    head.axis = ui::Axis::Row;
    head.gap = 14;
    ui.Key("head" + n);
    ui.Open(ui::Kind::Box, head);
    ui.Key("badge" + n);
    desktopkit::KindBadge(kit, ui, desktopkit::KindFolder, v.tr("文件夹"), 0);
    ui::Style title;
    title.gap = 2;
    title.min_width = 0;
    ui.Key("title" + n);
    ui.Open(ui::Kind::Box, title);
    desktopkit::TextOptions o;
    line(ui, kit, "name", f.names[i], o);
    ui.Close();
    ui.Close();
  }
  // The roots stay visible above the note, but the counts and any rows still held are left out, as
  // they may describe a folder that is no longer there. This return closes the column itself.
  if (f.listError) {
    line(ui, kit, "list-error", v.tr("无法读取文件夹，可能已移动或删除。"), secondary);
    ui.Close();
    return;
  }
  line(ui, kit, "summary",
       fmt::format("{} {} · {} {} · {}", f.files, v.tr("个文件"), f.dirs, v.tr("个文件夹"), humanBytes(f.bytes)),
       secondary);
  // The mirror keeps at most 200 rows; the bound holds here too, so a
  // listing handed in whole never costs more.
  const size_t shown = std::min<size_t>(f.rows.size(), 200);
  for (size_t i = 0; i < shown; ++i) {
    const folderRow& r = f.rows[i];
    ui::Style row = rowStyle(8);
    // One step of 16 for each level, so depth 2 is indented by 32; a negative depth counts as 0.
    row.padding.left = 16.0f * static_cast<float>(std::max(r.depth, 0));
    ui.Key("row" + std::to_string(i));
    ui.Open(ui::Kind::Box, row);
    ui.Key("ic");
    kit.Icon(ui, r.dir ? "folder" : "file", 14);
    ui::Style name;
    // The name gives way in a narrow pane, which leaves room for the size behind it.
    name.min_width = 0;
    name.shrink = 1;
    ui.Key("nm");
    kit.Text(ui, r.name, desktopkit::TextOptions{}, name);
    if (!r.dir) line(ui, kit, "sz", humanBytes(r.size), secondary);
    ui.Close();
  }
  // The note appears when the listing was already cut or when this function cut it: 450 rows show
  // 200 and the note, while exactly 200 rows of a complete listing show none.
  if (f.truncated || f.rows.size() > shown) line(ui, kit, "more", v.tr("仅显示前 200 项"), secondary);
  ui.Close();
}

}  // namespace kivo::desktopui
