// Open effects: a plug-in action the service runs for a cue may ask the
// desktop to open a link, a file, or a file's folder. The service cannot
// do that itself; it returns the request in the action's output and the
// process that triggered the action carries it out here, through
// "xdg-open" started directly with one argument (never through a shell).
//
// Every target is checked again before it is opened, whatever the service
// said. A file is checked and opened by its resolved path: the opener
// follows links, so a link named like a text file must not open a launcher
// or a script it points to. A "file:" link is a file and passes the file
// checks.
//
// A file is shown in its folder the way desktops ask their file manager:
// RevealInFileManager calls ShowItems of org.freedesktop.FileManager1 on
// the session bus with the file's URI, and only where no file manager
// answers opens the folder through "xdg-open" as the "reveal" target does.
//
// Thread-safety: pure functions (they read the file system and start a
// process that nobody waits for). RevealInFileManager blocks on the bus
// for up to its limit: call it off the UI thread.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/base/error.h"
#include "internal/localapi/records_history.h"

namespace kivo::cue {

inline constexpr std::string_view kInvalidURI = "unsupported or invalid URI";
inline constexpr std::string_view kFileNotOpenable = "file cannot be opened directly";
inline constexpr std::string_view kInvalidReveal = "path to reveal does not exist or is invalid";
inline constexpr std::string_view kUnknownTarget = "unknown open effect target";

// Carries out an action output's open request: its `host_open` when it
// has one, else an "open_url" effect; nothing for no output or any other
// effect.
Status ExecuteActionOutput(const api::ActionOutput* output);

// Opens `value` as a "uri", a "file" or the folder of a "reveal" target.
Status ExecuteOpenEffect(std::string_view target, std::string_view value);

// Shows the file or folder at `path` selected in the desktop's file
// manager, after the checks of a "reveal" target (kInvalidReveal). The bus
// is the one the environment names (DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus); none is ever started for it. No bus, no file
// manager on it, an error or no answer within `limit`: the folder opens
// through "xdg-open" instead.
Status RevealInFileManager(std::string_view path,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace kivo::cue
