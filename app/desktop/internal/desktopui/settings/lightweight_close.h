// The notice shown when the main window is closed in lightweight mode:
// closing then leaves only the background service, so the first closes
// explain that, offer the way back to normal mode and a "don't ask again".
//
// The gui role's close handler asks requestLightweightClose, and closes
// only on true; the window frame draws lightweightCloseDialog among its
// overlays every frame (it draws nothing while closed). The frame's
// wrappers over the window are in room_contexts.h.
//
// Thread-safety: the window's UI thread.
#pragma once

#include "app/desktop/internal/desktopui/settings/settings_view.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::desktopui {

// True: close now (the notice was turned off, or the session installed no
// confirmation). Otherwise opens the notice, wakes the window and answers
// false: the close must not happen.
bool requestLightweightClose(settingsView& v);
void lightweightCloseDialog(settingsView& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors);

}  // namespace kivo::desktopui
