#include "internal/imagepreview/stream_raster.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "internal/base/heap_count_testutil_test.h"
#include "internal/imagepreview/imagepreview_testutil_test.h"
#include "internal/imagepreview/read_util.h"
#include "internal/imagepreview/sniff.h"

namespace kivo::imagepreview {
namespace {

// Hands out the bytes a few at a time (1 to 7 per read), as a slow
// connection does, so every decoder meets reads that end mid-structure.
class Trickle final : public Source {
 public:
  explicit Trickle(std::string_view b) : b_(b) {}
  Result<size_t> Read(void* dst, size_t n) override {
    n = std::min({n, b_.size(), static_cast<size_t>(1 + (calls_++ % 7))});
    std::memcpy(dst, b_.data(), n);
    b_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view b_;
  size_t calls_ = 0;
};

std::vector<int> PixelAt(const Image& img, int x, int y) {
  const uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

Result<Image> ConfigThenRaster(const std::string& bytes, StreamConfig* seen = nullptr) {
  Trickle head(bytes);
  auto c = DecodeConfig(head);
  if (!c) return Fail(c.error());
  if (seen != nullptr) *seen = *c;
  Trickle all(bytes);
  return DecodeStreamingRaster(all, *c);
}

TEST(StreamRaster, EachFormatConfiguresAndDecodesFromATrickle) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string format;
    int w, h;
    std::vector<int> first;  // pixel (0, 0); empty: not compared
  };
  const Case cases[] = {
      {"png rgba", testing::Png(7, 5, 0x20406080), "png", 7, 5, {16, 32, 48, 128}},  // premultiplied
      {"jpeg", testing::Jpeg(9, 4, 120), "jpeg", 9, 4, {}},
      {"gif", testing::Gif(5, 3), "gif", 5, 3, {0, 0, 0, 255}},
      {"bmp", testing::Bmp(6, 3), "bmp", 6, 3, {0, 0, 200, 255}},
      {"tiff", testing::Tiff(8, 6, 77), "tiff", 8, 6, {77, 77, 77, 255}},
      {"webp lossless", testing::Webp(10, 4, 50), "webp", 10, 4, {50, 50, 50, 255}},
      {"webp lossy", testing::WebpLossy(16, 8), "webp", 16, 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    StreamConfig cfg;
    auto img = ConfigThenRaster(c.bytes, &cfg);
    ASSERT_TRUE(img) << img.error().Text();
    EXPECT_EQ(cfg.format, c.format);
    EXPECT_EQ(cfg.width, c.w);
    EXPECT_EQ(cfg.height, c.h);
    EXPECT_EQ(img->width, c.w);
    EXPECT_EQ(img->height, c.h);
    ASSERT_EQ(img->rgba.size(), static_cast<size_t>(c.w) * c.h * 4);
    if (!c.first.empty()) {
      EXPECT_EQ(PixelAt(*img, 0, 0), c.first);
    }
  }
  // BMP rows are stored bottom-up: (x, y) is (x * 10, y * 10, 200).
  auto bmp = ConfigThenRaster(testing::Bmp(6, 3));
  ASSERT_TRUE(bmp);
  EXPECT_EQ(PixelAt(*bmp, 5, 2), (std::vector<int>{50, 20, 200, 255}));
}

TEST(StreamRaster, TruncatedAndForeignBytesAreRefused) {
  const std::string png = testing::Png(40, 30, [](int x, int y) { return uint32_t(x * 6) << 24 | uint32_t(y) << 16 | 0xff; });
  const std::string cases[] = {png, testing::Jpeg(40, 30), testing::Gif(40, 30), testing::Bmp(40, 30),
                               testing::Tiff(40, 30), testing::Webp(40, 30)};
  for (const std::string& whole : cases) {
    SCOPED_TRACE(whole.substr(0, 4));
    StreamConfig cfg;
    ASSERT_TRUE(ConfigThenRaster(whole, &cfg));
    const std::string cut = whole.substr(0, whole.size() * 2 / 3);
    Trickle t(cut);
    EXPECT_FALSE(DecodeStreamingRaster(t, cfg)) << cfg.format;
  }
  Trickle junk("just some text, not an image");
  EXPECT_EQ(DecodeConfig(junk).error().Text(), "image: unknown format");
}

// A source that fails after `good` bytes.
class Breaks final : public Source {
 public:
  Breaks(std::string_view b, size_t good) : b_(b.substr(0, good)) {}
  Result<size_t> Read(void* dst, size_t n) override {
    if (b_.empty()) return Fail(Error::New("connection reset"));
    n = std::min(n, b_.size());
    std::memcpy(dst, b_.data(), n);
    b_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view b_;
};

// libjpeg and libpng leave a failed read by longjmp; the read's error
// comes back unchanged, and nothing it held is lost on the way (the leak
// check of the sanitizer build sees any).
TEST(StreamRaster, AReadErrorInsideTheLibrariesComesBackUnchanged) {
  const std::string png = testing::Png(300, 200, [](int x, int y) { return uint32_t(x * 3 + y * 5) << 16 | 0xff; });
  const std::string jpeg = testing::Jpeg(300, 200);
  struct Case {
    std::string bytes;
    StreamConfig config;
  };
  const Case cases[] = {{png, {"png", 300, 200}}, {jpeg, {"jpeg", 300, 200}}};
  for (const Case& c : cases) {
    Breaks b(c.bytes, c.bytes.size() / 2);
    auto img = DecodeStreamingRaster(b, c.config);
    ASSERT_FALSE(img) << c.config.format;
    EXPECT_EQ(img.error().Text(), "connection reset") << c.config.format;
  }
}

// Records the largest single read asked of it.
class Watched final : public Source {
 public:
  explicit Watched(std::string_view b) : b_(b) {}
  Result<size_t> Read(void* dst, size_t n) override {
    largest = std::max(largest, n);
    n = std::min(n, b_.size());
    std::memcpy(dst, b_.data(), n);
    b_.remove_prefix(n);
    return n;
  }
  size_t largest = 0;

