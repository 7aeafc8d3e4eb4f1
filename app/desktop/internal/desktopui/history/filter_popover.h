// The history search field's filter popover: one-click chips for the
// favourite, the five types, the sources, the custom tags and four time
// ranges, each with the number of items choosing it would show. It writes
// the same search conditions as the typed prefixes.
//
// A chip's count is that of its trial query: the current conditions with
// that one choice added (a tag is never removed, so a selected tag chip
// shows the current results) or replacing a single-valued one. Trials copy
// only the search conditions, not the view, and their keys equal the
// mirror's keys of the same searches.
//
// Thread-safety: the window's UI thread, inside the frame.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopkit/search_field.h"
#include "app/desktop/internal/desktopui/history/history_view.h"
#include "app/desktop/internal/desktopui/mirror/live_search.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/revorir/kit.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {


// (value, label) pairs: the view's devices, then the catalogue's other
// sources, each value once.
std::vector<std::pair<std::string, std::string>> filterPopoverSources(const historyView& v);
HistorySearchQuery filterPopoverTrialQuery(const historyView& v, std::string_view field, std::string_view value,
                                           runtime::TimePoint now);
// The trial queries of every chip in display order (favourite, types,
// sources, custom tags, time ranges).
std::vector<HistorySearchQuery> filterPopoverProspectiveQueries(const historyView& v, runtime::TimePoint now);
// A chip's click (the same for the pointer and the tests).
void filterPopoverPick(const historyView& v, std::string_view section, std::string_view value);
// Draws the popover; `chips` are the field's current condition chips.
void filterPopover(const historyView& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors,
                   const std::vector<desktopkit::SearchFieldToken>& chips);

}  // namespace kivo::desktopui
