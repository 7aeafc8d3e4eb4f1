// Bases with ready behaviour that controls dress: a button (pointer and
// keyboard activation, focus, pressed state), a boolean toggle built on it
// (checkbox, switch) and a spinner. Each base opens its element; the caller
// adds children and closes it.
//
// Activation: a click (press and release on the element), or Enter, or a
// Space released, while the element has focus; never while disabled.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop/internal/ui/ui.h"

namespace kivo::ui {

struct ButtonState : Interaction {
  bool activated = false;
  bool space_held = false;  // focused with Space down: the pressed look
};

ButtonState ButtonBase(Ui& ui, const Style& style, std::string_view role, bool disabled);

// Flips *value on activation; `changed` says it did this frame.
struct ToggleState : ButtonState {
  bool changed = false;
};
ToggleState ToggleBase(Ui& ui, bool* value, const Style& style, std::string_view role, bool disabled);

// A slider base: a press or drag sets the value from the pointer's place
// along the element (previous frame's bounds), arrow keys move it by step,
// Home and End go to the ends. `changed` says the value moved this frame.
struct SliderState : ButtonState {
  bool changed = false;
  bool dragging = false;
};
SliderState SliderBase(Ui& ui, double* value, double min, double max, double step, const Style& style, bool disabled);

// A single-line text input base: while focused it inserts committed text
// (typed or from the input method) at the caret, and handles Backspace,
// Delete, Left, Right, Home and End; Enter reports `submitted`; Ctrl+V
// and Shift+Insert ask for the clipboard's text, inserted at the caret
// (line breaks as spaces, within max_length) when it arrives. The caret
// is a byte offset into *value, on a character boundary, kept in the
// element's state; it does not blink, so an idle field asks for no frames.
//
// Selection: the text between the anchor and the caret, kept in the
// element's state beside the caret. Shift with Left, Right, Home or End
// moves the caret and leaves the anchor (Ctrl with Left or Right: by a
// word; Ctrl+Shift: select by words); Ctrl+A selects everything; a plain
// move drops the selection (Left and Right to its own start and end).
// Typed, pasted or committed text replaces the selection, Backspace and
// Delete remove it, Ctrl+C copies it and Ctrl+X cuts it to the clipboard
// (never in a masked or secret field: their text stays in the field).
// Left and Right step over whole grapheme clusters (TextStops). The
// pointer places the caret, drags a selection, extends one with Shift
// and selects a word on a double-click: that is TextInputLine's, which
// knows where the characters are drawn.
struct TextRange {
  size_t start = 0, end = 0;  // byte offsets, start <= end
  bool empty() const { return start == end; }
};
struct TextInputState : ButtonState {
  bool changed = false;
  bool submitted = false;
  size_t caret = 0;
  size_t anchor = 0;  // equal to caret while nothing is selected
  TextRange selection() const { return {std::min(anchor, caret), std::max(anchor, caret)}; }
  // For TextInputLine: the value being edited (the caller's string, valid
  // while the frame is built) and whether its line shows bullets for it.
  const std::string* value = nullptr;
  bool masked = false;
};
TextInputState TextInputBase(Ui& ui, std::string* value, const Style& style, bool disabled, bool read_only,
                             int max_length);

// What a field built on the text input base may take over.
struct TextInputHooks {
  // A key press while focused (before the base handles it); true consumes
  // it, so the base ignores it.
  std::function<bool(const InputEvent&)> key;
  // Text committed while focused (before the base inserts it); true
  // consumes it. A host's input method turns printable keys (Space too)
  // into text rather than key presses, so a field that gives such a key a
  // meaning of its own sees it here.
  std::function<bool(const InputEvent&)> text;
  // Text pasted into the field (its request answered); true means the
  // hook handled it, so the base inserts nothing.
  std::function<bool(const std::string&)> paste;
  // A masked value (a passphrase): the element's accessible value, and so
  // the element dump, carry one bullet a character instead of the text.
  // The base neither copies nor cuts it, so the text never leaves the
  // field; it may still be selected, and so replaced or deleted at once.
  bool masked = false;
  // A secret's field (a password, masked or shown): the base keeps no copy
  // of the value while it edits it, and zeroes the text typed or pasted
  // into it, in its own buffers and the frame's, once inserted, and the
  // bytes an edit moves out of the value's length. It never copies or cuts
  // it, shown or not. The value's string should reserve its room up front,
  // so inserting never leaves a reallocated copy behind.
  bool secret = false;
  // A caret to put in the field in this frame, before its keys apply: a
  // byte offset into the value, clamped to it and moved back to the start
  // of the character it falls in. A field that rewrote its text (a
  // search that took a word out of it) puts the caret where the edit was.
  // It drops any selection.
  std::optional<size_t> place_caret;
  // Selects the whole value in this frame, before its keys apply (after
  // place_caret), the caret at its end: a field that puts back a text the
  // user will likely type over (a search resumed) selects it, so the
  // first key typed replaces it.
  bool select_all = false;
  // When set, the base writes the selection here as it stands before each
  // key and text hook call (and once more after the frame's keys), so a
  // hook that acts differently with text selected reads it.
  TextRange* selection = nullptr;
};
TextInputState TextInputBase(Ui& ui, std::string* value, const Style& style, bool disabled, bool read_only,
                             int max_length, const TextInputHooks& hooks);

// The line a single-line input shows, built as the input's child right
// after TextInputBase (the input still Current()): `shown` (the value, its
// bullets or the placeholder) on one line, and while `caret` is given the
// caret in that colour at `caret_at`, a byte offset into `shown`. While
// the input has focus and the line is wider than the input's box (by the
// previous frame's layout), the line is moved sideways only as far as
// keeps the caret in view; the offset is kept in the input's state and
// goes back to 0 when the input loses focus or the line fits, so an
// unfocused field shows the line's start, cut with an ellipsis.
//
// While the input has focus and `shown` is its value (or, masked, one
// bullet a character of it), the line also takes the pointer: a press
// puts the caret under it (Shift held: extends the selection to there),
// a drag selects from the press to the pointer, a double-click selects
// the word under it (all of a masked value); it draws the selection
// behind the text in the theme's selection colour. Those moves of the
// caret show in this frame; the base's state reports them from the next.
Interaction TextInputLine(Ui& ui, const TextInputState& st, std::string shown, size_t caret_at, const TextStyle& ts,
                          std::optional<Color> caret);

// A turning arc, size by size, in `color`; asks for frames while shown.
void Spinner(Ui& ui, float size, Color color);

}  // namespace kivo::ui