 private:
  std::string_view b_;
};

// A chunk the raster does not need is skipped as it streams past: a
// decoder that read it whole would first allocate its declared length.
TEST(StreamRaster, APngsMetadataChunkIsNeverReadWhole) {
  const std::string png = testing::Png(6, 4, [](int, int) { return 0x336699ffU; });
  ASSERT_EQ(png.substr(12, 4), "IHDR");
  const size_t after_header = 8 + 8 + 13 + 4;
  struct Case {
    const char* type;
    uint32_t declared;
  };
  const Case cases[] = {{"tEXt", 64u << 20}, {"zTXt", 64u << 20}, {"iCCP", 64u << 20}, {"eXIf", 64u << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::string bytes = png.substr(0, after_header);
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(c.declared >> shift));
    bytes += c.type;
    bytes += std::string(64, 'x');  // the declared length is never sent
    Watched s(bytes);
    EXPECT_FALSE(PngDecode(s, 6, 4));
    EXPECT_LE(s.largest, size_t{64} << 10);
  }
}

TEST(StreamRaster, RasterOfAnotherSizeThanItsConfigurationIsRefusedBeforeItsPixels) {
  // A configuration the caller checked (small) and a stream that claims
  // more: each decoder refuses before allocating.
  struct Case {
    std::string bytes;
    StreamConfig config;
  };
  const Case cases[] = {
      {testing::PngHeader(60000, 60000), {"png", 10, 10}},
      {testing::Png(20, 20), {"png", 10, 10}},
      {testing::Jpeg(20, 20), {"jpeg", 10, 10}},
      {testing::Gif(20, 20), {"gif", 10, 10}},
      {testing::Bmp(20, 20), {"bmp", 10, 10}},
      {testing::Webp(20, 20), {"webp", 10, 10}},
      {testing::Tiff(20, 20), {"tiff", 10, 10}},
  };
  for (const Case& c : cases) {
    MemorySource s(c.bytes);
    EXPECT_FALSE(DecodeStreamingRaster(s, c.config)) << c.config.format;
  }
  // Within a caller's pixel bound but beyond the libraries' side limit: an
  // error, never an image without pixels.
  const std::string wide = testing::Webp(8193, 2);
  MemorySource ws(wide);
  auto w = DecodeStreamingRaster(ws, {"webp", 8193, 2});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "image dimensions exceed preview limits");
  // The configuration of a header claiming a huge picture is read from its
  // 24 bytes alone.
  const std::string huge = testing::PngHeader(100000, 90000);
  MemorySource h(huge);
  auto c = DecodeConfig(h);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->width, 100000);
  EXPECT_EQ(c->height, 90000);
}

// Today's thumbnail: the whole raster, then the fit.
Result<Preview> WholeThenScaled(const std::string& bytes, const StreamConfig& c, int edge) {
  Trickle all(bytes);
  auto raster = DecodeStreamingRaster(all, c);
  if (!raster) return Fail(raster.error());
  const auto [w, h] = FitWithin(raster->width, raster->height, edge);
  Preview p{ScaleLanczos3(*raster, w, h), raster->width, raster->height};
  if (w == raster->width && h == raster->height) p.image = std::move(*raster);
  return p;
}

// A PNG thumbnail reduced row by row is the whole raster's thumbnail, bit
// for bit, in every layout libpng reads; an interlaced one and one too
// small to shrink first go the whole way.
TEST(StreamRaster, APngThumbnailReducedAsItsRowsArriveIsTheWholeRastersThumbnail) {
  // Samples that differ from pixel to pixel and channel to channel, with
  // alpha from clear to opaque.
  auto ramp = [](int x, int y, int c) { return static_cast<uint16_t>((x * 977 + y * 613 + c * 4099) * 37 % 65536); };
  struct Case {
    const char* name;
    int w, h, edge;
    testing::PngLayout layout;
    bool rows;  // reduced as its rows arrive
  };
  const Case cases[] = {
      {"rgb, partial blocks both ways", 97, 61, 8, {PNG_COLOR_TYPE_RGB, 8}, true},
      {"rgba", 200, 45, 16, {PNG_COLOR_TYPE_RGB_ALPHA, 8}, true},
      {"rgba 16-bit", 83, 129, 9, {PNG_COLOR_TYPE_RGB_ALPHA, 16}, true},
      {"rgb 16-bit", 150, 40, 12, {PNG_COLOR_TYPE_RGB, 16}, true},
      {"rgb with a transparent colour", 64, 64, 5, {PNG_COLOR_TYPE_RGB, 8, false, true}, true},
      {"palette 4-bit with alpha", 131, 77, 10, {PNG_COLOR_TYPE_PALETTE, 4, false, true}, true},
      {"palette 8-bit", 90, 90, 7, {PNG_COLOR_TYPE_PALETTE, 8}, true},
      {"grey 1-bit", 73, 33, 6, {PNG_COLOR_TYPE_GRAY, 1}, true},
      {"grey 2-bit with a transparent grey", 50, 300, 20, {PNG_COLOR_TYPE_GRAY, 2, false, true}, true},
      {"grey and alpha 16-bit", 121, 60, 11, {PNG_COLOR_TYPE_GRAY_ALPHA, 16}, true},
      {"shrunk across only", 600, 5, 100, {PNG_COLOR_TYPE_RGB_ALPHA, 8}, true},
      {"one column", 1, 500, 20, {PNG_COLOR_TYPE_RGB, 8}, true},
      {"interlaced", 120, 90, 12, {PNG_COLOR_TYPE_RGB_ALPHA, 8, true}, false},
      {"interlaced palette", 70, 50, 6, {PNG_COLOR_TYPE_PALETTE, 2, true, true}, false},
      {"scaled but not shrunk", 20, 10, 16, {PNG_COLOR_TYPE_RGB_ALPHA, 8}, false},
      {"within the edge", 8, 6, 64, {PNG_COLOR_TYPE_RGB_ALPHA, 8}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string png = testing::PngOf(c.w, c.h, c.layout, ramp);
    ASSERT_FALSE(png.empty());
    const StreamConfig config{"png", c.w, c.h};
    auto want = WholeThenScaled(png, config, c.edge);
    ASSERT_TRUE(want) << want.error().Text();
    Trickle t(png);
    auto& heap = base::testing::heap_count;
    heap.Start();
    auto got = DecodeStreamingThumbnail(t, config, c.edge);
    heap.Stop();
    ASSERT_TRUE(got) << got.error().Text();
    // The raster itself is never held on the row way (a picture of a few
    // pixels holds about as much in its filter's weights).
    if (c.w * c.h >= 4000) {
      EXPECT_EQ(heap.peak < static_cast<size_t>(c.w) * c.h * 4, c.rows) << heap.peak;
    }
    EXPECT_EQ(got->source_width, c.w);
    EXPECT_EQ(got->source_height, c.h);
    EXPECT_EQ(got->image.width, want->image.width);
    EXPECT_EQ(got->image.height, want->image.height);
    EXPECT_LE(std::max(got->image.width, got->image.height), c.edge);
    EXPECT_TRUE(got->image.rgba == want->image.rgba);
  }
}

// Block means from rows as they arrive: each the rounded mean of its block,
// the last blocks of a row and column holding what is left; from RGB rows,
// opaque.
TEST(StreamRaster, BlockMeansAreTheRoundedMeansOfTheirBlocks) {
  const int w = 23, h = 17, kx = 5, ky = 4;
  for (int channels : {4, 3}) {
    SCOPED_TRACE(channels);
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * channels);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    detail::BlockMeans means(w, h, kx, ky, channels);
    for (int y = 0; y < h; ++y) means.Add(&px[static_cast<size_t>(y) * w * channels]);
    means.Add(px.data());  // past the last row: ignored
    const Image out = means.Take();
    ASSERT_EQ(out.width, 5);
    ASSERT_EQ(out.height, 5);
    for (int oy = 0; oy < out.height; ++oy) {
      for (int ox = 0; ox < out.width; ++ox) {
        for (int c = 0; c < 4; ++c) {
          unsigned sum = 0, n = 0;
          for (int y = oy * ky; y < std::min(h, (oy + 1) * ky); ++y) {
            for (int x = ox * kx; x < std::min(w, (ox + 1) * kx); ++x, ++n) {
              sum += c < channels ? px[(static_cast<size_t>(y) * w + x) * channels + c] : 255;
            }
          }
          EXPECT_EQ(out.rgba[(static_cast<size_t>(oy) * out.width + ox) * 4 + c], (sum + n / 2) / n)
              << ox << "," << oy << " channel " << c;
        }
      }
    }
  }
}

// ShrinkWithin takes the least whole factor that brings the longer side
// within the edge, and those blocks' means; a picture within the edge is
// returned as it is.
TEST(StreamRaster, ShrinkWithinTakesTheLeastFactorThatFits) {
  struct Case {
    int w, h, edge, want_w, want_h;
  };
  for (const Case c : {Case{4000, 3000, 512, 500, 375}, Case{1100, 900, 512, 367, 300}, Case{1025, 10, 512, 342, 4},
                       Case{1024, 1024, 512, 512, 512}, Case{512, 100, 512, 512, 100}, Case{30, 20, 0, 30, 20}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " within " << c.edge);
    Image src;
    src.width = c.w;
    src.height = c.h;
    src.rgba.resize(static_cast<size_t>(c.w) * c.h * 4);
    for (size_t i = 0; i < src.rgba.size(); ++i) src.rgba[i] = static_cast<uint8_t>(i % 4 == 3 ? 255 : i * 7 % 251);
    const Image out = ShrinkWithin(src, c.edge);
    EXPECT_EQ(out.width, c.want_w);
    EXPECT_EQ(out.height, c.want_h);
    if (out.width == c.w) {
      EXPECT_TRUE(out.rgba == src.rgba);
      continue;
    }
    const int k = (std::max(c.w, c.h) + c.edge - 1) / c.edge;
    detail::BlockMeans means(c.w, c.h, k, k);
    for (int y = 0; y < c.h; ++y) means.Add(&src.rgba[static_cast<size_t>(y) * c.w * 4]);
    EXPECT_TRUE(out.rgba == means.Take().rgba) << "the blocks' means";
  }
}

// A thumbnail fails exactly as the whole raster does: a cut stream, a
// damaged chunk, a read error, a stream of another size than its
// configuration; and every other format goes through its raster.
TEST(StreamRaster, APngThumbnailFailsAsTheWholeRasterDoes) {
  const std::string png = testing::PngOf(240, 180, {PNG_COLOR_TYPE_RGB_ALPHA, 8}, [](int x, int y, int c) {
    return static_cast<uint16_t>((x * 131 + y * 71 + c * 9001) * 2654435761u >> 16);
  });
  ASSERT_GT(png.size(), 1000u);
  const size_t idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  // A byte of the pixel data changed: the chunk's checksum fails; and
  // with the checksum made right, the compressed data is broken.
  std::string damaged = png;
  damaged[idat + 4 + 200] ^= 0x5a;
  std::string inflated = png;
  const uint32_t len = uint32_t(uint8_t(png[idat - 4])) << 24 | uint32_t(uint8_t(png[idat - 3])) << 16 |
                       uint32_t(uint8_t(png[idat - 2])) << 8 | uint8_t(png[idat - 1]);
  ASSERT_GT(len, 300u);
  for (size_t i = idat + 4 + 2; i < idat + 4 + 40; ++i) inflated[i] = '\xff';
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(inflated.data() + idat), static_cast<uInt>(len + 4)));
  for (int i = 0; i < 4; ++i) inflated[idat + 4 + len + i] = static_cast<char>(crc >> (24 - 8 * i));
  struct Case {
    const char* name;
    std::string bytes;
    StreamConfig config;
  };
  const Case cases[] = {
      {"cut in the pixel data", png.substr(0, png.size() * 2 / 3), {"png", 240, 180}},
      {"cut before the pixel data", png.substr(0, idat + 2), {"png", 240, 180}},
      {"cut after the pixel data", png.substr(0, png.size() - 6), {"png", 240, 180}},
      {"damaged pixel data", damaged, {"png", 240, 180}},
      {"broken compressed data", inflated, {"png", 240, 180}},
      {"another size", png, {"png", 120, 180}},
      {"not a png", testing::Jpeg(240, 180), {"png", 240, 180}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = WholeThenScaled(c.bytes, c.config, 16);
    ASSERT_FALSE(want);
    Trickle t(c.bytes);
    auto got = DecodeStreamingThumbnail(t, c.config, 16);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), want.error().Text());
  }
  Breaks b(png, png.size() / 2);
  auto broken = DecodeStreamingThumbnail(b, {"png", 240, 180}, 16);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "connection reset");
  // The other formats: their raster, fitted.
  for (const std::string& bytes : {testing::Jpeg(90, 60), testing::Gif(90, 60), testing::Bmp(90, 60)}) {
    StreamConfig config;
    ASSERT_TRUE(ConfigThenRaster(bytes, &config));
    auto want = WholeThenScaled(bytes, config, 16);
    ASSERT_TRUE(want);
    Trickle t(bytes);
    auto got = DecodeStreamingThumbnail(t, config, 16);
    ASSERT_TRUE(got) << config.format;
    EXPECT_EQ(got->source_width, 90);
    EXPECT_TRUE(got->image.rgba == want->image.rgba) << config.format;
  }
}

