// The design system's token tables: colours of the light and the dark
// scheme, type styles, numbers, control geometries, close-button metrics,
// shadows, button gradients and icons. They are built once, before any
// window exists (Tables() on first use, from constant data), and only read
// afterwards, from any thread.
//
// The full colour table of a scheme is its 111 base colours plus 49 derived
// tokens (gradient ends, shadow colours, fixed overlays, aliases, the
// dialog backdrop, the dock and drawer colours and the native roles): 160.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/desktop/internal/ui/color.h"

namespace kivo::revorir {

using ui::Color;

struct TypeStyle {
  std::string Name;
  float Size = 0;
  float LineHeight = 0;
  float LetterSpacing = 0;
  int Weight = 400;
};

struct Metrics {
  float Height = 0, Radius = 0, PaddingX = 0, PaddingY = 0, IconSize = 0, Gap = 0, BorderWidth = 0;
};

struct closeButtonMetrics {
  float container = 0, glyph = 0, strokeWidth = 0, inset = 0;
};

struct Shadow {
  float X = 0, Y = 0, Blur = 0, Spread = 0;
  ui::Color Color;
  bool Inset = false;
};

using NotificationStatus = std::string;

// Hash with heterogeneous lookup, so a lookup by string_view allocates
// nothing.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

struct TokenTables {
  std::array<NameMap<Color>, 2> base;  // [0] light, [1] dark
  std::array<NameMap<Color>, 2> full;
  NameMap<TypeStyle> type_styles;
  NameMap<float> numbers;
  NameMap<Metrics> geometries;  // "component/size"
  NameMap<closeButtonMetrics> close_metrics;
  std::array<NameMap<std::vector<Shadow>>, 2> shadows;
  std::array<NameMap<std::pair<Color, Color>>, 2> button_pairs;
  NameMap<Color> fixed;
  NameMap<std::string> notification_icons;
  NameMap<std::string> kit_icons;
};

// The tables, built on first call (thread-safe) and immutable afterwards.
const TokenTables& Tables();

// alpha(x): 0 for x <= 0, 255 for x >= 1, else the integer part of
// 255x + 0.5 in 32-bit floating point.
uint8_t AlphaOf(float x);

// Stops the program: writes the message and a newline to stderr, aborts.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace kivo::revorir
