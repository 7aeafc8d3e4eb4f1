/*
 * Draws the Quick Panel and its satellite from quickPanelState. renderPanel advances the state's
 * timers, then lays out the search row, the results, an optional failure line and the footer, and
 * last the action menu or the suggestions on top. The helpers share one `frame`, which lives for
 * that call. Drawing and input are a single pass: a button's result is read right after it is laid
 * out, and can change the state that later parts draw from. Layout also stores the bounds of the
 * list and the active row in the state for placing the satellite.
 */
#include "app/desktop/internal/desktopui/quick_panel_view.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/live.h"
#include "app/desktop/internal/desktopui/quick_panel_host.h"
#include "app/desktop/internal/desktopui/quick_panel_keys.h"
#include "app/desktop/internal/desktopui/quick_panel_model.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopui {

namespace {

using namespace std::chrono_literals;
namespace dk = desktopkit;

// These are the control points of the CSS ease-out curve; the two opacity fades below use it.
constexpr ui::CubicBezier kEaseOut{0, 0, 0.58, 1};

// Scales the opacity and leaves the colour alone. It rounds and clamps before narrowing to a byte:
// 255 at 0.78 becomes 199, and a factor above 1 stops at 255 where it would otherwise wrap.
ui::Color times(ui::Color c, float f) {
  float a = c.a * f;
  c.a = static_cast<uint8_t>(std::clamp(std::lround(a), 0L, 255L));
  return c;
}

// One step of text zoom is a tenth of the base size, so 12.5 at zoom 10 becomes 25.
float scaled(const quickPanelState& p, float size) { return size * (1.0f + static_cast<float>(p.textZoom) / 10.0f); }

ui::TextStyle textAt(const quickPanelState& p, float size, ui::Color color, bool scale = true) {
  ui::TextStyle t;
  t.size = scale ? scaled(p, size) : size;
  t.color = color;
  t.single_line = true;
  return t;
}

// Decides whether the result count and the clear button show, and which wording the empty view
// uses. The selection and the menu do not count as filters.
bool filtered(const quickPanelState& p) {
  return !p.query.empty() || !p.kind.empty() || !p.chips.empty() || p.favoriteOnly;
}

// True while a typed query waits for its due time, or while the first load runs. A reload after
// data has arrived does not count, so the rows on screen keep their server-independent state.
bool searchPending(const quickPanelState& p) {
  const liveState* s = p.live ? p.live->mirror() : nullptr;
  return p.queryDue != runtime::TimePoint{} || (s && s->loading && !s->loaded);
}

// The foreground load has run for 120 ms or more.
bool loadingShown(const quickPanelState& p, runtime::TimePoint loadStart) {
  const liveState* s = p.live ? p.live->mirror() : nullptr;
  if (!s || !s->loading) return false;
  // A default loadStart means no load is being timed. Loads shorter than the delay finish without
  // a spinner ever appearing.
  return loadStart != runtime::TimePoint{} && p.now >= loadStart + 120ms;
}

// Decodes UTF-8 leniently, without rejecting bad input. A stray continuation byte becomes a code
// point of its own, and a sequence cut off at the end yields whatever bits were read, without
// reading past the view.
std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t c = b;
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // The mask strips the length marker from the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. For C3 A9 that gives 3, then (3 << 6) | 0x29 = 0xE9.
    if (len > 1) c = b & (0x7F >> len);
    for (size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

// Encodes one code point as UTF-8, the reverse of runes for well-formed text: U+4E2D becomes E4 B8
// AD. It does not check for surrogates or values beyond Unicode's range.
void appendRune(std::string& s, char32_t c) {
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (c >> 12)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (c >> 18)));
    s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A small case fold for ASCII, Latin-1, Greek, Cyrillic and full-width letters, whose capitals
// here lie 32 below the small letters. 0xD7 is left out because it is the multiplication sign. One
// code point maps to one, which qpMarkedSpans needs so that positions in the folded text match the
// title.
char32_t lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x391 && c <= 0x3A9) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  // Text made of nothing but blanks has no first character to find and gives an empty string.
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

// A button that leaves the keyboard in the search field.
ui::ButtonState fieldButton(ui::Ui& ui, const ui::Style& style, std::string_view label, uint64_t field) {
  // The button is left open, so the caller adds its content and must call ui.Close() itself.
  ui::ButtonState b = ui::ButtonBase(ui, style, "button", false);
  ui.Current().label = std::string(label);
  // `field` is 0 until searchRow has laid out the input; then the focus is left as it is.
  if (b.activated && field) ui.Focus(field);
  return b;
}

// Images have no entry of their own here: the callers test quickHasImagePreview first and fall
// back to this for the rest.
std::string_view kindIcon(std::string_view kind) {
  if (kind == kQuickCode) return "package";
  if (kind == kQuickFiles) return "file";
  if (kind == kQuickFolders) return "folder";
  return "list";
}

// What the drawing helpers of one frame share. It holds references to renderPanel's arguments, so
// it must not be kept beyond that call. renderPanel fills the first members by position, so their
// order matters.
struct frame {
  ui::Ui& ui;
  quickPanelState& p;
  const qpFrameDeps& deps;
  dk::Kit kit;
  qpPalette pal;
  // Id of the search input, set by searchRow; the helpers drawn after it use it to hand the focus
  // back.
  uint64_t field = 0;
  // A search is outstanding: the count is dimmed and the title highlights come from the typed
  // query.
  bool pending = false;
  // The load has lasted long enough to be shown, as loadingShown decides.
  bool loading = false;
};

