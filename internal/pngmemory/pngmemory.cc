/*
 * Walks a PNG's chunk headers in order and compares each declared length with the bytes really
 * left.
 */
#include "internal/pngmemory/pngmemory.h"

#include <cstring>

namespace kivo::pngmemory {

bool ChunksFit(std::span<const uint8_t> bytes) {
  constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < sizeof kSignature || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0) return true;
  size_t at = sizeof kSignature;
  while (bytes.size() - at >= 8) {
    const uint8_t* h = bytes.data() + at;
    const uint32_t length = uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3];
    if (length > 0x7fffffffU) return false;
    const size_t left = bytes.size() - at - 8;
    // With 7 bytes left, a length of 3 fits (3 + 4) and 4 does not. Passing this keeps at within
    // the buffer, so the loop's subtraction cannot wrap.
    if (size_t{length} + 4 > left) return false;
    if (std::memcmp(h + 4, "IEND", 4) == 0) return true;
    at += 8 + size_t{length} + 4;
  }
  return true;
}

}  // namespace kivo::pngmemory
