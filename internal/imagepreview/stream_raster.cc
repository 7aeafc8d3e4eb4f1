// The format registry of forward-only streams and the raster dispatch.
#include "internal/imagepreview/stream_raster.h"

#include <webp/decode.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/imagepreview/read_util.h"

namespace kivo::imagepreview {

namespace {

// Names an image's format from its first 16 bytes, reads its size from the header, and decodes
// pixels against that size. DecodeConfig puts the bytes it peeked back in front of the stream with
// a ChainSource, so the header parsers start at byte 0. It still consumes the caller's source, so
// decoding needs a second source over the same bytes. Raster picks a decoder from the
// StreamConfig's format string, not from the bytes. DecodeStreamingRaster checks the pixel count
// of what comes back, and DecodeStreamingThumbnail fits that raster, except that a PNG with a
// positive size goes to PngThumbnail.
Error Unknown() { return Error::New("image: unknown format"); }
Error Short(std::string_view format) { return Error::New(fmt::format("{}: unexpected end of data", format)); }

// The length test must come first: substr throws when `at` lies past the end, and `head` may be
// shorter than 16 bytes.
bool Is(std::string_view head, size_t at, std::string_view magic) {
  return head.size() >= at + magic.size() && head.substr(at, magic.size()) == magic;
}

// Reads exactly n bytes; a short read is the format's "unexpected end".
Status Need(Source& s, void* dst, size_t n, std::string_view format) {
  auto got = detail::ReadUpTo(s, dst, n);
  // A read error is passed on as it is; only a stream that ends early becomes the format's own
  // message.
  if (!got) return Fail(got.error());
  if (*got < n) return Fail(Short(format));
  return {};
}

// The source cannot seek, so skipped bytes are read and dropped: 10,000 bytes go as 4096, 4096 and
// 1808. The count is 64-bit because a padded WebP chunk can reach 2^32 bytes.
Status Skip(Source& s, uint64_t n, std::string_view format) {
  uint8_t buf[4096];
  while (n > 0) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
    if (auto st = Need(s, buf, k, format); !st) return st;
    n -= k;
  }
  return {};
}

Result<StreamConfig> PngConfig(Source& s) {
  // 8 signature bytes, then IHDR's length, its type, width and height, 4 bytes each.
  uint8_t h[24];
  if (auto st = Need(s, h, sizeof h, "png"); !st) return Fail(st.error());
  if (detail::Be32(h + 8) != 13 || std::memcmp(h + 12, "IHDR", 4) != 0) return Fail(Error::New("png: invalid format"));
  const uint32_t w = detail::Be32(h + 16), hh = detail::Be32(h + 20);
  // Keeps the casts to int from turning negative. A zero side passes here and is refused by
  // Raster.
  if (w > 0x7fffffff || hh > 0x7fffffff) return Fail(Error::New("png: invalid format"));
  return StreamConfig{"png", static_cast<int>(w), static_cast<int>(hh)};
}

// Walks the JPEG markers to the first frame header.
Result<StreamConfig> JpegStreamConfig(Source& s) {
  uint8_t b[2];
  if (auto st = Need(s, b, 2, "jpeg"); !st) return Fail(st.error());
  if (b[0] != 0xff || b[1] != 0xd8) return Fail(Error::New("jpeg: missing SOI marker"));
  for (;;) {
    uint8_t m;
    if (auto st = Need(s, &m, 1, "jpeg"); !st) return Fail(st.error());
    if (m != 0xff) return Fail(Error::New("jpeg: invalid marker"));
    do {
      if (auto st = Need(s, &m, 1, "jpeg"); !st) return Fail(st.error());
    } while (m == 0xff);  // fill bytes
    // SOI, RST0 to RST7 and TEM stand alone; reading a length after them would swallow the next
    // marker.
    if (m == 0xd8 || (m >= 0xd0 && m <= 0xd7) || m == 0x01) continue;  // no length
    // After the end of image or the start of scan there is no more chain of segments to walk.
    if (m == 0xd9 || m == 0xda) return Fail(Error::New("jpeg: no frame header"));
    uint8_t len[2];
    if (auto st = Need(s, len, 2, "jpeg"); !st) return Fail(st.error());
    const unsigned n = detail::Be16(len);
    // The length counts its own two bytes, so a value below 2 would make the unsigned n - 2 wrap
    // to a huge skip.
    if (n < 2) return Fail(Error::New("jpeg: invalid segment length"));
    // 0xc0 to 0xcf are frame headers except 0xc4 (Huffman tables), 0xc8 (reserved) and 0xcc
    // (arithmetic conditioning).
    const bool frame = m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
    if (!frame) {
      if (auto st = Skip(s, n - 2, "jpeg"); !st) return Fail(st.error());
      continue;
    }
    // Baseline, extended, progressive and their arithmetic-coded forms are
    // what libjpeg decodes.
    if (m != 0xc0 && m != 0xc1 && m != 0xc2 && m != 0xc9 && m != 0xca) {
      return Fail(Error::New("jpeg: unsupported frame type"));
    }
    uint8_t f[5];
    if (n < 2 + 5) return Fail(Error::New("jpeg: invalid frame header"));
    if (auto st = Need(s, f, 5, "jpeg"); !st) return Fail(st.error());
    // f[0] is the sample precision; height comes before width, hence f + 3 for the width.
    return StreamConfig{"jpeg", detail::Be16(f + 3), detail::Be16(f + 1)};
  }
}

// Reads the logical screen size, not the first frame's. The signature is not compared again, as
// DecodeConfig has matched it.
Result<StreamConfig> GifStreamConfig(Source& s) {
  uint8_t h[10];
  if (auto st = Need(s, h, sizeof h, "gif"); !st) return Fail(st.error());
  return StreamConfig{"gif", detail::Le16(h + 6), detail::Le16(h + 8)};
}

Result<StreamConfig> BmpStreamConfig(Source& s) {
  uint8_t h[70];
  // Need would refuse a file shorter than 70 bytes; here ParseBmp gets the count actually read and
  // decides.
  auto got = detail::ReadUpTo(s, h, sizeof h);
  if (!got) return Fail(got.error());
  auto b = detail::ParseBmp(h, *got);
  if (!b) return Fail(b.error());
  return StreamConfig{"bmp", b->width, b->height};
}

// libtiff needs to seek: the whole stream is read into memory (the caller's
// limit bounds it).
Result<StreamConfig> TiffStreamConfig(Source& s) {
  std::string all;
  if (auto st = detail::ReadRest(s, all); !st) return Fail(st.error());
  auto ctx = runtime::Context::Background();
  Stream mem(ctx, all, 2 * static_cast<int64_t>(all.size()) + (1 << 20));
  auto h = TiffConfig(mem);
  if (!h) return Fail(h.error());
  return StreamConfig{"tiff", h->width, h->height};
}

// Looks at the major brand only, at offset 8; the compatible brands that follow are not searched.
bool IsHeifBrand(std::string_view head) {
  if (!Is(head, 4, "ftyp")) return false;
  for (std::string_view brand : {"heic", "heis", "heix", "hevc", "hevx", "mif1", "msf1"}) {
    if (Is(head, 8, brand)) return true;
  }
  return false;
}

// Reads a whole RIFF chunk header: fourcc and payload size.
struct Chunk {
  char fourcc[4];
  uint32_t size;
};
Result<Chunk> ChunkHeader(Source& s) {
  uint8_t h[8];
  if (auto st = Need(s, h, 8, "webp"); !st) return Fail(st.error());
  Chunk c;
  std::memcpy(c.fourcc, h, 4);
  // The payload size leaves out the 8 header bytes and the padding byte of an odd payload.
  c.size = detail::Le32(h + 4);
  return c;
}

// The fourcc has no terminating NUL, so exactly 4 bytes are compared; "VP8 " needs its trailing
// space.
bool Four(const Chunk& c, const char* name) { return std::memcmp(c.fourcc, name, 4) == 0; }

// The frame size of a VP8 key frame header (10 bytes) or a VP8L header (5).
bool Vp8Size(const uint8_t* p, int* w, int* h, bool* key) {
  *key = (p[0] & 1) == 0;
  // The start code of a key frame. The two fields after it hold 14 bits of size below 2 bits of
  // scaling, which the masks drop.
  if (p[3] != 0x9d || p[4] != 0x01 || p[5] != 0x2a) return false;
  *w = detail::Le16(p + 6) & 0x3fff;
  *h = detail::Le16(p + 8) & 0x3fff;
  return true;
}
bool Vp8lSize(const uint8_t* p, int* w, int* h) {
  if (p[0] != 0x2f) return false;
  // From the low end: 14 bits of width - 1, 14 of height - 1, an alpha bit, 3 version bits. 12 x 6
  // gives 11 + (5 << 14) = 81931.
  const uint32_t bits = detail::Le32(p + 1);
  *w = static_cast<int>(bits & 0x3fff) + 1;
  *h = static_cast<int>((bits >> 14) & 0x3fff) + 1;
  return (bits >> 29) == 0;  // version 0
}

// The RIFF size in bytes 4 to 7 is not used; the chunk walk ends with the stream.
Status RiffHeader(Source& s) {
  uint8_t h[12];
  if (auto st = Need(s, h, sizeof h, "webp"); !st) return st;
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WEBP", 4) != 0) {
    return Fail(Error::New("webp: invalid format"));
  }
  return {};
}

}  // namespace

