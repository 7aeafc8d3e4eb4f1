// Kit: the design system's value that every revorir control is an
// operation of, with the strict token lookups the controls read.
//
// A Kit is two fields, the scheme (`Dark`) and an optional colour override
// (`Colors`); it is passed by value and never changed. Lookups of unknown
// names are programming errors and stop the program with a message naming
// the token ("revorir: unknown color token text-primry").
//
// Thread-safety: lookups read immutable tables and may run on any thread;
// IconSVG and LoadFonts do their one-time work behind a run-once guard.
// The operations taking a ui::Ui run on that window's UI thread.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/ui/painter.h"
#include "app/desktop/internal/ui/theme.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/revorir/tokens.h"
#include "internal/base/error.h"

namespace kivo::revorir {

// Colour tables that replace the built-in ones; schemes[0] light,
// schemes[1] dark; an absent map leaves that scheme built-in.
struct ColorTheme {
  std::array<std::shared_ptr<const NameMap<ui::Color>>, 2> schemes;

  // Callable on a null theme. Drops a leading "--color-".
  static ui::Color Color(const ColorTheme* theme, bool dark, std::string_view name);
};

// The family name the interface font is registered under.
inline constexpr std::string_view kFontFamily = "RevorIR Inter";

struct Kit {
  bool Dark = false;
  const ColorTheme* Colors = nullptr;

  ui::Color Color(std::string_view name) const { return ColorTheme::Color(Colors, Dark, name); }
  std::pair<ui::Color, ui::Color> Gradient(std::string_view name) const;
  std::vector<Shadow> Shadows(std::string_view name) const;
  // Applies the shadow list to a style, in order.
  void shadows(ui::Style& style, std::string_view name) const;
  // A text element in text-primary with the type style applied; the
  // element is Current() afterwards, for callers to adjust.
  ui::Interaction Text(ui::Ui& ui, std::string text, std::string_view style,
                       const ui::Style& box = {}) const;
  ui::Theme Theme() const;
  void Apply(ui::Ui& ui) const;
};

// Applies a type style ("body-regular", or "text-body-regular").
void dressType(ui::TextStyle& text, std::string_view style);
const TypeStyle& Typography(std::string_view name);
float Number(std::string_view name);
const Metrics& Geometry(std::string_view component, std::string_view size);
const closeButtonMetrics& CloseMetrics(std::string_view size);
std::shared_ptr<const ui::Icon> IconSVG(std::string_view name);
std::shared_ptr<const ui::Icon> NotificationIcon(std::string_view status);
// Registers the interface font once; every call returns that result.
Status LoadFonts();

// An easing curve from four numbers "<prefix>-ease-x1" ... "-ease-y2".
ui::CubicBezier Easing(std::string_view prefix);

}  // namespace kivo::revorir
