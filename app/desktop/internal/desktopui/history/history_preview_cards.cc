/*
 * Draws the preview cards as nested boxes: Key names the box or control that follows, and each
 * Open needs a matching Close. The colour card derives its texts and its ink from the RGB bytes,
 * the QR card changes with whether qrLink finds a link in the payload, and the code card adds the
 * source text when that says more than the code. Button presses are noted in locals while the
 * boxes are being built; the copy and link callbacks run after the card's last Close.
 */
#include "app/desktop/internal/desktopui/history/history_preview_cards.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/highlight.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopui/history/action_result.h"
#include "app/desktop/internal/desktopui/history/history_card_parts.h"
#include "app/desktop/internal/desktopui/history/history_previews.h"
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {
namespace {

using desktopkit::Kit;
using ui::Color;

// Leaves the card's box open, so the caller owes one more Close after closing everything it put
// inside.
void openCard(ui::Ui& ui, std::string_view key, const previewPalette& p) {
  ui::Style card = previewCardStyle(p.cardBg, p.border);
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, card);
}

// Returns true in the frame the button is activated. A palette that isn't interactive disables it.
// `accessible` names a button whose visible label is empty and doubles as its tooltip; when it is
// empty too, neither property is set.
bool button(ui::Ui& ui, const Kit& kit, std::string_view key, std::string_view label, std::string_view icon,
            int variant, const previewPalette& p, std::string_view accessible = {}) {
  desktopkit::ButtonProps b;
  b.Variant = variant;
  b.Size = desktopkit::SizeSmall;
  b.Icon = std::string(icon);
  b.Disabled = !p.interactive;
  if (!accessible.empty()) b.Label = b.Tooltip = std::string(accessible);
  ui.Key(std::string(key));
  return desktopkit::Button(kit, ui, label, b).activated;
}

// Works on its own copy of the style, so a caller can reuse the one it passed. With `first` set
// the style comes back unchanged, which keeps a list from drawing a line above its top row.
ui::Style topBorder(ui::Style s, const previewPalette& p, bool first) {
  if (!first) {
    // A hairline on the top edge only: an inset shadow one pixel down.
    s.shadows.push_back(ui::Shadow{.x = 0, .y = 1, .blur = 0, .spread = 0, .color = p.border, .inset = true});
  }
  return s;
}

}  // namespace

