// Reading TOML text with toml++, for every caller in this package.
//
// The text is screened before toml++ sees it, and refused with the line and
// column (in characters) of the first of these:
// - a raw control character (U+0000..U+001F except tab, line feed and
//   carriage return, and U+007F), anywhere in the document: an invisible
//   character is the hardest mistake to find by eye in a hand-edited file;
// - a character outside ASCII where TOML allows only ASCII, that is outside
//   strings and comments. toml++ 3.3 reaches undefined behaviour when it
//   asks whether such a character is white space (U+00A1..U+0499 and other
//   ranges), so it must never meet one there. For the same reason two
//   places inside a multi-line basic string are refused although TOML
//   would take the second: a non-ASCII character right after a backslash
//   (never a valid escape), and one that starts the text after a
//   line-ending backslash (write it as \uXXXX there, or end the previous
//   line without the backslash);
// - tables and arrays nested more than kMaxTomlDepth levels, counting
//   every part of a dotted key or table header and every inline table or
//   array. Deeper documents only cost: toml++ and the encoders walk the
//   tree recursively, and no configuration comes near the bound.
//
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace kivo::localconfig {

inline constexpr int kMaxTomlDepth = 256;

struct TomlError {
  int64_t line = 0;    // 1-based
  int64_t column = 0;  // 1-based
  std::string message;
};

std::expected<toml::table, TomlError> ReadToml(std::string_view text);

}  // namespace kivo::localconfig
