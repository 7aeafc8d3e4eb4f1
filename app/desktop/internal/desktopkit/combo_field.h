// ComboField: a pill-shaped text input with an optional prefix and a
// suggestions popover in swatch mode whose "create" rows can carry a colour
// choice (the tag editor of the item detail pane). The caller reads the
// text through its own Value, applies Picked, resets its highlight on
// Changed and closes the editor on Blurred (or on Escape in OnKey): the
// popover keeps no state, so a dismissal lasts only until the next frame
// recomputes it from the focus and the suggestions.
//
// Element-local value: "desktopkit.focus" on the input.
//
// Thread-safety: the window's UI thread; OnKey runs synchronously.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/search_field.h"
#include "app/desktop/internal/desktopkit/suggestions.h"

namespace kivo::desktopkit {

struct ComboFieldProps {
  std::string Label;
  std::string Prefix;  // shown before the input; empty for none
  std::string Placeholder;
  std::string* Value = nullptr;
  std::vector<SearchSuggestion> Suggestions;
  int* Highlighted = nullptr;  // null: a fresh -1 every frame
  // Sees Key and Mods only (no text or selection); true consumes the key.
  std::function<bool(const SearchFieldKey&)> OnKey;
  ComboFieldCreateColor* CreateColor = nullptr;
  int MaxLength = 0;  // > 0: the input's length limit
  std::string Footer;
  bool AutoFocus = false;
  bool Above = false;  // the popover above the field (flipped below when there is no room)
};

struct ComboFieldResult {
  ui::Interaction Element;
  ui::Interaction Input;
  bool Changed = false;
  int Picked = -1;
  bool Blurred = false;  // the input lost focus in this frame
};

ComboFieldResult ComboField(const Kit& kit, ui::Ui& ui, const ComboFieldProps& p);

}  // namespace kivo::desktopkit
