// The catalogue of desktop keyboard actions, the one textual form of a
// shortcut, and the rules for a user's shortcut overrides.
//
// A shortcut is one or two chords separated by white space; a chord is
// modifiers and one key joined by "+". The normal form is lower case with
// the modifiers in the order ctrl, alt, shift, super, mod, and one space
// between chords ("mod+shift+equal", "ctrl+k ctrl+c"). "mod" is the
// platform's primary modifier (Control on Linux); Physical resolves it.
//
// Thread-safety: pure functions over tables built once; call from anywhere.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kivo::desktopkeys {

struct Action {
  std::string id;
  std::string scope;  // "global", "window", "history", "panel", "stack"
  std::string label;  // user-facing source text, translated at display time
  std::vector<std::string> defaults;
};

// The catalogue of this platform (Linux), in its fixed order.
const std::vector<Action>& Catalogue();

Result<std::string> Normalize(std::string_view shortcut);
// The shortcut with "mod" resolved to "ctrl"; a chord that then fails to
// normalise becomes empty.
std::string Physical(std::string_view shortcut);
// A normalised chord in the UI toolkit's accelerator spelling.
std::string Accelerator(std::string_view chord);
bool Overlap(std::string_view scope_a, std::string_view a, std::string_view scope_b,
             std::string_view b);
// Checks overrides (action id -> shortcuts; an empty list removes the
// action's shortcuts) together with the defaults and the Quick Panel text.
Status Validate(const std::map<std::string, std::vector<std::string>>& overrides,
                std::string_view quick_panel);

}  // namespace kivo::desktopkeys
