// The kit's colour parser. Users type custom tag colours, so nothing here
// may stop the program or read past the text; every failure is nullopt.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"

namespace kivo::desktopkit {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<ui::Color> ParseHex(std::string_view h, size_t whole) {
  std::string digits;
  if (whole == 4 || whole == 5) {
    for (char c : h) digits.append(2, c);
  } else {
    digits.assign(h);
  }
  if (digits.size() != 6 && digits.size() != 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : digits) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  if (digits.size() == 6) {
    return ui::Color::Rgba(static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
  }
  return ui::Color::Rgba(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                         static_cast<uint8_t>(v));
}

// One number of an rgb() form, with an optional trailing "%"; nullopt when
// the rest is not a whole floating-point number (or not finite).
std::optional<std::pair<double, bool>> Number(std::string_view field) {
  bool percent = !field.empty() && field.back() == '%';
  if (percent) field.remove_suffix(1);
  if (field.empty()) return std::nullopt;
  std::string s(field);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return std::pair{v, percent};
}

// A channel value in 0..255, clamped before it becomes an integer: a cast
// of an out-of-range double is undefined, and rgb(300, -5, 0) is text a
// user may type.
uint8_t Channel(double v) {
  v = std::clamp(v, 0.0, 255.0);
  return static_cast<uint8_t>(v + 0.5);
}

std::optional<ui::Color> ParseRgb(std::string_view t) {
  size_t open = t.find('(');
  size_t close = t.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  std::string_view inner = t.substr(open + 1, close - open - 1);
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < inner.size()) {
    while (i < inner.size() && (inner[i] == ',' || inner[i] == ' ' || inner[i] == '/')) ++i;
    size_t start = i;
    while (i < inner.size() && inner[i] != ',' && inner[i] != ' ' && inner[i] != '/') ++i;
    if (i > start) fields.push_back(inner.substr(start, i - start));
  }
  if (fields.size() < 3) return std::nullopt;
  double rgb[3];
  for (int k = 0; k < 3; ++k) {
    auto n = Number(fields[static_cast<size_t>(k)]);
    if (!n) return std::nullopt;
    rgb[k] = n->second ? n->first * 255 / 100 : n->first;
  }
  double alpha = 1;
  if (fields.size() >= 4) {
    auto n = Number(fields[3]);
    if (!n) return std::nullopt;
    alpha = n->second ? n->first / 100 : n->first;
  }
  uint8_t a = alpha <= 0 ? 0 : alpha >= 1 ? 255 : static_cast<uint8_t>(255 * alpha + 0.5);
  return ui::Color::Rgba(Channel(rgb[0]), Channel(rgb[1]), Channel(rgb[2]), a);
}

}  // namespace

std::optional<ui::Color> parseColor(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text == "transparent") return ui::Color{};
  if (text.starts_with('#')) return ParseHex(text.substr(1), text.size());
  if (text.starts_with("rgb")) return ParseRgb(text);
  return std::nullopt;
}

std::optional<ui::Color> parseCustomColor(std::string_view text) {
  if (!text.starts_with('#')) return std::nullopt;
  return parseColor(text);
}

}  // namespace kivo::desktopkit