Result<size_t> MemorySource::Read(void* dst, size_t n) {
  n = std::min(n, bytes_.size());
  std::memcpy(dst, bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

// One read never spans both parts: with 16 bytes in first_, a request for 24 returns 16 and the
// next read goes to rest_. A short count is therefore not the end of the data.
Result<size_t> ChainSource::Read(void* dst, size_t n) {
  if (!first_.empty()) {
    n = std::min(n, first_.size());
    std::memcpy(dst, first_.data(), n);
    first_.remove_prefix(n);
    return n;
  }
  return rest_.Read(dst, n);
}

Result<StreamConfig> StillWebpConfig(Source& s) {
  if (auto st = RiffHeader(s); !st) return Fail(st.error());
  // Only the first chunk is examined, so a file that opens with any other chunk is refused.
  auto c = ChunkHeader(s);
  if (!c) return Fail(c.error());
  uint8_t p[10];
  int w = 0, h = 0;
  if (Four(*c, "VP8 ")) {
    bool key = false;
    if (c->size < 10) return Fail(Error::New("webp: invalid format"));
    if (auto st = Need(s, p, 10, "webp"); !st) return Fail(st.error());
    if (!Vp8Size(p, &w, &h, &key) || !key) return Fail(Error::New("webp: invalid format"));
  } else if (Four(*c, "VP8L")) {
    if (c->size < 5) return Fail(Error::New("webp: invalid format"));
    if (auto st = Need(s, p, 5, "webp"); !st) return Fail(st.error());
    if (!Vp8lSize(p, &w, &h)) return Fail(Error::New("webp: invalid format"));
  } else if (Four(*c, "VP8X")) {
    if (c->size < 10) return Fail(Error::New("webp: invalid format"));
    if (auto st = Need(s, p, 10, "webp"); !st) return Fail(st.error());
    // The canvas sides are 24-bit little-endian values less one: 5000 is stored as 4999, bytes 87
    // 13 00.
    w = static_cast<int>(p[4] | p[5] << 8 | p[6] << 16) + 1;
    h = static_cast<int>(p[7] | p[8] << 8 | p[9] << 16) + 1;
  } else {
    return Fail(Error::New("webp: invalid format"));
  }
  return StreamConfig{"webp", w, h};
}

bool StillWebpFrameMatches(Source& s, int width, int height) {
  if (!RiffHeader(s)) return false;
  for (;;) {
    auto c = ChunkHeader(s);
    // The end of the stream also lands here, which is what stops the loop when no image chunk
    // comes.
    if (!c) return false;
    uint8_t p[10];
    int w = 0, h = 0;
    if (Four(*c, "VP8 ")) {
      bool key = false;
      if (c->size < 10 || !Need(s, p, 10, "webp") || !Vp8Size(p, &w, &h, &key)) return false;
      return key && w == width && h == height;
    }
    if (Four(*c, "VP8L")) {
      if (c->size < 5 || !Need(s, p, 5, "webp") || !Vp8lSize(p, &w, &h)) return false;
      return w == width && h == height;
    }
    // A VP8X chunk matches none of these tests and is skipped, so the frame's own size is
    // compared, not the canvas's.
    if (Four(*c, "ANIM") || Four(*c, "ANMF")) return false;
    // Chunks are padded to an even size.
    if (!Skip(s, uint64_t{c->size} + (c->size & 1), "webp")) return false;
  }
}

Result<StreamConfig> DecodeConfig(Source& s) {
  char head[16];
  auto got = detail::ReadUpTo(s, head, sizeof head);
  if (!got) return Fail(got.error());
  const std::string_view h(head, *got);
  // `h` views `head`, so both must stay alive while `all` is read.
  ChainSource all(h, s);
  if (Is(h, 0, "\x89PNG\r\n\x1a\n")) return PngConfig(all);
  if (Is(h, 0, "\xff\xd8")) return JpegStreamConfig(all);
  if (Is(h, 0, "GIF87a") || Is(h, 0, "GIF89a")) return GifStreamConfig(all);
  // Two letters are weak evidence, so the four reserved bytes must be zero too. The explicit
  // lengths keep the NULs in the patterns.
  if (Is(h, 0, "BM") && Is(h, 6, std::string_view("\0\0\0\0", 4))) return BmpStreamConfig(all);
  if (Is(h, 0, std::string_view("II*\0", 4)) || Is(h, 0, std::string_view("MM\0*", 4))) return TiffStreamConfig(all);
  // The 7-letter pattern covers "VP8 ", "VP8L" and "VP8X"; StillWebpConfig tells them apart.
  if (Is(h, 0, "RIFF") && Is(h, 8, "WEBPVP8")) return StillWebpConfig(all);
  if (IsHeifBrand(h)) return StreamConfig{"heic", 0, 0};
  return Fail(Unknown());
}

Result<GifFrame> FirstGifFrame(Source& s, int width, int height) {
  auto f = GifFirstFrame(s);
  if (!f) return Fail(f.error());
  // An empty buffer is refused as well, so a returned frame has pixels.
  if (f->image.width != width || f->image.height != height || f->image.rgba.empty()) {
    return Fail(Error::New("gif: image size differs from its configuration"));
  }
  return f;
}

namespace {
Result<Image> Raster(Source& s, const StreamConfig& c);
}  // namespace

Result<Image> DecodeStreamingRaster(Source& s, const StreamConfig& c) {
  auto img = Raster(s, c);
  // The shared decoders hand a picture outside their own bounds (8192 per
  // side) back without pixels.
  if (img && img->rgba.size() != static_cast<size_t>(img->width) * img->height * 4) {
    return Fail(Error::New("image dimensions exceed preview limits"));
  }
  return img;
}

Result<Preview> DecodeStreamingThumbnail(Source& s, const StreamConfig& c, int edge) {
  // A PNG with a side of zero or less takes the raster way, where Raster refuses it.
  if (c.format == "png" && c.width > 0 && c.height > 0) return PngThumbnail(s, c.width, c.height, edge);
  auto raster = DecodeStreamingRaster(s, c);
  if (!raster) return Fail(raster.error());
  Preview p;
  // Taken from the raster, not from `c`: EXIF orientation 6 turns a configured 40 x 20 JPEG into
  // 20 x 40.
  p.source_width = raster->width;
  p.source_height = raster->height;
  const auto [w, h] = FitWithin(raster->width, raster->height, edge);
  // An unchanged size moves the raster's pixels instead of filtering them. 4000 x 2000 with edge
  // 256 is scaled to 256 x 128.
  p.image = w == raster->width && h == raster->height ? std::move(*raster) : ScaleLanczos3(*raster, w, h);
  return p;
}

namespace {

Result<Image> Raster(Source& s, const StreamConfig& c) {
  // Also stops "heic" as DecodeConfig reports it, with size 0 x 0.
  if (c.width <= 0 || c.height <= 0) return Fail(Error::New("image: invalid configuration"));
  if (c.format == "gif") {
    auto f = FirstGifFrame(s, c.width, c.height);
    if (!f) return Fail(f.error());
    return std::move(f->image);
  }
  if (c.format == "png") return PngDecode(s, c.width, c.height);
  if (c.format == "jpeg") return JpegDecodeOriented(s, c.width, c.height);
  if (c.format == "bmp") return BmpDecode(s, c.width, c.height);
  if (c.format == "webp" || c.format == "tiff") {
    // Both libraries decode from memory: the rest of the stream is read.
    std::string all;
    if (auto st = detail::ReadRest(s, all); !st) return Fail(st.error());
    auto ctx = runtime::Context::Background();
    Stream mem(ctx, all, 2 * static_cast<int64_t>(all.size()) + (1 << 20));
    if (c.format == "webp") {
      WebPBitstreamFeatures f;
      // `f` is read only after the call succeeds, and the size is compared before WebpDecode runs.
      if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(all.data()), all.size(), &f) != VP8_STATUS_OK ||
          f.has_animation || f.width != c.width || f.height != c.height) {
        return Fail(Error::New("webp: not a still image of its configured size"));
      }
      return WebpDecode(mem);
    }
    auto h = TiffConfig(mem);
    if (!h) return Fail(h.error());
    if (h->width != c.width || h->height != c.height) {
      return Fail(Error::New("tiff: image size differs from its configuration"));
    }
    // TiffConfig has read from `mem`, so it is rewound for TiffDecode to start at the first byte.
    if (auto st = mem.Seek(0); !st) return Fail(st.error());
    return TiffDecode(mem);
  }
  return Fail(Error::New(fmt::format("image: no raster decoder for {}", c.format)));
}

}  // namespace

}  // namespace kivo::imagepreview
