// The gui window's own frame: when the user has not asked for the system
// frame, the caption buttons the desktop's button layout names (drawn in
// the main window's toolbar, the setup screen's caption inset and the
// start-up view's caption bar), the root decoration that rounds the
// window's corners, and the corner radius the workspace follows.
//
// Thread-safety: GTK's main thread only.
#pragma once

#include <string>

#include "app/desktop/cmd/kivo-desktop/session_gui.h"
#include "app/desktop/internal/uigtk/window.h"

namespace kivo::desktop {

// The chrome for `window` as the session allows it now; `language` labels
// the buttons. With the system frame only the corner radius is set.
// `window` outlives every function of the answer.
WindowChrome GuiWindowChrome(uigtk::Window& window, bool system_frame, const std::string& language);

}  // namespace kivo::desktop
