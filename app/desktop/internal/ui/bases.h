// Bases with ready behaviour that controls dress: a button (pointer and
// keyboard activation, focus, pressed state), a boolean toggle built on it
// (checkbox, switch) and a spinner. Each base opens its element; the caller
// adds children and closes it.
//
// Activation: a click (press and release on the element), or Enter, or a
// Space released, while the element has focus; never while disabled.
#pragma once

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

// A turning arc, size by size, in `color`; asks for frames while shown.
void Spinner(Ui& ui, float size, Color color);

}  // namespace kivo::ui
