// The kit's basic controls: Button (five variants, two sizes) with its
// dressing step, the small RemoveButton, Checkbox, Slider (the design
// system's, or the kit's compact one), Select and SegmentedControl (the
// design system's, or the toolbar form with its sliding pill). Variants
// and sizes are integers; icons come from the kit's set; selects and
// segmented controls keep their value in the element when the caller
// passes none.
//
// Thread-safety: the window's UI thread, during the frame build; bound
// values are written in place by the control that owns them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/toolbar.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopkit {

enum ButtonVariant : int {
  ButtonSecondary = 0,
  ButtonPrimary = 1,
  ButtonQuiet = 2,
  ButtonDanger = 3,
  ButtonLink = 4,
};

struct ButtonProps {
  int Variant = ButtonSecondary;  // other values draw as ButtonSecondary
  int Size = SizeMedium;          // SizeSmall, anything else medium
  std::string Icon;
  std::string Label;  // accessible label; the tooltip of a button without text
  std::string Tooltip;
  bool Disabled = false;
  bool Busy = false;
};

ui::ButtonState Button(const Kit& kit, ui::Ui& ui, std::string_view text, const ButtonProps& p);
// Dresses the button base `b` the caller opened (ui.Current()); the caller
// closes it.
void dressButton(const Kit& kit, ui::Ui& ui, const ui::ButtonState& b, std::string_view text, const ButtonProps& p);
// 20 x 20, the "close" glyph at 10, 70 % opacity until hovered.
ui::ButtonState RemoveButton(const Kit& kit, ui::Ui& ui, std::string_view label);
// Stops the program when value is null ("revorir: Checkbox requires Value").
ui::ToggleState Checkbox(const Kit& kit, ui::Ui& ui, bool* value, std::string_view label, bool hide_label,
                         bool disabled);

struct SliderProps {
  std::string Label;
  double Min = 0, Max = 1;
  double Step = 0;  // 0 or below: (Max - Min) / 100
  bool HideValue = false;
  bool Compact = false;  // 74 x 28, no value text
};
ui::SliderState Slider(const Kit& kit, ui::Ui& ui, double* value, const SliderProps& p);

struct SelectItem {
  std::string Value, Label;
};
struct SelectProps {
  std::vector<SelectItem> Items;
  std::string* Value = nullptr;  // null: kept in the element ("value")
  std::string Label;
  std::string Placeholder;
  bool Disabled = false;
  bool Compact = false;
};
struct SelectResult {
  ui::ButtonState Element;
  bool Changed = false;
};
SelectResult Select(const Kit& kit, ui::Ui& ui, const SelectProps& p);

struct SegmentedItem {
  std::string Value, Label;
  std::string Icon;  // a kit icon; empty for none
  bool IconOnly = false;
};
struct SegmentedProps {
  std::vector<SegmentedItem> Items;
  std::string* Value = nullptr;  // null: kept in the element ("value")
  std::string Label;
  bool Toolbar = false;
};
struct SegmentedResult {
  ui::Interaction Element;
  bool Changed = false;
};
SegmentedResult SegmentedControl(const Kit& kit, ui::Ui& ui, const SegmentedProps& p);

// The toolbar form: a 30 px group whose selection pill slides between its
// own segments over 200 ms (jumps under reduced motion).
ui::Interaction toolbarSegmentedControl(const Kit& kit, ui::Ui& ui, std::string* value,
                                        const std::vector<SegmentedItem>& items, std::string_view label);

// The toolbar segmented control's fixed colours.
ui::Color toolbarGroupBackground(bool dark);
ui::Color toolbarPillColor(bool dark);

}  // namespace kivo::desktopkit
