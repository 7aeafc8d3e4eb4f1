// The card bodies of the grid: the three that take over the whole card
// (link with its preview image, text link, video) and the semantic body of
// plain cards, with the text functions they use.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/desktop/internal/desktopkit/grid_card_parts.h"
#include "app/desktop/internal/desktopkit/grid_cards.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/revorir/kit.h"
#include "internal/textutil/utf8.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::desktopkit {

namespace gridparts {

// Starts from the kit's caption style for what is not set here, then overrides the rest.
// `max_lines` counts only for text that may wrap: with `single_line` it becomes 0, whatever was
// passed.
ui::TextStyle Type(float size, int weight, ui::Color color, bool single_line, int max_lines, bool mono) {
  ui::TextStyle ts;
  revorir::dressType(ts, "caption-1-regular");
  ts.size = size;
  // Zero drops the caption's own line height and spacing, which were made for another size.
  ts.line_height = 0;
  ts.letter_spacing = 0;
  ts.weight = weight;
  ts.color = color;
  ts.single_line = single_line;
  ts.max_lines = single_line ? 0 : max_lines;
  if (mono) ts.family = "monospace";
  return ts;
}

void Label(ui::Ui& ui, std::string_view key, std::string text, const ui::TextStyle& ts, const ui::Style& box) {
  ui.Key(std::string(key));
  ui.Text(std::move(text), ts, box);
}

// Used instead of Label where matches of item.Highlight should be marked in the text.
void Marked(const Kit& kit, ui::Ui& ui, std::string_view key, std::string_view text, const GridItem& item,
            const HighlightedTextProps& props, const ui::Style& box) {
  ui.Key(std::string(key));
  HighlightedText(kit, ui, text, item.Highlight, props, box);
}

// The picture is fitted whole into w x h, without cropping, unlike CoverPicture. An empty label
// marks it as decoration, for icons whose meaning stands in text beside them.
void Picture(ui::Ui& ui, std::string_view key, const CardImage& image, float w, float h, float radius,
             std::string_view label) {
  ui::Style s;
  s.width = w;
  s.height = h;
  s.shrink = 0;
  s.radius = ui::Corners::All(radius);
  // Clipping is needed only to cut the picture to rounded corners; a radius of 0 goes without.
  s.clip = radius > 0;
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Image, s);
  ui::Element& e = ui.Current();
  e.image = image;
  e.image_contain = true;
  if (label.empty()) {
    e.role = "presentation";
  } else {
    e.role = "img";
    e.label = std::string(label);
  }
  ui.Close();
}

void TagChips(const Kit& kit, ui::Ui& ui, const std::vector<GridTag>& tags, const ChipLook& look) {
  // Shows the first two tags and gives no hint of the rest: five tags still draw two chips.
  size_t n = std::min<size_t>(tags.size(), 2);
  for (size_t i = 0; i < n; ++i) {
    ui::Style chip = Row(4);
    chip.height = look.height;
    chip.padding = ui::Edges::XY(6, 0);
    chip.radius = ui::Corners::All(9);
    chip.background = look.background;
    chip.shrink = 0;
    // Keyed by position, so two tags with the same label do not clash.
    ui.Key(itoaPos(i));
    ui.Open(ui::Kind::Box, chip);
    ui::Style dot;
    dot.width = dot.height = look.dot;
    dot.radius = ui::Corners::All(look.dot_radius);
    dot.background = SwatchColor(kit, tags[i].Color);
    dot.shrink = 0;
    parts::Decoration(ui, "dot", dot);
    Label(ui, "lbl", tags[i].Label, Type(look.label_size, 500, look.label));
    ui.Close();
  }
}

// The common footer of the cards: icon and meta line on the left, tags on the right, with measures
// and colours from `look`. `icon.image` points at a field of the item and is only read during this
// call.
void cardFooter(const Kit& kit, ui::Ui& ui, const GridItem& item, const std::string& meta, const FooterIcon& icon,
                const FooterLook& look) {
  ui::Style s = Row(6);
  s.padding = look.padding;
  s.shrink = 0;
  ui.Key("foot");
  ui.Open(ui::Kind::Box, s);
  if (!meta.empty()) {
    // Both a null pointer and an empty picture are skipped. The icon goes with the meta line, so
    // without meta it is not drawn at all.
    if (icon.image && *icon.image) Picture(ui, icon.key, *icon.image, look.icon, look.icon, icon.radius);
    ui::Style grow;
    grow.grow = 1;
    grow.min_width = 0;
    Label(ui, "meta", meta, Type(look.meta_size, 400, look.meta_color), grow);
  } else {
    // Takes the room of the growing meta line, so the tags stay at the right edge.
    ui.Spacer(1);
  }
  if (!item.Tags.empty()) {
    ui::Style tags = Row(4);
    tags.shrink = 0;
    ui.Key("tags");
    ui.Open(ui::Kind::Box, tags);
    TagChips(kit, ui, item.Tags, look.chips);
    ui.Close();
  }
  ui.Close();
}

