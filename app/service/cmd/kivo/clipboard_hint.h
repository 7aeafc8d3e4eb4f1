// What kivo status and kivo doctor tell a user whose session has a display
// while the service's clipboard is off.
//
// A service starts with its clipboard off, and only the desktop program
// turns it on (POST /v1/desktop/clipboard/enable). On a machine without a
// display that is as it should be; in a desktop session it means the
// desktop program is not running, and starting it is the fix.
//
// Thread-safety: ClipboardOffHint is pure; DisplayConfigured reads the
// environment.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kivo::cli {

inline constexpr std::string_view kClipboardOffHint =
    "the service's clipboard is off; run `kivo-desktop --background` to turn it on for this display";

// DISPLAY or WAYLAND_DISPLAY set and not empty.
bool DisplayConfigured();

// kClipboardOffHint when `display` is configured and the engine's
// capabilities record `caps` says the clipboard is off, else "". Off means
// the host declares "unavailable" for both watching and writing in the
// record's "host" part (a record without one: in its "effective" part).
// Paused sync or a suspended engine narrows only the effective part, which
// the desktop program would not change.
std::string ClipboardOffHint(const nlohmann::json& caps, bool display);

}  // namespace kivo::cli
