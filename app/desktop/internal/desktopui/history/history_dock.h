// The action dock at the foot of the detail pane and of the grid drawer:
// copy with a short confirmation, send to a device with a target picker,
// favourite, more actions, and the progress and cancel of a send in
// progress. It builds the kit's dock from the view and applies what the
// user chose; every change goes through the mirror.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <vector>

#include "app/desktop/internal/desktopkit/actionbar.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct historyView;

// One target per device other than this one; disabled while a send runs.
std::vector<desktopkit::ActionDockTarget> dockTargets(const historyView& v);
// Draws the dock for `e` (nothing without an entry) and applies its result.
void renderDetailActionDock(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme,
                            const entry* e);

}  // namespace kivo::desktopui
