#include "app/service/cmd/kivo/goformat.h"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace kivo::cli {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its code point and length, or
// length 0 when the bytes there are not valid UTF-8.
std::pair<uint32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n = 0;
  uint32_t cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

bool NonPrinting(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 ||
         cp == 0xFEFF || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0xE000 && cp <= 0xF8FF) ||
         (cp & 0xFFFE) == 0xFFFE;
}

// Writes v/10^prec with its trailing zeros (and a bare point) removed.
void PutFraction(std::string& buf, uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  if (print) buf = fmt::format(".{}{}", digits, buf);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeRune(s, i);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", cp);
        } else if (NonPrinting(cp)) {
          out += cp > 0xFFFF ? fmt::format("\\U{:08x}", cp) : fmt::format("\\u{:04x}", cp);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatDuration(int64_t ns) {
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string buf;
  if (u < static_cast<uint64_t>(kSecond)) {
    // Sub-second: one unit with a fraction.
    int prec;
    const char* unit;
    if (u < static_cast<uint64_t>(kMicrosecond)) {
      prec = 0, unit = "ns";
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      prec = 3, unit = "µs";
    } else {
      prec = 6, unit = "ms";
    }
    std::string tail = unit;
    PutFraction(tail, u, prec);
    buf = fmt::format("{}{}", u, tail);
  } else {
    std::string frac = "s";
    PutFraction(frac, u, 9);
    uint64_t secs = u % 60, mins = (u / 60) % 60, hours = u / 3600;
    if (hours > 0) {
      buf = fmt::format("{}h{}m{}{}", hours, mins, secs, frac);
    } else if (u >= 60) {
      buf = fmt::format("{}m{}{}", mins, secs, frac);
    } else {
      buf = fmt::format("{}{}", secs, frac);
    }
  }
  return neg ? fmt::format("-{}", buf) : buf;
}

std::optional<int64_t> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, uint64_t>, 8> kUnits{{
      {"ns", 1}, {"us", 1000}, {"µs", 1000}, {"μs", 1000},
      {"ms", 1000000}, {"s", 1000000000ull}, {"m", 60000000000ull}, {"h", 3600000000000ull}}};
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    uint64_t whole = 0;
    size_t i = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (whole > (limit - (s[i] - '0')) / 10) return std::nullopt;
      whole = whole * 10 + (s[i] - '0');
      ++i, any = true;
    }
    uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (scale < 1000000000000000000ull) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i, any = true;
      }
    }
    if (!any) return std::nullopt;
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return std::nullopt;
    uint64_t mult = 0;
    for (const auto& [name, m] : kUnits) {
      if (name == unit) mult = m;
    }
    if (mult == 0) return std::nullopt;
    if (whole > limit / mult) return std::nullopt;
    uint64_t v = whole * mult;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<long double>(frac) * mult / scale);
      if (v > limit) return std::nullopt;
    }
    if (total > limit - v) return std::nullopt;
    total += v;
    s.remove_prefix(u);
  }
  if (neg) return total == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(total);
  return static_cast<int64_t>(total);
}

std::string FlagUndefinedText(std::string_view name) {
  return fmt::format("flag provided but not defined: -{}", name);
}
std::string FlagNeedsArgumentText(std::string_view name) {
  return fmt::format("flag needs an argument: -{}", name);
}
std::string FlagInvalidBoolText(std::string_view value, std::string_view name) {
  return fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name);
}
std::string FlagInvalidValueText(std::string_view value, std::string_view name,
                                 std::string_view why) {
  return fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, why);
}
std::string FlagBadSyntaxText(std::string_view arg) {
  return fmt::format("bad flag syntax: {}", arg);
}

std::string FlagUsageHeader(std::string_view set_name) { return fmt::format("Usage of {}:\n", set_name); }

std::string FlagDefaultsEntry(std::string_view name, std::string_view type, std::string_view usage,
                              std::string_view def_text) {
  std::string out = fmt::format("  -{}", name);
  if (!type.empty()) out += fmt::format(" {}", type);
  out += out.size() <= 4 ? "\t" : "\n    \t";
  for (char c : usage) {
    if (c == '\n') {
      out += "\n    \t";
    } else {
      out += c;
    }
  }
  if (!def_text.empty()) out += fmt::format(" (default {})", def_text);
  out += "\n";
  return out;
}

}  // namespace kivo::cli
