// BMP decoding from a forward-only source: Windows bitmaps with a 40-, 108-
// or 124-byte information header, 1, 2, 4 or 8 bits per pixel through a
// palette, 24-bit BGR and 32-bit BGRX (with alpha only where a V4 or V5
// header declares an alpha mask), bottom-up or top-down; compressed
// (run-length) bitmaps are refused.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/imagepreview/read_util.h"
#include "internal/imagepreview/stream_raster.h"

namespace kivo::imagepreview {

namespace detail {

// Reads the 14-byte file header and the information header from one buffer. `colors` comes out as
// the number of palette entries to read: in a paletted file 0 stands for the full 2^bpp (16 at 4
// bits), and at 24 and 32 bits it is forced to 0, so the caller reads no palette there.
Result<BmpInfo> ParseBmp(const uint8_t* p, size_t n) {
  const Error bad = Error::New("bmp: unsupported or invalid image");
  if (n < 54 || p[0] != 'B' || p[1] != 'M') return Fail(bad);
  BmpInfo b;
  b.offset = Le32(p + 10);
  b.info_len = Le32(p + 14);
  if (b.info_len != 40 && b.info_len != 108 && b.info_len != 124) return Fail(bad);
  // The channel masks read below end at byte 70.
  if (b.info_len > 40 && n < 70) return Fail(bad);
  const auto w = static_cast<int32_t>(Le32(p + 18));
  const auto h = static_cast<int32_t>(Le32(p + 22));
  const uint16_t planes = Le16(p + 26);
  b.bpp = Le16(p + 28);
  const uint32_t compression = Le32(p + 30);
  b.colors = Le32(p + 46);
  // A negative height marks a top-down image. INT32_MIN has no positive counterpart in 32 bits, so
  // negating it below would overflow.
  if (planes != 1 || w <= 0 || h == 0 || h == INT32_MIN) return Fail(bad);
  b.width = w;
  b.top_down = h < 0;
  b.height = h < 0 ? -h : h;
  switch (b.bpp) {
    case 1:
    case 2:
    case 4:
    case 8:
      if (compression != 0) return Fail(bad);
      if (b.colors == 0) b.colors = 1u << b.bpp;
      // Bounds the palette that BmpDecode allocates from this count to 256 entries, or 1024 bytes.
      if (b.colors > (1u << b.bpp)) return Fail(bad);
      break;
    case 24:
      if (compression != 0) return Fail(bad);
      b.colors = 0;
      break;
    case 32:
      b.colors = 0;
      if (compression == 3) {
        // Bit fields: only the common layout, bytes B, G, R and A or X.
        if (b.info_len < 108 || Le32(p + 54) != 0xff0000 || Le32(p + 58) != 0xff00 || Le32(p + 62) != 0xff) {
          return Fail(bad);
        }
        b.alpha = Le32(p + 66) == 0xff000000u;
      } else if (compression != 0) {
        return Fail(bad);
      }
      break;
    default:
      return Fail(bad);
  }
  return b;
}

}  // namespace detail

Result<Image> BmpDecode(Source& s, int width, int height) {
  uint8_t head[124 + 14];
  auto got = detail::ReadUpTo(s, head, 18);
  if (!got) return Fail(got.error());
  if (*got < 18) return Fail(Error::New("bmp: unexpected end of data"));
  const uint32_t info_len = detail::Le32(head + 14);
  if (info_len != 40 && info_len != 108 && info_len != 124) return Fail(Error::New("bmp: unsupported or invalid image"));
  // The header length counts its own 4 bytes, which are already read: for a 40-byte header, 18 +
  // 36 = 54 bytes in all.
  got = detail::ReadUpTo(s, head + 18, info_len - 4);
  if (!got) return Fail(got.error());
  if (*got < info_len - 4) return Fail(Error::New("bmp: unexpected end of data"));
  auto b = detail::ParseBmp(head, 14 + info_len);
  if (!b) return Fail(b.error());
  // Checked before the pixels are allocated, so the caller's expected size bounds the memory used.
  if (b->width != width || b->height != height) return Fail(Error::New("bmp: image size differs from its configuration"));
  uint64_t consumed = 14 + info_len;
  std::vector<uint8_t> palette(static_cast<size_t>(b->colors) * 4);
  if (!palette.empty()) {
    got = detail::ReadUpTo(s, palette.data(), palette.size());
    if (!got) return Fail(got.error());
    if (*got < palette.size()) return Fail(Error::New("bmp: unexpected end of data"));
    consumed += palette.size();
  }
  // Keeps the unsigned subtraction below from wrapping. A gap before the pixels is allowed and is
  // read through, since the source cannot seek.
  if (b->offset < consumed) return Fail(Error::New("bmp: pixel data overlaps the headers"));
  for (uint64_t skip = b->offset - consumed; skip > 0;) {
    uint8_t buf[4096];
    const size_t n = static_cast<size_t>(std::min<uint64_t>(skip, sizeof buf));
    got = detail::ReadUpTo(s, buf, n);
    if (!got) return Fail(got.error());
    if (*got < n) return Fail(Error::New("bmp: unexpected end of data"));
    skip -= n;
  }
  // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 =
  // 4 words, so 16 bytes for 15 of pixels.
  const size_t stride = ((static_cast<size_t>(width) * b->bpp + 31) / 32) * 4;
  Image img;
  img.width = width;
  img.height = height;
  img.rgba.resize(static_cast<size_t>(width) * height * 4);
  std::vector<uint8_t> row(stride);
  for (int r = 0; r < height; ++r) {
    got = detail::ReadUpTo(s, row.data(), stride);
    if (!got) return Fail(got.error());
    if (*got < stride) return Fail(Error::New("bmp: unexpected end of data"));
    // Rows are read in file order; in a bottom-up image of height 3 the first one lands at y = 2.
    const int y = b->top_down ? r : height - 1 - r;
    uint8_t* out = &img.rgba[static_cast<size_t>(y) * width * 4];
    for (int x = 0; x < width; ++x, out += 4) {
      if (b->bpp <= 8) {
        const size_t bit = static_cast<size_t>(x) * b->bpp;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 gives bit 12: byte 1,
        // shift 8 - 4 - 4 = 0, the low half.
        const unsigned index = (row[bit / 8] >> (8 - b->bpp - bit % 8)) & ((1u << b->bpp) - 1);
        // The palette may hold fewer than 2^bpp entries, so an index that fits its bits can still
        // lie past the end.
        if (index >= b->colors) return Fail(Error::New("bmp: palette index out of range"));
        const uint8_t* c = &palette[index * 4];
        out[0] = c[2];
        out[1] = c[1];
        out[2] = c[0];
        out[3] = 255;
      } else {
        const uint8_t* c = &row[static_cast<size_t>(x) * (b->bpp / 8)];
        out[0] = c[2];
        out[1] = c[1];
        out[2] = c[0];
        out[3] = b->alpha ? c[3] : 255;
      }
    }
  }
  // Image holds premultiplied alpha; without an alpha mask each pixel was written opaque and needs
  // no change.
  if (b->alpha) detail::Premultiply(img.rgba);
  return img;
}

}  // namespace kivo::imagepreview
