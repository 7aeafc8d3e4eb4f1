// The history workspace's empty states: what the list area shows when
// there is nothing to list. historyEmptyState picks, every frame, the
// first that applies: the search cannot run, a search or filter found
// nothing (the no-results view), the favourites, a tag or a device scope
// is empty, or the history itself is (the first run, with a sample clip).
//
// The states keep nothing between frames. The one lasting thing is the
// sample clip in flight, held by the mirror's `busy`: its request runs as
// a mirror task, which touches no view state and hands its result back
// through the mirror's result queue.
//
// Thread-safety: the window's UI thread.
#pragma once

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/history/history_empty_blocks.h"
#include "app/desktop/internal/desktopui/history/history_view.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {


// The dispatcher, drawn in the list's place.
void historyEmptyState(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme);

void renderEmptySearchUnavailable(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme,
                                  const emptyPalette& p);
void renderEmptyFreshHistory(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme,
                             const emptyPalette& p);
void renderEmptyPinned(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme,
                       const emptyPalette& p);
void renderEmptyTag(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme,
                    const std::string& tagID, const emptyPalette& p);
void renderEmptyDevice(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme,
                       const std::string& deviceID, const emptyPalette& p);
// The no-results view of an active search or filter.
void renderEmptySearchNoResults(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme,
                                const emptyPalette& p);

// Submits the sample text as a clip kept on this device; nothing while a
// mutation is in flight. On success the filters are cleared and the new
// item is selected once listed; on any failure (no service, an error
// reply, a failed submission) an error toast.
void trySampleCopy(const historyView& v);

}  // namespace kivo::desktopui
