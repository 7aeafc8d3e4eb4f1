/*
 * Writes text as an escaped, double-quoted literal and reads such literals back. Quote makes one
 * pass over the bytes, while Unquote copies plain bytes and hands each backslash to appendEscape,
 * which moves the shared index past what it used. Any malformed part makes the whole decode return
 * nothing.
 */
#include "internal/textutil/quote.h"

#include <cstdint>

#include "internal/textutil/utf8.h"

namespace kivo::textutil {

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Decided once for the whole text: a single bad byte makes every byte from 0x80 up come out as
  // \xNN, even those of well-formed characters.
  const bool utf8 = ValidUtf8(s);
  // Unsigned, so that the range tests and the shift into kHex work for bytes from 0x80 up.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `digits` digits of base `base` at s[i], or nothing when one is missing.
std::optional<uint32_t> digitsAt(std::string_view s, size_t i, size_t digits, int base) {
  if (i + digits > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = 0; k < digits; ++k) {
    int d = base == 16 ? hexValue(s[i + k]) : (s[i + k] >= '0' && s[i + k] <= '7' ? s[i + k] - '0' : -1);
    if (d < 0) return std::nullopt;
    // Eight hex digits fill 32 bits exactly, so this cannot overflow.
    v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
  }
  return v;
}

// The escape after the backslash at s[i - 1], appended to `out`; i moves
// past it. False when it is not one.
bool appendEscape(std::string_view s, size_t& i, std::string& out) {
  char e = s[i++];
  switch (e) {
    case 'a': out.push_back('\a'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'v': out.push_back('\v'); return true;
    case '\\': out.push_back('\\'); return true;
    case '"': out.push_back('"'); return true;
    case 'x':
    case 'u':
    case 'U': {
      const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      auto v = digitsAt(s, i, digits, 16);
      if (!v) return false;
      i += digits;
      if (e == 'x') {
        out.push_back(static_cast<char>(*v));
        return true;
      }
      // Refused here because AppendCodePoint would write a replacement character instead of
      // failing.
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return false;
      AppendCodePoint(out, *v);
      return true;
    }
    default: {
      // i is already past the first octal digit, hence i - 1 here and only 2 more below. "\101"
      // gives 64 + 1 = 65, "A"; "\400" gives 256 and is refused.
      auto v = digitsAt(s, i - 1, 3, 8);
      if (!v || *v > 255) return false;
      i += 2;
      out.push_back(static_cast<char>(*v));
      return true;
    }
  }
}

}  // namespace

std::optional<std::string> Unquote(std::string_view s, size_t* consumed) {
  if (s.empty() || s[0] != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      // For "plain" in quotes the closing quote is at index 6, so 7 is stored. On failure the
      // caller's value stays untouched.
      if (consumed != nullptr) *consumed = i + 1;
      return out;
    }
    if (c == '\n') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    // The bound is tested first because appendEscape reads s[i] unchecked.
    if (++i >= s.size() || !appendEscape(s, i, out)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kivo::textutil
