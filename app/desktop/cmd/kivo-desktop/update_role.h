// The update role ("--role update"): one small window that takes the user
// from the check through the download to the question whether to restart,
// stops the helper and the other windows before files are replaced, and
// relaunches the program once the install succeeded. Started by the
// helper (tray entry, "check-updates") or, with --background, by the
// service's update broker to offer an update it found; a background offer
// with nothing to show ends without a window.
//
// The role serves "quit", "check", "offer" and "raise" (each answered
// with null, its effect run once the reply is delivered); any other
// command is refused with "unknown update window command".
//
// Thread-safety: the role's main owns the UI thread; the command handler
// runs on the role IPC's threads and reaches the controller only through
// posted work.
#pragma once

#include "app/desktop/cmd/kivo-desktop/roles.h"
#include "internal/base/error.h"

namespace kivo::desktop {

Status RunUpdate(const RoleContext& rc, int* argc, char*** argv);

}  // namespace kivo::desktop
