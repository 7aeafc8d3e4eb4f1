// Quick open: whether a URI, a path to show in its folder, or a file to
// open with its default application may be handed to the desktop.
//
// The service checks every quick-open effect with these rules before it
// answers, and the desktop program checks it again before it acts, so a
// value that reached the desktop some other way is held to the same rules.
// Every refusal is the one error "invalid or disallowed quick open target":
// the caller names the case in its own message.
//
// A file to open must be a regular file that cannot run: no execute bit,
// no extension of a program, script, installer or desktop launcher in any
// letter case (shared libraries included, "libx.so.1" as well as "libx.so"),
// and no content that the system runs by itself (an ELF image, a "#!"
// script, a "[Desktop Entry]" launcher, a Windows program), whatever its
// name says. The first bytes are read for that, nothing more.
//
// Thread-safety: pure functions (the path checks read the file system).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::quickopen {

inline constexpr std::string_view kInvalidTarget = "invalid or disallowed quick open target";
// The longest URI or path the checks accept.
inline constexpr size_t kMaxTarget = 8192;

// The application schemes a quick-open link may use, lower case.
inline constexpr std::array<std::string_view, 16> kAppURISchemes = {
    "vscode", "vscode-insiders", "cursor", "obsidian", "notion", "figma", "linear", "slack",
    "discord", "tg", "zoommtg", "raycast", "iterm2", "warp", "zed", "weixin"};

bool AllowedAppURIScheme(std::string_view scheme);
// A web or mailto link the plug-in rules accept, or a link of an allowed
// application scheme with a host, an opaque part or a non-empty path.
Status ValidateURI(std::string_view uri);
// An absolute path (spaces allowed, no control characters) that exists.
Status ValidateRevealPath(std::string_view path);
// A regular file that may be opened directly (see above).
Status ValidateFilePath(std::string_view path);

// The path cleaned lexically ("a//b/./c/" is "a/b/c"), as the effects
// carry it.
std::string CleanPath(std::string_view path);

// Whether a file name's extension marks something that runs.
bool BlockedFileName(std::string_view name);
// Whether the first bytes of a file are those of something that runs.
bool ExecutableContent(std::string_view head);

}  // namespace kivo::quickopen
