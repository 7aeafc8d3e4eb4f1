// The design system's select: a trigger showing the chosen label that opens
// a list of options in a popover in the window's overlay layer. Bound to
// the caller's string; the open flag is the caller's or the trigger's own.
#pragma once

#include <string>
#include <vector>

#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::revorir {

struct SelectItem {
  std::string Value;
  std::string Label;
  bool Disabled = false;
};

struct SelectOptions {
  std::string* Value = nullptr;
  bool* Open = nullptr;
  std::vector<SelectItem> Items;
  std::string Label;
  std::string Hint;
  std::string Error;
  std::string Placeholder;
  std::string Size;  // "", "medium" -> "md"; "small" -> "sm"
  bool Disabled = false;
  bool HideLabel = false;
};

// The trigger's interaction.
ui::ButtonState Select(const Kit& kit, ui::Ui& ui, const SelectOptions& o);

}  // namespace kivo::revorir
