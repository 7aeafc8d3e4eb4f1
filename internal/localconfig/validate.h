// The checks of a Config, in a fixed order; the first failure is returned
// with a message that names the key first.
//
// Map-valued keys (tag colours, sidebar flags, plug-in instances) are
// checked in file order, so the entry a failure names is always the first
// bad one in the file.
//
// Thread-safety: pure functions, except the process-wide shortcut check
// installed once at start-up (SetShortcutsCheck).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/localconfig/config.h"

namespace kivo::localconfig {

Status Validate(const Config& c);

// external_api.listen: "127.0.0.1", "localhost", "[::1]" or "0.0.0.0" and a
// canonical decimal port 1..65535.
Status ValidateListen(std::string_view listen);
bool ValidCueShortcut(std::string_view s);
bool ValidPluginMirrorURL(std::string_view s);
// Lower-case dotted identifiers of at least two parts, at most 128 bytes.
bool ValidPluginID(std::string_view id);

// A new configuration with a further, disabled instance `id` of the sync
// backend `implementation` appended to plugins.order, and its check.
std::pair<Config, Status> AddBackendInstance(const Config& c, std::string_view implementation,
                                             std::string_view id);

// The key-binding catalogue's check of desktop.shortcuts, given the map and
// the effective Quick Panel shortcut. The catalogue installs it at start-up;
// until one is installed a non-empty map is refused as unavailable rather
// than accepted unchecked.
using ShortcutsCheck = Status (*)(const OrderedMap<std::vector<std::string>>& shortcuts,
                                  std::string_view quick_panel_shortcut);
void SetShortcutsCheck(ShortcutsCheck check);

}  // namespace kivo::localconfig
