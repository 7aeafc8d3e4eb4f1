// The shortcut editor: the settings section "shortcuts". Every catalogue
// action is a row of its scope's group with its bindings as chips; a chip
// opens a popover that records one or two key combinations, and the row's
// menu resets or clears the action. Each change is checked against the
// whole table before it enters the working copy (applyShortcut); the page
// dispatcher saves the copy.
//
// A stored table that already has a problem (an unknown action, a clash
// written by hand) does not block other changes: an edit is refused only
// for a problem it brings in, and rows whose stored bindings have one say
// so.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "app/desktop/internal/desktopui/settings/settings_state.h"
#include "app/desktop/internal/desktopui/settings/settings_view.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

// The one text every refused change shows.
inline constexpr std::string_view kShortcutConflict = "此快捷键与现有绑定冲突。";
inline constexpr std::string_view kShortcutConflictToast = "shortcut-conflict";

// The bindings an action shows: its override list when the copy has one
// (empty: unbound), else for "global.toggleQuickPanel" the Quick Panel key
// when set ("Win+V" read as "Ctrl+Alt+V"), else the catalogue defaults.
std::vector<std::string> shownShortcutList(const localconfig::Config& copy, std::string_view action);
// The Quick Panel's chord as the helper registers it from `copy`: the
// toggle action's bindings joined with " / "; "" when nothing is bound.
// Every place that names the chord to the user shows this one text.
std::string quickPanelChord(const localconfig::Config& copy);

// Validates and stores one action's new list (none: the override is
// removed) in the copy; true when stored, which closes the editor. A
// refusal goes to the open popover's error when it is open for `action`,
// else to the window's message and the "shortcut-conflict" toast.
bool applyShortcut(settingsView& s, localconfig::Config& copy, const std::string& action,
                   const std::optional<std::vector<std::string>>& list);

// The key area's handler for one input event of the frame; true when it
// was consumed (Tab and Shift+Tab are not: the focus moves on).
bool handleShortcutRecordInput(shortcutEditorState& editor, const ui::InputEvent& e);

// Draws the section.
void shortcutSettingsPage(settingsFrame& f);

}  // namespace kivo::desktopui
