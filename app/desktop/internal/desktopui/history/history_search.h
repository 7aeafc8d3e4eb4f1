// The history search field of the main window's toolbar: the kit's token
// search field wired to the search model (search_model.h) every frame. It
// shows the model's suggestions with their live counts, asks the mirror
// for those counts in one batch (the filter popover's chips instead while
// it is open without suggestions, and the empty state's widening queries
// when the list is empty), shows the feedback line while a field word is
// completed, and has a collapsed button and a full-width takeover in a
// narrow toolbar.
//
// Thread-safety: the window's UI thread, inside the frame.
#pragma once

#include <vector>

#include "app/desktop/internal/desktopkit/toolbar.h"
#include "app/desktop/internal/desktopui/mirror/live_search.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/revorir/kit.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {

struct historyView;

// The field's count batch for this frame (what requestCounts gets).
std::vector<HistorySearchQuery> historySearchCountBatch(const historyView& v, runtime::TimePoint now);
// Draws the field; the history workspace calls it under the key "search".
void historySearch(const historyView& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors,
                   const desktopkit::ToolbarMetrics& metrics);

}  // namespace kivo::desktopui
