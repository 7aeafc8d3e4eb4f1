// The quick panel page's system permission group (settings_permissions.cc):
// the accessibility permission automatic paste needs, read through the
// session's hooks off the UI thread, one read at a time under a 5 s
// deadline and again at the first drawing 5 s after the last.
//
// Thread-safety: the window's UI thread; the hooks run on tasks.
#pragma once

#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "app/desktop/internal/desktopui/settings/settings_view.h"

namespace kivo::desktopui {

// Starts a status read; without a read hook the status is "unsupported".
void refreshShortcutPermission(settingsView& s);
// Starts the hook that opens the system settings.
void openShortcutPermissionSettings(settingsView& s);
// Draws the group.
void shortcutPermissionSettings(settingsFrame& f);

}  // namespace kivo::desktopui
