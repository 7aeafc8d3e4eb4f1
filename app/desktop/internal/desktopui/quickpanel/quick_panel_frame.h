// The pieces one panel frame is drawn from, shared by the files that draw
// it: quick_panel_view.cc (the frame, its footer and the helpers below),
// quick_panel_search_row.cc, quick_panel_rows.cc (rows, image wall, empty
// and loading views), quick_panel_menus.cc (the suggestion flyout's
// content) and quick_panel_satellite.cc. Nothing outside the
// panel's view includes it.
//
// Thread-safety: the panel window's UI thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/mirror/live_quick.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_view.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui::qpview {

namespace dk = desktopkit;

inline constexpr ui::CubicBezier kEaseOut = kQuickEaseOut;

// `c` with its alpha multiplied by `f`.
ui::Color times(ui::Color c, float f);
// `size` at the panel's text zoom.
float scaled(const quickPanelState& p, float size);
// A one-line text style, at the text zoom unless `scale` is false.
ui::TextStyle textAt(const quickPanelState& p, float size, ui::Color color, bool scale = true);
// A query, type, chip or the favourites filter narrows the rows.
bool filtered(const quickPanelState& p);
// A query change waits for its debounce or the first page is loading.
bool searchPending(const quickPanelState& p);
// The foreground load has run for 120 ms or more.
bool loadingShown(const quickPanelState& p, runtime::TimePoint loadStart);
std::vector<char32_t> runes(std::string_view s);
void appendRune(std::string& s, char32_t c);
char32_t lower(char32_t c);
std::string trimmed(std::string_view s);
// A button that leaves the keyboard in the search field.
ui::ButtonState fieldButton(ui::Ui& ui, const ui::Style& style, std::string_view label, uint64_t field);
std::string_view kindIcon(std::string_view kind);
// A row that never shrinks, `padding` inside, its items centred across it
// `gap` apart: the search row, the footer and the header lines.
ui::Style fixedRow(ui::Edges padding, float gap);

// For one frame, the session measures its texts with this window's text
// engine; the measurer it had before is back when the frame ends, however
// it ends.
class measureScope {
 public:
  measureScope(ui::Ui& ui, quickPanelState& p);
  ~measureScope();
  measureScope(const measureScope&) = delete;
  measureScope& operator=(const measureScope&) = delete;

 private:
  quickPanelState& p_;
  decltype(quickPanelState::measureText) previous_;
};

// One panel frame's context.
struct frame {
  ui::Ui& ui;
  quickPanelState& p;
  const qpFrameDeps& deps;
  dk::Kit kit;
  qpPalette pal;
  uint64_t field = 0;
  bool pending = false;
  bool loading = false;
};

void searchRow(frame& f);
// The rows, the image wall, or the loading or empty view, in `height`.
void resultArea(frame& f, float height);
void footer(frame& f);
// The satellite's multi-select view (quick_panel_multi_view.cc): header,
// queue or its empty state, merge box and footer, filling the satellite.
void renderMultiSatellite(ui::Ui& ui, quickPanelState& p, const qpFrameDeps& deps, const dk::Kit& kit);

}  // namespace kivo::desktopui::qpview
