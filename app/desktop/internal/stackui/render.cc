/*
 * Builds the overlay's element tree for one frame, straight from the snapshot, so there is no
 * widget state here to keep in step with the session. Render picks the palette from the theme,
 * then goes either to the control bar or to one of three cursor cards: done, deck or empty. Boxes
 * are opened and closed in strict pairs, and some helpers leave their box open for the caller to
 * fill and close. Open returns the box's place from the last frame and its pointer state, which is
 * why hover styling, `painted` and `bar_layout` are handled after it. Button handlers run during
 * the build, once their button's box is closed.
 */
#include "app/desktop/internal/stackui/render.h"

#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/cue/look.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/ui/painter.h"

namespace kivo::stackui {
namespace {

using ui::Align;
using ui::Axis;
using ui::Color;
using ui::Corners;
using ui::Edges;
using ui::Style;

// The size of one card in the deck; the empty and done cards share only the width and take their
// height from their content.
constexpr float kCardWidth = 264, kCardHeight = 112;

// The Action Cue's palette plus the colours only this overlay needs. It is built anew for each
// frame, so a theme switch shows on the next one.
struct StackPalette {
  cue::Palette cue;
  Color cardBg, backCardBg, border, dashed, warnBg, warnFg, white;
};

// Unpacks 0xRRGGBBAA, with alpha in the lowest byte: 0x1C1E24F0 is red 0x1C, green 0x1E, blue 0x24
// and alpha 0xF0, or 240 of 255.
Color hex(uint32_t rgba) {
  return Color::Rgba((rgba >> 24) & 0xff, (rgba >> 16) & 0xff, (rgba >> 8) & 0xff, rgba & 0xff);
}

StackPalette paletteFor(bool dark) {
  StackPalette p;
  p.cue = cue::PaletteFor(dark);
  p.cardBg = hex(dark ? 0x1C1E24F0 : 0xFFFFFFF5);
  p.backCardBg = hex(dark ? 0x262931D6 : 0xF3F4F8EB);
  p.border = hex(dark ? 0xFFFFFF21 : 0x0F172A1F);
  p.dashed = hex(dark ? 0xFFFFFF47 : 0x0F172A42);
  p.warnBg = hex(dark ? 0xF59E0B2E : 0xF59E0B24);
  p.warnFg = hex(dark ? 0xFBBF24FF : 0xB45309FF);
  p.white = hex(0xFFFFFFFF);
  return p;
}

// One line switches on single_line; a larger count switches it off and sets the limit through
// max_lines, as the deck's title does with 2.
ui::TextStyle text(float size, int weight, Color color, int lines = 1) {
  ui::TextStyle ts;
  ts.size = size;
  ts.weight = weight;
  ts.color = color;
  ts.single_line = lines == 1;
  ts.max_lines = lines;
  return ts;
}

Style fullWidth() {
  Style st;
  st.align_self = Align::Stretch;
  return st;
}

// Opens a card's head line: a row across the card, its items centred on
// one line; the caller closes it.
void openHeadRow(ui::Ui& ui, const char* key) {
  Style row;
  row.axis = Axis::Row;
  row.align_self = Align::Stretch;
  row.align_items = Align::Center;
  row.gap = 6;
  ui.Key(key);
  ui.Open(ui::Kind::Box, row);
}

// Where the frame being built notes the boxes that paint (their places in
// the last frame), for Render's `painted`; null when nobody asks. Render
// runs on the UI thread alone.
thread_local std::vector<ui::Rect>* tPainted = nullptr;
void painted(const ui::Rect& r) {
  if (tPainted) tPainted->push_back(r);
}

void perchedCat(ui::Ui& ui, const CatFrame& cat, bool dark) {
  Style st;
  st.axis = Axis::Row;
  st.width = 40;
  st.height = 24;
  st.shrink = 0;
  ui.Key("pixel-cat");
  painted(ui.Open(ui::Kind::Box, st).bounds);
  ui::Element& e = ui.Current();
  e.pass_through = true;
  // The closure takes copies of the frame and the theme flag, so it does not depend on this call's
  // arguments still being alive when the painter runs it.
  e.draw = [cat, dark](ui::Painter& p, const ui::Rect& r) { DrawPixelCat(p, cat, dark, r.x, r.y, 2); };
  // Packs what the drawing varies by into separate bits: tail 0, blink 1, SubStep from 2, Mood
  // from 16, dark 40. SubStep stays clear of Mood as long as it is below 16384. A new input to the
  // drawing needs bits of its own here, or two different pictures would share a key.
  e.paint_key = (static_cast<uint64_t>(cat.Mood) << 16) | (static_cast<uint64_t>(cat.SubStep) << 2) |
                (cat.Blink ? 2u : 0u) | (cat.TailUp ? 1u : 0u) | (dark ? 1ull << 40 : 0);
  ui.Close();
}

// One offset serves for both left and top, so cards at 0, 5 and 10 step down the diagonal. The
// result is the look of a back card; the top card replaces the background and adds padding and a
// gap.
Style card(float left_top, const StackPalette& pal) {
  Style st;
  st.absolute = true;
  st.left = left_top;
  st.top = left_top;
  st.width = kCardWidth;
  st.height = kCardHeight;
  st.radius = Corners::All(12);
  st.background = pal.backCardBg;
  st.border_width = 1;
  st.border_color = pal.border;
  return st;
}

void chip(ui::Ui& ui, std::string_view key, const std::string& t, Color fg, Color bg) {
  Style st;
  st.axis = Axis::Row;
  st.align_self = Align::Stretch;
  st.padding = Edges{2, 6, 2, 6};
  st.radius = Corners::All(5);
  st.background = bg;
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, st);
  ui.Key(std::string(key) + "-txt");
  ui.Text(t, text(10.5f, 400, fg));
  ui.Close();
}

// The name of a history kind as the user reads it: the service's kind
// ("text", "image", ...) is a key, not a word of the interface. A kind
// this build does not know shows as it stands.
std::string kindLabel(const std::string& lang, std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"text", "文本"},  {"richtext", "富文本"},  {"image", "图片"},
      {"files", "文件"}, {"directory", "文件夹"}, {"directory_reference", "文件夹"},
  };
  // An unlisted kind falls through the loop and is returned untranslated. Both directory kinds
  // share one label, so the user sees no difference between them.
  for (const auto& [key, label] : kLabels) {
    if (kind == key) return std::string(i18n::Translate(lang, label));
  }
  return std::string(kind);
}

