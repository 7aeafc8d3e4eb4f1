// Reading helpers of the decoders in this folder (not part of its interface).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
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

// Premultiplies n bytes of straight-alpha RGBA in place.
inline void Premultiply(uint8_t* rgba, size_t n) {
  for (size_t i = 0; i < n; i += 4) {
    const unsigned a = rgba[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) rgba[i + c] = static_cast<uint8_t>((rgba[i + c] * a + 127) / 255);
  }
}
inline void Premultiply(std::vector<uint8_t>& rgba) { Premultiply(rgba.data(), rgba.size()); }

// The whole factors ScaleLanczos3 first shrinks a sw x sh picture by on
// its way to w x h: the largest that leave at least three input pixels an
// output one (1: that side is not shrunk).
inline std::pair<int, int> ShrinkFactors(int sw, int sh, int w, int h) {
  return {std::max(1, sw / (3 * std::max(1, w))), std::max(1, sh / (3 * std::max(1, h)))};
}

// The block means of a width x height picture whose rows arrive one at a
// time, top to bottom: each output pixel the mean of a kx x ky block, the
// last blocks of a row or column the mean of what they hold. Only a row of
// column sums is kept besides the output, so a decoder can reduce a large
// picture without ever holding it. The sums are exact integers: the means
// do not depend on the order the pixels were added in.
class BlockMeans {
 public:
  // `channels`: 4, rows of premultiplied RGBA; or 3, rows of RGB of an
  // opaque picture, whose means are opaque.
  BlockMeans(int width, int height, int kx, int ky, int channels = 4);
  // The next row: width pixels. Rows past the height are ignored.
  void Add(const uint8_t* row);
  // The means (width / kx x height / ky, rounded up). Blocks of rows never
  // added are zero.
  Image Take() { return std::move(out_); }

 private:
  void Emit();

  int width_, height_, kx_, ky_, channels_;
  int rows_ = 0;     // rows added
  int pending_ = 0;  // of them, not yet in the output
  // Per column and channel, the pending rows' sum: at most ky x 255, far
  // below 2^32 for any picture within the decoders' pixel bounds.
  std::vector<uint32_t> cols_;
  Image out_;
};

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
