// The Quick Panel's frame: the view the panel window runs every frame. It
// runs the session's timers, draws the search row (chips, the field with
// the keyboard map, count, favourites, type and clear buttons), the result
// rows or the three-column image wall, the loading and empty views, the
// paste-failure line and the footer. Only the rows in view are built, so a
// frame costs the same for fifty or fifty thousand results.
//
// Thread-safety: the panel window's UI thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/live_quick.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/desktopkeys/desktopkeys.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {

// The panel's nine colours for the frame's light or dark mode.
struct qpPalette {
  ui::Color bg, text, raisedBg, mutedText, sep, accent, white, accentStrong, onAccent;
};
qpPalette qpPaletteFor(const desktopkit::Kit& kit);

inline constexpr float kQuickRowHeight = 30;

// What the frame needs beyond the session.
struct qpFrameDeps {
  const runtime::Clock* clock = nullptr;  // the system clock when null
  desktopkeys::Overrides shortcuts;       // desktop.shortcuts
  bool dark = false;
  bool focused = false;  // the panel window has the keyboard
  std::string summonChord;  // the chord that opens the panel, for the empty view's hint
};

// Draws one frame of the panel into `ui` (the root fills the window).
void renderPanel(ui::Ui& ui, quickPanelState& p, const qpFrameDeps& deps);

// The preview satellite's content for `previewEntry`: kind, title (256
// code points at most) and the text, cut with "…" to what the satellite
// shows, so a huge item costs the same as a small one. Nothing is drawn
// without a preview entry.
void renderSatellite(ui::Ui& ui, quickPanelState& p, const qpFrameDeps& deps);
// `text` cut after `maxBytes` bytes (on a character boundary) or
// `maxLines` lines, with "…" when anything was cut.
std::string qpPreviewCut(std::string_view text, size_t maxBytes, int maxLines);

// One key-cap chip.
void qpKeycap(ui::Ui& ui, std::string_view label, const qpPalette& pal);

// The styled spans of a row title: the typed query marked (or, when the
// search is not pending and the row has them, the service's ranges).
std::vector<ui::Span> qpMarkedSpans(std::string_view query, bool active, bool pending, const qpEntry& e,
                                    ui::Color title, ui::Color secondary);
// The one file name of a file row ("" for several), and its extension
// badge ("PDF"; "" when there is none that fits).
std::string qpSingleFileName(const qpEntry& e);
std::string qpFileExtensionBadge(const qpEntry& e);
// Where Enter puts the item, for the footer.
std::string pasteTargetLabel(const quickPanelState& p);
// The first row of the list window that keeps `selected` in a view of
// `visibleRows` rows, starting from `top`.
int qpListTop(int top, int selected, int visibleRows, int rows);

}  // namespace kivo::desktopui