double colorLuminance(uint8_t r, uint8_t g, uint8_t b) {
  // Undoes the sRGB transfer curve, because the channel weights below apply to linear light. The
  // weights add up to 1, so white gives 1 and black 0.
  const auto lin = [](uint8_t c) {
    const double x = c / 255.0;
    return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

std::string colorHSLText(const builtinpreview::RGBColor& c, bool degree) {
  const double r = c[0] / 255.0, g = c[1] / 255.0, b = c[2] / 255.0;
  const double hi = std::max({r, g, b}), lo = std::min({r, g, b});
  const double l = (hi + lo) / 2, d = hi - lo;
  double h = 0, s = 0;
  // For a grey, d is 0 and the hue divisions would divide by zero; black and white would also zero
  // the saturation's divisor. Skipping the block leaves hue and saturation at 0.
  if (d > 0) {
    s = l > 0.5 ? d / (2 - hi - lo) : d / (hi + lo);
    // Exact comparison works here because `hi` is a copy of one of the three values.
    if (hi == r) {
      // Adding 6 keeps the hue from going negative when blue exceeds green: (255, 0, 128) gives
      // about -0.5 + 6 = 5.5, shown as 330 rather than -30.
      h = (g - b) / d + (g < b ? 6 : 0);
    } else if (hi == g) {
      h = (b - r) / d + 2;
    } else {
      h = (r - g) / d + 4;
    }
    h *= 60;
  }
  return degree ? fmt::format("hsl({:.0f}°, {:.0f}%, {:.0f}%)", h, s * 100, l * 100)
                : fmt::format("hsl({:.0f}, {:.0f}%, {:.0f}%)", h, s * 100, l * 100);
}

void renderColorPreview(ui::Ui& ui, const Kit& kit, const frameContext& v, const copyToClipboard& copyText,
                        const entry& e, const builtinpreview::RGBColor& c, const previewPalette& p) {
  const std::string hex = builtinpreview::Hex(c);
  const std::string rgb = fmt::format("rgb({}, {}, {})", c[0], c[1], c[2]);
  // Picks dark ink on light colours and white ink on dark ones. Pure green has luminance 0.7152
  // and gets dark ink; pure red has 0.2126 and gets white.
  const bool light = colorLuminance(c[0], c[1], c[2]) > 0.42;
  const Color ink = light ? Color::Rgba(20, 20, 24) : Color::Rgba(255, 255, 255);
  Color faint = ink;
  faint.a = static_cast<uint8_t>(std::lround(255 * 0.82));
  std::string title(textutil::TrimSpace(e.text));
  // The hex is already the large text of the swatch, so an entry that is just that hex, in either
  // letter case, gets a generic badge title instead of repeating it. Blank text does the same.
  if (title.empty() || textutil::EqualFoldAscii(title, hex)) title = v.tr("颜色");

  openCard(ui, "color-preview", p);
  ui::Style swatch;
  swatch.width_fraction = 1;
  swatch.height = 124;
  swatch.padding = ui::Edges::XY(14, 12);
  swatch.background = Color::Rgba(c[0], c[1], c[2]);
  // The negative offset puts this inset hairline on the bottom edge, dividing the swatch from the
  // formats below.
  swatch.shadows.push_back(ui::Shadow{.x = 0, .y = -1, .blur = 0, .spread = 0, .color = p.border, .inset = true});
  ui.Key("swatch");
  ui.Open(ui::Kind::Box, swatch);
  ui.Current().label = hex;
  ui::Style top = rowStyle(8);
  ui.Key("swatch-top");
  ui.Open(ui::Kind::Box, top);
  ui::Style badge;
  badge.axis = ui::Axis::Row;
  badge.padding = ui::Edges::XY(8, 3);
  badge.radius = ui::Corners::All(999);
  badge.background = light ? Color::Rgba(0, 0, 0, 20) : Color::Rgba(255, 255, 255, 46);
  badge.border_width = 1;
  badge.border_color = light ? Color::Rgba(0, 0, 0, 36) : Color::Rgba(255, 255, 255, 61);
  ui.Key("badge");
  ui.Open(ui::Kind::Box, badge);
  historyText(ui, "badge-text", title, 11, 600, ink, true, false);
  ui.Close();
  // Takes up the free width between badge and tone label, pushing the label to the far end of the
  // row.
  ui::Style spacer;
  spacer.grow = 1;
  ui.Key("spacer");
  ui.Open(ui::Kind::Box, spacer);
  ui.Close();
  historyText(ui, "tone", v.tr(light ? "浅色" : "深色"), 11, 500, faint, true, false);
  ui.Close();
  // The same growing style again, now between the top row and the hex, so the hex sits at the
  // bottom of the fixed-height swatch.
  ui.Key("spacer");
  ui.Open(ui::Kind::Box, spacer);
  ui.Close();
  historyText(ui, "hero-hex", hex, 22, 700, ink, true, true);
  ui.Close();

  ui::Style formats;
  formats.background = p.sectionBg;
  ui.Key("formats");
  ui.Open(ui::Kind::Box, formats);
  // `shown` and `copied` differ just for HSL, whose copied form has no degree sign. The label also
  // serves as the row's key, so labels must stay distinct.
  struct row {
    std::string_view label;
    std::string shown, copied;
  } rows[] = {{"HEX", hex, hex}, {"RGB", rgb, rgb}, {"HSL", colorHSLText(c, true), colorHSLText(c, false)}};
  bool first = true;
  // Filled in by a pressed row and used once the card is closed; an empty `copy` means no press
  // this frame.
  std::string copy, message;
  for (const row& r : rows) {
    ui::Style s = rowStyle(10);
    s.padding = {8, 12, 8, 14};
    ui.Key(std::string(r.label));
    ui.Open(ui::Kind::Box, topBorder(s, p, first));
    first = false;
    ui::Style lbl;
    lbl.width = 36;
    lbl.shrink = 0;
    historyText(ui, "lbl", std::string(r.label), 11, 600, kit.Color("text-tertiary"), true, false, lbl);
    ui::Style val;
    val.grow = 1;
    val.min_width = 0;
    historyText(ui, "val", r.shown, 13, 400, kit.Color("text-primary"), false, true, val);
    if (button(ui, kit, "copy", "", "copy", desktopkit::ButtonQuiet, p, fillS(v.tr("复制 %s"), r.label))) {
      copy = r.copied;
      message = fillS(v.tr("已复制 %s"), r.label);
    }
    ui.Close();
  }
  ui.Close();
  ui.Close();
  if (!copy.empty()) copyText(copy, message);
}

void renderQRPreview(ui::Ui& ui, const Kit& kit, const frameContext& v, const copyToClipboard& copyText,
                     const openWebLink& openLink, std::string_view qr, const previewPalette& p) {
  // An empty result means plain text: the card then has no host name and no open button, and uses
  // the text icon, title and colour.
  const std::optional<urlparse::Url> link = qrLink(qr);
  openCard(ui, "qr-preview", p);
  ui::Style header = rowStyle(8);
  header.padding = ui::Edges::XY(14, 10);
  ui.Key("header");
  ui.Open(ui::Kind::Box, header);
  cardIconTile(ui, kit, link ? "blue" : "purple", link ? "link" : "text");
  ui::Style fixed;
  fixed.shrink = 0;
  historyText(ui, "title", v.tr(link ? "二维码链接" : "二维码文本"), 13, 500, kit.Color("text-primary"), true, false,
              fixed);
  if (link) {
    ui::Style grow;
    grow.grow = 1;
    grow.min_width = 0;
    historyText(ui, "host", "· " + link->Hostname(), 12, 400, kit.Color("text-secondary"), true, false, grow);
  }
  ui.Close();
  ui::Style body;
  body.padding = {0, 14, 12, 14};
  ui.Key("body");
  ui.Open(ui::Kind::Box, body);
  ui::Style box = outlinedStyle(p.insetBg, p.border, 8, ui::Edges::XY(12, 10));
  box.width_fraction = 1;
  ui.Key("payload-box");
  ui.Open(ui::Kind::Box, box);
  historyText(ui, "text", std::string(qr), 12.5f, 400, kit.Color(link ? "accent-500" : "text-primary"), false, true);
  ui.Close();
  ui.Close();
  ui::Style actions = rowStyle(8);
  actions.padding = ui::Edges::XY(14, 9);
  actions.background = p.sectionBg;
  ui.Key("actions");
  ui.Open(ui::Kind::Box, topBorder(actions, p, false));
  bool open = false, copy = false;
  if (link) open = button(ui, kit, "open", v.tr("打开链接"), "globe", desktopkit::ButtonPrimary, p);
  copy = button(ui, kit, "copy-qr", v.tr("复制内容"), "copy", desktopkit::ButtonSecondary, p);
  ui.Close();
  ui.Close();
  // The link is opened from the trimmed payload, while copying below hands over the payload
  // exactly as scanned, outer whitespace included.
  if (open && link) {
    // A false return from openLink means failure; without a toast host the failure passes
    // silently.
    if (!openLink(textutil::TrimSpace(qr)) && v.toasts) {
      revorir::ToastOptions o;
      o.Status = "error";
      v.toasts->Show(v.tr("无法打开链接。"), std::move(o));
    }
  }
  if (copy) copyText(std::string(qr), v.tr("已复制二维码内容"));
}

void renderVerificationCode(ui::Ui& ui, const Kit& kit, const frameContext& v, const copyToClipboard& copyText,
                            const std::vector<std::string>& terms,
                            const entry& e, const previewPalette& p) {
  const std::string& code = e.verificationCode;
  openCard(ui, "verification-code", p);
  ui::Style header = rowStyle(8);
  header.padding = {10, 14, 0, 14};
  ui.Key("header");
  ui.Open(ui::Kind::Box, header);
  cardIconTile(ui, kit, "blue", "shield");
  historyText(ui, "label", v.tr("验证码"), 13, 500, kit.Color("text-primary"), true, false);
  ui::Style spacer;
  spacer.grow = 1;
  ui.Key("spacer");
  ui.Open(ui::Kind::Box, spacer);
  ui.Close();
  std::string digits = v.tr("%d 位");
  // Fills the count into the translated pattern, so a six-character ASCII code reads "6 位". size()
  // counts bytes. A translation without the placeholder is shown as it stands.
  if (size_t at = digits.find("%d"); at != std::string::npos) digits.replace(at, 2, std::to_string(code.size()));
  historyText(ui, "digits", digits, 12, 400, kit.Color("text-tertiary"), true, false);
  ui.Close();
  ui::Style hero = rowStyle(12);
  hero.padding = {12, 14, 14, 14};
  ui.Key("hero");
  ui.Open(ui::Kind::Box, hero);
  ui::Style stage = outlinedStyle(p.insetBg, p.border, 9, ui::Edges::XY(14, 10));
  stage.grow = 1;
  stage.min_width = 0;
  ui.Key("code-stage");
  ui.Open(ui::Kind::Box, stage);
  desktopkit::HighlightedTextProps hp;
  hp.Size = 26;
  hp.Weight = 700;
  hp.Mono = true;
  hp.SingleLine = true;
  ui.Key("code");
  desktopkit::HighlightedText(kit, ui, code, terms, hp, {});
  ui.Close();
  const bool copy = button(ui, kit, "copy-code", v.tr("复制验证码"), "copy", desktopkit::ButtonPrimary, p);
  ui.Close();
  const std::string_view trimmed = textutil::TrimSpace(e.text);
  // Trimming applies to the comparison alone: " 482913 " with code "482913" adds no section,
  // whereas a whole message around the code is shown untrimmed, with the same search terms
  // highlighted.
  if (!trimmed.empty() && trimmed != code) {
    ui::Style orig;
    orig.padding = {10, 14, 12, 14};
    orig.gap = 4;
    orig.background = p.sectionBg;
    ui.Key("original");
    ui.Open(ui::Kind::Box, topBorder(orig, p, false));
    historyText(ui, "orig-label", v.tr("原文"), 12, 400, kit.Color("text-tertiary"), true, false);
    desktopkit::HighlightedTextProps op;
    op.Size = 12.5f;
    op.Color = kit.Color("text-secondary");
    ui.Key("orig-text");
    desktopkit::HighlightedText(kit, ui, e.text, terms, op, {});
    ui.Close();
  }
  ui.Close();
  if (copy) copyText(code, v.tr("已复制验证码"));
}

}  // namespace kivo::desktopui