// Lays out the chips, the input, the count and the buttons from left to right. It must run before
// the other parts, since it sets f.field and may change the query, the chips or the type that they
// draw.
void searchRow(frame& f) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.height = 48;
  row.shrink = 0;
  row.padding = {0, 14, 0, 14};
  row.gap = 8;
  row.align_items = ui::Align::Center;
  ui.Key("search-row");
  ui.Open(ui::Kind::Box, row);
  if (f.loading) {
    ui.Key("search-spin");
    ui::Spinner(ui, 16, f.pal.accent);
  } else {
    f.kit.Icon(ui, "search", 16, f.pal.text);
  }
  // Chips.
  int removeChip = -1;
  for (size_t i = 0; i < p.chips.size(); ++i) {
    const qpFilter& c = p.chips[i];
    std::string label = p.live && p.live->d ? filterLabel(*p.live->d, c.dimension, c.value, c.label) : c.label;
    ui::Style chip;
    chip.axis = ui::Axis::Row;
    chip.height = 24;
    chip.padding = {0, 8, 0, 8};
    chip.radius = ui::Corners::All(6);
    chip.background = f.pal.raisedBg;
    chip.shrink = 0;
    chip.align_items = ui::Align::Center;
    // Dimension and value together form the key, so two chips of the same dimension stay distinct
    // elements.
    ui.Key(c.dimension + c.value);
    auto b = fieldButton(ui, chip, p.tr("移除 ") + label, f.field);
    ui.Text(label, textAt(p, 12.5f, f.pal.accent));
    ui.Close();
    // The removal waits until the loop is over, because erasing here would shift the chips while
    // they are being drawn and leave `c` dangling.
    if (b.activated) removeChip = static_cast<int>(i);
  }
  if (removeChip >= 0) {
    p.chips.erase(p.chips.begin() + removeChip);
    p.queryChanged();
    p.suggestOpen = false;
  }
  // The field: the keyboard map sees every key before the input does.
  ui::Style in;
  in.axis = ui::Axis::Row;
  in.height = 32;
  in.grow = 1;
  in.min_width = 0;
  in.align_items = ui::Align::Center;
  ui::TextInputHooks hooks;
  // The input edits this copy. The lines after the layout carry an edit back to the state.
  std::string text = p.query;
  // With a menu open the field takes no edits, while its key hook still runs and can steer the
  // menu.
  const bool readOnly = !p.menu.empty();
  // Asks the key maps in order: window shortcuts, then raw keys, then text keys. Returning true
  // keeps the key from the input. The captures refer to locals of searchRow, so the hook is valid
  // during this call alone.
  hooks.key = [&f, &text](const ui::InputEvent& e) {
    quickPanelState& st = f.p;
    qpKeyPress k{e.mods, e.key, false};
    if (qpWindowShortcut(st, k)) return true;
    if (qpRawKey(st, k, false)) return true;
    // Ordinary typing goes to the input, unless a menu is open, which swallows it.
    if (qpIsTextEntry(k)) return !st.menu.empty();
    const int caret = static_cast<int>(qpCodePoints(text));
    bool used = qpTextKey(st, k, {text, caret, caret}, f.deps.shortcuts,
                          f.deps.clock ? *f.deps.clock : runtime::SystemClock());
    // A key may have changed the query, for instance by accepting a suggestion. Without this copy
    // the old text would be written back over it after the layout.
    text = st.query;
    return used;
  };
  ui.Key("search");
  ui::TextInputState st = ui::TextInputBase(ui, &text, in, false, readOnly, 4096, hooks);
  f.field = st.id;
  ui.Current().label = p.tr("搜索快捷面板");
  p.searchInputBounds = st.bounds;
  // Takes the focus when no element has it, so typing works as soon as the panel is drawn.
  if (!ui.focused()) ui.Focus(st.id);
  ui::TextStyle ts = textAt(p, 15, f.pal.text);
  // The placeholder is drawn in place of an empty text, so the caret is put at 0 and not at an
  // offset into the placeholder.
  const bool empty = text.empty();
  ui::TextInputLine(ui, st, empty ? p.tr("搜索，或输入 # 标签  / 类型  @ 设备  on: 时间") : text,
                    empty ? 0 : st.caret, empty ? textAt(p, 15, f.pal.mutedText) : ts, f.pal.accent);
  ui.Close();
  if (st.changed) qpTextChanged(p, text);
  else if (text != p.query && p.menu.empty()) p.query = text;
  // Count.
  if (filtered(p)) {
    const bool suggesting = !p.suggestions().empty();
    const liveState* s = p.live ? p.live->mirror() : nullptr;
    // A non-empty cursor marks the count as a lower bound: 50 loaded rows then read "50+".
    const bool more = s && !s->cursor.empty();
    std::string n = fmt::format("{}{}", p.rows.size(), more ? "+" : "");
    std::string label = p.tr(suggesting ? "%d 条文字匹配" : "%d 条");
    // The number is put in by replacement because it may carry a "+". A translation without "%d"
    // is shown as it is.
    if (size_t at = label.find("%d"); at != std::string::npos) label.replace(at, 2, n);
    double a = ui.Animate("qp-cnt-a", f.pending ? 0.45 : 1.0, 140, kEaseOut);
    ui::Style cs;
    cs.shrink = 0;
    cs.opacity = static_cast<float>(a);
    ui.Key("qp-count");
    ui.Text(label, textAt(p, 12, f.pal.mutedText), cs);
  }
  // Favourites toggle.
  {
    ui::Style fs;
    fs.axis = ui::Axis::Row;
    fs.height = 24;
    fs.radius = ui::Corners::All(6);
    fs.padding = {0, 6, 0, 6};
    fs.gap = 4;
    fs.align_items = ui::Align::Center;
    fs.shrink = 0;
    ui.Key("favorites-toggle");
    auto b = fieldButton(ui, fs, p.tr("仅看已收藏"), f.field);
    // The hover state is known once the button has been laid out, so the background is set on the
    // open element afterwards.
    if (p.favoriteOnly || b.hovered) ui.Current().style.background = f.pal.raisedBg;
    ui.Text("★", textAt(p, 12.5f, p.favoriteOnly ? f.kit.Color("status-yellow-text") : f.pal.mutedText));
    if (p.favoriteOnly) {
      ui::TextStyle t = textAt(p, 11.5f, f.pal.text);
      t.weight = 600;
      ui.Text(p.tr("已收藏"), t);
    }
    ui.Close();
    if (b.activated) p.toggleFavoriteFilter();
  }
  // Type button.
  {
    ui::Style ts2;
    ts2.axis = ui::Axis::Row;
    ts2.gap = 6;
    ts2.align_items = ui::Align::Center;
    ts2.shrink = 0;
    ui.Key("type");
    auto b = fieldButton(ui, ts2, p.tr("切换类型"), f.field);
    ui.Text(p.tr(p.kind.empty() ? "全部" : p.kind), textAt(p, 12, f.pal.mutedText));
    qpKeycap(ui, "⇥", f.pal);
    ui.Close();
    if (b.activated) p.tab(false);
  }
  if (filtered(p)) {
    ui::Style cs;
    cs.width = cs.height = 18;
    cs.align_items = ui::Align::Center;
    cs.justify = ui::Align::Center;
    ui.Key("clear");
    auto b = fieldButton(ui, cs, p.tr("清空"), f.field);
    ui.Text("×", textAt(p, 16, f.pal.mutedText));
    ui.Close();
    if (b.activated) p.clear();
  }
  ui.Close();
}

