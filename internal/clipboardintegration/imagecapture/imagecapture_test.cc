/*
 * Builds tiny image streams byte by byte and checks what the image-capture functions answer for
 * them. The writers nest: integers go into Chunk and Box, and these into Riff, Ftyp and Meta, so
 * sizes follow from the payload and a broken stream is mostly a whole one with one thing changed.
 * Header and Complete run the bytes through Validate and ValidateComplete, where an empty code
 * means accepted. The last test swaps the memory reader for a counting one, to bound how much is
 * read.
 */
#include "internal/clipboardintegration/imagecapture/imagecapture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kivo::imagecapture {
namespace {

std::string Le16(uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(uint16_t(v & 0xffff)) + Le16(uint16_t(v >> 16)); }
// Shifts bind tighter than &, so each byte is moved down first and then masked: 13 becomes 00 00
// 00 0d.
std::string Be32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16 & 0xff), char(v >> 8 & 0xff), char(v & 0xff)}; }

// A negative `size` stands for the true length of `bytes`; 0 is passed on as a declared size of
// zero.
Code Complete(std::string_view mime, const std::string& bytes, int64_t size = -1) {
  wire::MemoryReader r{std::string_view(bytes)};
  return ValidateComplete(mime, r, size < 0 ? static_cast<int64_t>(bytes.size()) : size);
}
Code Header(std::string_view mime, const std::string& bytes) {
  wire::MemoryReader r{std::string_view(bytes)};
  return Validate(mime, r, static_cast<int64_t>(bytes.size()));
}

// GIF: header, screen descriptor without a colour table, one image.
std::string Gif(bool image = true, std::string image_data = std::string("\x02\x02\x4c\x01\x00", 5)) {
  // The explicit lengths matter: a std::string made from the bare literal would end at its first
  // NUL.
  std::string g = "GIF89a" + Le16(1) + Le16(1) + std::string("\x00\x00\x00", 3);
  g += std::string("\x21\xf9\x04\x00\x00\x00\x00\x00", 8);  // graphic control extension
  if (image) {
    g += '\x2c';
    // Left, top, width and height: a 1x1 image at the origin. The zero byte after them says that
    // no local colour table follows.
    for (uint16_t v : {0, 0, 1, 1}) g += Le16(v);
    g += '\0';
    // By default this is LZW code size 2, a sub-block of two bytes (4c 01) and the zero-length
    // sub-block that ends the data.
    g += image_data;
  }
  // The trailer is added without an image too, so Gif(false) is refused for the absent image and
  // not for its ending.
  return g + "\x3b";
}

// The size field holds the unpadded length; the pad byte of an odd payload is not counted. "abc"
// is written with size 3 but takes 8 + 4 = 12 bytes.
std::string Chunk(std::string_view name, const std::string& payload) {
  std::string c = std::string(name) + Le32(static_cast<uint32_t>(payload.size())) + payload;
  if (payload.size() % 2 == 1) c.push_back('\0');
  return c;
}
// The RIFF size leaves out the 8 bytes before "WEBP" but counts "WEBP" itself: one 12-byte chunk
// gives 4 + 12 = 16 in a stream of 24 bytes.
std::string Riff(const std::string& chunks) { return "RIFF" + Le32(static_cast<uint32_t>(4 + chunks.size())) + "WEBP" + chunks; }
// Flags, three reserved bytes, then two 24-bit canvas sides stored minus one, so zeros mean 1x1.
// Flag 2 is the animation bit.
std::string Vp8x(uint8_t flags) { return Chunk("VP8X", std::string(1, char(flags)) + std::string(3, '\0') + std::string(6, '\0')); }

// The size counts the box's own 8-byte header: Box("mdat", "pixels") says 14.
std::string Box(std::string_view type, const std::string& payload) {
  return Be32(static_cast<uint32_t>(8 + payload.size())) + std::string(type) + payload;
}
std::string Ftyp(std::string_view major, std::vector<std::string_view> compat) {
  std::string p = std::string(major) + Be32(0);
  for (auto b : compat) p += std::string(b);
  return Box("ftyp", p);
}
// Unlike a plain box, meta has four bytes of version and flags before its children.
std::string Meta(const std::string& children) { return Box("meta", Be32(0) + children); }