// Needs at least one item: with n = 0 the clamp's upper bound would be -1 and there would be no
// entry to refer to. Render keeps to this by calling it only for a non-empty queue.
void deck(ui::Ui& ui, const std::string& lang, const stackhelper::Snapshot& s, const StackPalette& pal) {
  const int n = static_cast<int>(s.Items.size());
  const auto& cur = s.Items[std::clamp(s.Index, 0, n - 1)];
  Style d;
  // The deck box must hold the deepest back card, which is offset by 10: 264 + 10 = 274 wide and
  // 112 + 10 = 122 high. The cards are absolute, so the box's size is set here and not left to
  // them. With the root's padding and the 24 pixel cat this makes a window of 306 by 170.
  d.width = kCardWidth + 10;
  d.height = kCardHeight + 10;
  d.shrink = 0;
  ui.Key("stack-deck");
  ui.Open(ui::Kind::Box, d);
  // Cards are opened from the back to the front, so the top one comes last and lies over the
  // others. Two entries give one back card, three or more give two; a longer queue does not make
  // the deck deeper.
  if (n > 2) {
    Style b = card(10, pal);
    b.opacity = 0.62f;
    ui.Key("stack-back-2");
    painted(ui.Open(ui::Kind::Box, b).bounds);
    ui.Close();
  }
  if (n > 1) {
    Style b = card(5, pal);
    b.opacity = 0.84f;
    ui.Key("stack-back-1");
    painted(ui.Open(ui::Kind::Box, b).bounds);
    ui.Close();
  }
  Style top = card(0, pal);
  top.background = pal.cardBg;
  top.padding = Edges{10, 12, 10, 12};
  top.gap = 5;
  ui.Key("stack-top-card");
  painted(ui.Open(ui::Kind::Box, top).bounds);
  {
    openHeadRow(ui, "stack-card-head");
    Style badge;
    badge.axis = Axis::Row;
    badge.padding = Edges{1, 6, 1, 6};
    badge.radius = Corners::All(999);
    badge.background = pal.cue.AccentSoft;
    badge.shrink = 0;
    ui.Key("stack-pos-badge");
    ui.Open(ui::Kind::Box, badge);
    ui.Key("stack-pos-txt");
    ui.Text(fmt::format("{} / {}", s.Index + 1, n), text(10.5f, 600, pal.cue.Accent500));
    ui.Close();
    if (!cur.Kind.empty()) {
      ui.Key("stack-kind");
      ui.Text(kindLabel(lang, cur.Kind), text(10.5f, 400, pal.cue.TextSecondary));
    }
    // An empty box that takes up the free width and so pushes the paste chord to the far end of
    // the head row.
    Style spacer;
    spacer.grow = 1;
    ui.Key("spacer");
    ui.Open(ui::Kind::Box, spacer);
    ui.Close();
    ui.Key("stack-paste-hint");
    ui.Text(s.PasteInterceptActive ? "Ctrl+V" : "Ctrl+Alt+Shift+V", text(10.5f, 400, pal.cue.TextSecondary));
    ui.Close();
  }
  ui.Key("stack-title");
  ui.Text(singleLinePreview(cur.Title), text(12.5f, 500, pal.cue.TextPrimary, 2), fullWidth());
  if (n > 1) {
    // The next entry wraps round: with three entries and Index 2, (2 + 1) % 3 = 0 shows the first
    // one again. The n > 1 test keeps a lone entry from being announced as its own successor.
    const auto& next = s.Items[(s.Index + 1) % n];
    ui.Key("stack-next-line");
    ui.Text(std::string(i18n::Translate(lang, "下一张：")) + singleLinePreview(next.Title),
            text(11, 400, pal.cue.TextSecondary), fullWidth());
  }
  // At most one chip is shown, and an error hides the full-queue warning. The card's height is
  // fixed, so a second chip would have to share the same 112 pixels.
  if (!s.Error.empty()) {
    chip(ui, "stack-error-chip", s.Error, pal.cue.ErrFg, pal.cue.ErrBg);
  } else if (s.Full) {
    chip(ui, "stack-full-chip", std::string(i18n::Translate(lang, "队列已满，新复制将不再入栈")), pal.warnFg,
         pal.warnBg);
  }
  ui.Close();
  ui.Close();
}

