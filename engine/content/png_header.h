// The check a PNG decoder makes before it reads pixels: the signature and a
// well-formed header chunk (length, type, CRC, non-zero dimensions and a
// valid combination of bit depth and colour type).
//
// Thread-safety: pure function.
#pragma once

#include <string_view>

namespace kivo::engine::content {

bool ValidPNGHeader(std::string_view data);

}  // namespace kivo::engine::content