TEST(ImageCapture, CanonicalNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"image/png", "image/png"}, {"IMAGE/X-PNG", "image/png"},    {"image/jpeg; q=0.9", "image/jpeg"},
      {"image/jpg  ", "image/jpeg"}, {"public.heics", "image/heic"}, {"NSTIFFPboardType", "image/tiff"},
      {"image/bmp", ""},           {"text/plain", ""},              {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalMIME(in), want) << in;
  EXPECT_TRUE(IsImageOffer("image/bmp"));
  EXPECT_TRUE(IsImageOffer("public.image"));
  EXPECT_FALSE(IsImageOffer("text/html"));
}

TEST(ImageCapture, ChooseTheFirstSortingAcceptedType) {
  const std::vector<std::string> all = {"image/webp", "image/png", "image/jpeg", "image/tiff",
                                        "image/gif", "image/heic", "image/heif"};
  // PNG comes first both in the offers and in `all`, so only the sort order can make JPEG win.
  auto d = Choose({{"image/png"}, {"image/jpeg"}}, all, 0);
  EXPECT_EQ(d.action, "read_encoded");
  EXPECT_EQ(d.mime, "image/jpeg");
  EXPECT_EQ(d.index, 1);
  EXPECT_EQ(d.max_bytes, kImageCeiling);

  d = Choose({{"image/x-png"}, {"image/png"}}, all, 0);
  EXPECT_EQ(d.index, 0);
  EXPECT_EQ(d.token, "image/x-png");
  EXPECT_EQ(d.max_bytes, kPngCeiling);
  EXPECT_EQ(Choose({{"image/png"}}, all, 1000).max_bytes, 1000);

  // An image offer of an unreadable type is a "reject" with a reason, while a list without any
  // image is a plain "none".
  d = Choose({{"text/plain"}, {"image/bmp"}}, all, 0);
  EXPECT_EQ(d.action, "reject");
  EXPECT_EQ(d.code, "unsupported");
  EXPECT_EQ(d.index, -1);
  EXPECT_EQ(Choose({{"text/plain"}}, all, 0).action, "none");
  d = Choose({{"image/png"}}, all, -1);
  EXPECT_EQ(d.action, "reject");
  EXPECT_EQ(d.code, "invalid_argument");
  // Only accepted types count: a PNG offer with only JPEG accepted.
  EXPECT_EQ(Choose({{"image/png"}}, {"image/jpeg"}, 0).code, "unsupported");
}

