// Reading TOML text with toml++, for every caller in this package.
//
// TOML forbids raw control characters (U+0000..U+001F except tab, line feed
// and carriage return, and U+007F) anywhere in a document. They are refused
// here first, with a message that names the character and where it stands,
// since an invisible character is the hardest mistake to find by eye in a
// hand-edited config.toml.
//
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace kivo::localconfig {

struct TomlError {
  int64_t line = 0;    // 1-based
  int64_t column = 0;  // 1-based
  std::string message;
};

std::expected<toml::table, TomlError> ReadToml(std::string_view text);

}  // namespace kivo::localconfig
