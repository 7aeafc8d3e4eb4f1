// The design system's slider: an optional label over a 6 px track with a
// gradient-filled part, a thumb that grows under the pointer and when
// pressed, and a value bubble above the thumb.
#pragma once

#include <functional>
#include <string>

#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::revorir {

struct SliderOptions {
  std::string Label;
  std::string AccessLabel;
  double Min = 0, Max = 1;
  double Step = 0;
  bool Disabled = false;
  bool HideLabel = false;
  bool HideValue = false;
  std::function<std::string(double)> Format;
};

ui::SliderState Slider(const Kit& kit, ui::Ui& ui, double* value, const SliderOptions& o);

// "%g" with the fewest digits that read back as the same double: plain for
// decimal exponents -4 to 5, exponent form otherwise ("1.5e+06").
std::string FormatShortest(double v);

}  // namespace kivo::revorir