// Draws one row of the list and handles its pointer input. The look follows a fixed precedence:
// the active row, then a row queued in multi-select, then a hovered one. `index` is the position
// in p.rows, not the position on screen.
void resultRow(frame& f, int index, const qpEntry& e) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
  // While a suggestion has the focus no row looks active, so there is a single highlight on the
  // panel.
  const bool active = index == p.activeIndex() && !p.suggestFocused;
  const auto queued = std::find(p.multiIDs.begin(), p.multiIDs.end(), e.id);
  // The place in the queue counted from 1, with 0 for an entry that is not queued: in {a, b, c}, c
  // gets 3.
  const int order = queued == p.multiIDs.end() ? 0 : static_cast<int>(queued - p.multiIDs.begin()) + 1;
  // After keyboard use a resting pointer does not highlight a row; resultArea clears the flag when
  // the pointer moves.
  const bool hovered = index == p.hovered && !p.keyboard;
  ui::Color title = f.pal.text, secondary = f.pal.mutedText, rowColor = f.pal.bg;
  std::optional<ui::Color> background;
  if (active) {
    title = f.pal.white;
    secondary = times(f.pal.white, 0.78f);
    background = f.pal.accent;
    rowColor = f.pal.accent;
  } else if (order > 0) {
    background = times(f.pal.accent, 0.12f);
  } else if (hovered) {
    background = f.pal.raisedBg;
    rowColor = f.pal.raisedBg;
  }
  ui::Style rs;
  rs.axis = ui::Axis::Row;
  rs.height = kQuickRowHeight;
  rs.shrink = 0;
  rs.padding = {0, 10, 0, 6};
  rs.radius = ui::Corners::All(7);
  rs.gap = 8;
  rs.align_items = ui::Align::Center;
  if (background) rs.background = *background;
  ui.Key(e.id);
  ui::ButtonState b = ui::ButtonBase(ui, rs, "button", false);
  ui.Current().label = p.tr("历史：") + e.title;
  if (active) {
    // satelliteAnchorBounds reads this to place the satellite beside the active row.
    p.anchor = b.bounds;
  }
  if (p.inMultiSelect()) {
    ui::Style os;
    os.width = os.height = 18;
    os.radius = ui::Corners::All(9);
    os.shrink = 0;
    os.align_items = ui::Align::Center;
    os.justify = ui::Align::Center;
    if (order > 0) {
      os.background = active ? f.pal.white : f.pal.accent;
    } else {
      os.border_width = 1.5f;
      os.border_color = active ? times(f.pal.white, 0.72f) : times(f.pal.mutedText, 0.55f);
    }
    ui.Key("order");
    ui.Open(ui::Kind::Box, os);
    if (order > 0) {
      ui::TextStyle t = textAt(p, 10.5f, active ? f.pal.accent : f.pal.white);
      t.weight = 700;
      ui.Text(std::to_string(order), t);
    }
    ui.Close();
  }
  // Lead slot.
  {
    ui::Style ls;
    ls.width = 24;
    ls.height = 22;
    ls.shrink = 0;
    ls.align_items = ui::Align::Center;
    ls.justify = ui::Align::Center;
    ui.Open(ui::Kind::Box, ls);
    f.kit.Icon(ui, p.quickHasImagePreview(e) ? std::string_view("image") : kindIcon(e.kind), 14, secondary);
    ui.Close();
  }
  {
    ui::TextStyle t = textAt(p, e.kind == kQuickCode ? 12 : 13, title);
    if (e.kind == kQuickCode) t.family = "monospace";
    ui::Style ts;
    ts.grow = 1;
    ts.min_width = 0;
    // A lost entry stays in the list at half opacity.
    if (e.lost) ts.opacity = 0.5f;
    ui.Rich(qpMarkedSpans(p.query, active, f.pending, e, title, secondary), t, ts);
  }
  if (e.kind == kQuickRichText || e.kind == kQuickFiles || e.kind == kQuickFolders) {
    std::string badge = p.tr(e.kind);
    // For files the extension, when there is one, replaces the general name of the kind, so a PDF
    // file shows "PDF".
    if (e.kind == kQuickFiles) {
      if (std::string ext = qpFileExtensionBadge(e); !ext.empty()) badge = ext;
    }
    ui::Style bs;
    bs.background = f.pal.raisedBg;
    bs.radius = ui::Corners::All(4);
    bs.padding = {1, 5, 1, 5};
    bs.shrink = 0;
    ui.Text(badge, textAt(p, 10.5f, secondary), bs);
  }
  if (e.favorite) ui.Text("★", textAt(p, 12, f.kit.Color("status-yellow-text")));
  // The source may be stored in the base language or already translated, so both spellings of the
  // local device are ruled out before the row is marked as coming from elsewhere.
  if (!e.source.empty() && e.source != "本机" && e.source != p.tr("本机")) f.kit.Icon(ui, "download", 12, secondary);
  {
    ui::Style as;
    as.shrink = 0;
    ui.Text(e.age, textAt(p, 11, secondary), as);
  }
  // The number follows the list, not the scroll position: once the list has scrolled past its
  // ninth row, no number shows.
  if (index < 9) qpKeycap(ui, p.commandLabel() + std::to_string(index + 1), f.pal);
  ui.Close();
  (void)rowColor;
  // Pointer behaviour.
  if (b.hovered && !p.keyboard && p.menu.empty() && index != p.hovered) {
    // The test above for a changed index keeps a resting pointer from restarting the preview delay
    // on every frame.
    p.hovered = index;
    p.schedulePreview();
    p.update();
  }
  if (ui.SecondaryPressed(b)) {
    // The selection moves first, so the menu opens with this row selected.
    p.selectRow(index);
    p.openActions();
  } else if (b.activated) {
    // The modifiers are those of the press. Ctrl adds the row to the selection even outside
    // multi-select; otherwise the row is restored, with Shift passed on as the second argument.
    const uint32_t mods = ui.press_mods();
    p.selectRow(index);
    if (p.inMultiSelect() || (mods & ui::kCtrl)) {
      // Passes a copy, because `e` may refer into p.rows and must not be relied on while the state
      // changes.
      p.toggleMultiSelect(qpEntry(e));
      if (f.field) ui.Focus(f.field);
    } else {
      p.restore(true, (mods & ui::kShift) != 0, false);
      p.update();
    }
  }
}

