/*
 * Draws the suggestion list as a flyout of its own, one whole frame per call, and turns the
 * pointer into changes of the panel's state. The size from suggestionFlyoutSize decides whether
 * there is a list at all; at 0 by 0 just the background is drawn. Otherwise a window of rows
 * around the focused suggestion is drawn between a heading and a line that counts the rest.
 * Hovering moves the same suggestFocused and suggestCursor that the arrow keys move. A click is
 * kept until the element tree is closed and is then handed to accept, which edits the query and
 * the chips.
 */
#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_frame.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_host.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_keys.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_model.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_view.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopui {

using namespace qpview;

void renderSuggestions(ui::Ui& ui, quickPanelState& p, const qpFrameDeps& deps) {
  frame f{ui, p, deps, desktopkit::For(deps.dark), {}};
  f.pal = qpPaletteFor(f.kit);
  f.kit.Apply(ui);
  ui::Style root;
  root.width = ui.width();
  root.height = ui.height();
  root.background = f.pal.bg;
  ui.Key("suggest-flyout");
  ui.Open(ui::Kind::Box, root);
  const auto [w, h] = suggestionFlyoutSize(p);
  // The row the pointer was over in the last frame: a row becomes the
  // focused suggestion on the first frame the pointer is over it.
  int& hoveredBefore = ui.WindowState<int>("qp-suggest-hovered", -1);
  // Stays -1 when no row is hovered, so a pointer that leaves a row and comes back counts as
  // arriving again.
  int hoveredNow = -1;
  std::optional<qpFilter> accepted;
  if (w > 0 && h > 0) {
    // A copy, so the indices used below keep fitting the list until the frame is drawn.
    const std::vector<qpFilter> list = p.suggestions();
    const int n = static_cast<int>(list.size());
    // Row heights grow with the text but do not shrink below their base: textZoom 4 gives 1.4 and
    // a 42 high row, textZoom -3 gives 1 and not 0.7.
    const float x = std::max(1.0f, 1.0f + static_cast<float>(p.textZoom) / 10.0f);
    ui::Style body;
    body.grow = 1;
    body.padding = ui::Edges::All(6);
    body.gap = 1;
    ui.Key("suggest-flyout-body");
    ui.Open(ui::Kind::Box, body);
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
    // Without a valid focused suggestion the first one is drawn as focused, which is also the one
    // that Tab accepts then.
    const int focused = p.suggestFocused && p.suggestCursor >= 0 && p.suggestCursor < n ? p.suggestCursor : 0;
    const int first = qpSuggestionWindowFirst(n, focused);
    const int last = std::min(first + kQuickSuggestionRows, n);
    // Counts the entries after the window: with 8 suggestions and the first one focused, last is 5
    // and the line says 3.
    auto more = [&] {
      if (n - last <= 0) return;
      ui::Style ms;
      ms.height = 22 * x;
      ms.padding = {0, 8, 0, 8};
      ms.justify = ui::Align::Center;
      ms.shrink = 0;
      std::string text = p.tr("还有 %d 条");
      // The number is put in by hand because the translated text is known at run time; a
      // translation without %d is shown as it is.
      if (size_t at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(n - last));
      ui.Key("suggest-more");
      ui.Text(text, textAt(p, 11, f.pal.mutedText), ms);
    };
    auto row = [&](int i) {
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
      std::string label = p.live && p.live->view ? p.live->view->filterLabel(s.dimension, s.value, s.label) : s.label;
      // The key is made from the condition and not from the index, so it stays the same when the
      // window moves and the row lands elsewhere.
      ui.Key("suggest-" + s.dimension + s.value);
      // The flyout never holds the keyboard: the search field keeps it.
      ui::ButtonState b = ui::ButtonBase(ui, rs, "button", false);
      ui.Current().label = p.tr("建议：") + label;
      ui.Current().keep_focus = true;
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
          {"favorite", "收藏"}, {"type", "类型"}, {"tag", "标签"},
          {"source", "设备"},   {"time", "时间"}, {"extension", "扩展名"}};
      std::string dim;
      // A dimension that is not in the table leaves the caption empty; the row is still drawn and
      // can be clicked.
      for (auto [d, name] : kDims) {
        if (d == s.dimension) dim = p.tr(name);
      }
      ui::Style grow;
      grow.grow = 1;
      grow.min_width = 0;
      ui.Text(dim, textAt(p, 11.5f, on ? f.kit.Color("text-on-accent") : f.pal.mutedText), grow);
      qpKeycap(ui, on ? "⏎" : "⇥", f.pal);
      ui.Close();
      if (b.hovered && ui.pointer_inside()) {
        hoveredNow = i;
        // Reacting to the arrival and not to the hover itself lets the arrow keys move the focus
        // away while the pointer rests on a row.
        if (hoveredBefore != i) {
          p.suggestFocused = true;
          p.suggestCursor = i;
          // The row was drawn before it took the focus: draw it again.
          ui.RequestFrameAfter(1);
        }
      }
      if (b.activated) accepted = s;
    };
    // The best suggestion sits next to the search field: first below it,
    // last above it.
    if (p.suggestBelow) {
      for (int i = first; i < last; ++i) row(i);
      more();
    } else {
      more();
      // Drawn from the last index down to the first, which puts the best suggestion at the bottom,
      // next to the field, and the count line at the far end.
      for (int i = last - 1; i >= first; --i) row(i);
    }
    ui.Close();
  }
  ui.Close();
  hoveredBefore = hoveredNow;
  // Applied after the last Close, so the query, the chips and the suggestion list do not change
  // while rows are still being drawn from them.
  if (accepted) {
    p.accept(*accepted);
    p.update();
  }
}

}  // namespace kivo::desktopui
