// The design system's buttons: the standard button in four variants and
// three sizes, the link-styled button and the round close button. Dress*
// give their look to a button base the caller has opened (ui::ButtonBase);
// Button and CloseButton open, dress and close one in a step. The outcome
// (activated) is read from the returned state.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::revorir {

struct ButtonOptions {
  std::string Variant;  // "primary" (default), "secondary", "ghost", "danger"
  std::string Size;     // "medium" (default), "small", "xs"
  std::string Icon;
  std::string TrailingIcon;
  std::string Label;
  bool IconOnly = false;
  bool Disabled = false;
  bool Busy = false;
  std::function<void(ui::Ui&, float)> Leading;
};

// The colour easing of buttons: cubic-bezier(0.25, 0.1, 0.25, 1).
inline constexpr ui::CubicBezier kColorEase{0.25, 0.1, 0.25, 1};

ui::ButtonState Button(const Kit& kit, ui::Ui& ui, std::string_view text, ButtonOptions o);
// Dresses the open button element `b` (Current() when called) and adds its
// children; the caller closes it.
void DressButton(const Kit& kit, ui::Ui& ui, const ui::ButtonState& b, std::string_view text, ButtonOptions o);
void DressLinkButton(const Kit& kit, ui::Ui& ui, const ui::ButtonState& b, std::string_view text,
                     ButtonOptions o);
ui::ButtonState LinkButton(const Kit& kit, ui::Ui& ui, std::string_view text, ButtonOptions o);
ui::ButtonState CloseButton(const Kit& kit, ui::Ui& ui, std::string_view size, std::string_view label,
                            bool disabled);

}  // namespace kivo::revorir
