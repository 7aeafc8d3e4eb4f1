// The main window's keyboard commands: each frame the catalogue's window
// and history actions (with the user's saved overrides) and five fixed
// history keys become a command list, and every stroke pressed in the
// frame that one of them uses is matched against it (desktopkeys:: take),
// one- and two-stroke bindings alike.
//
// Strokes are exact (Ctrl+Shift+F never runs a Ctrl+F binding); an
// automatic key repeat runs nothing and keeps a pending first stroke; a
// plain or Shift-only stroke while a text field has the focus is typing,
// so it runs nothing and ends a pending stroke. The overrides are those of
// the loaded configuration, not of the settings page's working copy: an
// edit counts once saved. The frame skips the whole call while a modal is
// open or the shortcut editor records (view.cc), and hands it a record of
// what it reads and the window's command runner (window_commands.h).
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop/internal/ui/ui.h"
#include "internal/desktopkeys/desktopkeys.h"
#include "internal/localapi/json_codec.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {

// What the keyboard commands are handed for one frame; it borrows all of
// it for the call.
struct keyboardCommandsView {
  // The clock a two-stroke binding's second stroke is timed on.
  const runtime::Clock& clock;
  // The pending first stroke of a two-stroke binding, kept across frames.
  desktopkeys::shortcutSequence& sequence;
  // The mirror's configuration state as the service sent it (none without
  // a mirror); its desktop.shortcuts table holds the user's overrides.
  const api::Json* configState = nullptr;
  // True while the history page shows: its commands are bound only then.
  bool history = false;
  // Runs one main-window command by its action id (runKeyboardAction of
  // window_commands.h).
  std::function<void(std::string_view id)> run;
  // True once a command run in this frame showed another page or opened a
  // modal: the frame's later strokes are left to what the next frame binds.
  std::function<bool()> moved;
};

// The desktop.shortcuts table of a configuration state; empty before the
// mirror loaded (none) or when it has none.
desktopkeys::Overrides loadedShortcutOverrides(const api::Json* configState);

// The stroke of one input event of the frame: a key press, or the single
// character a host's input method committed for a plain key (printable
// keys arrive as text; an upper-case letter is Shift and the letter).
std::optional<desktopkeys::shortcutStroke> frameStroke(const ui::InputEvent& e);

// Builds this frame's commands and runs those the frame's strokes complete.
void runKeyboardCommands(const keyboardCommandsView& k, ui::Ui& ui);
// The display text of an action's bindings under the overrides of
// `configState` (the frame's menu hints and tooltips); empty for an
// unknown id.
std::string loadedShortcutHint(const api::Json* configState, const std::string& action);

}  // namespace kivo::desktopui
