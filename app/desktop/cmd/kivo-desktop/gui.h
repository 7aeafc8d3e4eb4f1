// The gui role: the process that shows the main window. One runs per
// profile (a second hands over to the first with "activate" and exits 0);
// it makes sure the helper runs (started "--background" when it does not
// answer), serves the gui commands ("quit", "close", "status", "activate",
// "raise-update-window"), and runs GTK with one window whose content the
// desktop session decides (session_gui.h). The window tells the helper's
// directory of roles each change of whether it shows or has the focus.
//
// Who hears of the end: a quit of the application's own (Ctrl+Q, the
// session's stop-service-and-quit) sends "quit" to the helper, which ends
// the desktop; a window closed by the user and the "close" command leave
// "gui-closed" for the helper when the process ends; the helper's own
// "quit" and a termination signal tell the helper nothing.
//
// Threads: GTK's main thread runs the window, the session and every
// change to the three flags; each command runs on its role IPC connection
// thread and does its window work through post-and-wait. Start-up order,
// and the reverse order of the clean-ups, are in RunGui.
#pragma once

#include <string>
#include <vector>

#include "app/desktop/cmd/kivo-desktop/roles.h"
#include "internal/base/error.h"

namespace kivo::desktop {

// The user's locales from the environment, most preferred first, as the
// catalogue matches them ("C" and "POSIX" name none).
std::vector<std::string> PreferredLocales();

// Runs the gui role until its application has stopped; an error ends the
// process with status 1.
Status RunGui(const RoleContext& rc, int* argc, char*** argv);

}  // namespace kivo::desktop
