/*
 * Writes a revision as decimal text and reads it back from that text or from a JSON integer.
 * Reading tries the numeric kinds first, then checks a string's form before converting it, so a
 * failure is reported as either a range or a form error.
 */
#include <charconv>
#include <limits>
#include <string>
#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"

namespace kivo::jsonutil {

std::string RevisionToJson(int64_t rev) { return std::to_string(rev); }

// One text per revision: digits only, no sign, no leading zero (so "01" and
// "1" cannot name the same revision twice), at most INT64_MAX.
Result<int64_t> RevisionFromJson(const Json& v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (v.is_number_unsigned()) {
    const auto u = v.get<Json::number_unsigned_t>();
    // Compared as unsigned, since casting 2^63 first would turn it negative.
    if (u > static_cast<uint64_t>(kMax)) return Fail(Error::New("json: revision out of range"));
    return static_cast<int64_t>(u);
  }
  // is_number_integer is true for unsigned values too, so this must follow the unsigned branch.
  if (v.is_number_integer()) {
    const auto i = v.get<Json::number_integer_t>();
    if (i < 0) return Fail(Error::New("json: revision out of range"));
    return i;
  }
  if (!v.is_string()) return Fail(Error::New("json: revision must be a decimal string"));
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || (s.size() > 1 && s[0] == '0')) {
    return Fail(Error::New("json: revision must be a decimal string"));
  }
  int64_t rev = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), rev);
  if (ec == std::errc::result_out_of_range) return Fail(Error::New("json: revision out of range"));
  if (ec != std::errc() || end != s.data() + s.size()) {
    return Fail(Error::New("json: revision must be a decimal string"));
  }
  return rev;
}

}  // namespace kivo::jsonutil