TEST(ImageCapture, HeadersAreCheckedByType) {
  // 8 bytes of signature, then length, "IHDR", width and height at 4 each make 24. Cutting to 23
  // loses a byte of the height, and substr(0, 16) keeps all that comes before the width.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + Be32(13) + "IHDR" + Be32(1) + Be32(1);
  struct Case {
    const char* name;
    std::string mime, bytes, want;
  };
  // Both TIFF streams are 16 bytes long, so a directory offset of 8 lies inside and 200 does not.
  const Case cases[] = {
      {"png", "image/png", png, ""},
      {"png of 23 bytes", "image/png", png.substr(0, 23), "invalid_argument"},
      {"png zero width", "image/png", png.substr(0, 16) + Be32(0) + Be32(1), "invalid_argument"},
      {"jpeg", "image/jpeg", "\xff\xd8\xff\xe0", ""},
      {"jpeg with a zero fourth byte", "image/jpeg", std::string("\xff\xd8\xff\x00", 4), "invalid_argument"},
      {"tiff little-endian", "image/tiff", "II" + Le16(42) + Le32(8) + std::string(8, '\0'), ""},
      {"tiff offset past the end", "image/tiff", "II" + Le16(42) + Le32(200) + std::string(8, '\0'), "invalid_argument"},
      {"gif header", "image/gif", Gif(), ""},
      {"png claimed, jpeg given", "image/png", "\xff\xd8\xff\xe0", "invalid_argument"},
      {"bmp", "image/bmp", "BM", "unsupported"},
      {"empty", "image/png", "", "invalid_argument"},
  };
  for (const Case& c : cases) EXPECT_EQ(Header(c.mime, c.bytes), c.want) << c.name;
  // WebP's RIFF size must match the stream's size exactly.
  std::string webp = Riff(Chunk("VP8 ", "abcd"));
  // The stream is 24 bytes and its RIFF size is 16, which matches as 16 + 8; a claimed length of
  // 25 does not.
  EXPECT_EQ(HeaderMIME({reinterpret_cast<const uint8_t*>(webp.data()), webp.size()}, webp.size()), "image/webp");
  EXPECT_EQ(HeaderMIME({reinterpret_cast<const uint8_t*>(webp.data()), webp.size()}, webp.size() + 1), "");
  // The compatible brand "heic" decides the type here, as the major brand "mif1" names no codec.
  // An "avif" major brand gives no type even with "mif1" beside it.
  std::string heic = Ftyp("mif1", {"heic"});
  EXPECT_EQ(HeaderMIME({reinterpret_cast<const uint8_t*>(heic.data()), heic.size()}, heic.size()), "image/heic");
  std::string avif = Ftyp("avif", {"mif1"});
  EXPECT_EQ(HeaderMIME({reinterpret_cast<const uint8_t*>(avif.data()), avif.size()}, avif.size()), "");
}

TEST(ImageCapture, GifCompleteness) {
  struct Case {
    const char* name;
    std::string bytes;
    int64_t size;
    std::string want;
  };
  const std::string g = Gif();
  // The whole stream is 37 bytes, so declaring 38 promises a byte that never comes. The last case
  // has a well-formed one-byte sub-block, which leaves the code size 9 as the reason for refusal.
  const Case cases[] = {
      {"complete", g, -1, ""},
      {"one byte after the trailer", g + "x", -1, "invalid_argument"},
      {"declared one byte longer", g, static_cast<int64_t>(g.size()) + 1, "invalid_argument"},
      {"cut before the trailer", g.substr(0, g.size() - 1), -1, "invalid_argument"},
      {"no image", Gif(false), -1, "invalid_argument"},
      {"image with only the empty sub-block", Gif(true, std::string("\x02\x00", 2)), -1, "invalid_argument"},
      {"lzw code size out of range", Gif(true, std::string("\x09\x01\x00\x00", 4)), -1, "invalid_argument"},
  };
  for (const Case& c : cases) EXPECT_EQ(Complete("image/gif", c.bytes, c.size), c.want) << c.name;
}

TEST(ImageCapture, WebPCompleteness) {
  // An ANMF payload is a 16-byte frame header followed by chunks of its own, so the image data
  // sits one level down.
  const std::string frame = std::string(16, '\0') + Chunk("VP8 ", "data");
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // The animation flag with ANIM alone is not enough; a frame must follow. Known chunks are
  // refused in the wrong place too: VP8X after the image data, or EXIF at the start.
  const Case cases[] = {
      {"simple", Riff(Chunk("VP8 ", "abcd")), ""},
      {"lossless, odd size padded", Riff(Chunk("VP8L", "abc")), ""},
      {"empty image data", Riff(Chunk("VP8 ", "")), "invalid_argument"},
      {"extended, still", Riff(Vp8x(0) + Chunk("VP8 ", "abcd")), ""},
      {"animated without frames", Riff(Vp8x(2) + Chunk("ANIM", std::string(6, '\0'))), "invalid_argument"},
      {"animated", Riff(Vp8x(2) + Chunk("ANIM", std::string(6, '\0')) + Chunk("ANMF", frame)), ""},
      {"VP8X not first", Riff(Chunk("VP8 ", "abcd") + Vp8x(0)), "invalid_argument"},
      {"first chunk unknown", Riff(Chunk("EXIF", "ab") + Chunk("VP8 ", "abcd")), "invalid_argument"},
      {"chunk runs past the end", Riff(Chunk("VP8 ", "abcd")).substr(0, 22), "invalid_argument"},
  };
  for (const Case& c : cases) EXPECT_EQ(Complete("image/webp", c.bytes), c.want) << c.name;
}

