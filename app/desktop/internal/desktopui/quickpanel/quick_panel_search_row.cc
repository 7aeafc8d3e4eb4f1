#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_frame.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_host.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_keys.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_model.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_view.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopui::qpview {
namespace {

// The placeholder names every prefix the field takes, and in most
// languages it is wider than the field beside the panel's buttons at the
// field's size: cut, it would hide the prefixes it is there to name, and
// the field holds one line. One that does not fit is drawn smaller, in
// half steps down to `smallest`, on its one line; every translation is
// short enough to fit there at that size. The room is the field's by the
// last layout, and the typed text keeps its size.
ui::TextStyle placeholderStyle(ui::Ui& ui, const ui::TextInputState& st, const std::string& placeholder,
                               ui::TextStyle style, float smallest) {
  const ui::Style& in = ui.Current().style;
  const float room = st.bounds.w - in.padding.left - in.padding.right - 2 * in.border_width;
  if (room <= 0) return style;
  style.single_line = true;
  auto width = [&] { return std::ceil(ui.text().Layout(placeholder, {}, style, ui::kNone)->width()); };
  const float full = width();
  if (full <= room) return style;
  // A line's width follows its size: the half step that should fit first,
  // then down from there until one does.
  style.size = std::max(smallest, std::floor(style.size * room / full * 2) / 2);
  while (style.size > smallest && width() > room) style.size = std::max(smallest, style.size - 0.5f);
  return style;
}

// The filter chips before the field; a click removes its chip.
void searchChips(frame& f) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
  int removeChip = -1;
  for (size_t i = 0; i < p.chips.size(); ++i) {
    const qpFilter& c = p.chips[i];
    std::string label = p.live && p.live->view ? p.live->view->filterLabel(c.dimension, c.value, c.label) : c.label;
    ui::Style chip;
    chip.axis = ui::Axis::Row;
    chip.height = 24;
    chip.padding = {0, 8, 0, 8};
    chip.radius = ui::Corners::All(6);
    chip.background = f.pal.raisedBg;
    chip.shrink = 0;
    chip.align_items = ui::Align::Center;
    ui.Key(c.dimension + c.value);
    auto b = fieldButton(ui, chip, p.tr("移除 ") + label, f.field);
    ui.Text(label, textAt(p, 12.5f, f.pal.accent));
    ui.Close();
    if (b.activated) removeChip = static_cast<int>(i);
  }
  if (removeChip >= 0) {
    p.chips.erase(p.chips.begin() + removeChip);
    p.queryChanged();
    p.suggestOpen = false;
  }
}

// The field: the keyboard map sees every key before the input does.
void searchField(frame& f) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
  ui::Style in;
  in.axis = ui::Axis::Row;
  in.height = 32;
  in.grow = 1;
  in.min_width = 0;
  in.align_items = ui::Align::Center;
  ui::TextInputHooks hooks;
  std::string text = p.query;
  const bool readOnly = !p.menu.empty();
  // The field's selection as each key arrives (the base keeps it there).
  ui::TextRange sel;
  hooks.selection = &sel;
  hooks.key = [&f, &text, &sel](const ui::InputEvent& e) {
    quickPanelState& st = f.p;
    qpKeyPress k{e.mods, e.key, false};
    if (qpWindowShortcut(st, k)) return true;
    if (qpRawKey(st, k, !sel.empty())) return true;
    if (qpIsTextEntry(k)) return !st.menu.empty();
    auto chars = [&](size_t at) { return static_cast<int>(qpCodePoints(std::string_view(text).substr(0, at))); };
    bool used = qpTextKey(st, k, {text, chars(sel.start), chars(sel.end)}, f.deps.shortcuts,
                          f.deps.clock ? *f.deps.clock : runtime::SystemClock());
    text = st.query;
    return used;
  };
  // The toolkit's input method delivers Space as typed text, never as a
  // key press: a lone space where Space marks a row is that key.
  hooks.text = [&f, &sel](const ui::InputEvent& e) {
    if (e.text != " ") return false;
    quickPanelState& st = f.p;
    const qpKeyPress k{f.ui.KeyHeld("shift") ? static_cast<uint32_t>(ui::kShift) : 0u, "Space", e.repeat};
    if (!qpRawKey(st, k, !sel.empty())) return false;
    st.suppressSpaceText = false;  // the space is consumed here
    return true;
  };
  hooks.select_all = std::exchange(p.selectQuery, false);
  ui.Key("search");
  ui::TextInputState st = ui::TextInputBase(ui, &text, in, false, readOnly, 4096, hooks);
  f.field = st.id;
  ui.Current().label = p.tr("搜索快捷面板");
  p.searchInputBounds = st.bounds;
  if (!ui.focused()) ui.Focus(st.id);
  ui::TextStyle ts = textAt(p, 15, f.pal.text);
  const bool empty = text.empty();
  const std::string placeholder = p.tr("搜索，或输入 # 标签  / 类型  @ 设备  on: 时间");
  ui::TextStyle shown = ts;
  if (empty) shown = placeholderStyle(ui, st, placeholder, textAt(p, 15, f.pal.mutedText), textAt(p, 10, f.pal.mutedText, /*scale=*/false).size);
  ui::TextInputLine(ui, st, empty ? placeholder : text, empty ? 0 : st.caret, shown, f.pal.accent);
  ui.Close();
  if (st.changed) qpTextChanged(p, text);
  else if (text != p.query && p.menu.empty()) p.query = text;
}

// The count of the rows listed, "+" while more can be loaded; dimmed
// while a newer result is pending.
void resultCount(frame& f) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
  const bool suggesting = !p.suggestions().empty();
  const liveState* s = p.live ? p.live->mirror() : nullptr;
  const bool more = s && !s->history.cursor.empty();
  std::string n = fmt::format("{}{}", p.rows.size(), more ? "+" : "");
  std::string label = p.tr(suggesting ? "%d 条文字匹配" : "%d 条");
  if (size_t at = label.find("%d"); at != std::string::npos) label.replace(at, 2, n);
  double a = ui.Animate("qp-cnt-a", f.pending ? 0.45 : 1.0, 140, kEaseOut);
  ui::Style cs;
  cs.shrink = 0;
  cs.opacity = static_cast<float>(a);
  ui.Key("qp-count");
  ui.Text(label, textAt(p, 12, f.pal.mutedText), cs);
}

// The favourites toggle, starred and labelled while on.
void favoritesToggle(frame& f) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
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

// The type button with its Tab keycap; a click steps the type.
void typeButton(frame& f) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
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

}  // namespace

void searchRow(frame& f) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
  ui::Style row = fixedRow({0, 14, 0, 14}, 8);
  row.height = 48;
  ui.Key("search-row");
  ui.Open(ui::Kind::Box, row);
  if (f.loading) {
    ui.Key("search-spin");
    ui::Spinner(ui, 16, f.pal.accent);
  } else {
    f.kit.Icon(ui, "search", 16, f.pal.text);
  }
  searchChips(f);
  searchField(f);
  if (filtered(p)) resultCount(f);
  favoritesToggle(f);
  typeButton(f);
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

}  // namespace kivo::desktopui::qpview
