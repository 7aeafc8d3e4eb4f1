/*
 * Checks the preview decoders from end to end: each decoding test puts an encoded or junk file in
 * its own temporary directory, opens it and hands the raw descriptor to Decode, which picks a
 * decoder by media type, or to DecodeWith, which takes a header reader and a decoder as callables.
 * The callables let some tests use real codecs and others fake dimensions, endless reading or
 * cancellation without a real image. Expected failures are mostly matched on exact error text, so
 * rewording a message breaks these tests.
 */
#include "internal/imagepreview/imagepreview.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <tiffio.h>
#include <webp/encode.h>

#include "internal/fsutil/test_dir.h"
#include "internal/imagepreview/imagepreview_testutil_test.h"

namespace kivo::imagepreview {
namespace {
using fsutil::testing::TestDir;
using runtime::Context;

// Fills the row bytewise, so a sample is 0x40 at 8 bits and 0x4040 at 16. The depth must be a
// multiple of 8, since bits / 8 sizes the row. A failed ASSERT here leaves only this helper; the
// calling test carries on.
void WriteTiff(const std::string& path, int w, int h, int bits) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3 * (bits / 8), 0x40);
  for (int y = 0; y < h; ++y) TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0);
  TIFFClose(t);
}

// Owns the descriptor until the end of scope. O_NONBLOCK matters for the FIFO case: a plain
// read-only open would wait for a writer and hang the test.
struct File {
  explicit File(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
  ~File() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

TEST(Decode, JpegScaledAndKeptSizes) {
  TestDir d;
  fsutil::testing::WriteFile(d / "big.jpg", testing::Jpeg(4000, 3000, 200));
  File big(d / "big.jpg");
  auto p = Decode(Context::Background(), big.fd, "image/jpeg", 256);
  ASSERT_TRUE(p) << p.error().Text();
  // The longer side becomes the edge and the other follows: 3000 * 256 / 4000 = 192. The source
  // size still reports the original dimensions.
  EXPECT_EQ(p->image.width, 256);
  EXPECT_EQ(p->image.height, 192);
  EXPECT_EQ(p->source_width, 4000);
  EXPECT_EQ(p->source_height, 3000);
  EXPECT_EQ(p->image.rgba[3], 255);

  fsutil::testing::WriteFile(d / "small.jpg", testing::Jpeg(100, 50, 200));
  File small(d / "small.jpg");
  auto s = Decode(Context::Background(), small.fd, "image/jpeg", 512);
  ASSERT_TRUE(s);
  // Both sides are already below 512, and a small picture is not enlarged.
  EXPECT_EQ(s->image.width, 100);
  EXPECT_EQ(s->image.height, 50);
  auto png = EncodePng(s->image);
  ASSERT_TRUE(png);
  // Byte 0 of a PNG signature is 0x89, so the letters start at index 1.
  EXPECT_EQ(png->substr(1, 3), "PNG");
}

TEST(Decode, EdgeSourceAndFormatChecks) {
  TestDir d;
  fsutil::testing::WriteFile(d / "a.jpg", testing::Jpeg(8, 8, 200));
  File f(d / "a.jpg");
  // These values lie just outside the accepted range; 1024 is accepted in the GIF test. Passing
  // descriptor -1 also pins the order of checks: the edge error must win over the source error.
  for (int edge : {0, 1025}) {
    EXPECT_EQ(Decode(Context::Background(), -1, "image/jpeg", edge).error().Text(),
              "invalid image preview edge");
  }
  fsutil::testing::WriteFile(d / "empty", "");
  File empty(d / "empty");
  File dir(d.path());
  ::mkfifo((d / "pipe").c_str(), 0600);
  File pipe(d / "pipe");
  // None of these is a regular file with contents: one has no bytes, one is a directory and one is
  // a FIFO.
  for (int fd : {empty.fd, dir.fd, pipe.fd}) {
    EXPECT_EQ(Decode(Context::Background(), fd, "image/jpeg", 64).error().Text(),
              "invalid image preview source");
  }
  // The file is a valid JPEG, so the refusal comes from the declared media type alone.
  EXPECT_EQ(Decode(Context::Background(), f.fd, "image/png", 64).error().Text(),
            "unsupported image preview format");
  fsutil::testing::WriteFile(d / "junk.jpg", "not a jpeg at all");
  File junk(d / "junk.jpg");
  EXPECT_FALSE(Decode(Context::Background(), junk.fd, "image/jpeg", 64));
}

TEST(DecodeWith, HeaderLimitsAndBudget) {
  TestDir d;
  fsutil::testing::WriteFile(d / "x", std::string(100, 'x'));
  File f(d / "x");
  // Header and decoder both claim w x h and ignore the stream, so only the size checks and scaling
  // are exercised. The accepted case really allocates about 80 MB.
  auto with_dims = [&](int w, int h) {
    return DecodeWith(
        Context::Background(), f.fd, 64, [=](Stream&) -> Result<Header> { return Header{ColorModel::kRGB, w, h}; },
        [=](Stream&) -> Result<Image> {
          return Image{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 255)};
        });
  };
  // The area limit falls between 8192 * 2441 = 19,996,672 pixels, accepted below, and 8192 * 2442
  // = 20,004,864. The 8193 x 1 case has few pixels, so it shows that a side is limited separately.
  EXPECT_EQ(with_dims(8192, 2442).error().Text(), "image dimensions exceed preview limits");
  EXPECT_EQ(with_dims(8193, 1).error().Text(), "image dimensions exceed preview limits");
  EXPECT_EQ(with_dims(0, 5).error().Text(), "image dimensions exceed preview limits");
  auto ok = with_dims(8192, 2441);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->image.width, 64);
  // 2441 * 64 / 8192 is about 19.07, which gives 19.
  EXPECT_EQ(ok->image.height, 19);

