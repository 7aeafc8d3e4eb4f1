// The catalogue of desktop keyboard actions, the one textual form of a
// shortcut, and the rules for a user's shortcut overrides.
//
// A shortcut is one or two chords separated by white space; a chord is
// modifiers and one key joined by "+". The normal form is lower case with
// the modifiers in the order ctrl, alt, shift, super, mod, and one space
// between chords ("mod+shift+equal", "ctrl+k ctrl+c"). "mod" is the
// platform's primary modifier (Control on Linux); Physical resolves it.
//
// It also turns bindings into strokes and commands for the windows that
// match them (the main window, the Quick Panel): a stroke is a modifier set
// and a key code; a command is one or two strokes and what to run; a
// shortcutSequence remembers the first stroke of a two-stroke binding for
// one second.
//
// Thread-safety: pure functions over tables built once; call from anywhere.
// A shortcutSequence belongs to one window and is used on its UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/runtime/clock.h"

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

// The user's overrides as desktop.shortcuts holds them: action id ->
// bindings. An entry with an empty list leaves its action unbound.
using Overrides = std::map<std::string, std::vector<std::string>>;

// Modifier bits of a stroke. They are the element layer's (ui::Mod), so a
// key event's modifier set is a stroke's as it is.
inline constexpr uint32_t kStrokeCtrl = 1, kStrokeShift = 2, kStrokeAlt = 4, kStrokeSuper = 8;

// Key codes: 1 and up for the names of shortcutKeyName's table ("enter" ...
// "f12", then "a" to "z" and "0" to "9"); 0 is no key. Every name has its
// own code, so a code reads back as its name.
uint32_t shortcutKeyCode(std::string_view name);
// The element layer's key name of an event ("ArrowUp", "Space", "a", ",",
// "F5") read as a key code: case is ignored and the 11 punctuation
// characters stand for their named keys. 0 when the key has no name.
uint32_t shortcutEventKey(std::string_view event_key);
// The name of a key code; empty for 0 or an unknown code.
std::string_view shortcutKeyName(uint32_t code);

struct shortcutStroke {
  uint32_t mods = 0;
  uint32_t key = 0;  // 0: no stroke
  bool operator==(const shortcutStroke&) const = default;
};

struct shortcutCommand {
  shortcutStroke first;
  shortcutStroke second;  // key 0 for a one-stroke binding
  std::function<void()> run;
};

// A canonical chord ("ctrl+shift+k") as a stroke: the key through
// shortcutKeyCode (unknown: 0), each modifier its bit ("mod" is Ctrl here;
// unknown names add nothing). The empty text gives the zero stroke.
shortcutStroke parseStroke(std::string_view chord);
// The chord of a key press as the shortcut editor records it: the
// modifiers held in the order ctrl, alt, shift, super, then the key's name
// ("ctrl+shift+k"); never "mod". Empty when the key has no name.
std::string recordStroke(uint32_t mods, uint32_t key);

// The pending first stroke of a two-stroke binding; the zero value means
// nothing is pending.
struct shortcutSequence {
  static constexpr runtime::Duration kSecondStrokeWindow = std::chrono::seconds(1);

  shortcutStroke first;
  runtime::TimePoint until{};  // the second stroke counts only strictly before it

  // Matches one stroke against `commands` (in their order): a pending
  // first stroke followed by this one in time runs its two-stroke command;
  // otherwise the first command this stroke starts runs, or, when that one
  // has a second stroke, this stroke becomes the pending one for a second.
  // True when the stroke was used. Any call ends what was pending.
  bool take(uint32_t mods, uint32_t key, const std::vector<shortcutCommand>& commands,
            const runtime::Clock& clock);
};

// The commands of every catalogue action that has a handler, in catalogue
// order, one for each effective binding (the override list when
// `overrides` has the id, else the defaults) that normalises; bindings that
// do not are skipped. The Quick Panel text does not stand in here.
std::vector<shortcutCommand> shortcutCommands(const Overrides& overrides,
                                              const std::map<std::string, std::function<void()>, std::less<>>& handlers);
// The effective bindings of a catalogue action (nullptr for an unknown id).
const std::vector<std::string>* effectiveBindings(const Overrides& overrides, std::string_view id);

// Bindings for display, joined by " / ": "mod+shift+f" shows "Ctrl+Shift+F",
// "mod+comma" "Ctrl+,", "shift+arrowleft" "Shift+left"; a binding without a
// normal form shows as typed.
std::string formatShortcutBindings(const std::vector<std::string>& bindings);
// The display text of an action's bindings; empty for an id outside the
// catalogue and for an action the overrides leave unbound.
std::string shortcutHint(const Overrides& overrides, std::string_view id);

// Puts a recorded binding `text` into an action's shown list: it replaces
// entry `index` when that is a position of the list, else it is appended;
// then a later entry whose physical form equals an earlier one's is dropped
// (an entry without a normal form compares by its text). Kept entries keep
// their text.
std::vector<std::string> mergeShortcutBinding(const std::vector<std::string>& list, int index, std::string text);

// One problem of a table of overrides, as Validate would refuse it: `id`'s
// entry is unknown or too long (binding empty), or `binding` of `id` has no
// normal form, names the platform modifier twice, or clashes with `other`.
struct ShortcutProblem {
  std::string id;
  std::string binding;
  std::string other;
  bool operator==(const ShortcutProblem&) const = default;
};
// Every problem of the table with the Quick Panel text standing in for an
// unbound "global.toggleQuickPanel", in catalogue order.
std::vector<ShortcutProblem> Problems(const Overrides& overrides, std::string_view quick_panel);
// Whether the table `after` may replace `before`: it may keep problems that
// `before` already had (so one bad stored entry does not block every other
// change) but must bring in no new one. The error names the first new one.
Status ValidateEdit(const Overrides& before, const Overrides& after, std::string_view quick_panel);

}  // namespace kivo::desktopkeys
