/*
 * Converts colours between hex text, 8-bit sRGB and Oklab, and mixes them. A mix decodes each
 * channel to linear light, moves to Oklab, blends there weighted by alpha, then comes back through
 * the inverse steps. Rounding to bytes happens only at the end, so a plain round trip does not
 * drift.
 */
#include "app/desktop/internal/ui/color.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kivo::ui {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the sRGB curve, which is a straight line near black and a power above it.
double ToLinear(uint8_t v) {
  double c = v / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

uint8_t FromLinear(double c) {
  // Oklab can describe colours outside sRGB; their channels land below 0 or above 1 and are cut to
  // the range here.
  c = std::clamp(c, 0.0, 1.0);
  double s = c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
  return static_cast<uint8_t>(std::clamp(std::lround(s * 255.0), 0L, 255L));
}

}  // namespace

std::optional<Color> Color::Parse(std::string_view hex) {
  if (hex.empty() || hex[0] != '#' || (hex.size() != 7 && hex.size() != 9)) return std::nullopt;
  // Alpha starts opaque, so the six-digit form leaves it at 255.
  uint8_t ch[4] = {0, 0, 0, 255};
  // Each step reads one digit pair after the '#': i = 6 runs only for nine characters and fills
  // alpha.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = HexDigit(hex[i + 1]);
    int lo = HexDigit(hex[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    ch[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return Color{ch[0], ch[1], ch[2], ch[3]};
}

std::string Color::Hex() const {
  // Room for '#', eight digits and the terminating null.
  char buf[10];
  if (a == 255) {
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", r, g, b);
  } else {
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X%02X", r, g, b, a);
  }
  return buf;
}

Color Color::AtPercent(double p) const {
  // Scales the alpha already there: 128 at 50 percent gives 64.
  double v = std::floor(a * p / 100.0 + 0.5);
  Color c = *this;
  c.a = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
  return c;
}

Oklab ToOklab(Color c) {
  double r = ToLinear(c.r), g = ToLinear(c.g), b = ToLinear(c.b);
  double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
          1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

Color FromOklab(Oklab lab, uint8_t alpha) {
  double l = lab.L + 0.3963377774 * lab.a + 0.2158037573 * lab.b;
  double m = lab.L - 0.1055613458 * lab.a - 0.0638541728 * lab.b;
  double s = lab.L - 0.0894841775 * lab.a - 1.2914855480 * lab.b;
  // Cubing reverses the cube roots taken in ToOklab.
  l = l * l * l;
  m = m * m * m;
  s = s * s * s;
  return {FromLinear(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s),
          FromLinear(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s),
          FromLinear(-0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s), alpha};
}

Color MixOklab(Color a, Color b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  // The ends return early so they stay exact, including the colour of a fully transparent end.
  if (t == 0) return a;
  if (t == 1) return b;
  double aa = a.a / 255.0, ba = b.a / 255.0;
  double out_a = aa + (ba - aa) * t;
  // Both ends are transparent here, and the division below would be by zero.
  if (out_a <= 0) return Color{};
  Oklab la = ToOklab(a), lb = ToOklab(b);
  // Premultiplied interpolation: a transparent end contributes no colour.
  Oklab m{(la.L * aa * (1 - t) + lb.L * ba * t) / out_a, (la.a * aa * (1 - t) + lb.a * ba * t) / out_a,
          (la.b * aa * (1 - t) + lb.b * ba * t) / out_a};
  return FromOklab(m, static_cast<uint8_t>(std::clamp(std::lround(out_a * 255.0), 0L, 255L)));
}

}  // namespace kivo::ui
