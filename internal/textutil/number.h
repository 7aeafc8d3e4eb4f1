// Whole-string integer parsing: the one form the system reads numbers from
// command words, query parameters and event ids in.
//
// Thread-safety: pure function.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace kivo::textutil {

// The whole of `s` as a decimal integer: a "-" only for signed types, no
// "+", no spaces, no other trailing bytes; nullopt for those, for an empty
// text and for a value outside T's range.
template <class T>
std::optional<T> ParseInt(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace kivo::textutil