void dashedOutline(ui::Painter& p, const ui::Rect& r, Color c) {
  cairo_t* cr = p.cairo();
  // The path is moved in by 0.6, half of the 1.2 line width, so that the stroke stays inside the
  // box and is not cut at its edge.
  const double rad = 12, x = r.x + 0.6, y = r.y + 0.6, w = r.w - 1.2, h = r.h - 1.2;
  cairo_save(cr);
  cairo_new_path(cr);
  // Cairo's y axis points down, so -pi/2 is the top of a circle and the arcs run clockwise from
  // the top right corner. cairo_arc joins each arc to the previous one with a straight line, which
  // draws the sides; close_path adds the last one, along the top. Changing the order of the arcs
  // would cross the outline.
  cairo_arc(cr, x + w - rad, y + rad, rad, -M_PI / 2, 0);
  cairo_arc(cr, x + w - rad, y + h - rad, rad, 0, M_PI / 2);
  cairo_arc(cr, x + rad, y + h - rad, rad, M_PI / 2, M_PI);
  cairo_arc(cr, x + rad, y + rad, rad, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  const double dash[] = {4, 3};
  // Four units on, three off. The dash, line width and colour are undone by cairo_restore, so they
  // do not leak into later drawing on the same context.
  cairo_set_dash(cr, dash, 2, 0);
  cairo_set_line_width(cr, 1.2);
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
  cairo_stroke(cr);
  cairo_restore(cr);
}

void emptyCard(ui::Ui& ui, const std::string& lang, const stackhelper::Snapshot& s, const StackPalette& pal) {
  Style st;
  st.width = kCardWidth;
  st.padding = Edges{12, 14, 12, 14};
  st.radius = Corners::All(12);
  st.background = pal.cardBg;
  st.gap = 5;
  st.shrink = 0;
  ui.Key("stack-empty-card");
  painted(ui.Open(ui::Kind::Box, st).bounds);
  const Color dashed = pal.dashed;
  ui.Current().draw_over = [dashed](ui::Painter& p, const ui::Rect& r) { dashedOutline(p, r, dashed); };
  // The outline's only input besides its rectangle is this colour, so the key is its four bytes
  // packed together. It changes when the theme switches.
  ui.Current().paint_key = (static_cast<uint64_t>(dashed.r) << 24) | (dashed.g << 16) | (dashed.b << 8) | dashed.a;
  openHeadRow(ui, "stack-empty-head");
  Style grow;
  grow.grow = 1;
  ui.Key("stack-waiting");
  ui.Text(std::string(i18n::Translate(lang, "等待复制…")), text(12.5f, 600, pal.cue.TextPrimary), grow);
  ui.Key("stack-empty-count");
  // A capacity below 2 is written as 1, so 0 or a negative value reads "0 / 1" and not "0 / 0".
  ui.Text(fmt::format("0 / {}", s.Capacity < 2 ? 1 : s.Capacity), text(11, 400, pal.cue.TextSecondary));
  ui.Close();
  ui.Key("stack-empty-hint");
  ui.Text(std::string(i18n::Translate(lang, "复制内容将自动按顺序加入待粘队列")),
          text(11, 400, pal.cue.TextSecondary, 2), fullWidth());
  ui.Key("stack-esc-hint");
  ui.Text(std::string(i18n::Translate(lang, "Esc 退出")), text(10.5f, 400, pal.cue.TextSecondary));
  ui.Close();
}

void doneCard(ui::Ui& ui, const std::string& lang, const StackPalette& pal) {
  Style st;
  st.width = kCardWidth;
  st.padding = Edges{12, 14, 12, 14};
  st.radius = Corners::All(12);
  st.background = pal.cardBg;
  st.border_width = 1;
  st.border_color = pal.cue.Accent500;
  st.gap = 4;
  st.align_items = Align::Center;
  st.shrink = 0;
  ui.Key("stack-done-card");
  painted(ui.Open(ui::Kind::Box, st).bounds);
  ui.Key("stack-done-txt");
  ui.Text(std::string(i18n::Translate(lang, "顺序粘贴已完成")), text(12.5f, 600, pal.cue.TextPrimary));
  ui.Close();
}

// The strokes use currentColor, so the colour is left to the tint given to AddIcon. Each SVG is
// made of adjacent raw literals joined by the compiler; a `)` followed by a quote inside the
// markup would end a literal early.
constexpr std::string_view kIconSvgs[][2] = {
    {"prev",
     R"(<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.1" stroke-linecap="round" )"
     R"(stroke-linejoin="round"><polyline points="15 18 9 12 15 6"/></svg>)"},
    {"next",
     R"(<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.1" stroke-linecap="round" )"
     R"(stroke-linejoin="round"><polyline points="9 18 15 12 9 6"/></svg>)"},
    {"paste",
     R"(<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" )"
     R"(stroke-linejoin="round"><rect x="8" y="2" width="8" height="4" rx="1"/>)"
     R"(<path d="M16 4h2a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2h2"/></svg>)"},
    {"check",
     R"(<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.4" stroke-linecap="round" )"
     R"(stroke-linejoin="round"><polyline points="20 6 9 17 4 12"/></svg>)"},
    {"close",
     R"(<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round">)"
     R"(<line x1="18" y1="6" x2="6" y2="18"/><line x1="6" y1="6" x2="18" y2="18"/></svg>)"},
};