TEST(ImageCapture, HeifCompleteness) {
  const std::string meta = Meta(Box("hdlr", "pict"));
  const std::string mdat = Box("mdat", "pixels");
  struct Case {
    const char* name;
    std::string mime, bytes, want;
  };
  // One "avif" brand refuses the stream even beside "heic". Image data may lie in mdat or in an
  // idat inside meta, but an empty mdat does not count. A box size of 0 means that the box runs to
  // the end of the stream.
  const Case cases[] = {
      {"heic", "image/heic", Ftyp("mif1", {"heic"}) + meta + mdat, ""},
      {"heif", "image/heif", Ftyp("mif1", {"miaf"}) + meta + mdat, ""},
      {"heif declared, brands say heic", "image/heif", Ftyp("mif1", {"heic"}) + meta + mdat, "invalid_argument"},
      {"avif brand", "image/heic", Ftyp("mif1", {"heic", "avif"}) + meta + mdat, "invalid_argument"},
      {"no meta", "image/heic", Ftyp("heic", {}) + mdat, "invalid_argument"},
      {"two metas", "image/heic", Ftyp("heic", {}) + meta + meta + mdat, "invalid_argument"},
      {"image data in idat", "image/heic", Ftyp("heic", {}) + Meta(Box("idat", "px")), ""},
      {"empty mdat only", "image/heic", Ftyp("heic", {}) + meta + Box("mdat", ""), "invalid_argument"},
      {"last box runs to the end", "image/heic",
       Ftyp("heic", {}) + meta + Be32(0) + "mdat" + "pixels", ""},
      {"cut in a box", "image/heic", (Ftyp("heic", {}) + meta + mdat).substr(0, 40), "invalid_argument"},
  };
  for (const Case& c : cases) EXPECT_EQ(Complete(c.mime, c.bytes), c.want) << c.name;
}

TEST(ImageCapture, HeaderCheckedTypesAndLimits) {
  // PNG is checked by its header only: cut data still passes.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + Be32(13) + "IHDR" + Be32(1) + Be32(1) + "partial";
  EXPECT_EQ(Complete("image/png", png), "");
  // The declared size alone trips the ceiling; the stream itself has only 31 bytes.
  EXPECT_EQ(Complete("image/png", png, kPngCeiling + 1), "limit_exceeded");
  EXPECT_EQ(Complete("image/gif", Gif(), kImageCeiling + 1), "limit_exceeded");
  EXPECT_EQ(Complete("image/gif", "", 0), "invalid_argument");
  EXPECT_EQ(Complete("image/bmp", "BM"), "unsupported");
}

// A reader that counts what it gave, to show the walk stops at size + 1.
class Counting : public wire::Reader {
 public:
  explicit Counting(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (at_ >= s_.size()) return Fail(wire::kEOF);
    // Gives as much as is asked for, so a caller filling a large buffer would push at_ far past
    // the limit.
    size_t n = std::min(p.size(), s_.size() - at_);
    std::memcpy(p.data(), s_.data() + at_, n);
    at_ += n;
    return n;
  }
  size_t at_ = 0;

 private:
  std::string s_;
};

TEST(ImageCapture, AWalkReadsAtMostOneByteMoreThanDeclared) {
  const std::string g = Gif();
  // Noticing that data goes on after the 37 declared bytes takes one more byte, hence at most 38.
  Counting r(g + std::string(100000, 'x'));
  EXPECT_EQ(ValidateComplete("image/gif", r, static_cast<int64_t>(g.size())), "invalid_argument");
  EXPECT_LE(r.at_, g.size() + 1);
}

}  // namespace
}  // namespace kivo::imagecapture
