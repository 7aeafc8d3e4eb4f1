// What the configuration fuzz targets leave out of their inputs.
//
// Debian's toml++ 3.3.0 reaches undefined behaviour (an "unreachable" in
// is_non_ascii_horizontal_whitespace) for the code points U+00A1-U+0499,
// U+2D5E-U+3157 but U+3000, and U+FAE6-U+FEFE outside strings and comments,
// a fault of that version that parse_fuzz keeps meeting. Until the reader
// screens such text before toml++ sees it, the other targets skip every
// input holding one of those code points, so that they go on finding
// faults of their own.
#pragma once

#include <cstdint>
#include <string_view>

namespace kivo::localconfig::fuzzing {

inline bool ReachesTomlFault(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    uint32_t c = 0;
    if (b >= 0xC2 && b <= 0xDF && i + 1 < text.size()) {
      c = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
    } else if (b >= 0xE0 && b <= 0xEF && i + 2 < text.size()) {
      c = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
          (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    } else {
      continue;
    }
    if ((c >= 0xA1 && c <= 0x499) || (c >= 0x2D5E && c <= 0x3157 && c != 0x3000) || (c >= 0xFAE6 && c <= 0xFEFE))
      return true;
  }
  return false;
}

}  // namespace kivo::localconfig::fuzzing