  // A decoder that reads the file over and over hits the budget.
  auto greedy = DecodeWith(
      Context::Background(), f.fd, 64, [](Stream&) -> Result<Header> { return Header{ColorModel::kRGB, 1, 1}; },
      [](Stream& s) -> Result<Image> {
        char buf[100];
        // Seeking back to 0 avoids end of file, so the loop can end only through an error.
        // Rewinding must therefore not restore the budget, or this test would never finish.
        for (;;) {
          if (auto st = s.Seek(0); !st) return Fail(st.error());
          auto n = s.Read(buf, sizeof buf);
          if (!n) return Fail(n.error());
        }
      });
  EXPECT_EQ(greedy.error().Text(), "image preview read budget exceeded");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto cancelled = DecodeWith(
      ctx, f.fd, 64, [](Stream&) -> Result<Header> { return Header{ColorModel::kRGB, 1, 1}; },
      [&, cancel = cancel](Stream& s) -> Result<Image> {
        // Cancelling after the header has been accepted leaves the next Read to notice it. If Read
        // ignored the context, the valid 1 x 1 image would be returned and the test would fail.
        cancel();
        char b[4];
        auto n = s.Read(b, 4);
        if (!n) return Fail(n.error());
        return Image{1, 1, {0, 0, 0, 0}};
      });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(runtime::kCanceled));
}

TEST(Decode, TiffDepths) {
  TestDir d;
  WriteTiff(d / "rgb8.tif", 40, 20, 8);
  WriteTiff(d / "rgb16.tif", 40, 20, 16);
  File f8(d / "rgb8.tif");
  auto p = Decode(Context::Background(), f8.fd, "image/tiff", 10);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->image.width, 10);
  EXPECT_EQ(p->image.height, 5);
  // Every pixel is the same, so averaging while shrinking leaves 0x40 unchanged.
  EXPECT_EQ(p->image.rgba[0], 0x40);
  File f16(d / "rgb16.tif");
  EXPECT_EQ(Decode(Context::Background(), f16.fd, "image/tiff", 10).error().Text(),
            "unsupported TIFF preview color depth");
}