// Gives null for a key that is not in kIconSvgs, so the names passed to icon() must match that
// table exactly. The lookup makes a std::string because the map's default comparison does not
// accept a view.
std::shared_ptr<const ui::Icon> iconOf(std::string_view key) {
  const auto& icons = loadStackIcons();
  auto it = icons.find(std::string(key));
  return it == icons.end() ? nullptr : it->second;
}

std::string tr(const std::string& lang, std::string_view t) { return std::string(i18n::Translate(lang, t)); }

void icon(ui::Ui& ui, std::string key, std::string_view name, float size, Color tint) {
  Style st;
  st.shrink = 0;
  ui.Key(std::move(key));
  ui.AddIcon(iconOf(name), size, tint, st);
}

Style buttonBase() {
  Style st;
  st.axis = Axis::Row;
  st.align_items = Align::Center;
  st.justify = Align::Center;
  st.shrink = 0;
  return st;
}

// A button of the bar: pointer input, the label as its accessible name,
// and the keyboard focus left where the user types.
ui::Interaction openButton(ui::Ui& ui, std::string key, const std::string& label, const Style& st, bool disabled) {
  ui.Key(std::move(key));
  // The box is still open on return: the caller adjusts its style through Current(), adds the
  // content and must call Close.
  auto in = ui.Open(ui::Kind::Box, st);
  ui::Element& e = ui.Current();
  e.hit = true;
  e.role = "button";
  e.label = label;
  e.keep_focus = true;
  e.focusable = false;
  e.disabled = disabled;
  return in;
}

