#include "internal/localconfig/size.h"

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "internal/textutil/utf8.h"

namespace kivo::localconfig {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  const bool utf8 = textutil::ValidUtf8(s);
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
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

Result<int64_t> ParseSize(std::string_view text) {
  auto refuse = [&] { return Fail(Error::New("invalid size " + Quote(text))); };
  std::string s;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    s.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
      {"KIB", int64_t{1} << 10}, {"MIB", int64_t{1} << 20}, {"GIB", int64_t{1} << 30}, {"KB", int64_t{1} << 10},
      {"MB", int64_t{1} << 20},  {"GB", int64_t{1} << 30},  {"B", 1},
  };
  int64_t mult = 1;
  for (const auto& [suffix, m] : kUnits) {
    if (std::string_view(s).ends_with(suffix)) {
      mult = m;
      s.resize(s.size() - suffix.size());
      break;
    }
  }
  std::string_view digits = s;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.starts_with('+') || (digits.starts_with('-') && digits.size() == 1)) return refuse();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return refuse();
  const int64_t limit = (int64_t{1} << 62) / mult;
  if (n < 0 || n > limit) return refuse();
  return n * mult;
}

}  // namespace kivo::localconfig
