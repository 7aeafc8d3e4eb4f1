// The main window's shortcut-permission hooks. This platform grants global
// shortcuts to any program without a permission of its own, so the status
// read is "unsupported" (or "unknown" with the context's error once the
// caller has given up), and there is no system page to open.
//
// Thread-safety: bind on the UI thread before the window's next frame; the
// read hook runs on any worker.
#pragma once

#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktop {

// Replaces the window's shortcut settings record with a fresh one, one
// generation on, so answers of hooks bound earlier are dropped.
void BindDesktopShortcutPermissions(desktopui::viewState& v);

}  // namespace kivo::desktop