void clicked(const ui::Interaction& in, bool disabled, const std::function<void()>& fn) {
  // Checks `disabled` itself, so a click reported on a button that is off does nothing, and an
  // empty std::function is skipped, as calling it would throw. Callers come here after Close, so a
  // handler never runs inside a half-built button.
  if (in.clicked && !disabled && fn) fn();
}

void iconButton(ui::Ui& ui, const std::string& key, const std::string& label, std::string_view name,
                const StackPalette& pal, const std::function<void()>& fn, float icon_size = 14) {
  Style st = buttonBase();
  st.width = 30;
  st.height = 30;
  st.radius = Corners::All(15);
  auto in = openButton(ui, key, label, st, false);
  // Hover and press are known only once Open has returned, so the style is changed on the open
  // element and not in `st`. The icon has to be added after this for the same reason: its tint
  // depends on the hover state.
  if (in.hovered) ui.Current().style.background = pal.cue.SubtleHover;
  if (in.pressed) ui.Current().style.transform.scale = 0.95f;
  icon(ui, key + "-ico", name, icon_size, in.hovered ? pal.cue.TextPrimary : pal.cue.TextSecondary);
  ui.Close();
  clicked(in, false, fn);
}

void separator(ui::Ui& ui, std::string key, const StackPalette& pal) {
  Style st;
  st.width = 1;
  st.height = 16;
  st.margin = Edges{0, 2, 0, 2};
  st.shrink = 0;
  st.background = pal.cue.BorderStrong;
  ui.Key(std::move(key));
  ui.Open(ui::Kind::Box, st);
  ui.Close();
}

// The pill's content once the queue is done: a check badge and the text
// that says so.
void completedContent(ui::Ui& ui, const std::string& lang, const StackPalette& pal) {
  Style badge = buttonBase();
  badge.width = 30;
  badge.height = 30;
  badge.radius = Corners::All(15);
  badge.background = pal.cue.OkBg;
  badge.transform.scale = 1.04f;
  ui.Key("bar-done-badge");
  ui.Open(ui::Kind::Box, badge);
  icon(ui, "bar-done-ico", "check", 15, pal.cue.OkFg);
  ui.Close();
  Style grow;
  grow.grow = 1;
  ui.Key("bar-done-txt");
  ui.Text(tr(lang, "顺序粘贴已完成"), text(12.5f, 500, pal.cue.TextPrimary), grow);
}

// The position badge ("2/5", "0" while empty), tinted by the queue's
// state: empty, failed, full or going.
void indexBadge(ui::Ui& ui, const stackhelper::Snapshot& s, const StackPalette& pal) {
  const int n = static_cast<int>(s.Items.size());
  Color bg = pal.cue.AccentSoft, fg = pal.cue.Accent500;
  // The empty state is tested first, so an error on an empty queue leaves the badge grey. After
  // that an error outranks a full queue, the same order as in barInfo and deck.
  if (n == 0) {
    bg = pal.cue.SubtleHover;
    fg = pal.cue.TextSecondary;
  } else if (!s.Error.empty()) {
    bg = pal.cue.ErrBg;
    fg = pal.cue.ErrFg;
  } else if (s.Full) {
    bg = pal.warnBg;
    fg = pal.warnFg;
  }
  Style badge = buttonBase();
  // A minimum and not a fixed width: "2/5" sits in a round badge, while a longer count such as
  // "12/50" can stretch it into a pill.
  badge.min_width = 30;
  badge.height = 30;
  badge.padding = Edges{0, 6, 0, 6};
  badge.radius = Corners::All(15);
  badge.background = bg;
  ui.Key("bar-index-badge");
  ui.Open(ui::Kind::Box, badge);
  ui::TextStyle mono = text(10.5f, 600, fg);
  mono.family = "monospace";
  ui.Key("bar-index-txt");
  ui.Text(n == 0 ? std::string("0") : fmt::format("{}/{}", s.Index + 1, n), mono);
  ui.Close();
}

