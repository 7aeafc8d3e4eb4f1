// Bases with ready behaviour that controls dress: a button (pointer and
// keyboard activation, focus, pressed state), a boolean toggle built on it
// (checkbox, switch) and a spinner. Each base opens its element; the caller
// adds children and closes it.
//
// Activation: a click (press and release on the element), or Enter, or a
// Space released, while the element has focus; never while disabled.
#pragma once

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
struct TextInputState : ButtonState {
  bool changed = false;
  bool submitted = false;
  size_t caret = 0;
  bool all_selected = false;  // the whole value is selected (TextInputHooks::select_all)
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
  // The base has no copy or cut, so the text never leaves the field.
  bool masked = false;
  // A secret's field (a password, masked or shown): the base keeps no copy
  // of the value while it edits it, and zeroes the text typed or pasted
  // into it, in its own buffers and the frame's, once inserted. The value's
  // string should reserve its room up front, so inserting never leaves a
  // reallocated copy behind.
  bool secret = false;
  // A caret to put in the field in this frame, before its keys apply: a
  // byte offset into the value, clamped to it and moved back to the start
  // of the character it falls in. A field that rewrote its text (a
  // search that took a word out of it) puts the caret where the edit was.
  std::optional<size_t> place_caret;
  // Selects the whole value in this frame, the caret at its end, as an
  // address bar does with the text it brings back: typed or pasted text
  // then replaces it, Backspace and Delete clear it, and a caret move
  // (Left, Home: to the start; Right, End: to the end) lets it go.
  bool select_all = false;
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
// unfocused field shows the line's start, cut with an ellipsis. A whole
// value selected is shown under a wash of the caret's colour.
Interaction TextInputLine(Ui& ui, const TextInputState& st, std::string shown, size_t caret_at, const TextStyle& ts,
                          std::optional<Color> caret);

// A turning arc, size by size, in `color`; asks for frames while shown.
void Spinner(Ui& ui, float size, Color color);

}  // namespace kivo::ui