// Draws the image results as a grid that scrolls by whole lines, with gridTop as its first line.
// Multi-select shows two lines, otherwise three.
void imageGrid(frame& f, float height) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
  const int visibleRows = p.inMultiSelect() ? 2 : 3;
  ui::Style col;
  col.gap = 4;
  col.height = height;
  ui.Key("image-wall");
  ui.Open(ui::Kind::Box, col);
  for (int r = 0; r < visibleRows; ++r) {
    ui::Style line;
    line.axis = ui::Axis::Row;
    line.height = 90;
    line.gap = 4;
    line.shrink = 0;
    ui.Key(fmt::format("line-{}", r));
    ui.Open(ui::Kind::Box, line);
    for (int c = 0; c < kQuickGridColumns; ++c) {
      const int index = static_cast<int>(p.gridTop) * kQuickGridColumns + r * kQuickGridColumns + c;
      ui::Style cell;
      cell.grow = 1;
      cell.basis = 0;
      cell.min_width = 0;
      cell.height = 86;
      // Empty cells still take their share of the width, so a last line with few images does not
      // stretch them.
      if (index >= static_cast<int>(p.rows.size())) {
        ui.Open(ui::Kind::Box, cell);
        ui.Close();
        continue;
      }
      const qpEntry& e = p.rows[static_cast<size_t>(index)];
      const bool queued = std::find(p.multiIDs.begin(), p.multiIDs.end(), e.id) != p.multiIDs.end();
      cell.padding = ui::Edges::All(2);
      cell.radius = ui::Corners::All(7);
      cell.border_width = 2;
      cell.clip = true;
      // The selected cell takes precedence over a queued one. The border has the same width in all
      // three cases, so a change of selection does not move the picture.
      cell.border_color = index == p.selected ? f.pal.accent : queued ? times(f.pal.accent, 0.55f) : f.pal.sep;
      cell.align_items = ui::Align::Center;
      cell.justify = ui::Align::Center;
      ui.Key(e.id);
      ui::ButtonState b = ui::ButtonBase(ui, cell, "button", false);
      ui.Current().label = p.tr("图片：") + e.title;
      if (index == p.activeIndex()) p.anchor = b.bounds;
      f.kit.Icon(ui, "image", 24, f.pal.mutedText);
      ui::Style kc;
      kc.absolute = true;
      kc.right = 4;
      kc.bottom = 4;
      ui.Open(ui::Kind::Box, kc);
      // These numbers count the cells in view from 1, unlike those of resultRow, which follow the
      // list.
      qpKeycap(ui, p.commandLabel() + std::to_string(r * kQuickGridColumns + c + 1), f.pal);
      ui.Close();
      ui.Close();
      if (b.hovered && !p.keyboard && p.menu.empty() && index != p.hovered) {
        p.hovered = index;
        p.schedulePreview();
        p.update();
      }
      if (ui.SecondaryPressed(b)) {
        p.selectRow(index);
        p.openActions();
      } else if (b.activated) {
        const uint32_t mods = ui.press_mods();
        p.selectRow(index);
        if (p.inMultiSelect() || (mods & ui::kCtrl)) p.toggleMultiSelect(qpEntry(e));
        else p.restore(true, (mods & ui::kShift) != 0, false);
        p.update();
      }
    }
    ui.Close();
  }
  ui.Close();
}

// Shown when there are no rows and no search is pending. The title gives the most specific reason:
// a read error, then the query, then other filters, then an empty history.
void emptyView(frame& f) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
  const liveState* s = p.live ? p.live->mirror() : nullptr;
  const std::string readError = s ? s->readError : std::string();
  ui::Style col;
  col.min_height = 220;
  col.gap = 10;
  col.align_items = ui::Align::Center;
  col.justify = ui::Align::Center;
  ui.Key("qp-empty");
  ui.Open(ui::Kind::Box, col);
  std::string title;
  if (!readError.empty()) title = p.tr(readError);
  else if (!p.query.empty()) title = p.tr("没有匹配“") + p.query + p.tr("”的内容");
  else if (filtered(p)) title = p.tr("没有符合条件的内容");
  else title = p.tr("还没有剪贴板历史");
  ui::TextStyle tt = textAt(p, 15, f.pal.text);
  tt.weight = 700;
  ui.Key("qp-empty-title");
  ui.Text(title, tt);
  ui.Current().role = "heading";
  std::string body;
  if (readError.empty() && filtered(p)) {
    // Entries queued for multi-select outlive a filter that hides them, so the text says how many
    // are kept.
    if (!p.multiIDs.empty()) {
      body = p.tr("已保留已选中的 %d 项，清空筛选即可查看");
      if (size_t at = body.find("%d"); at != std::string::npos) body.replace(at, 2, std::to_string(p.multiIDs.size()));
    } else {
      body = p.tr("试试其他关键词或筛选条件");
    }
  } else {
    body = p.tr("在任意设备上复制内容，都会出现在这里。");
  }
  ui.Text(body, textAt(p, 12, f.pal.mutedText));
  if (filtered(p)) {
    // `relax` is a local copy, so p.relax can change the filters while the loop still reads the
    // list.
    auto relax = p.liveRelaxations();
    if (!relax.empty()) {
      ui.Text(p.tr("试试放宽："), textAt(p, 12, f.pal.mutedText));
      for (size_t i = 0; i < relax.size(); ++i) {
        ui::Style rs;
        rs.axis = ui::Axis::Row;
        rs.height = 30;
        rs.radius = ui::Corners::All(7);
        rs.padding = {0, 10, 0, 10};
        rs.gap = 8;
        rs.align_items = ui::Align::Center;
        rs.align_self = ui::Align::Stretch;
        // Marks the row that the keyboard cursor is on.
        if (static_cast<int>(i) == p.relaxCursor) rs.background = f.pal.raisedBg;
        ui.Key(relax[i].dimension);
        auto b = fieldButton(ui, rs, relax[i].label, f.field);
        // The hints count from 1, so the first row reads Ctrl+1.
        qpKeycap(ui, fmt::format("Ctrl+{}", i + 1), f.pal);
        ui::Style grow;
        grow.grow = 1;
        ui.Text(relax[i].label, textAt(p, 13, f.pal.text), grow);
        std::string n = p.tr("%d 条");
        if (size_t at = n.find("%d"); at != std::string::npos) n.replace(at, 2, std::to_string(relax[i].count));
        ui.Text(n, textAt(p, 12, f.pal.mutedText));
        ui.Close();
        if (b.activated) p.relax(relax[i].dimension);
      }
    }
    ui.Key("clear-filters");
    auto b = fieldButton(ui, {}, p.tr("清空筛选"), f.field);
    ui.Text(p.tr("清空筛选"), textAt(p, 12, f.pal.accent));
    ui.Close();
    if (b.activated) p.clear();
  } else if (!f.deps.summonChord.empty()) {
    ui.Text(p.tr("随时唤起  ") + f.deps.summonChord, textAt(p, 12, f.pal.mutedText));
  }
  ui.Close();
}