// The current item's title and, under it, the queue's error, that it is
// full, that this is the last item or the next item's title.
void barInfo(ui::Ui& ui, const std::string& lang, const stackhelper::Snapshot& s, const StackPalette& pal) {
  const int n = static_cast<int>(s.Items.size());
  Style info;
  info.grow = 1;
  // With grow 1 and no minimum width, this column takes the space the buttons leave and can give
  // way to a long title, so the title does not force the fixed-width pill's buttons out.
  info.min_width = 0;
  info.height = 32;
  info.gap = 1;
  info.justify = Align::Center;
  ui.Key("bar-info");
  ui.Open(ui::Kind::Box, info);
  if (n == 0) {
    ui.Key("bar-title");
    ui.Text(tr(lang, "等待复制…"), text(12.5f, 500, pal.cue.TextPrimary), fullWidth());
    ui.Key("bar-second");
    ui.Text(tr(lang, "复制内容将自动按顺序加入待粘队列"), text(10.5f, 400, pal.cue.TextSecondary), fullWidth());
  } else {
    const auto& cur = s.Items[std::clamp(s.Index, 0, n - 1)];
    ui.Key("bar-title");
    ui.Text(singleLinePreview(cur.Title), text(12.5f, 500, pal.cue.TextPrimary), fullWidth());
    std::string second;
    Color c = pal.cue.TextSecondary;
    // Only one message fits on the second line, so the order of the tests is the order of
    // importance. The n == 1 case must come before the last branch, where (Index + 1) % 1 = 0
    // would name the current entry as the next.
    if (!s.Error.empty()) {
      second = s.Error;
      c = pal.cue.ErrFg;
    } else if (s.Full) {
      second = tr(lang, "队列已满，新复制将不再入栈");
      c = pal.warnFg;
    } else if (n == 1) {
      second = tr(lang, "最后一张");
    } else {
      second = tr(lang, "下一张：") + singleLinePreview(s.Items[(s.Index + 1) % n].Title);
    }
    ui.Key("bar-second");
    ui.Text(second, text(10.5f, 400, c), fullWidth());
  }
  ui.Close();
}

// The paste button with the chord that pastes; off while the queue is
// empty.
void pasteButton(ui::Ui& ui, const std::string& lang, const stackhelper::Snapshot& s, const StackPalette& pal,
                 const Actions& a) {
  const bool off = s.Items.empty();
  Style st = buttonBase();
  st.height = 32;
  st.padding = Edges{0, off ? 12.f : 11.f, 0, 12};
  st.gap = 7;
  st.radius = Corners::All(16);
  auto in = openButton(ui, "bar-paste", tr(lang, "粘贴"), st, off);
  // Hover and press effects are tied to `!off`, so a button that is off stays at the plain accent
  // colour and merely fades to 0.38.
  ui.Current().style.background = in.hovered && !off ? pal.cue.Accent600 : pal.cue.Accent500;
  if (off) ui.Current().style.opacity = 0.38f;
  if (in.pressed && !off) ui.Current().style.transform.scale = 0.98f;
  icon(ui, "bar-paste-ico", "paste", 14, pal.white);
  ui.Key("bar-paste-txt");
  ui.Text(tr(lang, "粘贴"), text(12.5f, 500, pal.white));
  if (!off) {
    Style cap = buttonBase();
    cap.padding = Edges{2, 6, 2, 6};
    cap.radius = Corners::All(999);
    cap.background = pal.cue.KeycapBg;
    cap.border_width = 1;
    cap.border_color = pal.cue.KeycapBorder;
    ui.Key("bar-paste-keycap");
    ui.Open(ui::Kind::Box, cap);
    ui::TextStyle mono = text(10.5f, 500, pal.white);
    mono.family = "monospace";
    ui.Key("bar-paste-keycap-txt");
    // The chord follows the snapshot: plain Ctrl+V only while interception is active, otherwise
    // the longer one. The deck's head row makes the same choice, and the two should change
    // together.
    ui.Text(s.PasteInterceptActive ? "Ctrl+V" : "Ctrl+Alt+Shift+V", mono);
    ui.Close();
  }
  ui.Close();
  clicked(in, off, a.Paste);
}

