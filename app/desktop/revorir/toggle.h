// The design system's boolean controls: a checkbox whose check mark draws
// itself, and a switch with a sliding thumb in a pill or rectangle shape.
// Both are bound to a boolean the caller owns and flip it on activation.
#pragma once

#include <string>

#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::revorir {

struct CheckboxOptions {
  std::string Label;
  std::string Size;  // "", "md", "medium"; "sm", "small"
  bool HideLabel = false;
  bool Disabled = false;
};

struct SwitchOptions {
  std::string Label;
  std::string Shape;  // "", "pill"; "rectangle"
  bool HideLabel = false;
  bool Disabled = false;
};

ui::ToggleState Checkbox(const Kit& kit, ui::Ui& ui, bool* value, CheckboxOptions o);
// Dresses the open checkbox element; the caller closes it.
void dressCheckbox(const Kit& kit, ui::Ui& ui, const ui::ToggleState& base, bool checked, const CheckboxOptions& o);
ui::ToggleState Switch(const Kit& kit, ui::Ui& ui, bool* value, SwitchOptions o);

}  // namespace kivo::revorir
