/*
 * Normalises the text, cuts off one unit suffix, reads the rest as a whole number and scales it;
 * each failing step returns through the same refusal.
 */
#include "internal/localconfig/size.h"

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "internal/textutil/quote.h"

namespace kivo::localconfig {

Result<int64_t> ParseSize(std::string_view text) {
  auto refuse = [&] { return Fail(Error::New("invalid size " + Quote(text))); };
  std::string s;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    s.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  // The first match wins, so longer suffixes come first: with B ahead, "512MB" would leave "512M",
  // which from_chars cannot read to the end.
  static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
      {"KIB", int64_t{1} << 10}, {"MIB", int64_t{1} << 20}, {"GIB", int64_t{1} << 30}, {"KB", int64_t{1} << 10},
      {"MB", int64_t{1} << 20},  {"GB", int64_t{1} << 30},  {"B", 1},
  };
  int64_t mult = 1;
  for (const auto& [suffix, m] : kUnits) {
    if (std::string_view(s).ends_with(suffix)) {
      mult = m;
      s.erase(s.size() - suffix.size());
      break;
    }
  }
  std::string_view digits = s;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.starts_with('+') || (digits.starts_with('-') && digits.size() == 1)) return refuse();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return refuse();
  // Dividing first keeps n * mult from overflowing: for GB the limit is 2^32, so 4294967296 passes
  // and 4294967297 is refused.
  const int64_t limit = (int64_t{1} << 62) / mult;
  if (n < 0 || n > limit) return refuse();
  return n * mult;
}

}  // namespace kivo::localconfig
