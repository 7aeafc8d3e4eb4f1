// Reading helpers of the decoders in this folder (not part of its interface).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/imagepreview/imagepreview.h"

namespace kivo::imagepreview::detail {

// Reads until n bytes arrived or the source ended; the count read.
inline Result<size_t> ReadUpTo(Source& s, void* dst, size_t n) {
  size_t have = 0;
  while (have < n) {
    auto got = s.Read(static_cast<char*>(dst) + have, n - have);
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    have += *got;
  }
  return have;
}

// Appends everything left in the source to `out`.
inline Status ReadRest(Source& s, std::string& out) {
  char buf[64 << 10];
  for (;;) {
    auto got = s.Read(buf, sizeof buf);
    if (!got) return Fail(got.error());
    if (*got == 0) return {};
    out.append(buf, *got);
  }
}

inline uint32_t Be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Le32(const uint8_t* p) { return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]; }
inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }

// Premultiplies straight-alpha RGBA in place.
inline void Premultiply(std::vector<uint8_t>& rgba) {
  for (size_t i = 0; i < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) rgba[i + c] = static_cast<uint8_t>((rgba[i + c] * a + 127) / 255);
  }
}

// The headers of a Windows bitmap (bmp.cc).
struct BmpInfo {
  int width = 0, height = 0;
  bool top_down = false;
  int bpp = 0;
  bool alpha = false;
  uint32_t offset = 0;   // of the pixel rows from the file's start
  uint32_t info_len = 0;
  uint32_t colors = 0;   // palette entries
};

// Parses the file and information headers; `p` holds at least the first
// 54 bytes (70 for a V4 or V5 header).
Result<BmpInfo> ParseBmp(const uint8_t* p, size_t n);

}  // namespace kivo::imagepreview::detail