void cardTrail(const Kit& kit, ui::Ui& ui, const GridItem& item, float gap, float pin_size) {
  // Leaves before opening anything; an empty box would still count as a child of the header and
  // cost it a gap.
  if (!item.Pinned && item.Time.empty()) return;
  ui::Style trail = Row(gap);
  trail.shrink = 0;
  ui.Key("trail");
  ui.Open(ui::Kind::Box, trail);
  if (item.Pinned) {
    ui.Key("pin");
    kit.Icon(ui, "pin", pin_size, kit.Color("status-orange-text"));
  }
  if (!item.Time.empty()) Label(ui, "time", item.Time, Type(10.5f, 400, kit.Color("text-tertiary")));
  ui.Close();
}

}  // namespace gridparts

using namespace gridparts;

namespace {

// Path bytes kept as written: RFC 3986's pchar set, "/" and the "%" of an
// escape already there; anything else is escaped.
bool PathByteKept(unsigned char c) {
  // Plain ASCII ranges instead of the C library's letter tests, whose answer depends on the
  // locale.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    // Keeping "%" means an escape is not escaped twice: "a%20b" comes out unchanged. A lone "%"
    // passes through as well.
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/': case '%':
      return true;
    default: return false;
  }
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Bytes are taken as unsigned, since a negative char would index outside kHex after the shift. A
  // two-byte letter such as C3 A9 becomes "%C3%A9".
  for (unsigned char c : path) {
    if (PathByteKept(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Returns a copy, so the result does not depend on the lifetime of the viewed text.
std::string Trimmed(std::string_view s) { return std::string(textutil::TrimSpace(s)); }

// The site shown on a link card: LinkSite, else the host of the text.
std::string SiteOf(const GridItem& item) {
  // The result may be empty, when there is no LinkSite and the text does not parse as a URL with a
  // host; callers then drop the site text.
  if (!item.LinkSite.empty()) return item.LinkSite;
  return splitLinkPreview(item.Text).site;
}

// The link title: LinkTitle, else a Title that is not the bare text.
std::string LinkTitleOf(const GridItem& item) {
  if (!item.LinkTitle.empty()) return item.LinkTitle;
  // A Title equal to the text would only repeat the raw link in bold. An empty result tells the
  // callers to draw no title.
  if (!item.Title.empty() && item.Title != item.Text) return item.Title;
  return {};
}

// Returns a reference into the item, so it holds only as long as the item does.
const std::string& MetaOf(const GridItem& item) { return item.Meta.empty() ? item.Subtitle : item.Meta; }

// Takes the remaining space and may shrink below its content. The card bodies pass z = 1 to lie
// above the overlays.
ui::Style Fill(int z = 0) {
  ui::Style s;
  s.grow = 1;
  s.min_height = 0;
  s.min_width = 0;
  s.z = z;
  return s;
}

ui::Style Overlay() {
  ui::Style s;
  s.absolute = true;
  s.left = s.top = s.right = s.bottom = 0;
  return s;
}

// A box that passes the pointer through and hides from assistive
// technology, placed over the whole card.
void OpenOverlay(ui::Ui& ui, std::string_view key) {
  // Leaves the box open so that the caller can add children or set its drawing; the caller must
  // close it.
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, Overlay());
  ui.Current().pass_through = true;
  Presentation(ui);
}

// The preview picture scaled to cover its box, cropping what overflows.
void CoverPicture(ui::Ui& ui, const GridItem& item, const std::string& label) {
  ui.Key("og-img");
  ui.Open(ui::Kind::Box, Overlay());
  ui::Element& e = ui.Current();
  e.role = "img";
  e.label = label;
  // The drawing holds its own copies of the picture and the extra painter, not a reference to
  // `item`, as it may run after this function has returned.
  CardImage img = item.LinkImage;
  auto over = item.LinkImageDrawOver;
  // The picture's address serves as key, so swapping in another surface changes it.
  e.paint_key = reinterpret_cast<uintptr_t>(img.get());
  e.draw = [img, over](ui::Painter& p, const ui::Rect& r) {
    auto* s = static_cast<cairo_surface_t*>(img.get());
    int iw = cairo_image_surface_get_width(s), ih = cairo_image_surface_get_height(s);
    // Guards the divisions below. Cairo reports a width and height of 0 for a surface that is not
    // an image surface.
    if (iw > 0 && ih > 0 && !r.Empty()) {
      // The larger ratio makes both sides at least as big as the box. A 400 x 200 picture in a 200
      // x 200 box has ratios 0.5 and 1, so it is drawn at 400 x 200 and starts at x - 100, losing
      // 100 on each side to the clip.
      float k = std::max(r.w / static_cast<float>(iw), r.h / static_cast<float>(ih));
      float w = static_cast<float>(iw) * k, h = static_cast<float>(ih) * k;
      p.Save();
      p.Clip(r, {});
      p.DrawImage(s, ui::Rect{r.x + (r.w - w) / 2, r.y + (r.h - h) / 2, w, h});
      p.Restore();
    }
    // Runs after Restore, so the clip above does not bind it, and also when the picture had no
    // size to draw.
    if (over) over(p, r);
  };
  ui.Close();
}

// The favicon, or the link glyph, of a site chip.
void SiteChipIcon(const Kit& kit, ui::Ui& ui, const GridItem& item, const std::string& site, ui::Color glyph) {
  // The favicon is labelled with the site, or with "favicon" if the site is unknown, so an
  // icon-only chip still has a name.
  if (item.LinkFavicon) {
    Picture(ui, "fav", item.LinkFavicon, 13, 13, 3, site.empty() ? std::string_view("favicon") : site);
    return;
  }
  ui.Key("fav-ico");
  kit.Icon(ui, "link", 10.5f, glyph);
  ui.Current().style.shrink = 0;
}

// Shrinkable down to nothing, so that a long host name gives way to the trail beside it. The left
// padding is smaller because an icon stands there.
ui::Style ChipStyle(ui::Color bg, ui::Color border) {
  ui::Style s = Row(5);
  s.height = 22;
  s.padding = {0, 8, 0, 5};
  s.radius = ui::Corners::All(999);
  s.shrink = 1;
  s.min_width = 0;
  s.background = bg;
  s.border_width = 1;
  s.border_color = border;
  return s;
}

// Uses fixed colours instead of the theme's, as it lies on a picture darkened the same way in both
// themes. Called with an empty site it shows the icon alone.
void DarkSiteChip(const Kit& kit, ui::Ui& ui, const GridItem& item, const std::string& site) {
  ui.Key("host");
  ui.Open(ui::Kind::Box, ChipStyle(ui::Color::Rgba(12, 14, 18, 158), White(41)));
  SiteChipIcon(kit, ui, item, site, ui::Color::Rgba(147, 197, 253));
  if (!site.empty()) {
    ui::Style box;
    box.min_width = 0;
    Marked(kit, ui, "h", site, item, {.Size = 10.5f, .Weight = 600, .Color = White(240), .SingleLine = true, .Active = true},
           box);
  }
  ui.Close();
}

// The dark trailing chip with the pin and time (link and video cards).
void DarkTrail(const Kit& kit, ui::Ui& ui, const GridItem& item, uint8_t bg_alpha, uint8_t time_alpha) {
  ui::Style s = Row(4);
  s.height = 20;
  s.padding = ui::Edges::XY(6.5f, 0);
  s.radius = ui::Corners::All(999);
  s.shrink = 0;
  s.background = ui::Color::Rgba(12, 14, 18, bg_alpha);
  s.border_width = 1;
  s.border_color = White(31);
  ui.Key("trail");
  ui.Open(ui::Kind::Box, s);
  if (item.Pinned) {
    ui.Key("pin");
    kit.Icon(ui, "pin", 10.5f, kit.Color("status-orange-text"));
  }
  if (!item.Time.empty()) Label(ui, "time", item.Time, Type(10, 500, White(time_alpha)));
  ui.Close();
}

// Translucent white instead of theme colours, and a size smaller than the chips of the plain
// card's footer.
ChipLook DarkChips() { return {17, 5, 2.5f, 9.5f, White(38), White(230)}; }

// The footer of the dark cards: source icon and meta line (or a spacer),
// then the dark tag chips.
void DarkFooter(const Kit& kit, ui::Ui& ui, const GridItem& item, float top, uint8_t meta_alpha) {
  const std::string& meta = MetaOf(item);
  // With neither meta nor tags the row is left out, so its top padding does not lift the texts
  // above. A source icon alone does not keep it.
  if (meta.empty() && item.Tags.empty()) return;
  // Only the top is padded, since the column around this footer already sets the sides and bottom.
  cardFooter(kit, ui, item, meta, {"source-icon", &item.SourceIcon, 0},
             {{top, 0, 0, 0}, 13, 10, White(meta_alpha), DarkChips()});
}

// The scrim over a link's preview image: five stops of near-black, light
// at the top, deep at the bottom where the texts sit.
void Scrim(ui::Ui& ui, bool hot) {
  OpenOverlay(ui, "og-scrim");
  // 0.12 of 255 rounds to 31 at rest, and 0.05 to 13 when hot.
  uint8_t second = static_cast<uint8_t>(std::lround((hot ? 0.05 : 0.12) * 255));
  // The alpha is the one thing that varies in this drawing, so it is enough as key: the key
  // changes just when the card turns hot or cold.
  ui.Current().paint_key = second;
  ui.Current().draw = [second](ui::Painter& p, const ui::Rect& r) {
    cairo_t* cr = p.cairo();
    cairo_pattern_t* g = cairo_pattern_create_linear(r.x, r.y, r.x, r.bottom());
    // Position and alpha out of 255. The alpha does not rise evenly: it begins at 133 behind the
    // chips, dips at 0.26, then climbs to 242 at the bottom edge.
    const std::pair<double, int> stops[] = {{0, 133}, {0.26, second}, {0.48, 107}, {0.68, 214}, {1, 242}};
    for (auto [at, a] : stops) cairo_pattern_add_color_stop_rgba(g, at, 10 / 255.0, 12 / 255.0, 16 / 255.0, a / 255.0);
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_restore(cr);
    // cairo_set_source takes its own reference and the restore gives it up, so this releases the
    // last one; without it each paint would leak a gradient.
    cairo_pattern_destroy(g);
  };
  ui.Close();
}

}  // namespace

// Splits a link into the site and what follows it. Text that does not parse as a URL with a host
// comes back whole and trimmed as the remainder, with an empty site.
LinkSplit splitLinkPreview(std::string_view text) {
  std::string_view t = textutil::TrimSpace(text);
  auto url = urlparse::Parse(t);
  if (!url || url->host.empty()) return {"", std::string(t)};
  LinkSplit out;
  out.site = url->host;
  if (!url->port.empty()) out.site += ":" + url->port;
  if (out.site.starts_with("www.")) out.site.erase(0, 4);
  // An empty path counts as "/", so that a query has something to stand on: no path with query
  // "x=1" gives "/?x=1", and path "/a b" gives "/a%20b?x=1".
  out.remainder = url->path.empty() ? "/" : EscapePath(url->path);
  if (url->has_query) out.remainder += "?" + url->query;
  // A bare root says nothing, so it becomes empty and callers can test for that. It must come
  // after the query is added, or "/?x=1" would lose its slash.
  if (out.remainder == "/") out.remainder.clear();
  return out;
}

// Layers from back to front: the covering picture, the scrim, then the foreground with the site
// chip and trail at the top and the texts at the bottom. `hot` reaches only the scrim; the trail
// gives way when quick actions are shown.
void gridImmersiveLinkCard(const Kit& kit, ui::Ui& ui, bool hot, bool quick_actions_shown, const GridItem& item) {
  const std::string site = SiteOf(item);
  const std::string title = LinkTitleOf(item);

  OpenOverlay(ui, "og-bg");
  CoverPicture(ui, item, title);
  ui.Close();
  Scrim(ui, hot);

  ui.Key("og-fg");
  ui.Open(ui::Kind::Box, Fill(1));
  {
    ui::Style head = Row(6);
    head.padding = {9, 10, 0, 10};
    head.shrink = 0;
    ui.Key("og-head");
    ui.Open(ui::Kind::Box, head);
    if (!site.empty() || item.LinkFavicon) DarkSiteChip(kit, ui, item, site);
    ui.Spacer(1);
    // DarkTrail does not check for content itself, so the test is made here.
    if (!quick_actions_shown && (item.Pinned || !item.Time.empty())) DarkTrail(kit, ui, item, 138, 219);
    ui.Close();
  }
  // Takes the free height and so presses the texts to the bottom, where the scrim is darkest.
  ui.Spacer(1);
  {
    ui::Style content;
    content.padding = {0, 11, 9, 11};
    content.gap = 2.5f;
    content.shrink = 0;
    ui.Key("og-content");
    ui.Open(ui::Kind::Box, content);
    if (!title.empty()) {
      // A description costs the title its second line: with one the title is cut to a single line,
      // without one it may wrap to two.
      bool one = !item.LinkDescription.empty();
      Marked(kit, ui, "t", title, item,
             {.Size = 13, .Weight = 600, .Color = White(255), .SingleLine = one, .MaxLines = one ? 0 : 2, .Active = true});
      // Lifts the title off a light patch of the picture the scrim leaves.
      ui.Current().text_style.shadow = ui::TextShadow{0, 1, 2, ui::Color::Rgba(0, 0, 0, 115)};
    }
    if (!item.LinkDescription.empty()) {
      Marked(kit, ui, "description", item.LinkDescription, item,
             {.Size = 11, .Weight = 400, .Color = White(199), .SingleLine = true, .Active = true});
    }
    DarkFooter(kit, ui, item, 4, 158);
    ui.Close();
  }
  ui.Close();
}

namespace {

// The header of the text link card. `right` already allows for the quick actions, and
// `show_trailing` is false while they are shown.
void gridImmersiveLinkTop(const Kit& kit, ui::Ui& ui, bool show_trailing, float right, const GridItem& item,
                          ui::Color ink) {
  const std::string site = SiteOf(item);
  ui::Style head = Row(6);
  head.padding = {9, right, 0, 11};
  head.shrink = 0;
  ui.Key("link-head");
  ui.Open(ui::Kind::Box, head);
  if (!site.empty() || item.LinkFavicon) {
    ui::Color bg = kit.Dark ? White(23) : White(219);
    // In the light theme the border is a faint tint of the ink, tying the chip to the colour of
    // its text.
    ui::Color border = kit.Dark ? White(36) : scaleAlpha(ink, 0.18);
    ui.Key("host");
    ui.Open(ui::Kind::Box, ChipStyle(bg, border));
    SiteChipIcon(kit, ui, item, site, ink);
    if (!site.empty()) {
      ui::Style box;
      box.min_width = 0;
      Marked(kit, ui, "h", site, item, {.Size = 10.5f, .Weight = 600, .Color = ink, .SingleLine = true}, box);
    }
    ui.Close();
  }
  ui.Spacer(1);
  // No test for a pin or time is needed here; cardTrail makes it.
  if (show_trailing) cardTrail(kit, ui, item, 4, 11);
  ui.Close();
}

// The card's height decides how much text is asked for, so the thresholds here belong together: a
// described link gets one title line and two text lines at height 150, and up to two and three at
// 200.
void gridImmersiveLinkBody(const Kit& kit, ui::Ui& ui, const std::string& title, const std::string& remainder,
                           float height, const GridItem& item) {
  ui::Style body;
  body.grow = 1;
  body.min_height = 0;
  body.padding = {height >= 175 ? 10.f : 8.f, 12, 4, 12};
  body.gap = 4.5f;
  body.clip = true;
  ui.Key("link-body");
  ui.Open(ui::Kind::Box, body);
  bool described = !item.LinkDescription.empty();
  if (!title.empty()) {
    // Only a low card that also has a description cuts the title to one line; without a
    // description the title may take two lines at any height.
    bool one = described && height < 162;
    ui::Style keep;
    keep.shrink = 0;
    Marked(kit, ui, "t", title, item,
           {.Size = 14, .Weight = 700, .Color = kit.Color("text-primary"), .SingleLine = one, .MaxLines = one ? 0 : 2},
           keep);
  }
  int lines = height >= 195 ? 3 : 2;
  if (described) {
    Marked(kit, ui, "u", item.LinkDescription, item,
           {.Size = 11.5f, .Weight = 400, .Color = kit.Color("text-secondary"), .MaxLines = lines});
  } else {
    // A link to a site's root has no remainder, so the whole text is shown instead. The reference
    // avoids a copy, and both strings outlive the call.
    const std::string& u = remainder.empty() ? item.Text : remainder;
    if (!u.empty()) {
      Marked(kit, ui, "u", u, item,
             {.Size = 11, .Weight = 400, .Color = kit.Color("text-tertiary"), .Mono = true, .MaxLines = lines});
    }
  }
  ui.Close();
}

void gridImmersiveLinkFooter(const Kit& kit, ui::Ui& ui, const GridItem& item) {
  // A copy, because the app name may be put in front: "Notes" and "2 KB" become "Notes · 2 KB".
  // Either one alone stands without the dot.
  std::string meta = MetaOf(item);
  if (!item.SourceAppName.empty()) meta = meta.empty() ? item.SourceAppName : item.SourceAppName + " · " + meta;
  // The source app's icon is preferred over the item's source icon. Both choices hold pointers
  // into `item`, good for the call below.
  FooterIcon icon = item.SourceAppIcon ? FooterIcon{"app-icon", &item.SourceAppIcon, 3}
                                       : FooterIcon{"source-icon", &item.SourceIcon, 0};
  cardFooter(kit, ui, item, meta, icon,
             {{4, 12, 9, 12},
              13,
              10,
              kit.Color("text-tertiary"),
              {17, 5, 2.5f, 9.5f, kit.Color("background-tertiary-default"), kit.Color("text-secondary")}});
}

}  // namespace

void gridImmersiveTextLinkCard(const Kit& kit, ui::Ui& ui, float card_height, float reserve, const GridItem& item) {
  // The second colour of the blue tag tint is its foreground, used for both the link glyph and the
  // host.
  ui::Color ink = TagTint(kit, "blue").second;
  ui.Key("link-fg");
  ui.Open(ui::Kind::Box, Fill(1));
  // One value drives both decisions: at reserve 0 the trail is shown with padding 11, at 66 it is
  // hidden and the row ends 66 short of the edge.
  gridImmersiveLinkTop(kit, ui, reserve == 0, std::max(11.f, reserve), item, ink);
  // The remainder is taken from Text even when LinkSite supplies the site, and the body uses it
  // only if there is no description.
  gridImmersiveLinkBody(kit, ui, LinkTitleOf(item), splitLinkPreview(item.Text).remainder, card_height, item);
  gridImmersiveLinkFooter(kit, ui, item);
  ui.Close();
}

namespace {

// Does not shrink, unlike ChipStyle: the labels inside are short and would be useless when cut.
ui::Style Pill(float pad_x, ui::Color bg, ui::Color border) {
  ui::Style s;
  s.height = 20;
  s.padding = ui::Edges::XY(pad_x, 0);
  s.radius = ui::Corners::All(999);
  s.justify = ui::Align::Center;
  s.align_items = ui::Align::Center;
  s.shrink = 0;
  s.background = bg;
  s.border_width = 1;
  s.border_color = border;
  return s;
}

std::string AsciiUpper(std::string s) {
  for (char& c : s) {
    // Bytes outside a to z stay as they are, so the multi-byte characters of UTF-8 text are not
    // damaged.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Container, resolution and sound pills from the left, each left out when its value is missing,
// then the pin and time, which are held back while quick actions are shown.
void gridImmersiveVideoTop(const Kit& kit, ui::Ui& ui, const GridVideoPreview& v, bool show_trailing, float right,
                           const GridItem& item) {
  ui::Style head = Row(5);
  head.padding = {9, right, 0, 10};
  head.shrink = 0;
  ui.Key("video-head");
  ui.Open(ui::Kind::Box, head);
  if (!v.Container.empty()) {
    ui.Key("cont");
    ui.Open(ui::Kind::Box, Pill(7, White(36), White(51)));
    ui.Text(AsciiUpper(v.Container), Type(9.5f, 700, White(240), true, 0, true));
    ui.Close();
  }
  // A missing resolution is replaced by the ratio label for portrait videos only. The last choice
  // names the empty Resolution again, so that the result is a reference to a field and not to a
  // temporary.
  const std::string& res = !v.Resolution.empty() ? v.Resolution : (v.Portrait ? v.RatioLabel : v.Resolution);
  if (!res.empty()) {
    ui.Key("res");
    ui.Open(ui::Kind::Box, Pill(6.5f, ui::Color::Rgba(168, 128, 255, 61), ui::Color::Rgba(196, 165, 255, 77)));
    ui.Text(res, Type(9.5f, 600, ui::Color::Rgba(233, 213, 255)));
    ui.Close();
  }
  if (v.Muted) {
    ui.Key("muted");
    ui.Open(ui::Kind::Box, Pill(6.5f, White(36), White(51)));
    ui.Text(v.MutedLabel.empty() ? std::string("No audio") : v.MutedLabel, Type(9.5f, 600, White(240)));
    ui.Close();
  }
  ui.Spacer(1);
  if (show_trailing && (item.Pinned || !item.Time.empty())) DarkTrail(kit, ui, item, 112, 214);
  ui.Close();
}

void gridImmersiveVideoCenter(ui::Ui& ui, bool hot, float card_height) {
  ui::Style stage;
  stage.grow = 1;
  // Room for the emblem at its larger size of 40, even when the texts below want the height.
  stage.min_height = 40;
  stage.align_items = ui::Align::Center;
  stage.justify = ui::Align::Center;
  ui.Key("stage");
  ui.Open(ui::Kind::Box, stage);
  Presentation(ui);
  // Diameter of the emblem. The radius and the glyph are derived from it: 40 gives a radius of 20
  // and a glyph of 16, 36 gives 18 and 14.4.
  float d = card_height >= 180 ? 40 : 36;
  ui::Style em;
  em.width = em.height = d;
  em.shrink = 0;
  em.radius = ui::Corners::All(d / 2);
  em.align_items = ui::Align::Center;
  em.justify = ui::Align::Center;
  em.background = White(hot ? 61 : 41);
  em.border_width = 1.2f;
  em.border_color = White(hot ? 122 : 87);
  ui.Key("play-emblem");
  ui.Open(ui::Kind::Box, em);
  drawPlayGlyph(ui, 0.4f * d, White(255));
  ui.Close();
  ui.Close();
}

// Title with the duration beside it, then the spec line, then the dark footer; parts without a
// value take no room.
void gridImmersiveVideoBottom(const Kit& kit, ui::Ui& ui, const GridVideoPreview& v, const GridItem& item) {
  ui::Style col;
  col.padding = {4, 11, 9, 11};
  col.gap = 2.5f;
  col.shrink = 0;
  ui.Key("video-content");
  ui.Open(ui::Kind::Box, col);
  // The row is opened for either one, so a video without a title still shows its duration.
  if (!item.Title.empty() || !v.Duration.empty()) {
    ui.Key("title-row");
    ui.Open(ui::Kind::Box, Row(6));
    if (!item.Title.empty()) {
      // The title may wrap to two lines only when there is neither a spec line nor a duration to
      // share the space with.
      bool one = !v.SpecLine.empty() || !v.Duration.empty();
      ui::Style grow;
      grow.grow = 1;
      grow.min_width = 0;
      Marked(kit, ui, "t", item.Title, item,
             {.Size = 13, .Weight = 600, .Color = White(255), .SingleLine = one, .MaxLines = one ? 0 : 2, .Active = true},
             grow);
    }
    if (!v.Duration.empty()) {
      ui::Style badge;
      badge.padding = ui::Edges::XY(6, 1.5f);
      badge.radius = ui::Corners::All(5);
      badge.shrink = 0;
      badge.background = White(38);
      badge.border_width = 1;
      badge.border_color = White(46);
      ui.Key("dur-badge");
      ui.Open(ui::Kind::Box, badge);
      Label(ui, "dur", v.Duration, Type(10.5f, 700, White(255), true, 0, true));
      ui.Close();
    }
    ui.Close();
  }
  if (!v.SpecLine.empty()) {
    Marked(kit, ui, "spec", v.SpecLine, item,
           {.Size = 10.5f, .Weight = 400, .Color = White(189), .SingleLine = true, .Active = true});
  }
  DarkFooter(kit, ui, item, 3, 148);
  ui.Close();
}

}  // namespace

void gridImmersiveVideoCard(const Kit& kit, ui::Ui& ui, bool hot, float card_height, float reserve,
                            const GridItem& item) {
  // Stands in for a missing preview, so the three parts below can take a reference and need no
  // null test. It is static because `v` may refer to it throughout the call.
  static const GridVideoPreview kNone;
  const GridVideoPreview& v = item.VideoPreview ? *item.VideoPreview : kNone;
  ui.Key("video-fg");
  ui.Open(ui::Kind::Box, Fill(1));
  gridImmersiveVideoTop(kit, ui, v, reserve == 0, std::max(10.f, reserve), item);
  gridImmersiveVideoCenter(ui, hot, card_height);
  gridImmersiveVideoBottom(kit, ui, v, item);
  ui.Close();
}

std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  // "<=" lets `at` reach the end after a final newline; substr is still valid there and gives an
  // empty piece, which is dropped. "a\n\n b " yields "a" and "b".
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view piece = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    piece = textutil::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
    // Must leave before `at` is computed, as npos + 1 would wrap to 0 and start over.
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

// Removes the first line only if, once trimmed, it equals the title exactly, so `title` must be
// passed in trimmed. "Plan\n\nBuy milk" with title "Plan" leaves "Buy milk".
std::string stripLeadingTitle(std::string_view text, std::string_view title) {
  if (title.empty()) return std::string(text);
  size_t nl = text.find('\n');
  // A single line is kept even when it is the title, so text that was not empty does not turn into
  // an empty body.
  if (nl == std::string_view::npos) return std::string(text);
  if (textutil::TrimSpace(text.substr(0, nl)) != title) return std::string(text);
  return Trimmed(text.substr(nl + 1));
}

// Belongs to the dark code panel in gridSemanticBody, not to the card surface, so it must suit the
// accent-950 behind it.
ui::Color codeInk(const Kit& kit) { return kit.Color("text-white"); }

ExtBadge fileExtBadge(const Kit& kit, std::string_view name, bool is_directory) {
  auto tinted = [&](std::string label, std::string_view tint) {
    auto [bg, fg] = TagTint(kit, tint);
    return ExtBadge{std::move(label), bg, fg};
  };
  // Settled before the name is looked at, so a folder named "a.zip" still reads "DIR".
  if (is_directory) return tinted("DIR", "purple");
  std::string_view n = textutil::TrimSpace(name);
  std::string ext;
  // The dot counts only if no slash follows it: "a.b/readme" has no extension and reads "FILE".
  // Only the last dot matters, so "x.tar.gz" gives "GZ", and a leading dot counts too.
  if (size_t dot = n.rfind('.'); dot != std::string_view::npos && n.find('/', dot) == std::string_view::npos) {
    ext = std::string(n.substr(dot + 1));
  }
  std::string label = AsciiUpper(std::move(ext));
  if (label.empty()) label = "FILE";
  // The cut comes before the tint lookup, so a longer extension takes the tint of its first four
  // letters: "jsonl" becomes "JSON" and is tinted purple.
  if (label.size() > 4) {
    // Four bytes, but never half a character: a cut inside a multi-byte
    // sequence goes back to its start.
    size_t cut = 4;
    while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
    // Two characters of three bytes each make 6 bytes; byte 4 is inside the second, so the cut
    // moves back to 3 and one whole character remains.
    label.resize(cut);
  }
  // Upper case, to match the label as it stands by now. Static, so the lists are built once and
  // not for each row.
  static const std::pair<std::string_view, std::vector<std::string_view>> kTints[] = {
      {"purple", {"DIR", "GZ", "TAR", "ZIP", "AVI", "M4V", "MKV", "MOV", "MP4", "WEBM", "JSON"}},
      {"blue", {"JPG", "JPEG", "PNG", "SVG", "WEBP"}},
      {"green", {"CSV", "XLS", "XLSX"}},
      {"orange", {"PDF", "PPT", "PPTX"}},
  };
  for (const auto& [tint, labels] : kTints) {
    if (std::find(labels.begin(), labels.end(), label) != labels.end()) return tinted(std::move(label), tint);
  }
  // Extensions outside the table, and "FILE" itself, get the neutral colours.
  return ExtBadge{std::move(label), kit.Color("background-tertiary-default"), kit.Color("text-secondary")};
}

// One row for each of the first three lines of Text, read as file names or paths; further lines
// are dropped without a count.
void gridFileBody(const Kit& kit, ui::Ui& ui, const GridItem& item) {
  if (!item.Title.empty()) {
    Marked(kit, ui, "t", item.Title, item,
           {.Size = 12.5f, .Weight = 600, .Color = kit.Color("text-primary"), .SingleLine = true});
  }
  std::vector<std::string> entries = nonEmptyLines(item.Text);
  if (entries.empty()) return;
  ui::Style files;
  files.gap = 4;
  ui.Key("files");
  ui.Open(ui::Kind::Box, files);
  for (size_t i = 0; i < std::min<size_t>(entries.size(), 3); ++i) {
    ui::Style row = Row(6);
    row.padding = ui::Edges::XY(7, 3);
    row.radius = ui::Corners::All(6);
    row.background = kit.Color("background-secondary-default");
    ui.Key(itoaPos(i));
    ui.Open(ui::Kind::Box, row);
    // The badge goes by the kind of the item, not of the entry, so each row of a folder item reads
    // "DIR".
    ExtBadge b = fileExtBadge(kit, entries[i], item.Kind == KindFolder);
    ui::Style ext;
    ext.padding = ui::Edges::XY(4, 1);
    ext.radius = ui::Corners::All(4);
    ext.background = b.background;
    ext.shrink = 0;
    ui.Key("ext");
    ui.Open(ui::Kind::Box, ext);
    ui.Text(b.label, Type(9, 700, b.foreground));
    ui.Close();
    ui::Style grow;
    grow.grow = 1;
    grow.min_width = 0;
    Marked(kit, ui, "fn", entries[i], item,
           {.Size = 11, .Weight = 400, .Color = kit.Color("text-primary"), .SingleLine = true}, grow);
    ui.Close();
  }
  ui.Close();
}

// Picks one body in order of how specific the content is. A colour swatch or verification code
// therefore wins over the kind: a code item with a swatch shows the swatch. Whatever does not fit
// is clipped, since the footer below keeps its height.
void gridSemanticBody(const Kit& kit, ui::Ui& ui, const GridItem& item) {
  ui::Style body;
  body.grow = 1;
  body.min_height = 0;
  body.padding = {3, 11, 4, 11};
  body.gap = 4;
  body.clip = true;
  ui.Key("body");
  ui.Open(ui::Kind::Box, body);
  if (item.ColorSwatch) {
    ui::Style sw;
    // The swatch takes the free height, leaving the value its single line beneath.
    sw.grow = 1;
    sw.min_height = 0;
    sw.radius = ui::Corners::All(6);
    sw.border_width = 1;
    sw.border_color = kit.Color("separator-border");
    sw.background = *item.ColorSwatch;
    parts::Decoration(ui, "color-swatch", sw);
    ui.Key("color-value");
    kit.Text(ui, item.Text, TextOptions{.Role = TextSmall, .Mono = true, .SingleLine = true});
  } else if (!item.VerificationCode.empty()) {
    Marked(kit, ui, "verification-code", item.VerificationCode, item,
           {.Size = 20, .Weight = 600, .Color = kit.Color("text-primary"), .Mono = true, .SingleLine = true});
  } else if (item.Kind == KindCode) {
    ui::Style panel;
    panel.grow = 1;
    panel.min_height = 0;
    panel.radius = ui::Corners::All(8);
    panel.clip = true;
    panel.background = kit.Color("accent-950");
    panel.padding = ui::Edges::XY(10, 8);
    ui.Key("code");
    ui.Open(ui::Kind::Box, panel);
    Marked(kit, ui, "src", item.Text, item,
           {.Size = 11, .Weight = 400, .Color = codeInk(kit), .Mono = true, .MaxLines = 4, .Active = true});
    ui.Close();
  } else if (item.Kind == KindFile || item.Kind == KindFolder) {
    gridFileBody(kit, ui, item);
  } else {
    std::string t = Trimmed(item.Title);
    std::string x = Trimmed(item.Text);
    // Text that is empty or equal to the title has nothing to add, so one string is shown instead
    // of two.
    bool same = x.empty() || x == t;
    // A short single line that begins with the title already contains it: title "Buy milk" and
    // text "Buy milk and eggs" show just the text. An empty title passes the prefix test too. The
    // limit of 56 counts code points, not bytes, so non-Latin text gets the same length.
    bool brief = !same && x.find('\n') == std::string::npos && textutil::CountCodePoints(x) <= 56 && x.starts_with(t);
    if (same || brief) {
      Marked(kit, ui, "short", x.empty() ? t : x, item,
             {.Size = 13, .Weight = 500, .Color = kit.Color("text-primary"), .MaxLines = 4});
    } else {
      // The title is drawn on its own line just below, so a first line that repeats it is taken
      // off the text. `t` is trimmed, as stripLeadingTitle requires.
      x = stripLeadingTitle(x, t);
      if (!t.empty()) {
        Marked(kit, ui, "t", t, item, {.Size = 13, .Weight = 600, .Color = kit.Color("text-primary"), .SingleLine = true});
      }
      if (!x.empty()) {
        Marked(kit, ui, "body-text", x, item, {.Size = 12, .Weight = 400, .Color = kit.Color("text-secondary"), .MaxLines = 3});
      }
    }
  }
  ui.Close();
}

}  // namespace kivo::desktopkit
