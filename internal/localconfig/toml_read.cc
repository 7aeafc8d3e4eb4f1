#include "internal/localconfig/toml_read.h"

#include <fmt/format.h>

namespace kivo::localconfig {

std::expected<toml::table, TomlError> ReadToml(std::string_view text) {
  int64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      line_start = i + 1;
      continue;
    }
    if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7f) {
      return std::unexpected(TomlError{line, static_cast<int64_t>(i - line_start) + 1,
                                       fmt::format("control character U+{:04X} is not allowed", c)});
    }
  }
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& e = parsed.error();
    return std::unexpected(TomlError{static_cast<int64_t>(e.source().begin.line),
                                     static_cast<int64_t>(e.source().begin.column), std::string(e.description())});
  }
  return std::move(parsed).table();
}

}  // namespace kivo::localconfig
