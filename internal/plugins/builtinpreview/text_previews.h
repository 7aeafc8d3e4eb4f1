// The recognisers of the text previews: a one-time verification code next
// to its keyword, a colour value, and the shape of a JSON object or array.
// The desktop program reruns them when it draws an annotation and shows it
// only when its own answer equals the stored one, so they are part of the
// annotation formats.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::builtinpreview {

// Byte offsets of the code (4 to 8 ASCII digits) in the text.
struct VerificationCodeRange {
  size_t start = 0, end = 0;
};
// Texts of 4 to 1024 bytes of valid UTF-8 only; a text with two different
// candidate codes has none.
bool FindVerificationCode(std::string_view text, VerificationCodeRange& out);

using RGBColor = std::array<uint8_t, 3>;
// "#rgb", "#rrggbb", "rgb(r, g, b)" or "rgb(r g b)", at most 128 bytes.
bool ParseColor(std::string_view text, RGBColor& out);
std::string Hex(const RGBColor& c);  // "#RRGGBB"

struct JSONSummary {
  std::string kind;  // "object" or "array"
  int64_t count = 0;
};
// A JSON object or array of at most 32,768 bytes, strictly read (valid
// UTF-8 strings, no repeated member name in any object).
bool ReadJSONPreview(std::string_view text, JSONSummary& out);

}  // namespace kivo::builtinpreview
