/*
 * Draws two layers of the quick panel, the action menu and the suggestion list, anew from the
 * panel state on each call. Buttons report clicks and hovering while they are being built, and the
 * answers are written straight back to that state or passed to runAction and accept. Boxes nest by
 * call order, so each one opened has to be closed before its sibling starts. The suggestion list
 * holds an accepted entry back until its layer is closed.
 */
#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/live.h"
#include "app/desktop/internal/desktopui/quick_panel_frame.h"
#include "app/desktop/internal/desktopui/quick_panel_host.h"
#include "app/desktop/internal/desktopui/quick_panel_keys.h"
#include "app/desktop/internal/desktopui/quick_panel_model.h"
#include "app/desktop/internal/desktopui/quick_panel_view.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopui::qpview {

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
  const auto rows = p.actions();
  for (size_t i = 0; i < rows.size(); ++i) {
    const qpAction& a = rows[i];
    // A cursor outside the list matches no row, so nothing is highlighted then.
    const bool focused = static_cast<int>(i) == p.cursor;
    ui::Style rs;
    rs.axis = ui::Axis::Row;
    rs.height = 28;
    rs.radius = ui::Corners::All(6);
    rs.padding = {0, 8, 0, 8};
    rs.gap = 6;
    rs.align_items = ui::Align::Center;
    if (focused) rs.background = f.pal.accent;
    // Disabled actions are faded but keep their place, so cursor positions still match the indexes
    // of p.actions(). The click check below ignores them.
    if (!a.enabled) rs.opacity = 0.45f;
    // Keyed by action id, not by index, so a row keeps its key when rows before it come or go.
    ui.Key("menu-" + a.id);
    // The row stays open after this call: the label and keycap that follow become its children,
    // and the Close after them ends it.
    auto b = fieldButton(ui, rs, p.tr(a.label), f.field);
    ui::Style grow;
    grow.grow = 1;
    grow.min_width = 0;
    ui.Text(p.tr(a.label), textAt(p, 12.5f, focused ? f.pal.white : f.pal.text), grow);
    if (!a.shortcut.empty()) qpKeycap(ui, a.shortcut, f.pal);
    ui.Close();
    if (b.activated && a.enabled) {
      // The cursor moves first, so the clicked row is already the current one when the action
      // runs.
      p.cursor = static_cast<int>(i);
      p.runAction(a.id);
    }
  }
  ui.Close();
}

void suggestionLayer(frame& f) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
  const auto [w, h] = suggestionFlyoutSize(p);
  // Leaves before any box is opened, so there is nothing to close, and suggestBelow keeps its
  // earlier value.
  if (w == 0 || h == 0) return;
  const std::vector<qpFilter> list = p.suggestions();
  const int n = static_cast<int>(list.size());
  const auto panel = qpPanelSize(p.windowZoom);
  const ui::Rect anchor = suggestionAnchorBounds(p, panel.first, w);
  p.suggestBelow = true;
  // Scale for the row heights, never below 1. A textZoom of 3 gives 1.3 and suggestion rows of 39;
  // a textZoom of -2 would give 0.8 and is raised to 1, so rows stay at 30. The layer's own height
  // comes from suggestionFlyoutSize, so a change to the heights here has to be matched there.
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
  // Falls back to the first row when the list has no focus or the cursor is out of range, for
  // example a cursor of 6 left over when only 4 suggestions remain.
  const int focused = p.suggestFocused && p.suggestCursor >= 0 && p.suggestCursor < n ? p.suggestCursor : 0;
  const int first = qpSuggestionWindowFirst(n, focused);
  // Rows first up to but not including last are drawn; the clip to n keeps a short list from being
  // read past its end.
  const int last = std::min(first + kQuickSuggestionRows, n);
  std::optional<qpFilter> accepted;
  for (int i = first; i < last; ++i) {
    const qpFilter& s = list[static_cast<size_t>(i)];
    // Both numbers index the whole list, not the visible window, so the highlight stays right when
    // first is above 0.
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
    // The suggestion's own label is the fallback when there is no window state to name the value
    // with.
    std::string label = p.live && p.live->d ? filterLabel(*p.live->d, s.dimension, s.value, s.label) : s.label;
    ui.Key("suggest-" + s.dimension + s.value);
    auto b = fieldButton(ui, rs, p.tr("建议：") + label, f.field);
    // Hovering is known only once the button exists, so the background is changed afterwards on
    // the row that is still open.
    if (!on && b.hovered) ui.Current().style.background = f.pal.raisedBg;
    const ui::Color ink = on ? f.kit.Color("text-on-accent") : f.pal.accent;
    ui::Style chip;
    chip.padding = {1, 7, 1, 7};
    chip.radius = ui::Corners::All(5);
    if (!on) chip.background = f.pal.raisedBg;
    ui::TextStyle ct = textAt(p, 12.5f, ink);
    ct.weight = 700;
    ui.Text(label, ct, chip);
    static constexpr std::pair<std::string_view, std::string_view> kDims[] = {
        {"favorite", "收藏"}, {"type", "类型"},   {"tag", "标签"},
        {"source", "设备"},   {"time", "时间"},   {"extension", "扩展名"}};
    // Stays empty for a dimension not in the table; the growing text is still added, so the layout
    // of the row does not depend on a match.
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
  // Counts only the rows after the visible window, not those scrolled out above it: with 12
  // suggestions and last at 8 it says 4.
  if (n - last > 0) {
    ui::Style ms;
    ms.height = 22 * x;
    ms.padding = {0, 8, 0, 8};
    ms.justify = ui::Align::Center;
    ms.shrink = 0;
    std::string more = p.tr("还有 %d 条");
    // The number is put in by hand, so a translation without "%d" is shown as it is instead of
    // failing.
    if (size_t at = more.find("%d"); at != std::string::npos) more.replace(at, 2, std::to_string(n - last));
    ui.Key("suggest-more");
    ui.Text(more, textAt(p, 11, f.pal.mutedText), ms);
  }
  ui.Close();
  // Accepting waits until the layer is complete, since it may change the very state the rows were
  // drawn from. accepted is a copy, so it does not depend on that state.
  if (accepted) p.accept(*accepted);
}

}  // namespace kivo::desktopui::qpview