// Chooses between the loading line, the empty view, the image grid and the list. `height` is what
// renderPanel has left after its fixed rows; the line counts derive from it.
void resultArea(frame& f, float height) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
  ui::Style area;
  area.grow = 1;
  area.min_height = 0;
  area.padding = ui::Edges::All(6);
  area.clip = true;
  // Old rows stay visible at 76 percent while a load is shown. With no rows there is nothing to
  // dim.
  double fade = ui.Animate("qp-stale-a", f.loading && !p.rows.empty() ? 0.76 : 1.0, 140, kEaseOut);
  if (fade < 0.999) area.opacity = static_cast<float>(fade);
  ui.Key("history-scroll");
  auto a = ui.Open(ui::Kind::Box, area);
  // Stored for satelliteAnchorBounds, which keeps the active row's band inside these bounds.
  p.listViewport = a.bounds;
  if (a.hovered) {
    const float x = ui.pointer_x(), y = ui.pointer_y();
    // The first position seen is just recorded. A later change ends keyboard mode, so a panel that
    // appears under a resting pointer keeps its keyboard selection.
    if (!p.pointerKnown || x != p.pointerX || y != p.pointerY) {
      if (p.pointerKnown) p.keyboard = false;
      p.pointerKnown = true;
      p.pointerX = x;
      p.pointerY = y;
    }
  }
  if (p.rows.empty()) {
    // With no row the zero height makes satelliteAnchorBounds use its default band, 30 high at 54.
    p.anchor = {};
    if (searchPending(p)) {
      // A load still within its 120 ms leaves the area blank, which avoids a brief flash of the
      // spinner or of the empty view.
      if (f.loading || p.queryDue != runtime::TimePoint{}) {
        ui::Style ls;
        ls.axis = ui::Axis::Row;
        ls.padding = ui::Edges::All(24);
        ls.gap = 8;
        ls.align_items = ui::Align::Center;
        ls.justify = ui::Align::Center;
        ui.Key("qp-loading");
        ui.Open(ui::Kind::Box, ls);
        ui::Spinner(ui, 14, f.pal.mutedText);
        ui.Text(p.tr("正在搜索…"), textAt(p, 13, f.pal.mutedText));
        ui.Close();
      }
    } else {
      emptyView(f);
    }
  } else if (p.kind == kQuickImages) {
    imageGrid(f, height);
  } else {
    // Only the rows in view are built; the window follows the selection.
    const int n = static_cast<int>(p.rows.size());
    // 12 is the area's padding of 6 above and below. At least one row is drawn, even if the height
    // leaves no room for it.
    const int visibleRows = std::max(1, static_cast<int>((height - 12) / kQuickRowHeight));
    int& top = ui.State<int>("qp-list-top", 0);
    // Consumed once: the window moves to the selection when asked to, and otherwise stays where it
    // is.
    if (p.revealSelection) {
      top = qpListTop(top, p.selected, visibleRows, n);
      p.revealSelection = false;
    }
    // Needed when the list has shrunk: a top of 20 with 5 rows left goes back to 0.
    top = std::clamp(top, 0, std::max(0, n - visibleRows));
    // One row more than fits whole is built, so the strip left at the bottom shows part of it.
    const int last = std::min(n, top + visibleRows + 1);
    for (int i = top; i < last; ++i) resultRow(f, i, p.rows[static_cast<size_t>(i)]);
  }
  ui.Close();
}

// Shows what Enter would do, the multi-select toggle and the button for the actions. Its height of
// 34 is also subtracted in renderPanel, so the two must change together.
void footer(frame& f) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.height = 34;
  row.shrink = 0;
  row.padding = {0, 10, 0, 12};
  row.gap = 7;
  row.align_items = ui::Align::Center;
  row.border_width = 0;
  ui.Key("qp-footer");
  ui.Open(ui::Kind::Box, row);
  {
    ui::Style badge;
    badge.width = badge.height = 16;
    badge.radius = ui::Corners::All(4);
    badge.background = f.pal.text;
    badge.align_items = ui::Align::Center;
    badge.justify = ui::Align::Center;
    badge.shrink = 0;
    ui.Open(ui::Kind::Box, badge);
    ui.Text("T", textAt(p, 9, f.pal.bg));
    ui.Close();
  }
  ui::Style label;
  label.min_width = 0;
  label.shrink = 1;
  ui.Key("qp-target");
  ui.Text(pasteTargetLabel(p), textAt(p, 12, f.pal.text), label);
  // The same test as in pasteTargetLabel, so the key hint and the label agree on pasting or
  // copying.
  const bool canPaste = p.live && p.live->system && p.live->system->CanPaste();
  qpKeycap(ui, canPaste ? "⏎" : "Ctrl+C", f.pal);
  ui.Spacer();
  {
    const bool active = p.inMultiSelect();
    ui::Style ms;
    ms.axis = ui::Axis::Row;
    ms.gap = 4;
    ms.padding = {2, 5, 2, 5};
    ms.radius = ui::Corners::All(5);
    ms.align_items = ui::Align::Center;
    ui.Key("multi-toggle");
    std::string text = p.tr(active ? "退出多选" : "多选");
    auto b = fieldButton(ui, ms, text, f.field);
    if (active) ui.Current().style.background = times(f.pal.accent, 0.14f);
    else if (b.hovered) ui.Current().style.background = f.pal.raisedBg;
    ui.Text(text, textAt(p, 12, active ? f.pal.accent : f.pal.mutedText));
    ui.Close();
    if (b.activated) {
      if (active) p.exitMultiSelect();
      else p.enterMultiSelect();
    }
  }
  {
    ui::Style as;
    as.axis = ui::Axis::Row;
    as.gap = 6;
    as.align_items = ui::Align::Center;
    ui.Key("actions");
    auto b = fieldButton(ui, as, p.tr("操作"), f.field);
    ui.Text(p.tr("操作"), textAt(p, 12, f.pal.mutedText));
    // Without a configured shortcut the button shows no keycap.
    if (std::string hint = desktopkeys::shortcutHint(f.deps.shortcuts, "quickPanel.actions"); !hint.empty()) {
      qpKeycap(ui, hint, f.pal);
    }
    ui.Close();
    if (b.activated) p.openActions();
  }
  ui.Close();
}

// The action menu, drawn over the result area while it is open.
void actionMenu(frame& f) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
  ui::Style layer;
  layer.absolute = true;
  layer.right = 8;
  layer.top = 52;
  layer.width = 220;
  layer.padding = ui::Edges::All(6);
  layer.radius = ui::Corners::All(10);
  layer.background = f.pal.bg;
  layer.border_width = 1;
  layer.border_color = f.pal.sep;
  layer.gap = 1;
  ui.Key("qp-menu");
  ui.Open(ui::Kind::Box, layer);
  // A local list, so running an action may change the state without disturbing the loop.
  const auto rows = p.actions();
  for (size_t i = 0; i < rows.size(); ++i) {
    const qpAction& a = rows[i];
    const bool focused = static_cast<int>(i) == p.cursor;
    ui::Style rs;
    rs.axis = ui::Axis::Row;
    rs.height = 28;
    rs.radius = ui::Corners::All(6);
    rs.padding = {0, 8, 0, 8};
    rs.gap = 6;
    rs.align_items = ui::Align::Center;
    if (focused) rs.background = f.pal.accent;
    if (!a.enabled) rs.opacity = 0.45f;
    ui.Key("menu-" + a.id);
    auto b = fieldButton(ui, rs, p.tr(a.label), f.field);
    ui::Style grow;
    grow.grow = 1;
    grow.min_width = 0;
    ui.Text(p.tr(a.label), textAt(p, 12.5f, focused ? f.pal.white : f.pal.text), grow);
    if (!a.shortcut.empty()) qpKeycap(ui, a.shortcut, f.pal);
    ui.Close();
    // Disabled rows are drawn faintly and still take the click, which then does nothing.
    if (b.activated && a.enabled) {
      p.cursor = static_cast<int>(i);
      p.runAction(a.id);
    }
  }
  ui.Close();
}

