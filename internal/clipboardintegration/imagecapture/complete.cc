// Completeness walks: GIF blocks, WebP's RIFF chunks and HEIF's boxes, one
// forward pass over the stream through a 4096-byte buffer; payloads are
// skipped, never kept.
#include <array>
#include <cstring>

#include "internal/clipboardintegration/imagecapture/imagecapture.h"

namespace kivo::imagecapture {

namespace {

// A position in the stream that never reads past `size` + 1 bytes.
class Cursor {
 public:
  // `remaining_` counts the bytes the walk may still consume, `budget_` those the stream may still
  // hand over. The extra byte of budget makes an overlong stream show itself: for size 100 the
  // first fill asks for 101 bytes, and a 101st that arrives stays unread in the buffer, where
  // AtEnd finds it.
  Cursor(wire::Reader& r, int64_t size) : r_(r), remaining_(size), budget_(size + 1) {}

  bool Take(void* out, size_t n) {
    // A request beyond the declared size fails before anything is consumed. A stream that ends
    // early fails later, in fill(), when part of `out` may already be written.
    if (remaining_ < static_cast<int64_t>(n)) return false;
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
      if (!fill()) return false;
      size_t k = std::min(n, len_ - pos_);
      std::memcpy(p, buf_.data() + pos_, k);
      pos_ += k;
      p += k;
      n -= k;
      remaining_ -= static_cast<int64_t>(k);
    }
    return true;
  }
  bool Skip(int64_t n) {
    // Lengths come from the file itself, so a negative or oversized one is refused before the
    // cursor moves.
    if (n < 0 || remaining_ < n) return false;
    while (n > 0) {
      if (!fill()) return false;
      size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(len_ - pos_)));
      pos_ += k;
      n -= static_cast<int64_t>(k);
      remaining_ -= static_cast<int64_t>(k);
    }
    return true;
  }
  int64_t remaining() const { return remaining_; }
  // True when the stream ends here: one more read meets its end.
  bool AtEnd() {
    // Once remaining() is 0, a byte still buffered lies past `size`, so the stream is too long.
    // ValidateComplete tests remaining() first for this reason.
    if (pos_ < len_) return false;
    if (budget_ <= 0) return false;
    // The read must fail with kEOF itself; another error does not count as the end. It overwrites
    // buf_[0] without updating the positions, so this has to be the last use of the cursor.
    auto n = r_.Read(std::span<uint8_t>(buf_.data(), 1));
    return !n && n.error().Is(wire::kEOF);
  }

 private:
  bool fill() {
    if (pos_ < len_) return true;
    if (budget_ <= 0) return false;
    const size_t want = static_cast<size_t>(std::min<int64_t>(budget_, static_cast<int64_t>(buf_.size())));
    auto n = r_.Read(std::span<uint8_t>(buf_.data(), want));
    // A zero-length read counts as failure too, otherwise the loops in Take and Skip could spin
    // without progress.
    if (!n || *n == 0) return false;
    budget_ -= static_cast<int64_t>(*n);
    pos_ = 0;
    len_ = *n;
    return true;
  }
  wire::Reader& r_;
  int64_t remaining_;
  int64_t budget_;  // bytes we may still read from the stream
  std::array<uint8_t, 4096> buf_{};
  size_t pos_ = 0, len_ = 0;
};

uint32_t Le32(const uint8_t* b) { return uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0]; }
uint32_t Le24(const uint8_t* b) { return uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0]; }
uint16_t Le16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }
uint32_t Be32(const uint8_t* b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }
bool Name(const uint8_t* b, std::string_view s) { return std::memcmp(b, s.data(), 4) == 0; }

// --- GIF

bool GifSubblocks(Cursor& c, bool* nonempty) {
  // Follows length-prefixed blocks up to a zero length byte: 05, five bytes, 00 is one block and
  // the terminator.
  for (;;) {
    uint8_t n = 0;
    if (!c.Take(&n, 1)) return false;
    if (n == 0) return true;
    if (nonempty != nullptr) *nonempty = true;
    if (!c.Skip(n)) return false;
  }
}

bool ValidGIFImage(Cursor& c) {
  uint8_t d[9];
  if (!c.Take(d, 9)) return false;
  if (Le16(d + 4) == 0 || Le16(d + 6) == 0) return false;
  // Bit 7 announces a local colour table, and the low three bits N give 2^(N+1) entries of 3
  // bytes: 0x87 means 256 entries, so 768 bytes to skip.
  if ((d[8] & 0x80) != 0 && !c.Skip(3 * (int64_t{1} << ((d[8] & 7) + 1)))) return false;
  uint8_t lzw = 0;
  if (!c.Take(&lzw, 1) || lzw < 2 || lzw > 8) return false;
  bool data = false;
  // Image data made of the terminator alone is refused.
  return GifSubblocks(c, &data) && data;
}

