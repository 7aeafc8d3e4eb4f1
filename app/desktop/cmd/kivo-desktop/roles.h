// The role processes of kivo-desktop: the resident helper, which owns the
// other roles, and the view roles, each a window of its own process.
//
// The views themselves (main window, Quick Panel, Action Cue, Floating
// Stack, update window) are not built yet: each view role shows an empty
// window of the element layer, answers "status" and "quit", and nothing
// else. The helper opens the gui role on "startup" and "open-gui", starts
// a view role it launched again when it crashes, restarts the window or the
// whole runtime ("restart-gui", "restart"), starts the runtime
// ("start-runtime", "background"), keeps launch at login in step with the
// configuration ("retry-login"), lets a lightweight desktop end with its
// window ("gui-closed"), and quits the view roles it started on "quit" or a
// termination signal. Commands whose parts are not built (update checks and
// preferences, the Quick Panel, notifications) answer "unsupported
// operation". The main window is the gui role's own (gui.h).
#pragma once

#include <string>

#include "internal/base/error.h"

namespace kivo::desktop {

struct RoleContext {
  std::string profile;  // the profile directory
  std::string socket;   // the service's socket
  std::string config_path;
  std::string mode;     // "normal" or "lightweight"
  bool background = false;
};

// Whether a view role shows its window as soon as it starts. The Quick
// Panel is started ahead of its first summons and stays resident between
// them: its window is made ready but stays unmapped until it is summoned,
// so a pre-start never puts it over the user's windows. (Its view, which
// summons it, is not built yet.) The other views start when they have
// something to show.
bool ShowsWindowAtStart(const std::string& role);

// Runs `role` until it ends; "unknown desktop role" for anything else.
Status RunNativeRole(const std::string& role, const RoleContext& rc, int* argc, char*** argv);

}  // namespace kivo::desktop
