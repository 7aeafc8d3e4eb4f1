// The key-binding catalogue as the configuration's check of
// `desktop.shortcuts`.
//
// The configuration package sits below the catalogue and so only offers a
// hook for the check; every program that reads config.toml installs it
// once, first thing in main, before any configuration is read. Without it
// a file with shortcuts is refused ("key-binding catalogue unavailable").
//
// Thread-safety: Install may be called from any thread; CheckShortcuts is a
// pure function.
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/localconfig/ordered_map.h"

namespace kivo::configkeys {

// The catalogue's verdict on the overrides and the Quick Panel shortcut.
Status CheckShortcuts(const localconfig::OrderedMap<std::vector<std::string>>& shortcuts,
                      std::string_view quick_panel_shortcut);

// Installs CheckShortcuts as the configuration's shortcut check.
void Install();

}  // namespace kivo::configkeys
