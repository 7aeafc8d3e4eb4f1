/*
 * Checks the first 33 bytes of a PNG in order: length and signature, header chunk, checksum, then
 * the fields themselves.
 */
#include "engine/content/png_header.h"

#include <zlib.h>

#include <cstdint>

namespace kivo::engine::content {
namespace {

// Does no bounds check: the caller must make sure that s holds at least at + 4 bytes.
uint32_t BE32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

bool ValidDepth(uint8_t color, uint8_t depth) {
  switch (color) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2: case 4: case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

}  // namespace

bool ValidPNGHeader(std::string_view d) {
  static constexpr std::string_view kSig("\x89PNG\r\n\x1a\n", 8);
  if (d.size() < 8 + 8 + 13 + 4 || d.substr(0, 8) != kSig) return false;
  if (BE32(d, 8) != 13 || d.substr(12, 4) != "IHDR") return false;
  // The checksum covers the chunk type and its 13 data bytes, offsets 12 to 28, and is stored
  // right after them at 29.
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(d.data() + 12), 4 + 13));
  if (crc != BE32(d, 29)) return false;
  const uint32_t w = BE32(d, 16), h = BE32(d, 20);
  if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return false;
  const auto depth = static_cast<uint8_t>(d[24]), color = static_cast<uint8_t>(d[25]);
  if (!ValidDepth(color, depth)) return false;
  // Compression and filter have one defined method each, 0; interlace may be 0 or 1.
  return d[26] == 0 && d[27] == 0 && (d[28] == 0 || d[28] == 1);
}

}  // namespace kivo::engine::content
