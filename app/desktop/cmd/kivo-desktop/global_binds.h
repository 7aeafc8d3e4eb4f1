// Which chords the helper registers as global shortcuts: the key-binding
// catalogue's global actions that the helper can act on, in the
// catalogue's order, each with the user's chords for it (an empty list:
// none), else the catalogue's defaults; the Quick Panel's own shortcut
// setting ("Win+V" taking effect as "Ctrl+Alt+V") stands for the toggle
// action's chords when the user gave that action none.
//
// Thread-safety: pure.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/localconfig/config.h"

namespace kivo::desktop {

// One shortcut of one action: a chord, or a sequence of two chords, each in
// its physical normal form ("ctrl+alt+v"; "ctrl+k" then "ctrl+c").
struct GlobalBind {
  std::string action;  // the catalogue's action id
  std::string first;
  std::string second;  // "" for a one-chord shortcut
  bool operator==(const GlobalBind&) const = default;
};

// `actions`: the global action ids the helper has an action for. A chord
// that does not read fails the whole collection with the catalogue's
// error ("unsupported shortcut key \"x\"" and its kin): a half-applied
// set of shortcuts would leave the user guessing which ones work.
Result<std::vector<GlobalBind>> CollectGlobalBinds(const localconfig::Desktop& desktop,
                                                   const std::set<std::string>& actions);

// The Quick Panel's shortcut as the helper's status reports it asked for:
// its own setting ("Win+V" as "Ctrl+Alt+V"), or, when the user's
// shortcuts name the toggle action, those chords joined with " / ".
std::string RequestedQuickPanelShortcut(const localconfig::Desktop& desktop);

}  // namespace kivo::desktop