TEST(StreamRaster, JpegIsTurnedUprightByItsExifOrientation) {
  struct Case {
    int orientation;
    int w, h;
    bool dark_top_left;  // the source's left half is dark
  };
  const Case cases[] = {
      {0, 40, 20, true},  {1, 40, 20, true},  {2, 40, 20, false}, {3, 40, 20, false},
      {6, 20, 40, true},  {8, 20, 40, false}, {5, 20, 40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    auto img = ConfigThenRaster(testing::JpegOriented(40, 20, c.orientation));
    ASSERT_TRUE(img) << img.error().Text();
    EXPECT_EQ(img->width, c.w);
    EXPECT_EQ(img->height, c.h);
    EXPECT_EQ(PixelAt(*img, 1, 1)[0] < 128, c.dark_top_left);
  }
  EXPECT_EQ(ExifOrientation(std::string("Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0", 28)), 6);
  EXPECT_EQ(ExifOrientation("Exif"), 1);
  EXPECT_EQ(ExifOrientation(std::string("Exif\0\0II\x2a\0\xff\xff\0\0", 14)), 1);  // IFD past the end
}

TEST(StreamRaster, FirstGifFrameIsCompositedOnlyWhenItMissesTheScreen) {
  auto part = testing::GifFrame(8, 6, 2, 1, 3, 2);
  MemorySource s(part);
  auto f = FirstGifFrame(s, 8, 6);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_TRUE(f->composited);
  EXPECT_EQ(f->image.width, 8);
  EXPECT_EQ(f->image.height, 6);
  EXPECT_EQ(PixelAt(f->image, 0, 0), (std::vector<int>{0, 0, 0, 0}));  // transparent canvas
  EXPECT_EQ(PixelAt(f->image, 2, 1), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(PixelAt(f->image, 4, 2), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(PixelAt(f->image, 5, 2), (std::vector<int>{0, 0, 0, 0}));

  auto whole = testing::GifFrame(8, 6, 0, 0, 8, 6);
  MemorySource w(whole);
  auto g = FirstGifFrame(w, 8, 6);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->composited);
  MemorySource other(whole);
  EXPECT_FALSE(FirstGifFrame(other, 9, 6)) << "a screen other than the configuration's";
}

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string Chunk(std::string_view fourcc, std::string_view payload) {
  std::string s = std::string(fourcc) + Le32(static_cast<uint32_t>(payload.size())) + std::string(payload);
  if (payload.size() % 2 == 1) s.push_back('\0');
  return s;
}
std::string Riff(std::string_view chunks) {
  return "RIFF" + Le32(static_cast<uint32_t>(4 + chunks.size())) + "WEBP" + std::string(chunks);
}
// The chunks of an encoded WebP (after "RIFF", size, "WEBP").
std::string ChunksOf(const std::string& webp) { return webp.substr(12); }
std::string Vp8x(int w, int h, uint8_t flags) {
  std::string p(10, '\0');
  p[0] = static_cast<char>(flags);
  for (int i = 0; i < 3; ++i) {
    p[4 + i] = static_cast<char>((w - 1) >> (8 * i));
    p[7 + i] = static_cast<char>((h - 1) >> (8 * i));
  }
  return Chunk("VP8X", p);
}

TEST(StreamRaster, StillWebpFrameMatchesTheFirstImageChunk) {
  const std::string lossless = testing::Webp(12, 6), lossy = testing::WebpLossy(16, 8);
  struct Case {
    const char* name;
    std::string bytes;
    int w, h;
    bool want;
  };
  const Case cases[] = {
      {"lossless", lossless, 12, 6, true},
      {"lossless, other size", lossless, 12, 7, false},
      {"lossy", lossy, 16, 8, true},
      {"lossy, other size", lossy, 8, 16, false},
      {"extended, an unknown chunk first", Riff(Vp8x(12, 6, 0) + Chunk("ICCP", "abc") + ChunksOf(lossless)), 12, 6, true},
      {"canvas larger than its frame", Riff(Vp8x(24, 12, 0) + ChunksOf(lossless)), 24, 12, false},
      {"animated", Riff(Vp8x(12, 6, 2) + Chunk("ANIM", std::string(6, '\0')) + Chunk("ANMF", "x")), 12, 6, false},
      {"no image chunk", Riff(Vp8x(12, 6, 0)), 12, 6, false},
      {"not WebP", "RIFF\x04\0\0\0WAVE", 12, 6, false},
      {"cut inside the chunk header", lossless.substr(0, 16), 12, 6, false},
  };
  for (const Case& c : cases) {
    MemorySource s(c.bytes);
    EXPECT_EQ(StillWebpFrameMatches(s, c.w, c.h), c.want) << c.name;
  }
  const std::string framed = Riff(Vp8x(24, 12, 0) + ChunksOf(lossless));
  MemorySource canvas(framed);
  auto cfg = StillWebpConfig(canvas);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->width, 24);  // the canvas, not the frame
}

TEST(Lanczos, FitAndFilter) {
  struct Fit {
    int w, h, edge, want_w, want_h;
  };
  const Fit fits[] = {{4000, 4000, 256, 256, 256}, {4000, 2000, 256, 256, 128}, {2000, 4000, 256, 128, 256},
                      {100, 50, 256, 100, 50},     {5000, 1, 256, 256, 1},      {1, 5000, 100, 1, 100}};
  for (const Fit& f : fits) {
    EXPECT_EQ(FitWithin(f.w, f.h, f.edge), std::make_pair(f.want_w, f.want_h)) << f.w << "x" << f.h;
  }
  // A flat picture stays flat (weights sum to one, the borders included).
  Image flat{50, 30, std::vector<uint8_t>(50 * 30 * 4, 0)};
  for (size_t i = 0; i < flat.rgba.size(); i += 4) {
    flat.rgba[i] = 60;
    flat.rgba[i + 1] = 120;
    flat.rgba[i + 2] = 180;
    flat.rgba[i + 3] = 255;
  }
  Image small = ScaleLanczos3(flat, 7, 4);
  ASSERT_EQ(small.rgba.size(), 7u * 4 * 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 7; ++x) EXPECT_EQ(PixelAt(small, x, y), (std::vector<int>{60, 120, 180, 255}));
  }
  // A hard edge: black left half, white right half. Far from the edge each
  // side keeps its value; next to it the filter's ringing stays within the
  // channel range and premultiplied colour never exceeds alpha.
  Image split{64, 8, std::vector<uint8_t>(64 * 8 * 4, 255)};
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 32; ++x) std::memset(&split.rgba[(static_cast<size_t>(y) * 64 + x) * 4], 0, 3);
  }
  Image half = ScaleLanczos3(split, 16, 2);
  EXPECT_EQ(PixelAt(half, 1, 0), (std::vector<int>{0, 0, 0, 255}));
  EXPECT_EQ(PixelAt(half, 14, 1), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_GT(PixelAt(half, 8, 0)[0], 200);
  EXPECT_LT(PixelAt(half, 7, 0)[0], 55);
  // Transparent pixels next to opaque ones: colour clamped to alpha.
  Image edge{8, 1, std::vector<uint8_t>(8 * 4, 0)};
  for (int x = 4; x < 8; ++x) std::memset(&edge.rgba[static_cast<size_t>(x) * 4], 255, 4);
  Image e2 = ScaleLanczos3(edge, 3, 1);
  for (int x = 0; x < 3; ++x) {
    auto p = PixelAt(e2, x, 0);
    EXPECT_LE(p[0], p[3]);
  }
  // Far larger than its target (1,537 x 4,337 to 17 x 48, shrunk by block
  // means before the filter, as a 266-byte JPEG declaring that size asks):
  // flat stays flat and a hard edge stays where it was.
  Image tall{1537, 4337, std::vector<uint8_t>(size_t{1537} * 4337 * 4, 255)};
  for (int y = 0; y < tall.height; ++y) {
    for (int x = 0; x < 768; ++x) std::memset(&tall.rgba[(static_cast<size_t>(y) * tall.width + x) * 4], 0, 3);
  }
  Image thumb = ScaleLanczos3(tall, 17, 48);
  ASSERT_EQ(thumb.rgba.size(), size_t{17} * 48 * 4);
  for (int y : {0, 24, 47}) {
    EXPECT_EQ(PixelAt(thumb, 1, y), (std::vector<int>{0, 0, 0, 255})) << y;
    EXPECT_EQ(PixelAt(thumb, 15, y), (std::vector<int>{255, 255, 255, 255})) << y;
    EXPECT_LT(PixelAt(thumb, 7, y)[0], 128) << y;
    EXPECT_GT(PixelAt(thumb, 9, y)[0], 128) << y;
  }
}