// The skip button; off while the queue is empty.
void skipButton(ui::Ui& ui, const std::string& lang, const stackhelper::Snapshot& s, const StackPalette& pal,
                const Actions& a) {
  const bool off = s.Items.empty();
  Style st = buttonBase();
  st.height = 32;
  st.padding = Edges{0, 10, 0, 10};
  st.radius = Corners::All(16);
  auto in = openButton(ui, "bar-skip", tr(lang, "跳过"), st, off);
  if (in.hovered && !off) ui.Current().style.background = pal.cue.SubtleHover;
  if (off) ui.Current().style.opacity = 0.35f;
  if (in.pressed && !off) ui.Current().style.transform.scale = 0.98f;
  ui.Key("bar-skip-txt");
  ui.Text(tr(lang, "跳过"), text(12.5f, 400, pal.cue.TextPrimary));
  ui.Close();
  clicked(in, off, a.Skip);
}

void controlBar(ui::Ui& ui, const CatFrame& cat, bool dark, const std::string& lang, const stackhelper::Snapshot& s,
                const Actions& a, const StackPalette& pal, const std::function<void(const ui::Rect&)>& bar_layout) {
  const int n = static_cast<int>(s.Items.size());
  // Both conditions count: a session that is active again shows the normal bar even if its last
  // event still reads "completed". Render makes the same test for the cursor stack, so the two
  // windows agree on when a session is done.
  const bool completed = s.LastEvent == "completed" && !s.Active;
  Style root;
  root.width = ui.width();
  root.height = ui.height();
  // The paddings and fixed sizes add up to the bar window: 32 + 540 + 32 = 604 wide, and 14 + 24
  // for the cat + 44 for the pill + 42 = 124 high. Changing one of them changes the window size
  // that is needed.
  root.padding = Edges{14, 32, 42, 32};
  root.align_items = Align::Center;
  ui.Key("stack-bar-root");
  ui.Open(ui::Kind::Box, root);
  perchedCat(ui, cat, dark);

  Style pill;
  pill.axis = Axis::Row;
  pill.width = 540;
  pill.height = 44;
  pill.padding = Edges{5, 6, 5, 6};
  pill.gap = 6;
  pill.align_items = Align::Center;
  pill.shrink = 0;
  pill.radius = Corners::All(22);
  pill.background = pal.cue.CueBg;
  pill.border_width = 1;
  pill.border_color = pal.cue.CueBorder;
  pill.shadows = {ui::Shadow{.x = 0, .y = 1, .blur = 0, .color = pal.cue.CueHighlight, .inset = true},
                  ui::Shadow{.x = 0, .y = pal.cue.ShadowFarY, .blur = pal.cue.ShadowFarBlur, .color = pal.cue.ShadowFar},
                  ui::Shadow{.x = 0, .y = pal.cue.ShadowNearY, .blur = pal.cue.ShadowNearBlur, .color = pal.cue.ShadowNear}};
  ui.Key("stack-bar-pill");
  auto pin = ui.Open(ui::Kind::Box, pill);
  painted(pin.bounds);
  ui.Current().role = "toolbar";
  ui.Current().label = tr(lang, "悬浮模式");
  if (completed || !s.Error.empty()) {
    // Completion wins over an error left in the snapshot. The wash uses radius 22, half the pill's
    // height of 44, to follow its round ends, and its colour is the paint key, so going from error
    // to done changes the key.
    const Color wash = completed ? pal.cue.OkWash : pal.cue.ErrBg;
    ui.Current().draw = [wash](ui::Painter& p, const ui::Rect& r) { p.FillRect(r, Corners::All(22), wash); };
    ui.Current().paint_key = (static_cast<uint64_t>(wash.r) << 24) | (wash.g << 16) | (wash.b << 8) | wash.a;
  }
  if (completed) {
    completedContent(ui, lang, pal);
  } else {
    indexBadge(ui, s, pal);
    barInfo(ui, lang, s, pal);
    separator(ui, "bar-sep-1", pal);
    // With fewer than two entries there is nowhere to step to, so these buttons are left out and
    // not merely disabled.
    if (n > 1) {
      iconButton(ui, "bar-prev", tr(lang, "上一张"), "prev", pal, a.Prev);
      iconButton(ui, "bar-next", tr(lang, "下一张"), "next", pal, a.Next);
    }
    pasteButton(ui, lang, s, pal, a);
    skipButton(ui, lang, s, pal, a);
    separator(ui, "bar-sep-2", pal);
  }
  // Placed outside the branch, so the exit is offered in the completed state too.
  iconButton(ui, "bar-exit", tr(lang, "退出"), "close", pal, a.Exit, 12);
  ui.Close();  // the pill
  ui.Close();  // the root
  if (bar_layout) {
    // `pin.bounds` is the pill's place in the last frame, so it has no size when the pill is first
    // built. An empty rectangle is not reported; another frame is asked for instead, and that one
    // can deliver the real place. Without the request, `bar_layout` would wait until something
    // else caused a frame.
    if (pin.bounds.w > 0 && pin.bounds.h > 0) {
      bar_layout(pin.bounds);
    } else {
      ui.RequestFrameAfter(1);
    }
  }
}

}  // namespace