// The suggestion list, drawn as a layer of the panel at the flyout's
// anchor, under the search row; the best suggestion sits next to the field.
void suggestionLayer(frame& f) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
  const auto [w, h] = suggestionFlyoutSize(p);
  // A size of zero means there is nothing to show, and no element is opened.
  if (w == 0 || h == 0) return;
  const std::vector<qpFilter> list = p.suggestions();
  const int n = static_cast<int>(list.size());
  const auto panel = qpPanelSize(p.windowZoom);
  const ui::Rect anchor = suggestionAnchorBounds(p, panel.first, w);
  p.suggestBelow = true;
  // Row heights grow with the text zoom but never shrink: at zoom 5 the heading is 22 * 1.5 = 33
  // high, at a negative zoom it stays at 22.
  const float x = std::max(1.0f, 1.0f + static_cast<float>(p.textZoom) / 10.0f);
  ui::Style layer;
  layer.absolute = true;
  layer.left = anchor.x;
  layer.top = anchor.y + anchor.h;
  layer.width = static_cast<float>(w);
  layer.height = static_cast<float>(h);
  layer.background = f.pal.bg;
  layer.radius = ui::Corners::All(12);
  layer.border_width = 1;
  layer.border_color = f.pal.sep;
  layer.padding = ui::Edges::All(6);
  layer.gap = 1;
  ui.Key("suggest-flyout-body");
  ui.Open(ui::Kind::Box, layer);
  {
    ui::Style head;
    head.axis = ui::Axis::Row;
    head.height = 22 * x;
    head.padding = {0, 8, 0, 8};
    head.align_items = ui::Align::Center;
    head.shrink = 0;
    ui.Key("suggest-heading");
    ui.Open(ui::Kind::Box, head);
    ui::TextStyle t = textAt(p, 11, f.pal.mutedText);
    t.weight = 700;
    ui.Text(p.tr("建议"), t);
    ui.Spacer();
    ui.Text("↑↓ · ⏎/⇥", textAt(p, 11, f.pal.mutedText));
    ui.Close();
  }
  // Without a focused or valid cursor the first suggestion is highlighted. The cursor itself is
  // left unchanged.
  const int focused = p.suggestFocused && p.suggestCursor >= 0 && p.suggestCursor < n ? p.suggestCursor : 0;
  const int first = qpSuggestionWindowFirst(n, focused);
  const int last = std::min(first + kQuickSuggestionRows, n);
  // Accepting waits until the layer is closed, so the filters do not change while the rows are
  // being drawn.
  std::optional<qpFilter> accepted;
  for (int i = first; i < last; ++i) {
    const qpFilter& s = list[static_cast<size_t>(i)];
    const bool on = i == focused;
    ui::Style rs;
    rs.axis = ui::Axis::Row;
    rs.height = 30 * x;
    rs.padding = {0, 8, 0, 8};
    rs.radius = ui::Corners::All(7);
    rs.gap = 6;
    rs.align_items = ui::Align::Center;
    rs.shrink = 0;
    if (on) rs.background = f.kit.Color("accent-600");
    std::string label = p.live && p.live->d ? filterLabel(*p.live->d, s.dimension, s.value, s.label) : s.label;
    ui.Key("suggest-" + s.dimension + s.value);
    auto b = fieldButton(ui, rs, p.tr("建议：") + label, f.field);
    if (!on && b.hovered) ui.Current().style.background = f.pal.raisedBg;
    const ui::Color ink = on ? f.kit.Color("text-on-accent") : f.pal.accent;
    ui::Style chip;
    chip.padding = {1, 7, 1, 7};
    chip.radius = ui::Corners::All(5);
    if (!on) chip.background = f.pal.raisedBg;
    ui::TextStyle ct = textAt(p, 12.5f, ink);
    ct.weight = 700;
    ui.Text(label, ct, chip);
    // Gives each known dimension its display name. For any other dimension `dim` stays empty, and
    // its text still fills the space up to the keycap.
    static constexpr std::pair<std::string_view, std::string_view> kDims[] = {
        {"favorite", "收藏"}, {"type", "类型"},   {"tag", "标签"},
        {"source", "设备"},   {"time", "时间"},   {"extension", "扩展名"}};
    std::string dim;
    for (auto [d, name] : kDims) {
      if (d == s.dimension) dim = p.tr(name);
    }
    ui::Style grow;
    grow.grow = 1;
    grow.min_width = 0;
    ui.Text(dim, textAt(p, 11.5f, on ? f.kit.Color("text-on-accent") : f.pal.mutedText), grow);
    qpKeycap(ui, on ? "⏎" : "⇥", f.pal);
    ui.Close();
    if (b.hovered && !(p.suggestFocused && p.suggestCursor == i) && ui.pointer_inside()) {
      // The row under a moving pointer becomes the focused suggestion.
      if (p.pointerKnown && (ui.pointer_x() != p.pointerX || ui.pointer_y() != p.pointerY)) {
        p.suggestFocused = true;
        p.suggestCursor = i;
      }
    }
    if (b.activated) accepted = s;
  }
  // Counts what lies below the window: with 12 suggestions and `last` at 8, four more are
  // announced. Suggestions above the window are not included.
  if (n - last > 0) {
    ui::Style ms;
    ms.height = 22 * x;
    ms.padding = {0, 8, 0, 8};
    ms.justify = ui::Align::Center;
    ms.shrink = 0;
    std::string more = p.tr("还有 %d 条");
    if (size_t at = more.find("%d"); at != std::string::npos) more.replace(at, 2, std::to_string(n - last));
    ui.Key("suggest-more");
    ui.Text(more, textAt(p, 11, f.pal.mutedText), ms);
  }
  ui.Close();
  if (accepted) p.accept(*accepted);
}

}  // namespace

