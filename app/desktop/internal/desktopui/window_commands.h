// The main window's commands by action id, and the frame's side of its
// keyboard commands: each frame the keyboard commands of the settings
// workspace (settings/keyboard_commands.h) are handed the loaded
// configuration, the page, the stroke pending from an earlier frame and
// these commands to run; the menu hints read the same overrides.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <string>
#include <string_view>

#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct viewState;

// Runs one main-window command by its action id (the catalogue's window
// and history actions, and "history:pin", "history:copy-hover",
// "history:delete-hover", "history:quicklook", "history:inspector"); an
// unknown id does nothing.
void runKeyboardAction(viewState& v, std::string_view id);
// Builds this frame's commands and runs those the frame's strokes complete
// (runKeyboardCommands of settings/keyboard_commands.h).
void bindKeyboardCommands(viewState& v, ui::Ui& ui);
// The display text of an action's bindings under the loaded overrides;
// empty for an unknown id.
std::string windowShortcutHint(const viewState& v, const std::string& action);

}  // namespace kivo::desktopui