bool ValidGIF(Cursor& c) {
  uint8_t h[13];
  if (!c.Take(h, 13)) return false;
  if (std::memcmp(h, "GIF8", 4) != 0 || !((h[4] == '7' || h[4] == '9') && h[5] == 'a')) return false;
  if (Le16(h + 6) == 0 || Le16(h + 8) == 0) return false;
  if ((h[10] & 0x80) != 0 && !c.Skip(3 * (int64_t{1} << ((h[10] & 7) + 1)))) return false;
  bool image = false;
  while (c.remaining() > 0) {
    uint8_t intro = 0;
    if (!c.Take(&intro, 1)) return false;
    if (intro == 0x21) {
      uint8_t label = 0;
      if (!c.Take(&label, 1) || !GifSubblocks(c, nullptr)) return false;
    } else if (intro == 0x2c) {
      if (!ValidGIFImage(c)) return false;
      image = true;
    } else if (intro == 0x3b) {
      // The trailer must be the last declared byte and follow at least one image.
      return image && c.remaining() == 0;
    } else {
      return false;
    }
  }
  // The declared bytes ran out before a trailer, as in a GIF cut between blocks.
  return false;
}

// --- WebP

bool ValidWebPFrame(Cursor& c, uint32_t n) {
  // Skips the fixed frame fields. The caller has checked n >= 24, so one 8-byte chunk header still
  // fits behind them.
  if (!c.Skip(16)) return false;
  int64_t left = static_cast<int64_t>(n) - 16;
  bool image = false;
  while (left > 0) {
    if (left < 8) return false;
    uint8_t h[8];
    if (!c.Take(h, 8)) return false;
    left -= 8;
    const int64_t size = Le32(h + 4);
    const int64_t padded = size + (size & 1);
    if (padded > left) return false;
    if ((Name(h, "VP8 ") || Name(h, "VP8L")) && size > 0) image = true;
    if (!c.Skip(padded)) return false;
    left -= padded;
  }
  return image;
}

bool ValidWebP(Cursor& c, int64_t size) {
  uint8_t riff[12];
  if (!c.Take(riff, 12)) return false;
  // The RIFF length leaves out its own first 8 bytes: a 1000-byte file must store 992.
  if (!Name(riff, "RIFF") || static_cast<int64_t>(Le32(riff + 4)) + 8 != size || !Name(riff + 8, "WEBP")) {
    return false;
  }
  // These flags enforce chunk order: VP8X may only come first, ANIM needs a VP8X with the
  // animation bit, and ANMF needs an earlier ANIM.
  bool first = true, vp8x = false, animated = false, anim = false, frame = false, image = false;
  while (c.remaining() > 0) {
    uint8_t h[8];
    if (!c.Take(h, 8)) return false;
    const int64_t n = Le32(h + 4);
    // Chunks are padded to an even length, so a payload of 5 bytes occupies 6.
    const int64_t padded = n + (n & 1);
    if (padded > c.remaining()) return false;
    if (first && !(Name(h, "VP8 ") || Name(h, "VP8L") || Name(h, "VP8X"))) return false;
    if (Name(h, "VP8X")) {
      if (!first || vp8x || n != 10) return false;
      uint8_t x[10];
      if (!c.Take(x, 10)) return false;
      animated = (x[0] & 2) != 0;
      // The canvas sides are stored minus one in 24 bits: 1919 means 1920. The product is taken in
      // 64 bits so that 65536 x 65536, exactly 2^32, is seen and refused instead of wrapping to 0.
      const uint64_t w = uint64_t{Le24(x + 4)} + 1, hgt = uint64_t{Le24(x + 7)} + 1;
      if (w * hgt >= (uint64_t{1} << 32)) return false;
      vp8x = true;
    } else if (Name(h, "ANIM")) {
      if (!vp8x || !animated || anim || n != 6 || !c.Skip(6)) return false;
      anim = true;
    } else if (Name(h, "ANMF")) {
      if (!anim || n < 24 || !ValidWebPFrame(c, static_cast<uint32_t>(n))) return false;
      if ((n & 1) != 0 && !c.Skip(1)) return false;
      frame = true;
    } else if (Name(h, "VP8 ") || Name(h, "VP8L")) {
      if (n == 0 || !c.Skip(padded)) return false;
      image = true;
    } else if (!c.Skip(padded)) {
      return false;
    }
    first = false;
  }
  // An animated file is judged by its frames, and a top-level still image does not make up for
  // missing ones.
  return animated ? (anim && frame) : image;
}

// --- HEIF

struct Box {
  uint8_t type[4];
  int64_t payload = 0;
};

