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
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/mirror/live_quick.h"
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

// The suggestion flyout's content, filling its own window beside the
// panel: a heading, at most five suggestions around the focused one and a
// line counting the rest, the best suggestion next to the search field
// (first when the flyout lies below it, last above). The row the pointer
// enters becomes the focused suggestion; a click accepts its condition.
// The flyout never takes the keyboard: the panel's field keeps it.
void renderSuggestions(ui::Ui& ui, quickPanelState& p, const qpFrameDeps& deps);

// The preview satellite's content for `previewEntry`: a header (the
// source application, kind, age and device), then the text, code or file
// list in a scroll container of its own per entry, or the picture fitted
// or at its actual size with dragging to pan. The text is cut with "…" at
// kQuickPreviewBytes / kQuickPreviewLines, and only the lines that meet
// the viewport are laid out, so a huge item costs the same as a small
// one. While the action menu is open it is the satellite's content: a row
// per action, the keyboard's row marked, a click running its row (the
// keys stay with the panel's field). The queue view in multi-select.
// Nothing is drawn without any of these. The frame ends by checking the
// size it wants against the one its host gave it (onUpdate when they
// differ).
void renderSatellite(ui::Ui& ui, quickPanelState& p, const qpFrameDeps& deps);
inline constexpr size_t kQuickPreviewBytes = 64 * 1024;
inline constexpr int kQuickPreviewLines = 500;

// The lines of a scrolled body that meet the viewport: [first, last), the
// space above `first` and below `last - 1`, and the whole height. Lines
// are `heights` tall with `gap` between them; `top` is the viewport's top
// in body coordinates.
struct qpLineWindow {
  int first = 0, last = 0;
  float before = 0, after = 0, total = 0;
};
qpLineWindow qpVisibleLines(const std::vector<float>& heights, float gap, float top, float viewport);

// An image pan kept inside the picture: each axis within
// ± max(0, (natural - area) / 2).
std::pair<float, float> qpClampImagePan(float x, float y, float naturalW, float naturalH, float areaW, float areaH);
// The format label of an image preview: a file row's extension badge
// ("PNG" when it has none), else the picture's media type without
// "image/" in upper case, "PNG" when there is none.
std::string qpImageFormatLabel(const qpEntry& e, std::string_view mediaType);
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

// The satellite's size for what it shows now, in whole logical pixels:
// 400 wide × the window zoom (the action menu 380); an image 310 high, a
// text, code or file preview as tall as its header and body wrapped at the
// satellite's width, the menu as tall as its rows, the queue as its view,
// within 104 .. 480 × the window zoom. A satellite that stays where it was
// mapped (stableSatellite) keeps 400 by 366 × the window zoom outside the
// action menu, the maximum in multi-select. During a panel or satellite
// frame (measureText set) the texts are measured and the size kept with
// its key; asked between frames, the kept size serves while the key is
// the same, and an estimate stands in after a change until a frame
// measures again (an estimate is never kept).
std::pair<int, int> satelliteSize(quickPanelState& p);
// Everything the size follows from, for what the satellite shows now.
qpSatelliteSizeKey satelliteSizeKey(const quickPanelState& p);
// The size itself, its heights within [minHeight, maxHeight]; `scale` is
// the window zoom's.
std::pair<int, int> computeSatelliteSize(const quickPanelState& p, int minHeight, int maxHeight, float scale);
// The height of `text` wrapped at `width`: measured with measureText when
// set (and positive), else estimated; `limit` for a text too long to
// measure (more than 12000 code points, or 80 line feeds or more); 0 for
// an empty one.
float measureTextHeight(const quickPanelState& p, std::string_view text, std::string_view font, int weight,
                        float width, float size, float limit);
// The band of the panel (width × height, panel coordinates) the satellite
// lines up beside: the active row (or, before any row was laid out, the
// first row's place), kept inside the result list; the whole panel for a
// satellite that stays where it was mapped and for the multi-select view.
ui::Rect satelliteAnchorBounds(const quickPanelState& p, int width, int height);
// The multi-select view's action buttons (merge and paste, merge and
// copy, Floating Stack) take one line when all three labels fit `width`,
// two when the last two do, else three; `scale` is the text zoom.
int multiFooterActionRows(const quickPanelState& p, int count, float width, float scale);
// One action button's width: its label at 12 × scale, the content gap,
// its key cap and the button's padding.
float multiFooterActionWidth(const quickPanelState& p, std::string_view label, std::string_view keycap, float gap,
                             float scale);
// The multi-select footer's count ("已选 %d 项（按勾选顺序）" with `count`)
// shares its line with the clear and actions buttons when all three fit
// `width`: 1; otherwise the count takes a line of its own above the
// buttons: 2. `actionsHint` is the actions button's key cap (empty: none).
int multiFooterTopLines(const quickPanelState& p, int count, float width, float scale, std::string_view actionsHint);
// The multi-select view's height at satellite width `width`, within
// [minHeight, maxHeight]: header, queue rows, separator chips, the merged
// text (at most four lines) or the reason, and the footer's lines.
int multiSatelliteHeight(const quickPanelState& p, float width, int minHeight, int maxHeight, float scale);
// The lines the six separator chips wrap onto at `width`.
int measureSeparatorChipRows(const quickPanelState& p, float width, float scale);
// The height of `text` wrapped at `width` at font size `size`, without a
// layout: each line advances a whole em for a Han, kana, Hangul or
// full-width character and 0.6 em for any other, and takes
// ceil(advance / width) lines (an empty one, one); 1.45 em a line.
float estimateWrappedTextHeight(std::string_view text, float width, float size);

}  // namespace kivo::desktopui
