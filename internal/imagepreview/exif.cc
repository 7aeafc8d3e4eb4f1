// EXIF orientation: the one tag of a JPEG's APP1 segment that changes how
// the picture is shown, and the flips and rotations it asks for.
#include <cstring>
#include <string_view>

#include "internal/imagepreview/read_util.h"
#include "internal/imagepreview/stream_raster.h"

namespace kivo::imagepreview {

// Returns 1, which leaves the picture as stored, whenever no usable tag is found. Offsets inside
// the block count from the byte-order mark, so `t` and `n` leave out the 6-byte prefix; the
// minimum of 14 covers that prefix and the 8-byte TIFF header.
int ExifOrientation(std::string_view app1) {
  if (app1.size() < 14 || app1.substr(0, 6) != std::string_view("Exif\0\0", 6)) return 1;
  const auto* t = reinterpret_cast<const uint8_t*>(app1.data()) + 6;
  const size_t n = app1.size() - 6;
  bool le;
  if (t[0] == 'I' && t[1] == 'I') {
    le = true;
  } else if (t[0] == 'M' && t[1] == 'M') {
    le = false;
  } else {
    return 1;
  }
  auto u16 = [&](size_t at) { return le ? detail::Le16(t + at) : detail::Be16(t + at); };
  auto u32 = [&](size_t at) { return le ? detail::Le32(t + at) : detail::Be32(t + at); };
  if (u16(2) != 42) return 1;
  // Held in 64 bits so that an offset near 2^32 cannot wrap and pass the bounds checks.
  const uint64_t ifd = u32(4);
  if (ifd + 2 > n) return 1;
  const unsigned count = u16(static_cast<size_t>(ifd));
  for (unsigned i = 0; i < count; ++i) {
    // Entries of 12 bytes follow a 2-byte count: with the directory at 8, entry 2 starts at 34 and
    // needs n to be at least 46.
    const uint64_t at = ifd + 2 + uint64_t{i} * 12;
    if (at + 12 > n) return 1;
    if (u16(static_cast<size_t>(at)) != 0x0112) continue;
    // SHORT, one value, kept in the first two bytes of the value field.
    if (u16(static_cast<size_t>(at) + 2) != 3 || u32(static_cast<size_t>(at) + 4) != 1) return 1;
    const unsigned o = u16(static_cast<size_t>(at) + 8);
    return o >= 1 && o <= 8 ? static_cast<int>(o) : 1;
  }
  return 1;
}

// Walks the output and looks up each pixel's source, so every output pixel is written once. With o
// = 6 a 4x2 image becomes 2x4, and output (0, 0) comes from stored (0, 1), the bottom-left corner:
// a clockwise quarter turn. An image without pixels is returned unchanged.
Image Orient(Image img, int o) {
  if (o < 2 || o > 8 || img.rgba.empty()) return img;
  const int w = img.width, h = img.height;
  const bool swap = o >= 5;
  Image out;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  out.rgba.resize(img.rgba.size());
  for (int oy = 0; oy < out.height; ++oy) {
    for (int ox = 0; ox < out.width; ++ox) {
      int sx = ox, sy = oy;
      switch (o) {
        case 2: sx = w - 1 - ox; break;
        case 3: sx = w - 1 - ox; sy = h - 1 - oy; break;
        case 4: sy = h - 1 - oy; break;
        case 5: sx = oy; sy = ox; break;
        case 6: sx = oy; sy = h - 1 - ox; break;
        case 7: sx = w - 1 - oy; sy = h - 1 - ox; break;
        case 8: sx = w - 1 - oy; sy = ox; break;
      }
      std::memcpy(&out.rgba[(static_cast<size_t>(oy) * out.width + ox) * 4],
                  &img.rgba[(static_cast<size_t>(sy) * w + sx) * 4], 4);
    }
  }
  return out;
}

}  // namespace kivo::imagepreview
