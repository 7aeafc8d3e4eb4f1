// The X11 paste platform: the focused window from the window manager's
// _NET_ACTIVE_WINDOW, its process from _NET_WM_PID with the process's
// start time (a reused process id differs), re-activation through a
// _NET_ACTIVE_WINDOW request to the window manager, readiness from the
// input focus and the keymap, and Ctrl+V typed through XTEST.
//
// The platform has its own X connection; every operation is a sequence of
// requests on it, each waiting for its reply, under the connection's lock,
// so operations from several threads never interleave. Errors of a
// request are caught per connection and count only for the operation that
// made it.
//
// Thread-safety: any method from any thread; Close last, from one.
#pragma once

#include <memory>
#include <string>

#include "app/desktop/internal/quickpanel/platform.h"

namespace kivo::quickpanel {

// The X11 platform on `display` (a DISPLAY value), or null when the
// display is not local (":N" or "unix:N"), does not answer, has no XTEST,
// no EWMH atoms, or no Control_L or "v" key on any group or level.
std::unique_ptr<Platform> NewX11Platform(const std::string& display);

// A DISPLAY value names this machine's server.
bool LocalDisplay(const std::string& display);

}  // namespace kivo::quickpanel
