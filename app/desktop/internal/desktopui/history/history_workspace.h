// The history workspace's shell: what the main window frame calls every
// frame in which it shows the history (historyWorkspace), and the history
// sidebar of library views, tags and devices. Each takes the workspace's
// record of the window (historyView).
//
// The shell keeps the selection valid, works out the toolbar's responsive
// state, registers the workspace's Escape shortcut and fills the split
// view's record; the frame completes that record (content scale, rail,
// host controls), draws the split view with the content callback under
// "workspace-shell" and then runs the overlay callback (Quick Look). It
// changes only view flags; every change of data goes to the service
// through the parts it calls.
//
// Thread-safety: the window's UI thread. The callbacks hold a copy of the
// record, which borrows the window's fields: run them in the frame that
// made them.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/desktopkit/split_view.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct historyView;

struct historyWorkspaceResult {
  desktopkit::SplitViewProps props;
  desktopkit::Builder content;  // the content stage
  desktopkit::Builder overlay;  // Quick Look
};

// The workspace for this frame. `hostLeading` and `hostTrailing` are the
// host's own toolbar controls (empty when none).
historyWorkspaceResult historyWorkspace(ui::Ui& ui, const historyView& v, bool dark,
                                        const desktopkit::ColorTheme* theme,
                                        const desktopkit::Builder& hostLeading = {},
                                        const desktopkit::Builder& hostTrailing = {});
// The sidebar navigation; applies the choice made in it.
void historySidebar(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme);
// The sidebar row of a device (id "device:" + its id); its status icon is
// kept in `icons`, which must outlive the row.
desktopkit::SidebarNavItem sidebarDeviceItem(const historyView& v, const device& d,
                                             std::deque<desktopkit::NavStatusIcon>& icons);
// The visible entries: none while the type is one the service cannot
// search ("代码", "链接").
const std::vector<entry>& visibleHistoryEntries(const historyView& v);
// The selected entry, from the window or the mirror's retained entry.
const entry* selectedHistoryEntry(const historyView& v);
// How many results the window's search has, as the toolbar and the
// drawer's counter show it: the service's count once it is known, else the
// places the window reaches (its offset and its `held` entries), followed
// by "+" while the service has more pages. The window holds at most 500
// entries, so it is never taken for the result itself.
std::string historyResultCount(const historyView& v, size_t held);

}  // namespace kivo::desktopui
