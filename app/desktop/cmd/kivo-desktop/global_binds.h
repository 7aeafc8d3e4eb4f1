// Which chords the helper registers as global shortcuts: the key-binding
// catalogue's global actions that the helper can act on, each with the
// user's chords for it (an empty list: none), else the catalogue's
// defaults; the Quick Panel's own shortcut setting stands for the toggle
// action's chords when the user gave that action none.
//
// Thread-safety: pure.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "internal/localconfig/config.h"

namespace kivo::desktop {

struct GlobalBind {
  std::string action;  // the catalogue's action id
  std::string chord;   // physical normal form ("ctrl+alt+v")
  bool operator==(const GlobalBind&) const = default;
};

struct GlobalBinds {
  std::vector<GlobalBind> binds;  // in the catalogue's order, then the chords'
  int unsupported = 0;            // two-chord sequences: no system grabs those
  int invalid = 0;                // chords that do not parse
};

// `actions`: the global action ids the helper has an action for.
GlobalBinds CollectGlobalBinds(const localconfig::Desktop& desktop, const std::set<std::string>& actions);

}  // namespace kivo::desktop