TEST(DecodeWith, WebpWithAlphaIsPremultiplied) {
  TestDir d;
  std::vector<uint8_t> px(20 * 10 * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = 200;
    px[i + 1] = 100;
    px[i + 2] = 50;
    px[i + 3] = 128;
  }
  uint8_t* out = nullptr;
  // Lossless encoding keeps the samples exact for the check below. The stride of 80 is 20 pixels
  // of 4 bytes, and a return of 0 means failure.
  size_t n = WebPEncodeLosslessRGBA(px.data(), 20, 10, 80, &out);
  ASSERT_GT(n, 0u);
  std::string bytes(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  EXPECT_TRUE(LooksLikeWebp(bytes.substr(0, 21)));
  fsutil::testing::WriteFile(d / "a.webp", bytes);
  File f(d / "a.webp");
  auto p = DecodeWith(Context::Background(), f.fd, 10, WebpConfig, WebpDecode);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->image.width, 10);
  EXPECT_EQ(p->image.height, 5);
  EXPECT_EQ(p->source_width, 20);
  // Premultiplying gives 200 * 128 / 255, about 100.4; the tolerance allows for rounding.
  EXPECT_NEAR(p->image.rgba[0], 100, 1);  // 200 at alpha 128
  EXPECT_EQ(p->image.rgba[3], 128);
  auto png = EncodePng(p->image);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(1, 3), "PNG");
}

TEST(Decode, GifFirstFrameWithItsTransparentColourClear) {
  TestDir d;
  struct Case {
    const char* name;
    std::string gif;
    bool clear;  // colour 0 (black) is transparent
  };
  const Case cases[] = {
      {"opaque", testing::Gif(5, 3), false},
      {"transparent black", testing::Gif(5, 3, 0), true},
      {"animated: the first frame only", testing::Gif(5, 3, -1, 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.gif.empty());
    fsutil::testing::WriteFile(d / "a.gif", c.gif);
    File f(d / "a.gif");
    // An edge of 1024 leaves the 5 x 3 picture unscaled, so pixels can be compared exactly.
    auto p = DecodeWith(Context::Background(), f.fd, 1024, GifConfig, GifDecode);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->source_width, 5);
    EXPECT_EQ(p->source_height, 3);
    const Image& img = p->image;
    ASSERT_EQ(img.rgba.size(), 5u * 3u * 4u);
    const auto pixel = [&](int x, int y) {
      const uint8_t* q = &img.rgba[(static_cast<size_t>(y) * 5 + static_cast<size_t>(x)) * 4];
      return std::vector<int>{q[0], q[1], q[2], q[3]};
    };
    // Opaque black and the cleared pixel have the same RGB, so alpha alone tells them apart.
    EXPECT_EQ(pixel(0, 0), c.clear ? (std::vector<int>{0, 0, 0, 0}) : (std::vector<int>{0, 0, 0, 255}));
    // Later frames are all blue, so red here shows that the animated case kept its first frame.
    EXPECT_EQ(pixel(1, 0), (std::vector<int>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(1, 1), (std::vector<int>{0, 255, 0, 255}));
    EXPECT_EQ(pixel(4, 2), (std::vector<int>{0, 255, 0, 255}));  // (4 + 2) % 4
  }
  // Cut short, or not a GIF at all: refused.
  for (const std::string& bad : {testing::Gif(5, 3).substr(0, 30), std::string("GIF89a not really")}) {
    // The 30-byte cut falls inside the image descriptor, which starts at byte 25 after a 6-byte
    // signature, a 7-byte screen descriptor and a 12-byte colour table. The other input shows that
    // a correct signature is not enough.
    fsutil::testing::WriteFile(d / "bad.gif", bad);
    File f(d / "bad.gif");
    EXPECT_FALSE(DecodeWith(Context::Background(), f.fd, 1024, GifConfig, GifDecode));
  }
}

TEST(Scale, BilinearAverages) {
  Image src{2, 1, {0, 0, 0, 255, 255, 255, 255, 255}};
  Image out = Scale(src, 1, 1);
  // The mean of 0 and 255 is 127.5, so rounding either way passes.
  EXPECT_NEAR(out.rgba[0], 128, 1);
  EXPECT_EQ(out.rgba[3], 255);
}

}  // namespace
}  // namespace kivo::imagepreview
