/*
 * Drives the history picture readers with fixtures built in memory and checks the route, bitmap
 * size, error text, memory peak and decode count of the results. Most reader tests wrap a fixture
 * in Bytes, which can cut, fail or interrupt the stream, and go through Preview, which builds the
 * imageContent and calls readHistoryImagePreview; others call the direct or the staged reader
 * straight away to choose the limit or declared size themselves. Which error field is filled
 * matters as much as its text: contentError belongs to the direct route and previewError to the
 * staged one. Later tests cover the release of CPU pixels after a GPU paint, and the per-thread
 * decode counters, which are compared as differences because they run for the life of the process.
 */
#include "app/desktop/internal/desktopui/mirror/live_images.h"

#include <cairo.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/reduced_copy.h"
#include "internal/base/heap_count_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/imagepreview/imagepreview_testutil_test.h"

namespace kivo::desktopui {
namespace {

namespace fx = imagepreview::testing;
using runtime::Context;

// Content bytes served in pieces of at most `piece` bytes; `fail_at` makes
// the read at that offset fail, `on_read` runs before each read.
class Bytes final : public imagepreview::Source {
 public:
  explicit Bytes(std::string b) : b_(std::move(b)) {}
  // The hook runs before the failure check and before pos_ moves, so it sees the bytes handed out
  // by earlier reads. The failure is tested only where a read starts: one that begins before
  // fail_at may still hand out bytes beyond it. With nothing left, the minimum is 0 and the read
  // returns 0, which ends the stream without an error.
  Result<size_t> Read(void* dst, size_t n) override {
    if (on_read) on_read();
    if (fail_at >= 0 && pos_ >= static_cast<size_t>(fail_at)) return Fail(Error::New("connection reset"));
    n = std::min({n, b_.size() - pos_, piece});
    std::memcpy(dst, b_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Negative means no failure; 0 fails the first read.
  int64_t fail_at = -1;
  size_t piece = 50'000;
  std::function<void()> on_read;
  // Bytes handed out so far. Tests use it to show that a refusal came before any read, or to act
  // only once the stream has started.
  size_t pos() const { return pos_; }

 private:
  std::string b_;
  size_t pos_ = 0;
};

// A size of -2 declares the real length of `bytes`. It cannot be -1, since imageContent uses that
// for a stream without a declared size.
imagePreviewResult Preview(const std::string& bytes, std::string mime, int edge, bool sniff, int64_t size = -2,
                           const Context& ctx = Context::Background()) {
  Bytes body(bytes);
  imageContent c{std::move(mime), "", size == -2 ? static_cast<int64_t>(bytes.size()) : size, &body};
  return readHistoryImagePreview(ctx, c, edge, sniff);
}

TEST(FormatFor, RoutesByExactTypeAndHeader) {
  // The first 12 bytes are filler for the RIFF header. The chunk name takes 12 to 15 and its
  // length 16 to 19, so the flag byte is at 20. Bit 0x02 there marks an animation; `still` sets
  // another bit, so a test for any non-zero flag would fail.
  const std::string animated = std::string(12, 'x') + "VP8X" + std::string(4, '\0') + std::string(1, '\x02');
  const std::string still = std::string(12, 'x') + "VP8X" + std::string(4, '\0') + std::string(1, '\x10');
  struct Case {
    std::string mime;
    bool sniff;
    std::string header;
    imageRoute route;
    bool decoders;
  };
  // The same type can take either route: JPEG, TIFF and still WebP are staged for image entries
  // and direct when sniffed. The upper-case PNG has no route because the match is exact.
  const Case cases[] = {
      {"image/png", false, "", imageRoute::direct, false},   {"image/gif", true, "", imageRoute::direct, false},
      {"image/bmp", false, "", imageRoute::direct, false},   {"image/jpeg", false, "", imageRoute::staged, false},
      {"image/jpeg", true, "", imageRoute::direct, false},   {"image/tiff", false, "", imageRoute::staged, false},
      {"image/tiff", true, "", imageRoute::direct, false},   {"image/webp", false, "", imageRoute::staged, true},
      {"image/webp", true, "", imageRoute::direct, true},    {"image/webp", true, still, imageRoute::direct, true},
      {"image/webp", true, animated, imageRoute::staged, true},
      {"image/webp", false, animated.substr(0, 20), imageRoute::staged, true},  // 20 bytes: no flag byte
      {"image/heic", false, "", imageRoute::staged, true},   {"image/heif", true, "", imageRoute::staged, true},
      {"image/PNG", false, "", imageRoute::none, false},     {"image/svg+xml", false, "", imageRoute::none, false},
      {"application/octet-stream", true, "", imageRoute::none, false},
  };
  for (const Case& c : cases) {
    const imageFormat f = formatFor(c.mime, c.sniff, c.header);
    EXPECT_EQ(f.route, c.route) << c.mime << " sniff " << c.sniff << " header " << c.header.size();
    // Only the WebP and HEIC/HEIF rows expect a header reader of their own. An empty one leaves
    // the work to the shared decoder.
    EXPECT_EQ(static_cast<bool>(f.config), c.decoders) << c.mime;
  }
}

TEST(ImagePreviewPart, PngFirstThenAnyRoutedPart) {
  auto part = [](std::string mime) { return api::HistoryPart{true, "image", std::move(mime), 10}; };
  struct Case {
    std::vector<api::HistoryPart> parts;
    int want;
  };
  // A PNG wins even behind a HEIC that has a route; without one, order decides. A part without a
  // route is passed over, and the index returned still counts it.
  const Case cases[] = {
      {{part("image/heic"), part("image/png")}, 1},
      {{part("image/heic"), part("image/jpeg")}, 0},
      {{part("text/plain"), part("image/webp")}, 1},
      {{part("text/plain"), part("image/svg+xml")}, -1},
      {{}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(imagePreviewPart(c.parts), c.want);
}

TEST(ReadHistoryImagePreview, EachFormatOnItsRoute) {
  // These two fixtures are optional because they depend on external tools. Their cases hold no
  // bytes when the tool is absent.
  const auto heic = fx::Heic(300, 200);
  const auto anim = fx::AnimatedWebp(300, 200);
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
    std::string mime;
    bool sniff;
    int edge;
    int bw, bh;    // the bitmap
    bool reduced;  // set by the staged route only
    std::string media;
  };
  // Fitting drops the fraction: 300 x 200 into 64 gives 200 * 64 / 300 = 42.67, so 42, and into
  // 100 gives 66. The direct thumbnails are smaller than their image too, yet expect `reduced`
  // false, while the staged HEIC at full size expects false because 300 x 200 already fits 1024.
  const Case cases[] = {
      {"png thumbnail", fx::Png(300, 200), "image/png", false, 64, 64, 42, false, "image/png"},
      {"png full size", fx::Png(300, 200), "image/png", false, 0, 300, 200, false, "image/png"},
      {"gif", fx::Gif(300, 200), "image/gif", false, 100, 100, 66, false, "image/gif"},
      {"bmp", fx::Bmp(30, 20), "image/bmp", false, 0, 30, 20, false, "image/bmp"},
      {"jpeg image entry: staged", fx::Jpeg(300, 200), "image/jpeg", false, 64, 64, 42, true, "image/jpeg"},
      {"jpeg file entry: direct", fx::Jpeg(300, 200), "image/jpeg", true, 64, 64, 42, false, "image/jpeg"},
      {"tiff image entry: staged", fx::Tiff(300, 200), "image/tiff", false, 64, 64, 42, true, "image/tiff"},
      {"tiff file entry: direct", fx::Tiff(300, 200), "image/tiff", true, 0, 300, 200, false, "image/tiff"},
      {"webp image entry: staged", fx::Webp(300, 200), "image/webp", false, 64, 64, 42, true, "image/webp"},
      {"still webp file entry: direct", fx::Webp(300, 200), "image/webp", true, 64, 64, 42, false, "image/webp"},
      {"still webp file entry at full size", fx::Webp(300, 200), "image/webp", true, 0, 300, 200, false, "image/webp"},
      {"animated webp file entry: staged", anim, "image/webp", true, 64, 64, 42, true, "image/webp"},
      {"heic: staged", heic, "image/heic", false, 64, 64, 42, true, "image/heic"},
      {"heic full size fits 1024", heic, "image/heic", false, 0, 300, 200, false, "image/heic"},
      {"file claiming octet-stream that is a PNG", fx::Png(30, 20), "application/octet-stream", true, 0, 30, 20,
       false, "image/png"},
      {"file claiming PNG that is a JPEG", fx::Jpeg(30, 20), "image/png", true, 0, 30, 20, false, "image/jpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.bytes) {
      std::cout << "[  SKIPPED ] " << c.name << ": img2webp or heif-enc is not installed\n";
      // Only this case is left out. GTEST_SKIP would return from the test and drop the cases after
      // it.
      continue;
    }
    auto r = Preview(*c.bytes, c.mime, c.edge, c.sniff);
    ASSERT_TRUE(r.picture) << r.contentError << r.previewError;
    EXPECT_EQ(r.contentError, "");
    EXPECT_EQ(r.previewError, "");
    const historyImage& p = *r.picture;
    EXPECT_EQ(p.bitmap->width(), c.bw);
    EXPECT_EQ(p.bitmap->height(), c.bh);
    // Every fixture is 300 x 200 except the three 30 x 20 ones shown whole.
    const bool small = c.bw == 30;
    EXPECT_EQ(p.width, small ? 30 : 300);
    EXPECT_EQ(p.height, small ? 20 : 200);
    EXPECT_EQ(p.edge, c.edge);
    EXPECT_EQ(p.reduced, c.reduced);
    EXPECT_EQ(p.mediaType, c.media);
    EXPECT_FALSE(p.released);
  }
}

// A full-size picture much larger than a card carries a copy within
// kReducedCopyEdge, the means of the picture's blocks, which rows and cards
// draw from; a picture at most twice that edge, and a thumbnail, carry
// none. The fixture's cells are as large as the blocks (3 pixels, for a
// picture 1100 wide), so each of the copy's pixels is one cell's colour,
// the last, narrower column's too.
TEST(ReadHistoryImagePreview, ALargeFullSizePictureCarriesAReducedCopy) {
  // Colours are written as RGBA here, while the copy is read back as ARGB, so 0x2040a0ff is
  // expected as 0xff2040a0. Both are opaque, so Cairo's premultiplied alpha leaves the channels
  // unchanged.
  auto cells = [](int x, int y) { return (x / 3 + y / 3) % 2 == 0 ? 0x2040a0ffu : 0xe0c060ffu; };
  const std::string large = fx::Png(1100, 900, cells);
  auto full = Preview(large, "image/png", 0, false);
  ASSERT_TRUE(full.picture) << full.contentError;
  EXPECT_EQ(full.picture->bitmap->width(), 1100);
  auto* surface = static_cast<cairo_surface_t*>(full.picture->bitmap->surface().get());
  cairo_surface_t* reduced = ui::ReducedCopyOf(surface);
  ASSERT_NE(reduced, nullptr);
  const int w = cairo_image_surface_get_width(reduced), h = cairo_image_surface_get_height(reduced);
  // Blocks of 2 would leave 550 pixels, still above 512, so the blocks are 3 wide: 1100 / 3 rounds
  // up to 367, the last column averaging 2 pixels, and 900 / 3 is 300.
  EXPECT_EQ(w, 367);
  EXPECT_EQ(h, 300);
  // Cairo requires a flush before the pixels are read directly, so that pending drawing is in
  // them.
  cairo_surface_flush(reduced);
  const unsigned char* d = cairo_image_surface_get_data(reduced);
  const int stride = cairo_image_surface_get_stride(reduced);
  int wrong = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint32_t px;
      std::memcpy(&px, d + y * stride + x * 4, 4);  // Cairo's ARGB, native order
      const uint32_t want = (x + y) % 2 == 0 ? 0xff2040a0u : 0xffe0c060u;
      // Mismatches are counted so that a broken copy gives one failure, not one for each of its
      // 110,100 pixels. Exact equality holds because the mean of a block of one colour needs no
      // rounding.
      wrong += px != want;
    }
  }
  EXPECT_EQ(wrong, 0) << "each pixel of the copy is its block's colour";

  auto thumb = Preview(large, "image/png", kReducedCopyEdge, false);
  ASSERT_TRUE(thumb.picture) << thumb.contentError;
  EXPECT_EQ(ui::ReducedCopyOf(static_cast<cairo_surface_t*>(thumb.picture->bitmap->surface().get())), nullptr);
  // 1024 is exactly 2 * kReducedCopyEdge, the longest side that still gets no copy; 300 is well
  // below it.
  for (const int side : {1024, 300}) {
    auto small = Preview(fx::Png(side, side / 2, cells), "image/png", 0, false);
    ASSERT_TRUE(small.picture) << side;
    EXPECT_EQ(ui::ReducedCopyOf(static_cast<cairo_surface_t*>(small.picture->bitmap->surface().get())), nullptr)
        << side;
  }
}

TEST(ReadHistoryImagePreview, NothingToShowAndUnreadableStreams) {
  auto none = Preview("hello", "text/plain", 64, false);
  EXPECT_EQ(none.contentError, kNoPreviewText);
  EXPECT_EQ(none.picture, nullptr);
  // A file whose bytes are text, whatever it claims.
  EXPECT_EQ(Preview("just words", "image/png", 64, true).contentError, kNoPreviewText);
  // A file whose peek fails.
  Bytes broken(fx::Png(10, 10));
  broken.fail_at = 0;
  // The declared 100 bytes are under the limit, so the failing peek gives the error and not the
  // size check.
  imageContent c{"image/png", "", 100, &broken};
  EXPECT_EQ(readHistoryImagePreview(Context::Background(), c, 64, true).contentError, kReadFailedText);
  // Declared larger than the sniffed limit: refused before reading.
  Bytes big(fx::Png(10, 10));
  // Only the declaration is too large; the stream behind it is a tiny PNG. With pos() still 0, the
  // refusal can have come from nothing but the declared size.
  imageContent huge{"application/octet-stream", "", kStagedFilePreviewLimit + 1, &big};
  auto r = readHistoryImagePreview(Context::Background(), huge, 64, true);
  EXPECT_EQ(r.previewError, kPreviewTooLargeText);
  EXPECT_EQ(big.pos(), 0u);
}

TEST(ReadPreviewImage, PixelLimitIsCheckedOnTheHeaderBeforeAnyPixelBuffer) {
  // Headers alone (33 bytes) claiming pictures; the routes must refuse or
  // go on from them without a buffer of the claimed size.
  struct Case {
    uint32_t w, h;
    int edge;
  };
  // The limit is tested as 16,000,000 / height >= width. For 4001 x 4000 the quotient is 4000, one
  // short; for 1 x 16,000,001 it is 0. The product for 100000 x 100000 is 10,000,000,000, more
  // than 32 bits hold, which the division avoids. A width of 0 is refused as well.
  const Case cases[] = {{4001, 4000, 64}, {4001, 4000, 0}, {100000, 100000, 64}, {1, 16'000'001, 0}, {0, 5, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " edge " << c.edge);
    Bytes b(fx::PngHeader(c.w, c.h));
    auto& heap = base::testing::heap_count;
    heap.Start();
    auto r = readPreviewImage(Context::Background(), b, c.edge);
    heap.Stop();
    EXPECT_EQ(r.error, kPreviewUnavailableText);
    // The error text alone would prove little, since a stream that ends after its header cannot be
    // decoded anyway. The heap peak shows that no raster was allocated first: 16,000,000 pixels at
    // 4 bytes would take 64 MB.
    EXPECT_LT(heap.peak, size_t{1} << 20) << "refused only after allocating";
  }
  // The largest that passes: 4000 x 4000 is 16,000,000 pixels exactly. Its
  // thumbnail is made from rows as they arrive: the 64 MB raster is never
  // held.
  auto big = std::make_unique<Bytes>(fx::Png(4000, 4000));
  auto& heap = base::testing::heap_count;
  // Counting starts after the fixture is built, so the peak holds the reader's own memory and not
  // the encoder's.
  heap.Start();
  auto ok = readPreviewImage(Context::Background(), *big, 256);
  heap.Stop();
  ASSERT_TRUE(ok.picture) << ok.error;
  EXPECT_EQ(ok.picture->width, 4000);
  EXPECT_EQ(ok.picture->bitmap->width(), 256);
  EXPECT_LT(heap.peak, size_t{16} << 20);
  // The staged route refuses a JPEG claiming 60000 x 60000 through the
  // shared decoder's header check.
  std::string jpeg = fx::Jpeg(16, 16);
  // FF C0 starts a baseline JPEG's frame header. After the marker come two length bytes and one
  // precision byte, so height is at offsets 5 and 6 and width at 7 and 8, high byte first. 0xea60
  // is 60000.
  const size_t sof = jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  jpeg[sof + 5] = jpeg[sof + 7] = static_cast<char>(0xea);
  jpeg[sof + 6] = jpeg[sof + 8] = 0x60;
  auto staged = Preview(jpeg, "image/jpeg", 64, false);
  EXPECT_EQ(staged.previewError, kPreviewUnavailableText);
}

TEST(ReadPreviewImage, ContentOfExactlyTheLimitPassesBothDirectRoutes) {
  const std::string png = fx::Png(40, 30);
  // Zeros after the PNG's end do not disturb the decoding but count towards the limit, which
  // brings a small picture to exactly 33,554,432 bytes.
  const std::string exact = png + std::string(static_cast<size_t>(kDirectPreviewLimit) - png.size(), '\0');
  // Edge 0 reads the content whole, while edge 32 makes the thumbnail first and meets the limit
  // only while draining. Both must accept the same last byte and refuse the next.
  for (int edge : {0, 32}) {
    SCOPED_TRACE(edge);
    auto r = Preview(exact, "image/png", edge, false);
    ASSERT_TRUE(r.picture) << r.contentError;
    auto over = Preview(exact + "x", "image/png", edge, false);
    EXPECT_EQ(over.picture, nullptr);
    EXPECT_EQ(over.contentError, kPreviewTooLargeText);
  }
}

TEST(ReadPreviewImage, TruncatedOrBrokenContent) {
  const std::string cases[] = {fx::Png(200, 100), fx::Jpeg(200, 100), fx::Gif(200, 100), fx::Bmp(20, 10),
                               fx::Webp(200, 100)};
  for (const std::string& whole : cases) {
    SCOPED_TRACE(whole.substr(0, 4));
    for (int edge : {0, 32}) {
      // The reader takes a non-const reference, which cannot bind to a temporary Bytes.
      // Dereferencing a temporary unique_ptr gives an lvalue that lives until the call has
      // returned.
      auto r = readPreviewImage(Context::Background(), *std::make_unique<Bytes>(whole.substr(0, whole.size() / 2)),
                                edge);
      EXPECT_EQ(r.error, kPreviewUnavailableText) << edge;
    }
  }
  // A connection that breaks in the pixel data: the raster cannot be
  // decoded, so the picture cannot be shown.
  const std::string png = fx::Png(2000, 1000, [](int x, int y) { return uint32_t((x * 7 + y) & 0xff) << 24 | 0xff; });
  Bytes breaks(png);
  breaks.fail_at = static_cast<int64_t>(png.size() / 2);
  // Small pieces make the break land within 1000 bytes of the middle. With the default 50,000, a
  // single read could carry a small file past fail_at.
  breaks.piece = 1000;
  EXPECT_EQ(readPreviewImage(Context::Background(), breaks, 32).error, kPreviewUnavailableText);
  // The picture is complete long before offset 150,000, so the decode succeeds and the failure
  // falls in the zeros behind it. That makes it a read failure and not an undecodable picture.
  Bytes drains(fx::Png(20, 10) + std::string(200'000, '\0'));
  drains.fail_at = 150'000;  // while the rest is drained
  EXPECT_EQ(readPreviewImage(Context::Background(), drains, 32).error, kReadFailedText);
}

TEST(ReadPreviewImage, GifWhoseFrameMissesTheScreenIsComposited) {
  auto r = Preview(fx::GifFrame(10, 8, 3, 2, 4, 3), "image/gif", 0, false);
  ASSERT_TRUE(r.picture) << r.contentError;
  // The size reported is that of the GIF's screen, not of its smaller frame.
  EXPECT_EQ(r.picture->width, 10);
  EXPECT_EQ(r.picture->height, 8);
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 10, 8);
  // The window is cleared to transparent so that an alpha of 0 below shows where the picture
  // itself is empty.
  win.SetClear(ui::Color::Rgba(0, 0, 0, 0));
  bitmapPreview view{r.picture->bitmap, r.picture};
  win.Frame([&](ui::Ui& ui) {
    ui::Style s;
    s.width = 10;
    s.height = 8;
    view.element(ui, s);
  });
  EXPECT_EQ(win.Pixel(0.5f, 0.5f).a, 0);
  // The 4 x 3 frame sits at (3, 2) and covers x from 3 to 7 and y from 2 to 5. This point is
  // inside; x = 7.5 is just past its right edge.
  EXPECT_EQ(win.Pixel(4.5f, 3.5f), ui::Color::Rgba(255, 0, 0, 255));
  EXPECT_EQ(win.Pixel(7.5f, 3.5f).a, 0);
}

TEST(ReadPreviewImage, StillWebpWhoseFirstChunkDisagreesIsRefusedAtFullSize) {
  const std::string frame = fx::Webp(12, 6);
  // A VP8X chunk: its name, the payload length 10 in little-endian order, a flag byte of 0 and
  // three reserved bytes. The explicit lengths here and below are needed because the literals
  // contain zero bytes.
  std::string vp8x("VP8X\x0a\0\0\0\0\0\0\0", 12);
  // The canvas is stored as width - 1 and height - 1 in 24 bits each, low byte first: 0x17 is 23
  // and 0x0b is 11. The picture that follows is 12 x 6, so the two disagree.
  vp8x += std::string("\x17\0\0\x0b\0\0", 6);  // a 24 x 12 canvas
  // Dropping 12 bytes removes the fixture's own RIFF header and WEBP tag and keeps its image
  // chunk.
  std::string body = "WEBP" + vp8x + frame.substr(12);
  std::string riff = "RIFF" + std::string(4, '\0') + body;
  const uint32_t n = static_cast<uint32_t>(body.size());
  // The RIFF length counts what follows it, low byte first, which is exactly `body`.
  for (int i = 0; i < 4; ++i) riff[4 + i] = static_cast<char>(n >> (8 * i));
  auto r = Preview(riff, "image/webp", 0, true);
  EXPECT_EQ(r.contentError, kPreviewUnavailableText);
  EXPECT_EQ(r.picture, nullptr);
}

TEST(ReadPreviewImage, AnEndedContextIsAReadFailure) {
  for (int edge : {0, 64}) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Bytes b(fx::Png(300, 200));
    // The first read finds pos() at 0 and leaves the context alone, so it ends only once content
    // has arrived. The init-capture gives the hook its own copy of `cancel`.
    b.on_read = [&b, cancel = cancel] {
      if (b.pos() > 0) cancel();
    };
    auto r = readPreviewImage(ctx, b, edge);
    EXPECT_EQ(r.error, kReadFailedText) << edge;
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // Here the context has ended before anything is read. The text is the same on both routes, but
  // the staged JPEG reports it in previewError and the sniffed PNG in contentError.
  EXPECT_EQ(Preview(fx::Jpeg(30, 20), "image/jpeg", 64, false, -2, ctx).previewError, kReadFailedText);
  EXPECT_EQ(Preview(fx::Png(30, 20), "image/png", 64, true, -2, ctx).contentError, kReadFailedText);
}

TEST(ReadStagedImagePreview, LimitsShortStreamsAndTheFullSizeFit) {
  const std::string jpeg = fx::Jpeg(3000, 2000);
  {
    Bytes b(jpeg);
    imageContent c{"image/jpeg", "", static_cast<int64_t>(jpeg.size()), &b};
    auto r = readStagedImagePreview(Context::Background(), "image/jpeg", c, 0, kStagedImagePreviewLimit);
    ASSERT_TRUE(r.picture) << r.error;
    EXPECT_LE(std::max(r.picture->bitmap->width(), r.picture->bitmap->height()), kStagedFullSizeEdge);
    EXPECT_EQ(r.picture->width, 3000);
    EXPECT_EQ(r.picture->height, 2000);
    // The picture keeps the edge that was asked for, although its bitmap was fitted to 1024.
    EXPECT_EQ(r.picture->edge, 0);
    EXPECT_TRUE(r.picture->reduced);
  }
  struct Case {
    const char* name;
    int64_t declared;
    int64_t limit;
    std::string want;
  };
  // A declared size is checked against the limit up front; with -1 only the bytes that arrive can
  // show an overflow. The limit itself is allowed. A stream that ends one byte short of its
  // declaration is a read failure, even though the JPEG in it is whole.
  const Case cases[] = {
      {"declared above the limit", 1000, 999, std::string(kPreviewTooLargeText)},
      {"more bytes than the limit", -1, static_cast<int64_t>(jpeg.size()) - 1, std::string(kPreviewTooLargeText)},
      {"exactly the limit", -1, static_cast<int64_t>(jpeg.size()), ""},
      {"fewer bytes than declared", static_cast<int64_t>(jpeg.size()) + 1, kStagedImagePreviewLimit,
       std::string(kReadFailedText)},
  };
  for (const Case& c : cases) {
    Bytes b(jpeg);
    imageContent content{"image/jpeg", "", c.declared, &b};
    auto r = readStagedImagePreview(Context::Background(), "image/jpeg", content, 64, c.limit);
    EXPECT_EQ(r.error, c.want) << c.name;
  }
  // An empty stream counts as a failed read, whereas ten bytes that are no JPEG were read properly
  // and only fail to decode.
  Bytes empty("");
  imageContent nothing{"image/jpeg", "", -1, &empty};
  EXPECT_EQ(readStagedImagePreview(Context::Background(), "image/jpeg", nothing, 64, 100).error, kReadFailedText);
  Bytes junk("not a jpeg");
  imageContent bad{"image/jpeg", "", -1, &junk};
  EXPECT_EQ(readStagedImagePreview(Context::Background(), "image/jpeg", bad, 64, 100).error, kPreviewUnavailableText);
}

// Names in `dir` starting with "kivo-image-preview".
std::vector<std::string> StagedFilesIn(const std::string& dir) {
  // A directory that cannot be opened gives an empty list.
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with("kivo-image-preview")) out.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

TEST(ReadStagedImagePreview, StagesIntoAnUnnamedFileNotTheTemporaryDirectory) {
  fsutil::testing::TestDir tmp;
  const char* old = std::getenv("TMPDIR");
  // skip
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const std::string jpeg = fx::Jpeg(800, 600);
  Bytes b(jpeg);
  bool checked = false;
  b.on_read = [&] {
    // Part-way through the copy: the stage exists, but under no name.
    if (b.pos() == 0 || checked) return;
    // Set once, so the scan runs at one read only; checked again at the end, so the test fails if
    // that read never came.
    checked = true;
    EXPECT_EQ(StagedFilesIn(tmp.path()), std::vector<std::string>{});
    EXPECT_EQ(StagedFilesIn("/tmp"), std::vector<std::string>{});
    bool memfd = false;
    // Linux shows an in-memory file's descriptor as a link to "/memfd:" and its name, followed by
    // a suffix, hence the prefix match. Numbers that are not open make readlink return -1 and are
    // passed over. readlink adds no terminating zero, so the view is built from its length.
    for (int fd = 0; fd < 1024; ++fd) {
      char link[256];
      const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
      if (n > 0 && std::string_view(link, static_cast<size_t>(n)).starts_with("/memfd:kivo-image-preview")) memfd = true;
    }
    EXPECT_TRUE(memfd);
  };
  imageContent c{"image/jpeg", "", static_cast<int64_t>(jpeg.size()), &b};
  auto r = readStagedImagePreview(Context::Background(), "image/jpeg", c, 64, kStagedImagePreviewLimit);
  // TMPDIR is restored before the assertion, which returns on failure and would leave later tests
  // with a deleted directory. The value was copied into `saved` because setenv may invalidate the
  // pointer getenv gave.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  ASSERT_TRUE(r.picture) << r.error;
  EXPECT_TRUE(checked);
  EXPECT_EQ(StagedFilesIn(tmp.path()), std::vector<std::string>{});
}

TEST(HistoryImage, ReleasesPixelsOneFrameAfterTheFirstAcceleratedPaint) {
  auto make = [] {
    auto p = std::make_shared<historyImage>();
    p->bitmap = ui::Bitmap::FromRGBA(2, 2, std::vector<uint8_t>(16, 255));
    return p;
  };
  // Accelerated: frame 10 records, 10 again waits, 26 releases.
  auto p = make();
  std::vector<double> asked;
  auto frame = [&](bool gpu, double t) { return paintFrame{gpu, t, [&](double ms) { asked.push_back(ms); }}; };
  p->afterAcceleratedPaint(frame(true, 10));
  EXPECT_EQ(p->firstFrame, 10);
  EXPECT_EQ(asked, std::vector<double>{1});
  // The same frame time means the same frame, so a second paint within it must not release the
  // pixels.
  p->afterAcceleratedPaint(frame(true, 10));
  EXPECT_FALSE(p->released);
  p->afterAcceleratedPaint(frame(true, 26));
  EXPECT_TRUE(p->released);
  EXPECT_TRUE(p->bitmap->released());
  // The one request dates from the first paint; neither the repeat nor the release asks for
  // another.
  EXPECT_EQ(asked.size(), 1u);
  // A CPU renderer (this element layer's): the pixels stay.
  auto q = make();
  // A first frame is planted here to show that a paint without a GPU clears it. The paint at 20
  // then has no earlier frame to release on.
  q->firstFrame = 5;
  q->afterAcceleratedPaint(frame(false, 10));
  EXPECT_FALSE(q->firstFrame);
  q->afterAcceleratedPaint(frame(false, 20));
  EXPECT_FALSE(q->released);
  EXPECT_GT(q->bitmap->pixel_bytes(), 0u);

  // Drawn through its element in a headless window: the picture shows in
  // every frame and is never released.
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 4, 4);
  bitmapPreview view{q->bitmap, q};
  for (int i = 0; i < 3; ++i) {
    // Each frame gets a later time, so a hook that took this renderer for a GPU one would have
    // released the pixels by the second frame.
    clock.Advance(std::chrono::milliseconds(16));
    win.Invalidate();
    win.Frame([&](ui::Ui& ui) {
      ui::Style s;
      s.width = s.height = 2;
      ui.Key("pic");
      view.element(ui, s);
    });
  }
  EXPECT_FALSE(q->released);
  EXPECT_FALSE(q->firstFrame);
  EXPECT_EQ(win.Pixel(1, 1), ui::Color::Rgba(255, 255, 255, 255));
}

TEST(ImageDecodes, EachDecodeCountsInTheProcessAndOnTheThreadThatRanIt) {
  struct Case {
    const char* name;
    std::string bytes, mime;
    bool sniff;
    int edge;
    uint64_t decodes;  // 0: refused on its header, before any pixel
  };
  const Case cases[] = {
      {"png thumbnail", fx::Png(300, 200), "image/png", false, 64, 1},
      {"png full size", fx::Png(300, 200), "image/png", false, 0, 1},
      {"jpeg image entry: staged", fx::Jpeg(300, 200), "image/jpeg", false, 64, 1},
      {"jpeg file entry: direct", fx::Jpeg(300, 200), "image/jpeg", true, 0, 1},
      {"png over the pixel limit", fx::PngHeader(4001, 4000), "image/png", false, 64, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const imageDecodeCount before = imageDecodes();
    imagePreviewResult elsewhere;
    // Joining at once makes the decode finish before the counters and `elsewhere` are read.
    std::thread([&] { elsewhere = Preview(c.bytes, c.mime, c.edge, c.sniff); }).join();
    EXPECT_EQ(elsewhere.picture != nullptr, c.decodes == 1);
    const imageDecodeCount afterElsewhere = imageDecodes();
    EXPECT_EQ(afterElsewhere.process - before.process, c.decodes);
    EXPECT_EQ(afterElsewhere.thisThread, before.thisThread) << "another thread's decode counted here";
    auto here = Preview(c.bytes, c.mime, c.edge, c.sniff);
    EXPECT_EQ(here.picture != nullptr, c.decodes == 1);
    const imageDecodeCount after = imageDecodes();
    EXPECT_EQ(after.process - afterElsewhere.process, c.decodes);
    // A decode on the calling thread raises both counters, while the one on the other thread
    // raised only the process count.
    EXPECT_EQ(after.thisThread - afterElsewhere.thisThread, c.decodes);
  }
}

TEST(ImageDimensions, PictureThenImageThenZero) {
  historyImage p;
  p.width = 3000;
  p.height = 2000;
  auto bitmap = ui::Bitmap::FromRGBA(4, 3, std::vector<uint8_t>(48, 0));
  // The picture's own size wins, although this one holds no bitmap at all.
  EXPECT_EQ(imageDimensions(&p, bitmap.get()), std::make_pair(3000.f, 2000.f));
  EXPECT_EQ(imageDimensions(nullptr, bitmap.get()), std::make_pair(4.f, 3.f));
  EXPECT_EQ(imageDimensions(nullptr, nullptr), std::make_pair(0.f, 0.f));
}

}  // namespace
}  // namespace kivo::desktopui
