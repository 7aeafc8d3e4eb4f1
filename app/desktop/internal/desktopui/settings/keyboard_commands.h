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
// open or the shortcut editor records (view.cc).
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/desktop/internal/ui/ui.h"
#include "internal/desktopkeys/desktopkeys.h"

namespace kivo::desktopui {

struct viewState;
struct liveState;

// The desktop.shortcuts table of the mirror's loaded configuration; empty
// before it loaded or when it has none.
desktopkeys::Overrides loadedShortcutOverrides(const liveState* s);

// The stroke of one input event of the frame: a key press, or the single
// character a host's input method committed for a plain key (printable
// keys arrive as text; an upper-case letter is Shift and the letter).
std::optional<desktopkeys::shortcutStroke> frameStroke(const ui::InputEvent& e);

// Builds this frame's commands and runs those the frame's strokes complete.
void bindKeyboardCommands(viewState& v, ui::Ui& ui);
// Runs one main-window command by its action id (the catalogue's window
// and history actions, and "history:pin", "history:copy-hover",
// "history:delete-hover", "history:quicklook", "history:inspector"); an
// unknown id does nothing.
void runKeyboardAction(viewState& v, std::string_view id);
// The display text of an action's bindings under the loaded overrides
// (the frame's menu hints and tooltips); empty for an unknown id.
std::string windowShortcutHint(const viewState& v, const std::string& action);

}  // namespace kivo::desktopui