// The colours are given by position, so their order must follow the members of qpPalette.
qpPalette qpPaletteFor(const desktopkit::Kit& kit) {
  return {kit.Color("background-primary-default"), kit.Color("text-primary"),
          kit.Color("background-tertiary-default"), kit.Color("text-secondary"),
          kit.Color("separator-border"),           kit.Color("accent-500"),
          kit.Color("text-white"),                 kit.Color("accent-600"),
          kit.Color("text-on-accent")};
}

// Draws a small key label. It has no access to the panel state, so its size does not follow the
// text zoom.
void qpKeycap(ui::Ui& ui, std::string_view label, const qpPalette& pal) {
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.min_width = 18;
  s.height = 18;
  s.padding = {0, 5, 0, 5};
  s.radius = ui::Corners::All(4);
  s.background = pal.raisedBg;
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Center;
  s.shrink = 0;
  ui.Open(ui::Kind::Box, s);
  ui::TextStyle t;
  t.family = "monospace";
  t.size = 10.5f;
  t.color = pal.mutedText;
  t.single_line = true;
  ui.Text(std::string(label), t);
  ui.Close();
}

// Splits a title into runs of marked and plain text. It works on code points throughout, because
// the stored highlight ranges and the local match are compared with the same index.
std::vector<ui::Span> qpMarkedSpans(std::string_view query, bool active, bool pending, const qpEntry& e,
                                    ui::Color title, ui::Color secondary) {
  (void)secondary;
  std::vector<char32_t> text = runes(e.title);
  for (auto& c : text) {
    // A line break becomes one blank, which keeps the title on one line without shifting any
    // position.
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::vector<char32_t> needle = runes(trimmed(query));
  for (auto& c : needle) c = lower(c);
  std::vector<char32_t> hay = text;
  for (auto& c : hay) c = lower(c);
  const ui::Color mark = times(title, active ? 0.3f : 0.22f);
  // Stored ranges belong to a finished search. While one is pending, the typed query is matched in
  // the title instead.
  const bool ranges = !pending && !e.highlights.empty();
  std::vector<ui::Span> out;
  size_t markEnd = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    bool marked;
    if (ranges) {
      marked = std::any_of(e.highlights.begin(), e.highlights.end(), [&](const auto& r) {
        // The ranges include the first position and exclude the second: {1, 3} marks the second
        // and third characters.
        return r.first <= static_cast<int64_t>(i) && static_cast<int64_t>(i) < r.second;
      });
    } else {
      if (!needle.empty() && i + needle.size() <= hay.size() &&
          std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<long>(i))) {
        // A match found inside an earlier one extends the mark: "aa" in "aaa" sets the end to 2,
        // then to 3, so all three are marked.
        markEnd = i + needle.size();
      }
      marked = i < markEnd;
    }
    // Neighbours with the same marking join the last span: "abcd" with the query "bc" gives "a",
    // "bc" and "d".
    if (!out.empty() && (out.back().background.has_value() == marked)) {
      appendRune(out.back().text, text[i]);
      continue;
    }
    ui::Span s;
    s.color = title;
    if (marked) {
      s.background = mark;
      s.radius = 3;
      s.pad_x = 1.5f;
    }
    appendRune(s.text, text[i]);
    out.push_back(std::move(s));
  }
  return out;
}

// Gives the single non-blank line of the text as it stands, with any directories. Several lines
// give an empty string, and none falls back to the title.
std::string qpSingleFileName(const qpEntry& e) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= e.text.size()) {
    size_t end = e.text.find('\n', start);
    if (end == std::string::npos) end = e.text.size();
    if (std::string line = trimmed(std::string_view(e.text).substr(start, end - start)); !line.empty()) {
      names.push_back(line);
    }
    start = end + 1;
  }
  if (names.size() > 1) return {};
  if (names.size() == 1) return names[0];
  return trimmed(e.title);
}

// Takes the extension of the first non-blank line, or of the title if there is none. "/x/scan.pdf"
// gives "PDF" and "a.tar.gz" gives "GZ". Extensions above five bytes or with other than letters
// and digits give no badge.
std::string qpFileExtensionBadge(const qpEntry& e) {
  std::string name;
  size_t start = 0;
  while (start <= e.text.size() && name.empty()) {
    size_t end = e.text.find('\n', start);
    if (end == std::string::npos) end = e.text.size();
    name = trimmed(std::string_view(e.text).substr(start, end - start));
    start = end + 1;
  }
  if (name.empty()) name = trimmed(e.title);
  // Directories go first, so the dot in "/v1.2/readme" is not taken for the start of an extension.
  if (size_t slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  // Rules out names with no dot, hidden files such as ".profile" and names that end in a dot.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string ext = name.substr(dot + 1);
  if (ext.size() > 5) return {};
  for (char& c : ext) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return {};
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return ext;
}

// Names the target when pasting is possible and otherwise offers to copy. targetName may be unset;
// the label then ends without a name.
std::string pasteTargetLabel(const quickPanelState& p) {
  if (!p.live || !p.live->system || !p.live->system->CanPaste()) return p.tr("复制到剪贴板");
  return p.tr("粘贴到 ") + (p.targetName ? p.targetName() : std::string());
}

// Moves the window by the least that shows the selection. With 20 rows, 8 of them visible and the
// top at 0, selecting row 9 gives 9 - 8 + 1 = 2.
int qpListTop(int top, int selected, int visibleRows, int rows) {
  if (selected < top) top = selected;
  if (selected >= top + visibleRows) top = selected - visibleRows + 1;
  return std::clamp(top, 0, std::max(0, rows - visibleRows));
}

// Keeps at most maxLines lines and maxBytes bytes, not counting the ellipsis. With maxLines 2,
// "a\nb\nc" is cut at the second line break and gives "a\nb…".
std::string qpPreviewCut(std::string_view text, size_t maxBytes, int maxLines) {
  size_t end = std::min(text.size(), maxBytes);
  while (end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  int lines = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n' && ++lines == maxLines) {
      end = i;
      break;
    }
  }
  // Reached uncut, the text is returned whole and gets no ellipsis.
  if (end >= text.size()) return std::string(text);
  return std::string(text.substr(0, end)) + "…";
}

