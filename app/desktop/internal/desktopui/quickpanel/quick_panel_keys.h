// The Quick Panel's keyboard map. The search field keeps the keyboard
// while the panel is open, so every key the panel reacts to arrives here
// first, in this order: the window shortcut (Ctrl+Q), the raw key handler
// (Space as a multi-select toggle, Alt+S), then the text-key handler for
// every press that is not plain text entry (the user's eight bindable
// commands, then the fixed chords). What the handlers decline the field
// edits as text, and a change of text comes back through
// qpTextChanged. Nothing persists between presses except the state's
// keySequence, composing and suppressSpace fields.
//
// Thread-safety: the panel's UI thread, like the state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopui/mirror/live_quick.h"
#include "internal/desktopkeys/desktopkeys.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {

// One key press: the element layer's modifier bits (ui::Mod: Ctrl 1,
// Shift 2, Alt 4, Super 8) and key name ("Enter", "ArrowUp", "a").
struct qpKeyPress {
  uint32_t mods = 0;
  std::string key;
  bool repeat = false;
};

// What the field looked like when the frame was built.
struct qpFieldState {
  std::string text;
  int selStart = 0, selEnd = 0;  // code points
};

// A character key with no modifier or only Shift and/or Alt: typed text.
bool qpIsTextEntry(const qpKeyPress& k);
// Ctrl+Q: dismiss from any state. True when the press was that chord.
bool qpWindowShortcut(quickPanelState& p, const qpKeyPress& k);
// Space as a multi-select mark, Alt+S as the separator cycle.
bool qpRawKey(quickPanelState& p, const qpKeyPress& k, bool fieldHasSelection);
// A Space key release.
void qpRawKeyUp(quickPanelState& p, std::string_view key);
// The chords; `overrides` are the user's bindings (desktop.shortcuts).
bool qpTextKey(quickPanelState& p, const qpKeyPress& k, const qpFieldState& field,
               const desktopkeys::Overrides& overrides, const runtime::Clock& clock);
// The field's text changed to `text`.
void qpTextChanged(quickPanelState& p, std::string text);
// An input method's pre-edit text (empty: the composition ended).
void qpPreedit(quickPanelState& p, std::string_view preedit);

// Picks the row at `index` (visible cells in the image grid) and pastes it,
// or toggles its mark in multi-select.
void selectAndPaste(quickPanelState& p, int index, bool plain);
// Enter and its chords.
void qpConfirm(quickPanelState& p, bool plain, bool keepOpen);

}  // namespace kivo::desktopui