TEST(Sniff, WhatwgPatterns) {
  struct Case {
    std::string bytes, want;
  };
  const Case cases[] = {
      {"  <!DOCTYPE html><p>", "text/html"},
      {"<HtMl>", "text/html"},
      {"<htmlx", "text/plain"},
      {"\n<?xml version", "text/xml"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xEF\xBB\xBFhello", "text/plain"},
      {testing::Png(2, 2), "image/png"},
      {testing::Jpeg(2, 2), "image/jpeg"},
      {testing::Gif(2, 2), "image/gif"},
      {testing::Webp(2, 2), "image/webp"},
      {testing::Bmp(2, 2), "image/bmp"},
      {std::string("\0\0\1\0", 4) + "xx", "image/x-icon"},
      {std::string("\0\0\0\x18" "ftypmp42\0\0\0\0isommp42", 24), "video/mp4"},
      {"ID3\x03", "audio/mpeg"},
      {std::string("OggS\0", 5), "application/ogg"},
      {std::string("PK\3\4", 4), "application/zip"},
      {"\x1F\x8B\x08\x00", "application/x-gzip"},
      {"wOF2....", "font/woff2"},
      {"plain words\r\n", "text/plain"},
      {std::string("bin\0ary", 7), "application/octet-stream"},
      {"", "text/plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(SniffContentType(c.bytes), c.want) << c.bytes.substr(0, 12);
}

TEST(AnimatedWebp, FirstFrameAndCanvasLimit) {
  auto anim = testing::AnimatedWebp(20, 10);
  if (!anim) GTEST_SKIP() << "img2webp (package webp) is not installed";
  auto ctx = runtime::Context::Background();
  Stream s(ctx, *anim, 1 << 20);
  auto h = WebpAnimConfig(s);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->width, 20);
  ASSERT_TRUE(s.Seek(0));
  auto img = WebpAnimDecode(s);
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(PixelAt(*img, 3, 3), (std::vector<int>{255, 0, 0, 255}));  // the first (red) frame
  // The still decoder refuses it.
  Stream still(ctx, *anim, 1 << 20);
  EXPECT_FALSE(WebpDecode(still));
  // A canvas of 5000 x 5000 (25,000,000 pixels) is refused from its header.
  const std::string big = Riff(Vp8x(5000, 5000, 2) + Chunk("ANIM", std::string(6, '\0')) + ChunksOf(*anim).substr(18 + 14));
  Stream b(ctx, big, 1 << 20);
  auto refused = WebpAnimDecode(b);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("pixel limit"), std::string::npos) << refused.error().Text();
}

TEST(Heif, PrimaryImageDecodes) {
  auto heic = testing::Heic(64, 48);
  if (!heic) GTEST_SKIP() << "heif-enc (package libheif-examples) is not installed";
  auto ctx = runtime::Context::Background();
  Stream s(ctx, *heic, 1 << 22);
  auto h = HeifConfig(s);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->width, 64);
  EXPECT_EQ(h->height, 48);
  ASSERT_TRUE(s.Seek(0));
  auto img = HeifDecode(s);
  ASSERT_TRUE(img) << img.error().Text();
  ASSERT_EQ(img->rgba.size(), 64u * 48 * 4);
  auto p = PixelAt(*img, 10, 10);
  EXPECT_NEAR(p[0], 0x30, 12);
  EXPECT_NEAR(p[2], 0xb0, 12);
  Stream cut(ctx, std::string_view(*heic).substr(0, heic->size() / 2), 1 << 22);
  EXPECT_FALSE(HeifDecode(cut));
}

}  // namespace
}  // namespace kivo::imagepreview