bool BmffBox(Cursor& c, int64_t limit, Box* b) {
  // `limit` is what the enclosing container has left, header included, so a child box cannot claim
  // bytes beyond its parent.
  if (limit < 8) return false;
  uint8_t h[8];
  if (!c.Take(h, 8)) return false;
  std::memcpy(b->type, h + 4, 4);
  int64_t size = Be32(h);
  int64_t header = 8;
  // Size 0 means the box runs to the end of its container; size 1 means a 64-bit size follows,
  // making the header 16 bytes.
  if (size == 0) {
    size = limit;
  } else if (size == 1) {
    if (limit < 16) return false;
    uint8_t big[8];
    if (!c.Take(big, 8)) return false;
    uint64_t s = uint64_t{Be32(big)} << 32 | Be32(big + 4);
    // Compared while unsigned: a value above the int64_t range would turn negative in the cast
    // below.
    if (s > static_cast<uint64_t>(limit)) return false;
    size = static_cast<int64_t>(s);
    header = 16;
  }
  if (size < header || size > limit) return false;
  b->payload = size - header;
  return true;
}

std::string HeifBrand(Cursor& c, int64_t payload) {
  if (payload < 8 || payload % 4 != 0) return "";
  bool heic = false, heif = false, av = false;
  for (int64_t at = 0; at < payload; at += 4) {
    uint8_t b[4];
    if (!c.Take(b, 4)) return "";
    if (at == 4) continue;  // the minor version
    for (std::string_view s : {"heic", "heix", "hevc", "hevx"}) heic = heic || Name(b, s);
    for (std::string_view s : {"mif1", "msf1"}) heif = heif || Name(b, s);
    av = av || Name(b, "avif") || Name(b, "avis");
  }
  // Decided after the whole list is read, which leaves the cursor at the end of the box. One AVIF
  // brand overrides the others, and a HEVC brand wins over the generic ones.
  if (av) return "";
  if (heic) return "image/heic";
  if (heif) return "image/heif";
  return "";
}

bool HeifMeta(Cursor& c, int64_t payload, bool* idat) {
  // `meta` starts with 4 bytes of version and flags before its child boxes.
  if (payload < 4 || !c.Skip(4)) return false;
  int64_t left = payload - 4;
  while (left > 0) {
    Box child;
    const int64_t before = c.remaining();
    if (!BmffBox(c, left, &child)) return false;
    if (Name(child.type, "idat") && child.payload > 0) *idat = true;
    if (!c.Skip(child.payload)) return false;
    // Measured from the cursor because the child's header may be 8 or 16 bytes.
    left -= before - c.remaining();
  }
  return true;
}

bool ValidHEIF(Cursor& c, int64_t size, std::string_view declared) {
  Box ftyp;
  const int64_t start = c.remaining();
  if (!BmffBox(c, size, &ftyp) || !Name(ftyp.type, "ftyp")) return false;
  // The match is exact: a file with a `heic` brand declared as image/heif fails.
  if (HeifBrand(c, ftyp.payload) != declared) return false;
  (void)start;
  bool meta = false, data = false;
  while (c.remaining() > 0) {
    Box b;
    if (!BmffBox(c, c.remaining(), &b)) return false;
    if (Name(b.type, "meta")) {
      if (meta) return false;
      meta = true;
      bool idat = false;
      if (!HeifMeta(c, b.payload, &idat)) return false;
      data = data || idat;
    } else {
      if (Name(b.type, "mdat") && b.payload > 0) data = true;
      if (!c.Skip(b.payload)) return false;
    }
  }
  // Image bytes may sit in a top-level `mdat` or in an `idat` inside `meta`; one non-empty box of
  // either kind is enough.
  return meta && data;
}

}  // namespace

Code ValidateComplete(std::string_view mime, wire::Reader& r, int64_t size) {
  const std::string c = CanonicalMIME(mime);
  if (c.empty()) return std::string(kUnsupported);
  if (size > Ceiling(c)) return std::string(kLimitExceeded);
  if (size <= 0) return std::string(kInvalidArgument);
  // These three get the header check alone; their bodies are not walked.
  if (c == "image/png" || c == "image/jpeg" || c == "image/tiff") return Validate(c, r, size);
  Cursor cur(r, size);
  bool ok = false;
  if (c == "image/gif") ok = ValidGIF(cur);
  else if (c == "image/webp") ok = ValidWebP(cur, size);
  else ok = ValidHEIF(cur, size, c);
  // The walk must use up exactly `size` bytes and the stream must end there, so both missing and
  // trailing bytes fail. An empty code means success.
  if (!ok || cur.remaining() != 0 || !cur.AtEnd()) return std::string(kInvalidArgument);
  return "";
}

}  // namespace kivo::imagecapture
