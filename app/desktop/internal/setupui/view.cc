/*
 * Draws one frame of the setup window from a read-only model. Render builds a kit and a
 * SetupFrame, then picks a body by stage name: the welcome, the accessibility card or the import
 * wizard. The frame is handed to the drawing helpers, which take colours from its palette and add
 * elements to the shared ui tree. A key is set just before the element it names, and an element's
 * role, label or style is set while it is current, before its Close. Button helpers draw, then run
 * the caller's action in the same pass.
 */
#include "app/desktop/internal/setupui/view.h"

#include <algorithm>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/revorir/toast.h"

namespace kivo::setupui {
namespace {

// The toasts of the setup window stay this long unless they say otherwise.
constexpr revorir::Millis kToastDuration{4000};

// A piece keyed by the caller, or left to its place in the tree.
void keyed(const SetupFrame& f, std::string_view key) {
  // The key applies to the element opened next, so call this directly before that Open.
  if (!key.empty()) f.ui.Key(std::string(key));
}

// Splits 0xRRGGBB into its bytes: 0x2b7fff gives 43, 127, 255. Alpha is a separate argument, not a
// fourth byte, so Rgba(0, 0x47) is black at 71 of 255, about 28 percent.
ui::Color Rgba(uint32_t rgb, uint8_t alpha = 0xFF) {
  return ui::Color::Rgba((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, alpha);
}

// The cat head of the product mark, one row per line: a white silhouette
// on the tile's black (the ears, the face, the cheeks).
// clang-format off
constexpr std::string_view kCatHead[] = {
    "11.........11",
    "111.......111",
    "1111.....1111",
    "1111111111111",
    "1111111111111",
    "1111111111111",
    ".11111111111.",
    "..111111111..",
    "....11111....",
};
// clang-format on
constexpr int kCatCols = 13, kCatRows = 9;

// The silhouette fitted inside the tile, centred, with a margin of a fifth
// of its side.
std::function<void(ui::Painter&, const ui::Rect&)> drawCatHead() {
  // The lambda captures nothing and works only from the rect it is given, so it can be kept and
  // run after this function and the frame are gone.
  return [](ui::Painter& p, const ui::Rect& r) {
    // The shorter side sets the scale, and the 13 columns, not the 9 rows, fill it. For a 28 x 28
    // rect the side is 16.8 and a cell about 1.29, so the head starts at x 5.6 and, being only
    // 11.6 high, at y 8.2.
    const float side = std::min(r.w, r.h) * 0.6f;
    const float cell = side / kCatCols;
    const float x0 = r.x + (r.w - cell * kCatCols) / 2, y0 = r.y + (r.h - cell * kCatRows) / 2;
    for (int row = 0; row < kCatRows; ++row) {
      for (int col = 0; col < kCatCols; ++col) {
        if (kCatHead[row][col] != '1') continue;
        // Each cell a hair wider, so neighbours join without seams.
        p.FillRect(ui::Rect{x0 + col * cell, y0 + row * cell, cell + 0.5f, cell + 0.5f}, ui::Corners::All(0),
                   ui::Color::Rgba(0xFF, 0xFF, 0xFF));
      }
    }
  };
}

// Declared here because Render calls it before its definition, which sits in the unnamed namespace
// reopened below Render; both blocks are the same namespace in this source.
void stagePage(const SetupFrame& f, const Actions& a, Fields& fields);

// The mark and the product's name above a stage.
void brandRow(const SetupFrame& f) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.align_items = ui::Align::Center;
  row.gap = 10;
  f.ui.Key("setup-brand");
  f.ui.Open(ui::Kind::Box, row);
  brandLogo(f, "setup-mark", false, 28, 8);
  f.ui.Key("setup-brand-name");
  f.kit.Text(f.ui, "Kivo", {.Role = desktopkit::TextTitle, .Strong = true});  // a product name: never translated
  f.ui.Close();
}

}  // namespace

// The language is read from the model on each call, so a changed m.Language shows with the next
// Render and there is nothing to reset.
std::string SetupFrame::tr(std::string_view text) const { return i18n::TranslateText(m.Language, text); }

// Runs as the default value of SetupFrame::pal, so each Render works the colours out anew and a
// switch between light and dark needs no other step. It assigns every member of SetupColors; a
// colour added there needs its line here.
SetupColors PaletteFor(const desktopkit::Kit& kit) {
  const bool d = kit.Dark;
  SetupColors c;
  c.workspace = kit.workspaceCanvas();
  c.sidebar = kit.Color("background-secondary-default");
  c.card = kit.CardSurface();
  // The dark value is mixed from the sidebar and the card, so those two must be assigned before
  // this line.
  c.cardSubtle = d ? ui::MixOklab(c.sidebar, c.card, 0.45) : Rgba(0xf7f7f9);
  c.inset = d ? Rgba(0x18181d) : Rgba(0xf1f1f5);
  // In the dark look separators and borders are white at low alpha, here 0x16 or about 9 percent,
  // so they lighten whatever surface they lie on. The light look uses opaque greys.
  c.sep = d ? Rgba(0xffffff, 0x16) : Rgba(0xeaeaef);
  c.cardBorder = d ? Rgba(0xffffff, 0x1b) : Rgba(0xe2e2e8);
  c.activeStepBg = d ? Rgba(0xffffff, 0x14) : kit.CardSurface();
  c.activeStepBorder = d ? Rgba(0xffffff, 0x24) : Rgba(0xdedee5);
  c.textSub = d ? Rgba(0xacaeb8) : Rgba(0x60606c);
  c.textMuted = d ? Rgba(0x868894) : Rgba(0x7c7c88);
  c.accentSoft = d ? Rgba(0x2b7fff, 0x29) : Rgba(0xf0f6ff);
  c.accentEdge = d ? Rgba(0x4da0ff, 0x5c) : Rgba(0xbfd8ff);
  c.accentInk = d ? Rgba(0x7cb8ff) : Rgba(0x155dfc);
  c.okBg = d ? Rgba(0x5ea500, 0x33) : Rgba(0xeaf9d0);
  c.okFg = d ? Rgba(0xa3e635) : Rgba(0x2f5700);
  c.okDot = d ? Rgba(0x84cc16) : Rgba(0x5ea500);
  c.okEdge = d ? Rgba(0x84cc16, 0x57) : Rgba(0xc5e88e);
  c.warnBg = d ? Rgba(0xf59e0b, 0x1c) : Rgba(0xfffbeb);
  c.warnPillBg = d ? Rgba(0xf59e0b, 0x33) : Rgba(0xfef3c7);
  c.warnFg = d ? Rgba(0xfbbf24) : Rgba(0x92400e);
  c.warnBody = d ? Rgba(0xe4c88c) : Rgba(0x78350f);
  c.warnEdge = d ? Rgba(0xf59e0b, 0x47) : Rgba(0xfde68a);
  c.errBg = d ? Rgba(0xf43f5e, 0x24) : Rgba(0xfff1f2);
  c.errFg = d ? Rgba(0xfda4af) : Rgba(0xbe123c);
  c.errEdge = d ? Rgba(0xf43f5e, 0x52) : Rgba(0xfecdd3);
  c.shadowCard = d ? Rgba(0, 0x47) : Rgba(0, 0x0a);
  c.shadowFloat = d ? Rgba(0, 0x70) : Rgba(0, 0x17);
  return c;
}

ui::Style rowStyle(float gap, ui::Align align) {
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.gap = gap;
  s.align_items = align;
  return s;
}

// Writes only the background, border and radius and leaves size, padding and axis alone. A radius
// set before the call is replaced.
void bordered(ui::Style& s, ui::Color bg, ui::Color edge, float radius) {
  s.background = bg;
  s.border_width = 1;
  s.border_color = edge;
  s.radius = ui::Corners::All(radius);
}

void brandLogo(const SetupFrame& f, std::string_view key, bool glow, float size, float radius) {
  const bool d = f.kit.Dark;
  ui::Style tile;
  tile.width = tile.height = size;
  tile.radius = ui::Corners::All(radius);
  tile.clip = true;
  // Without this a crowded row could squeeze the tile and the mark would no longer be square.
  tile.shrink = 0;
  tile.background = d ? Rgba(0x18191f) : Rgba(0x111215);
  tile.border_width = 1;
  tile.border_color = d ? Rgba(0xffffff, 0x29) : Rgba(0, 0x1a);
  if (glow) tile.shadows.push_back(ui::Shadow{0, 6, 18, 0, d ? Rgba(0, 0x6b) : Rgba(0, 0x24)});
  keyed(f, key);
  f.ui.Open(ui::Kind::Box, tile);
  ui::Style art;
  art.width = art.height = size;
  f.ui.Key("art");
  f.ui.Open(ui::Kind::Box, art);
  f.ui.Current().role = "presentation";
  // The art box has no content of its own; this callback paints it. It has to be set between the
  // box's Open and Close, while Current() still means that box.
  f.ui.Current().draw = drawCatHead();
  f.ui.Close();
  f.ui.Close();
}

namespace {

// The caption-sized strong label the pills and chips carry.
void pieceLabel(const SetupFrame& f, std::string text, float size, ui::Color color, bool strong = true,
                bool one_line = true) {
  // The text goes in first with the kit's caption role; size and colour are then overwritten on
  // the element just added. Setting them earlier would touch whichever element was current before.
  f.kit.Text(f.ui, std::move(text), {.Role = desktopkit::TextCaption, .Strong = strong, .SingleLine = one_line});
  f.ui.Current().text_style.size = size;
  f.ui.Current().text_style.color = color;
}

void dot(const SetupFrame& f, float size, ui::Color color) {
  ui::Style s;
  s.width = s.height = size;
  s.radius = ui::Corners::All(size / 2);
  s.background = color;
  s.shrink = 0;
  f.ui.Open(ui::Kind::Box, s);
  f.ui.Current().role = "presentation";
  f.ui.Close();
}

}  // namespace

void statusPill(const SetupFrame& f, std::string_view key, std::string text, Tone tone, bool with_dot) {
  const SetupColors& p = f.pal;
  ui::Color bg, fg, mark;
  // Each Tone has its own case and there is no default, so a tone added to the enum must get its
  // three colours here or the pill is drawn with whatever a default Color holds.
  switch (tone) {
    case Tone::Success: bg = p.okBg, fg = p.okFg, mark = p.okDot; break;
    case Tone::Accent: bg = p.accentSoft, fg = p.accentInk, mark = f.kit.Color("accent-500"); break;
    case Tone::Warning: bg = p.warnPillBg, fg = p.warnFg, mark = p.warnFg; break;
    case Tone::Danger: bg = p.errBg, fg = p.errFg, mark = p.errFg; break;
    case Tone::Neutral:
      bg = f.kit.Dark ? Rgba(0xffffff, 0x17) : f.kit.Color("background-tertiary-default");
      fg = p.textSub, mark = p.textMuted;
      break;
  }
  ui::Style pill;
  pill.axis = ui::Axis::Row;
  pill.height = 22;
  pill.padding = ui::Edges::XY(8, 0);
  // Half of the 22 px height, which makes the ends half circles. Change the two together; tagChip
  // keeps the same relation with 21 and 10.5.
  pill.radius = ui::Corners::All(11);
  pill.gap = 5;
  pill.align_items = ui::Align::Center;
  pill.align_self = ui::Align::Start;
  pill.shrink = 0;
  pill.background = bg;
  keyed(f, key);
  f.ui.Open(ui::Kind::Box, pill);
  if (with_dot) dot(f, 6, mark);
  pieceLabel(f, std::move(text), 11, fg);
  f.ui.Close();
}

void tagChip(const SetupFrame& f, std::string_view key, std::string_view color, std::string label) {
  auto [bg, fg] = desktopkit::TagTint(f.kit, color);
  ui::Color mark = desktopkit::SwatchColor(f.kit, color);
  // No name and "gray" share these fixed greys in the dark look, replacing the tint and swatch
  // fetched above. omniToken in the welcome stage repeats the background and text greys, so change
  // both places to keep chips and tokens alike.
  if (f.kit.Dark && (color.empty() || color == "gray")) {
    bg = Rgba(0xffffff, 0x1a), fg = Rgba(0xbec0ca), mark = Rgba(0xa0a2ae);
  }
  ui::Style chip;
  chip.axis = ui::Axis::Row;
  chip.height = 21;
  chip.padding = ui::Edges::XY(7, 0);
  chip.radius = ui::Corners::All(10.5f);
  chip.gap = 4;
  chip.align_items = ui::Align::Center;
  chip.shrink = 0;
  chip.background = bg;
  keyed(f, key);
  f.ui.Open(ui::Kind::Box, chip);
  dot(f, 5, mark);
  pieceLabel(f, std::move(label), 10.8f, fg);
  f.ui.Close();
}

void setupNoteCard(const SetupFrame& f, std::string_view key, Tone tone, desktopkit::IconName icon, std::string title,
                   std::string body) {
  const SetupColors& p = f.pal;
  // These are the neutral colours. At most one of the three tests below replaces them, so Neutral
  // and Success both keep this look.
  ui::Color bg = p.cardSubtle, edge = p.cardBorder, ink = f.kit.Color("text-primary"), text = p.textSub;
  if (tone == Tone::Accent) bg = p.accentSoft, edge = p.accentEdge, ink = text = p.accentInk;
  if (tone == Tone::Warning) bg = p.warnBg, edge = p.warnEdge, ink = p.warnFg, text = p.warnBody;
  if (tone == Tone::Danger) bg = p.errBg, edge = p.errEdge, ink = text = p.errFg;
  // The icon sits in the card's left padding rather than beside a text
  // column in a row: the texts then take the card's own width, so a long
  // body is measured at the width it wraps to and the card holds its lines.
  constexpr float kPadX = 13, kPadY = 11, kIcon = 15, kGap = 9;
  ui::Style card;
  card.align_self = ui::Align::Stretch;
  // The order is top, right, bottom, left. The left side is 13 + 15 + 9 = 37 px, which leaves the
  // icon its place before the texts.
  card.padding = ui::Edges{kPadY, kPadX, kPadY, kPadX + kIcon + kGap};
  card.radius = ui::Corners::All(10);
  card.gap = 2;
  // 2 * 11 + 15 + 1 = 38 px. The icon starts at 12 and ends at 27, so even a card with one short
  // line, or none, keeps 11 px below it.
  card.min_height = 2 * kPadY + kIcon + 1;
  card.background = bg;
  card.border_width = 1;
  card.border_color = edge;
  keyed(f, key);
  f.ui.Open(ui::Kind::Box, card);
  f.kit.Icon(f.ui, icon, kIcon, ink);
  // This reference holds only until the next element is added, since the tree can move as it
  // grows; finish with it before the labels below. Being absolute, the icon takes no line of its
  // own in the card.
  ui::Style& at = f.ui.Current().style;
  at.absolute = true;
  at.left = kPadX;
  at.top = kPadY + 1;
  f.ui.Current().role = "presentation";
  if (!title.empty()) {
    f.ui.Key("title");
    pieceLabel(f, std::move(title), 12.2f, ink, true, false);
  }
  if (!body.empty()) {
    f.ui.Key("body");
    pieceLabel(f, std::move(body), 11.8f, text, false, false);
  }
  f.ui.Close();
}

void setupNoteCard(const SetupFrame& f, std::string_view key, std::string text, Tone tone) {
  // Only the two tones that call for care get the warning sign. The empty title passed on below is
  // dropped by the full version, so the card holds just the text.
  desktopkit::IconName icon = tone == Tone::Warning || tone == Tone::Danger ? "warning" : "info";
  setupNoteCard(f, key, tone, icon, "", std::move(text));
}

void iconTile(const SetupFrame& f, std::string_view key, desktopkit::IconName icon, float size, float radius,
              float icon_size, ui::Color background, ui::Color icon_color) {
  keyed(f, key);
  f.ui.Open(ui::Kind::Box, desktopkit::parts::FilledTile(size, radius, background));
  f.kit.Icon(f.ui, icon, icon_size, icon_color);
  f.ui.Close();
}

void actionButton(const SetupFrame& f, std::string_view key, std::string text, const ActionLook& look, bool disabled,
                  const std::function<void()>& action) {
  // A button whose action was not supplied is drawn disabled, so a stage can pass an unset
  // callback straight through from Actions.
  const bool off = disabled || !action;
  const bool link = look.Variant == desktopkit::ButtonLink;
  // The kit knows two sizes here: size 2 maps to medium, sizes 0 and 1 both to small, and a link
  // is small whatever its size. Size 0 differs from 1 only through the minimum width set below.
  desktopkit::ButtonProps props{.Variant = look.Variant,
                                .Size = look.Size == 2 && !link ? desktopkit::SizeMedium : desktopkit::SizeSmall,
                                .Icon = look.Icon,
                                .Disabled = off,
                                .Busy = look.Busy};
  keyed(f, key);
  ui::ButtonState b = ui::ButtonBase(f.ui, {}, "button", off || look.Busy);
  // An index: dressing the button adds its children to the tree.
  const int at = f.ui.CurrentIndex();
  desktopkit::dressButton(f.kit, f.ui, b, text, props);
  ui::Style& st = f.ui.ElementAt(at).style;
  // Applied after dressButton so that these values win over the ones it set. Links and size 1 keep
  // the kit's measures untouched.
  if (!link && look.Size != 1) {
    st.justify = ui::Align::Center;
    if (look.Size == 0) {
      st.min_width = 92;
    } else {
      st.min_width = 148;
      st.height = 38;
      st.radius = ui::Corners::All(9);
    }
  }
  f.ui.Close();
  // The action runs after Close, when the button's part of the tree is complete, and synchronously
  // within the frame. The conditions are tested again here, so a disabled or busy button does
  // nothing whatever the base reports.
  if (b.activated && !off && !look.Busy) action();
}

void actionButton(const SetupFrame& f, std::string_view key, std::string text, bool primary, bool disabled,
                  const std::function<void()>& action) {
  // Both variants use size 2, so a primary and a secondary button side by side share the 38 px
  // height and the 148 px minimum width.
  actionButton(f, key, std::move(text),
               ActionLook{.Variant = primary ? desktopkit::ButtonPrimary : desktopkit::ButtonSecondary, .Size = 2},
               disabled, action);
}

void compactSecondaryButton(const SetupFrame& f, std::string_view key, std::string label, bool disabled,
                            const std::function<void()>& action) {
  const SetupColors& p = f.pal;
  const bool off = disabled || !action;
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.height = 28;
  s.padding = ui::Edges::XY(11, 0);
  s.radius = ui::Corners::All(7);
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Center;
  s.shrink = 0;
  s.background = p.card;
  s.border_width = 1;
  s.border_color = p.cardBorder;
  keyed(f, key);
  // Disabled is drawn here (muted text, 0.55 opacity), so the base is
  // never told: its own dimming would come on top.
  ui::ButtonState b = ui::ButtonBase(f.ui, s, "button", false);
  ui::Element& e = f.ui.Current();
  e.label = label;
  e.disabled = off;
  e.focus_ring_color = f.kit.Color("border-focus-ring");
  e.focus_ring_offset = 2;
  ui::Color text = f.kit.Color("text-primary");
  // Disabled is tested first, so hover and press change nothing on a disabled button. Holding the
  // space bar counts as a press, which gives keyboard users the same feedback. The style must be
  // complete before the label is added, as e may not outlive that.
  if (off) {
    text = p.textMuted;
    e.style.opacity = 0.55f;
  } else if (b.pressed || b.space_held) {
    e.style.background = p.inset;
  } else if (b.hovered) {
    e.style.background = p.cardSubtle;
    e.style.border_color = f.kit.Color("border-button-hover");
  }
  f.ui.Key("t");
  pieceLabel(f, std::move(label), 12, text);
  f.ui.Close();
  // The base was told the button is enabled, so b.activated can be true while it is drawn
  // disabled; the test of off is what stops the action.
  if (b.activated && !off) action();
}

// Matches the exact stage name and returns a source text with static lifetime, which the caller
// still has to translate. An empty or unknown name gets the import title.
std::string_view StageTitle(std::string_view stage) {
  if (stage == "welcome") return "欢迎使用 Kivo";
  if (stage == "accessibility") return "辅助功能权限";
  if (stage == "confirm") return "确认 v1 数据目录";
  if (stage == "invalid") return "目录不可用";
  if (stage == "credentials") return "正在解锁旧数据…";
  if (stage == "password") return "输入 v1 口令";
  if (stage == "conflict") return "资料目录正在使用";
  if (stage == "verify") return "正在校验…";
  if (stage == "stopping") return "正在停止…";
  if (stage == "complete") return "导入完成";
  if (stage == "partial") return "部分导入完成";
  if (stage == "cancelled") return "导入已停止";
  if (stage == "failed") return "导入失败";
  return "正在导入…";  // "import" and any phase a later import reports
}

double ProgressFraction(const v1migration::Progress& p) {
  // Guards the division and treats a negative total like a missing one. Otherwise 30 of 120 gives
  // 0.25, and the clamp turns 130 of 120 into 1.
  if (p.total <= 0) return 0;
  return std::clamp(static_cast<double>(p.processed) / static_cast<double>(p.total), 0.0, 1.0);
}

void Render(ui::Ui& ui, const Model& m, const Actions& a, Fields& fields) {
  const desktopkit::Kit kit{m.Dark, m.Colors};
  // The frame holds references to the ui, to the kit on this stack and to the model. It is good
  // for this call only; a callback that outlives Render must not capture it.
  SetupFrame f{ui, kit, m};
  ui.Key("setup-root");
  kit.ScaledUiRoot(
      ui,
      [&] {
        // An index, not a reference: the tree grows (and moves) while the
        // page is built.
        const int root = ui.CurrentIndex();
        // Either callback is enough to mean that the window draws its own caption. With both unset
        // no strip is drawn and the stages get an inset of 0.
        const bool own_caption = static_cast<bool>(m.WindowControls) || static_cast<bool>(m.LeadingWindowControls);
        // The import wizard reaches up to the window's top edge (its rail
        // and header keep the inset free), so its caption buttons lie over
        // it; the other stages sit below the strip.
        const bool wizard = m.Stage != "welcome" && m.Stage != "accessibility";
        auto caption = [&](bool over) {
          ui::Style strip;
          strip.axis = ui::Axis::Row;
          strip.height = kCaptionInset;
          strip.align_items = ui::Align::Center;
          // Laid over the page the strip leaves the flow, so the wizard keeps its full height;
          // pinned left and right it still spans the width, and z lifts it above the stage.
          if (over) {
            strip.absolute = true;
            strip.left = strip.top = strip.right = 0;
            strip.z = 1;
          }
          ui.Key("setup-caption");
          ui.Open(ui::Kind::Box, strip);
          if (m.LeadingWindowControls) m.LeadingWindowControls(ui);
          // Takes the free space between the two groups, so the trailing controls stay at the
          // right edge even when there are no leading ones.
          ui.Spacer();
          if (m.WindowControls) m.WindowControls(ui);
          ui.Close();
        };
        if (own_caption && !wizard) caption(false);
        if (m.Stage == "welcome") {
          welcomeStage(f, a, own_caption ? kCaptionInset : 0);
        } else if (wizard) {
          ui::Style stage;
          stage.grow = 1;
          stage.min_height = 0;
          ui.Key("setup-stage");
          ui.Open(ui::Kind::Box, stage);
          ui.Current().label = m.Stage;
          migrationStage(f, a, fields, own_caption ? kCaptionInset : 0);
          ui.Close();
          // Opened after the stage has closed, so the strip is a sibling of the wizard under the
          // root and not part of its layout.
          if (own_caption) caption(true);
        } else {
          stagePage(f, a, fields);
        }
        if (m.Toasts != nullptr) {
          revorir::ToasterOptions o;
          o.Position = "top-center";
          o.Duration = kToastDuration;
          o.Label = f.tr("通知");
          o.CloseLabel = f.tr("关闭提示");
          revorir::Toaster(kit.rv(), ui, m.Toasts, o);
        }
        // Runs last, with the whole page and the toasts in place, and looks the root up again by
        // index because the elements may have moved since.
        if (m.DecorateRoot) m.DecorateRoot(ui, ui.ElementAt(root));
      },
      1);
}

namespace {

// The accessibility stage: a centred card with the product mark, the
// stage's title and its body.
void stagePage(const SetupFrame& f, const Actions& a, Fields&) {
  // Render sends only the "accessibility" stage here; the welcome and the import wizard have
  // layouts of their own.
  ui::Ui& ui = f.ui;
  const desktopkit::Kit& kit = f.kit;
  const Model& m = f.m;
  ui::Style page;
  page.grow = 1;
  page.align_items = ui::Align::Center;
  page.justify = ui::Align::Center;
  page.padding = ui::Edges::All(f.compact() ? 16 : 32);
  ui.Key("setup-page");
  ui.Open(ui::Kind::Box, page);
  ui::Style card;
  // In a compact window the card stretches to the page and stops at 560: a 500 px window less two
  // 16 px paddings gives 468, while 650 px would give 618 and is capped.
  card.width = f.compact() ? ui::kAuto : 560;
  card.max_width = 560;
  card.gap = 16;
  card.padding = ui::Edges::All(f.compact() ? 20 : 32);
  card.radius = ui::Corners::All(16);
  card.background = kit.CardSurface();
  card.align_self = f.compact() ? ui::Align::Stretch : ui::Align::Center;
  ui.Key("setup-card");
  ui.Open(ui::Kind::Box, card);
  brandRow(f);
  ui::Style stage;
  stage.gap = 12;
  ui.Key("setup-stage");
  ui.Open(ui::Kind::Box, stage);
  ui.Current().label = m.Stage;
  ui.Key("setup-title");
  kit.Text(ui, f.tr(StageTitle(m.Stage)), {.Role = desktopkit::TextHeadline});
  // Adds its note, state and buttons to the stage box that is still open here. The three Closes
  // that follow end the stage, the card and the page, in that order.
  accessibilityStage(f, a);
  ui.Close();
  ui.Close();
  ui.Close();
}

}  // namespace

}  // namespace kivo::setupui