// Draws the previewed entry in the satellite's own window; it reads the panel state and leaves it
// unchanged in the code here.
void renderSatellite(ui::Ui& ui, quickPanelState& p, const qpFrameDeps& deps) {
  dk::Kit kit = desktopkit::For(deps.dark);
  const qpPalette pal = qpPaletteFor(kit);
  kit.Apply(ui);
  ui::Style root;
  root.width = ui.width();
  root.height = ui.height();
  root.background = pal.bg;
  root.border_width = 1;
  root.border_color = pal.sep;
  root.radius = ui::Corners::All(12);
  root.padding = ui::Edges::All(12);
  root.gap = 8;
  root.clip = true;
  ui.Key("quick-satellite");
  ui.Open(ui::Kind::Box, root);
  if (const qpEntry* e = p.visible ? p.previewEntry() : nullptr) {
    ui::Style head;
    head.axis = ui::Axis::Row;
    head.gap = 6;
    head.align_items = ui::Align::Center;
    head.shrink = 0;
    ui.Open(ui::Kind::Box, head);
    kit.Icon(ui, p.quickHasImagePreview(*e) ? std::string_view("image") : kindIcon(e->kind), 14, pal.mutedText);
    ui.Text(p.tr(e->kind), textAt(p, 11, pal.mutedText));
    ui.Spacer();
    ui.Text(e->age, textAt(p, 11, pal.mutedText));
    ui.Close();
    ui::TextStyle title = textAt(p, 14, pal.text);
    title.weight = 600;
    title.single_line = false;
    title.max_lines = 2;
    std::vector<char32_t> t = runes(e->title);
    std::string cutTitle;
    for (size_t i = 0; i < t.size() && i < 256; ++i) appendRune(cutTitle, t[i]);
    if (t.size() > 256) cutTitle += "…";
    ui.Key("preview-title");
    ui.Text(cutTitle, title);
    std::string body = e->text;
    const liveState* s = p.live ? p.live->mirror() : nullptr;
    if (s) {
      // Details from the mirror replace the entry's text when they hold any. A preview error,
      // tested next, replaces both.
      if (auto it = s->details.find(e->id); it != s->details.end() && !it->second.text.empty()) body = it->second.text;
    }
    if (!e->previewError.empty()) body = p.tr(e->previewError);
    ui::TextStyle bt = textAt(p, 12.5f, pal.text);
    bt.single_line = false;
    if (e->kind == kQuickCode) bt.family = "monospace";
    ui::Style bs;
    bs.grow = 1;
    bs.min_height = 0;
    ui.Key("preview-body");
    // The satellite does not scroll yet: only what its height shows is
    // laid out (a 64 KiB line takes Pango seconds).
    ui.Text(qpPreviewCut(body, 4096, 40), bt, bs);
  }
  ui.Close();
}

// Draws one frame of the panel. The timers run before the pending and loading flags are computed,
// and those before any drawing, so the whole frame sees one moment in time.
void renderPanel(ui::Ui& ui, quickPanelState& p, const qpFrameDeps& deps) {
  const runtime::Clock& clock = deps.clock ? *deps.clock : runtime::SystemClock();
  frame f{ui, p, deps, desktopkit::For(deps.dark), {}};
  // The palette needs the kit, so it is filled after the frame has been built with an empty one.
  f.pal = qpPaletteFor(f.kit);
  f.kit.Apply(ui);
  auto previousMeasure = p.measureText;
  // For this frame, text is measured with the window's own layout engine. The width of 10000 keeps
  // ordinary labels from wrapping. The function refers to `ui`, so the former one is put back at
  // the end.
  p.measureText = [&ui](std::string_view text, float size) {
    ui::TextStyle t;
    t.size = size;
    return ui.text().Layout(std::string(text), {}, t, 10000)->width();
  };
  const bool first = p.now == runtime::TimePoint{};
  const runtime::TimePoint now = clock.Now();
  // A default `now` marks a state that has not been drawn yet: its preview is scheduled afresh
  // from the current time.
  if (first) {
    p.now = now;
    p.previewDue = {};
    p.pendingPreview.clear();
    p.schedulePreview();
  }
  p.tick(now);
  // The foreground load's start, for the 120 ms before it shows.
  runtime::TimePoint& loadStart = ui.WindowState<runtime::TimePoint>("qp-load-start", {});
  const liveState* s = p.live ? p.live->mirror() : nullptr;
  if (s && s->loading) {
    if (loadStart == runtime::TimePoint{}) loadStart = now;
  } else {
    loadStart = {};
  }
  f.pending = searchPending(p);
  f.loading = loadingShown(p, loadStart);

  ui::Style root;
  root.width = ui.width();
  root.height = ui.height();
  root.background = f.pal.bg;
  root.border_width = 1;
  root.border_color = f.pal.sep;
  ui.Key("quick-panel");
  ui.Open(ui::Kind::Box, root);
  if (!p.visible) {
    ui::Style col;
    col.grow = 1;
    col.gap = 12;
    col.align_items = ui::Align::Center;
    col.justify = ui::Align::Center;
    ui.Open(ui::Kind::Box, col);
    ui.Text(p.tr("面板已关闭"), textAt(p, 15, f.pal.text));
    ui.Key("reopen");
    auto b = ui::ButtonBase(ui, {}, "button", false);
    ui.Text(p.tr("重新唤起"), textAt(p, 13, f.pal.accent));
    ui.Close();
    ui.Close();
    if (b.activated) {
      // Reopening starts from an unfiltered search. favoriteOnly is not reset here.
      p.visible = true;
      p.query.clear();
      p.kind.clear();
      p.chips.clear();
      p.applySearch();
      p.update();
    }
  } else {
    searchRow(f);
    std::string failure;
    if (p.live && p.live->system) {
      const Controller& c = *p.live->system;
      // A message counts as a failure if pasting is possible, nothing was sent and the user did
      // not cancel. Without one, the state's own pasteFailure is shown.
      if (c.CanPaste() && !c.Sent() && c.Message() != "已取消") failure = c.Message();
      if (failure.empty()) failure = p.pasteFailure;
    }
    // The results give up 24 for the failure line; 48 and 34 are the heights of the search row and
    // the footer.
    const float failureHeight = failure.empty() ? 0 : 24;
    resultArea(f, ui.height() - 48 - 34 - failureHeight);
    if (!failure.empty()) {
      ui::TextStyle t = textAt(p, 11, f.kit.Color("text-error-primary"));
      t.single_line = false;
      ui::Style fs;
      fs.padding = {5, 12, 5, 12};
      fs.shrink = 0;
      ui.Key("paste-failure");
      ui.Text(p.tr(failure), t, fs);
      ui.Current().role = "alert";
    }
    footer(f);
    // Drawn last so that it lies above the results. An open menu takes precedence over the
    // suggestions.
    if (!p.menu.empty()) actionMenu(f);
    else if (p.suggestOpen) suggestionLayer(f);
  }
  ui.Close();
  // Nothing else here would redraw the panel when a timer falls due. A deadline already past asks
  // for a frame in 1 ms.
  if (auto next = qpNextDeadline(p)) {
    double ms = std::chrono::duration<double, std::milli>(*next - now).count();
    ui.RequestFrameAfter(std::max(1.0, ms));
  }
  p.measureText = std::move(previousMeasure);
}

}  // namespace kivo::desktopui