const std::map<std::string, std::shared_ptr<const ui::Icon>>& loadStackIcons() {
  // The function-local static is filled on the first call, and C++ guarantees that this happens
  // once even with several threads. The map is never destroyed, so the returned reference and the
  // icons stay valid until the process ends.
  static const auto* icons = [] {
    auto* t = new std::map<std::string, std::shared_ptr<const ui::Icon>>();
    for (const auto& [key, svg] : kIconSvgs) (*t)[std::string(key)] = ui::Icon::Parse(svg);
    return t;
  }();
  return *icons;
}

std::string singleLinePreview(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    // A CR LF pair becomes one space, so "a\r\nb" reads "a b"; the index skips the LF. Other runs
    // are not merged: "a\n\nb" keeps two spaces. Working byte by byte does not split UTF-8 text,
    // because the bytes of a multi-byte character are never equal to these ASCII codes.
    if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') {
      out.push_back(' ');
      ++i;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // Tabs and line breaks are already spaces here, so only the space, form feed and vertical tab
  // are left to trim. Text made of nothing else ends with b == e and becomes the dash.
  const auto blank = [](char c) { return c == ' ' || c == '\f' || c == '\v'; };
  size_t b = 0, e = out.size();
  while (b < e && blank(out[b])) ++b;
  while (e > b && blank(out[e - 1])) --e;
  out = out.substr(b, e - b);
  return out.empty() ? "—" : out;
}

void Render(ui::Ui& ui, std::string_view mode, const CatFrame& cat, const std::string& language,
            const stackhelper::Snapshot& s, const Actions& actions,
            const std::function<void(const ui::Rect&)>& bar_layout, std::vector<ui::Rect>* painted_boxes) {
  // Cleared up front, so a vector reused between frames holds this frame's boxes only.
  if (painted_boxes) painted_boxes->clear();
  tPainted = painted_boxes;
  // Resets the thread's pointer on both return paths and when an exception passes through.
  // Otherwise it would go on pointing at the caller's vector after that may be gone, and a later
  // painted() would write to it.
  struct Done {
    ~Done() { tPainted = nullptr; }
  } done;
  ui::Theme theme = ui.theme();
  // The window background is made fully transparent, so only the boxes drawn below show. This
  // comes before the tree is built and applies to both modes.
  theme.window_background = Color::Rgba(0, 0, 0, 0);
  ui.SetTheme(theme);
  const StackPalette pal = paletteFor(theme.dark);
  // Any mode other than kModeBar, an unknown one included, draws the cursor stack.
  if (mode == kModeBar) {
    controlBar(ui, cat, theme.dark, language, s, actions, pal, bar_layout);
    return;
  }
  const bool completed = s.LastEvent == "completed" && !s.Active;

  Style root;
  root.width = ui.width();
  root.height = ui.height();
  root.padding = Edges{6, 16, 18, 16};
  root.align_items = Align::Center;
  ui.Key("stack-cursor-root");
  ui.Open(ui::Kind::Box, root);
  perchedCat(ui, cat, theme.dark);
  // Completion is tested before the items, so a finished session shows its done card even if
  // entries remain in the snapshot.
  if (completed) {
    doneCard(ui, language, pal);
  } else if (!s.Items.empty()) {
    deck(ui, language, s, pal);
  } else {
    emptyCard(ui, language, s, pal);
  }
  ui.Close();
}

}  // namespace kivo::stackui
