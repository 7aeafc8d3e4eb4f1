// The role processes of kivo-desktop: the resident helper, which owns the
// other roles, and the view roles, each the window of its own process —
// the main window (gui.h), the Quick Panel (panel_role.h), the Action Cue
// (cue_role.h), the Floating Stack's overlay (stack_role.h) and the update
// window (update_role.h). The helper (helper_role.h) holds the tray, the
// global shortcuts and the service, starts the view roles and starts again
// one that crashed; each role's header lists the commands it answers.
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

// Runs `role` until it ends; "unknown desktop role" for anything else.
Status RunNativeRole(const std::string& role, const RoleContext& rc, int* argc, char*** argv);

}  // namespace kivo::desktop
