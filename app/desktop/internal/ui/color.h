// Color: the element layer's colour value, 8-bit sRGB with straight alpha,
// and the operations the controls need on it: hex text, alpha at a
// percentage, and mixing in the Oklab space (perceptually even, so a hover
// tint halfway between two tokens looks halfway).
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::ui {

struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;

  static constexpr Color Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) { return {r, g, b, a}; }
  // "#RRGGBB" or "#RRGGBBAA" (case-insensitive); nullopt for anything else.
  static std::optional<Color> Parse(std::string_view hex);
  // "#RRGGBB" when opaque, "#RRGGBBAA" otherwise, upper-case.
  std::string Hex() const;
  bool Transparent() const { return a == 0; }
  // Alpha multiplied by p/100, rounded half up and clamped to 0..255.
  Color AtPercent(double p) const;
  friend bool operator==(const Color&, const Color&) = default;
};

// Mixes a towards b by t (0 gives a, 1 gives b) in Oklab, alpha linearly;
// the lightness and hue channels are weighted by alpha so a mix towards a
// transparent colour does not darken.
Color MixOklab(Color a, Color b, double t);

// sRGB <-> Oklab for one opaque colour (L in 0..1).
struct Oklab {
  double L = 0, a = 0, b = 0;
};
Oklab ToOklab(Color c);
Color FromOklab(Oklab lab, uint8_t alpha = 255);

}  // namespace kivo::ui
