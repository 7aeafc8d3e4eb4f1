// The history workspace: the main window's default workspace, drawn every
// frame from the view state and its mirror (live.h).
//
// This header holds the list and grid of the history window and what they
// are made of: day groups as runs of consecutive entries, the row and card
// of an entry, the excerpt and the search-hit terms, the sidebar's count of
// all items, and the loading skeletons. Every operation runs on the UI
// thread inside the frame and reads only what the mirror already holds;
// pages and details are asked of the mirror, which loads them on its tasks.
//
// Bounds that keep a frame's cost independent of the content: an excerpt
// is made from at most kExcerptPrefix bytes of a body, once per content
// (cached by id under the list's element); at most kMaxHighlightTerms terms
// are marked; the widgets build elements only for the rows that meet the
// viewport, keyed by history id.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/grid_items.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/list_common.h"
#include "app/desktop/internal/desktopkit/list_item.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct historyView;

inline constexpr size_t kExcerptPrefix = 2048;
inline constexpr size_t kMaxHighlightTerms = 32;

// --- list and grid ---

// The kit's content kind of an entry's kind ("image", "files",
// "directory", "directory_reference", "code"; anything else is text).
desktopkit::ContentKind historyContentKind(std::string_view kind);
// Day groups of `rows` in order: a new group wherever the first word of
// the date changes, so two runs of one day are two groups. Titles are
// translated ("今天", "昨天"), IDs stay the day word; Trailing is "%d 项".
std::vector<desktopkit::ListGroup> historyDayGroups(const historyView& v, const std::vector<entry>& rows);
// The time a row shows under its day header: the date without a leading
// "今天 " or "昨天 ".
std::string_view historyTimeText(std::string_view date);
// The excerpt line of a list row, from a bounded prefix of the body.
std::string listRowExcerpt(std::string_view title, const entry& e);
// Terms to mark as search hits: the service's hit ranges over the preview
// (or title), else the plain words of the search text `query`;
// case-insensitively distinct, in order of appearance, at most
// kMaxHighlightTerms.
std::vector<std::string> historyHighlightTerms(std::string_view query, const entry& e);
// The all-items count: the known count, else the held number and "+" while
// more pages exist, "" before the first page, else the held number.
std::string historyCountLabel(const historyView& v);
// The entry's size as its rows, cards and fact cards show it ("%d B",
// "%.1f KB" up to "TB"), from the mirror's item's byte count; "" when
// unknown or without a mirror.
std::string historySizeText(const liveState* live, const entry& e);
// The tag chips of an entry (built-in tags have none; unknown ids grey).
std::vector<desktopkit::GridTag> historyTagChips(const historyView& v, const entry& e);
// A list row and a grid card of an entry. Their actions hold only the
// entry's id (and the window's fields and hooks they use), never a copy
// of the entry.
desktopkit::ItemListItem historyListItem(const historyView& v, const entry& e);
desktopkit::GridItem historyGridItem(const historyView& v, const entry& e);
// Makes the date texts of `rows` again for the moment `nowMs`.
void regroupHistoryDates(std::vector<entry>& rows, int64_t nowMs);

// The list ("list") or grid ("grid") of `rows`, then its after-drawing
// calls: detail prefetch around the visible range, page loads, selection,
// activation, menu picks, the selected detail's load and the Delete key.
void historyList(ui::Ui& ui, const desktopkit::Kit& kit, const historyView& v, const std::vector<entry>& rows);

// --- loading skeletons ---
// Still grey shapes of what is on its way; the callers decide when (a load
// that has run for 120 ms).
void coldStartListSkeleton(ui::Ui& ui, const desktopkit::Kit& kit);
void coldStartGridSkeleton(ui::Ui& ui, const desktopkit::Kit& kit);
void coldStartDetailSkeleton(ui::Ui& ui, const desktopkit::Kit& kit);
void renderDetailLoadingSkeleton(ui::Ui& ui, const desktopkit::Kit& kit, float padY, float padX, const entry& e);
void renderStreamingTailSkeleton(ui::Ui& ui, const desktopkit::Kit& kit, bool codeSurface, float inset);

}  // namespace kivo::desktopui
