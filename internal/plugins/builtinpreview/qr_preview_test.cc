/*
 * Tests the QR preview both through a whole Enricher and by calling DecodeQRImage, DecodeQRCode
 * and ValidQRText directly. The images are made in memory: QRPng draws a code with ZXing and Png
 * packs the grey pixels with libpng. Images and Pasted then wrap the bytes as a clip, whose
 * recorded results and count of opened parts the tests inspect.
 */
#include "internal/plugins/builtinpreview/qr_preview.h"

#include <png.h>

// Has to stand before the ZXing headers, as in qr_preview.cc, to have an effect on them.
#define ZX_USE_UTF8 1
#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <gtest/gtest.h>

#include <cstring>

#include "internal/plugins/builtinpreview/builtinpreview_testutil_test.h"

namespace kivo::builtinpreview {
namespace {

// A grey PNG of w x h pixels (`gray` row by row; white when empty).
std::string Png(int w, int h, std::string gray = {}) {
  if (gray.empty()) gray.assign(static_cast<size_t>(w) * h, '\xff');
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // With no buffer this call only works out the size; the second call writes the bytes and sets
  // `size` to the length used.
  EXPECT_NE(png_image_write_to_memory(&img, nullptr, &size, 0, gray.data(), 0, nullptr), 0);
  std::string out(size, '\0');
  EXPECT_NE(png_image_write_to_memory(&img, out.data(), &size, 0, gray.data(), 0, nullptr), 0);
  out.resize(size);
  return out;
}

// A PNG of a QR code holding `text`, `side` pixels square with its quiet zone.
std::string QRPng(const std::string& text, int side = 200) {
  // The pixel buffer takes its dimensions from the matrix rather than from `side`, so the two
  // agree whatever size the encoder returns. A set module is dark and becomes 0.
  auto m = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setMargin(4).encode(text, side, side);
  std::string gray(static_cast<size_t>(m.width()) * m.height(), '\xff');
  for (int y = 0; y < m.height(); ++y)
    for (int x = 0; x < m.width(); ++x)
      if (m.get(x, y)) gray[static_cast<size_t>(y) * m.width() + x] = 0;
  return Png(m.width(), m.height(), gray);
}

Files Images(std::vector<FilePart> parts) { return Files(std::move(parts), "image"); }

// No name and a false file flag: the provider passes over parts that are files.
FilePart Pasted(std::string mime, std::string bytes) { return {"", std::move(mime), std::move(bytes), false}; }

TEST(QRPreview, DecodesTheCodeOfAPastedPng) {
  auto e = Enricher::New({});
  ASSERT_TRUE(e);
  const std::string text = "WIFI:S:home net;T:WPA;P:<not & secret>;;\nsecond line";
  // The PNG is second, so the test also shows that the part index handed to OpenPart is that of
  // the match and not simply 0.
  Files img = Images({Pasted("image/jpeg", "not looked at"), Pasted("image/png", QRPng(text))});
  ASSERT_TRUE((*e)->Enrich(runtime::Context::Background(), img));
  ASSERT_EQ(img.results.size(), 1u);
  const auto& r = img.results[0];
  EXPECT_EQ(r.status, "ok");
  ASSERT_EQ(r.annotations.size(), 1u);
  EXPECT_EQ(r.annotations[0].type, "qr_preview.v1");
  EXPECT_EQ(r.annotations[0].payload_json,
            R"("WIFI:S:home net;T:WPA;P:\u003cnot \u0026 secret\u003e;;\nsecond line")");
  EXPECT_TRUE(r.search_docs.empty());
  EXPECT_TRUE(r.annotations[0].assets.empty());

  Settings off;
  off.qr_preview = false;
  auto e2 = Enricher::New(off);
  ASSERT_TRUE(e2);
  Files img2 = Images({Pasted("image/png", QRPng(text))});
  ASSERT_TRUE((*e2)->Enrich(runtime::Context::Background(), img2));
  EXPECT_EQ(img2.results.at(0).status, "skipped");
  // A provider that is switched off must not even open the part.
  EXPECT_EQ(img2.opened, 0);
}

TEST(QRPreview, PartsAndImagesOutOfBoundsGetNoPreview) {
  auto e = Enricher::New({});
  ASSERT_TRUE(e);
  const std::string qr = QRPng("hello");
  std::string big_tail = qr;
  big_tail.resize(kQRPartBytes + 1, '\0');  // the declared size is over the limit
  struct Case {
    const char* name;
    std::vector<FilePart> parts;
    // Tells the two kinds of refusal apart: false when the declared type, file flag or size rules
    // the part out, true when its bytes had to be read first.
    bool opened;
  };
  // The first three images each break one bound: 20 is below the least side of 21, 4096 x 4096 is
  // 16777216 pixels against 12582912, and 8193 is one over the greatest side. The 64 x 64 image is
  // within bounds and decodes, but holds no code. The GIF text is longer than the 33 header bytes,
  // so it is the signature that fails.
  const Case cases[] = {
      {"20 x 500", {Pasted("image/png", Png(20, 500))}, true},
      {"4096 x 4096, over the area", {Pasted("image/png", Png(4096, 4096))}, true},
      {"8193 wide", {Pasted("image/png", Png(8193, 21))}, true},
      {"no code in it", {Pasted("image/png", Png(64, 64))}, true},
      {"not a PNG", {Pasted("image/png", "GIF89a........................................")}, true},
      {"JPEG", {Pasted("image/jpeg", qr)}, false},
      {"a file", {{"code.png", "image/png", qr, true}}, false},
      {"over 8 MiB", {Pasted("image/png", big_tail)}, false},
      {"empty", {Pasted("image/png", "")}, false},
  };
  for (const auto& c : cases) {
    Files img = Images(c.parts);
    ASSERT_TRUE((*e)->Enrich(runtime::Context::Background(), img)) << c.name;
    ASSERT_EQ(img.results.size(), 1u) << c.name;
    EXPECT_EQ(img.results[0].status, "skipped") << c.name;
    EXPECT_EQ(img.opened > 0, c.opened) << c.name;
  }
}

TEST(QRPreview, TheStreamIsReadToEightMebibytesAtMost) {
  const std::string qr = QRPng("within");
  // A stream longer than its declared size: one byte over the limit means
  // no image, exactly the limit still decodes.
  for (size_t total : {size_t(kQRPartBytes), size_t(kQRPartBytes) + 1}) {
    std::string b = qr;
    // The zeros follow the end of the PNG data and don't disturb decoding, so the length alone
    // decides the outcome.
    b.resize(total, '\0');
    Bytes r(b);
    auto img = DecodeQRImage(r);
    // Too long a stream is still a success without an image; only a failing reader gives an error.
    ASSERT_TRUE(img);
    EXPECT_EQ(img->has_value(), total == size_t(kQRPartBytes)) << total;
    if (*img) {
      EXPECT_EQ(DecodeQRCode(**img), "within");
    }
  }
}

TEST(QRPreview, ReadErrorsFailTheProvider) {
  auto e = Enricher::New({});
  ASSERT_TRUE(e);
  const std::string qr = QRPng("hello");
  // The header takes 33 bytes, so 0 makes the first ReadUpTo in DecodeQRImage fail and 40 the
  // second.
  for (int64_t cut : {int64_t{0}, int64_t{40}}) {  // in the header, and after it
    Files img = Images({Pasted("image/png", qr)});
    img.fail_after = cut;
    auto s = (*e)->Enrich(runtime::Context::Background(), img);
    ASSERT_FALSE(s) << cut;
    EXPECT_EQ(s.error().message(), "disk went away");
    // After a read error no result may be stored, not even a skipped one.
    EXPECT_TRUE(img.results.empty());
  }
}

TEST(QRPreview, ShownTexts) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The explicit length 3 keeps the NUL inside the string, which a plain literal would end at. The
  // accented letter is U+00E9, above the control range, and the two lengths of 4096 and 4097 sit
  // on either side of the limit.
  const Case cases[] = {
      {"hello", true},
      {"line one\r\nline two\tend", true},
      {"caf\xc3\xa9 \xe2\x82\xac", true},
      {std::string("a\0b", 3), false},
      {"esc\x1b[0m", false},
      {"\xc2\x85next line", false},  // U+0085 is a C1 control
      {"   \n\t ", false},
      {"", false},
      {"\xff\xfe", false},
      {std::string(4096, 'a'), true},
      {std::string(4097, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidQRText(c.text), c.ok) << c.text;
}

TEST(QRPreview, ImagesAreLimitedForTheEngine) {
  auto e = Enricher::New({});
  ASSERT_TRUE(e);
  // 8388608 is 8 << 20, the same value as kQRPartBytes.
  EXPECT_EQ((*e)->ContentLimit("image"), 8388608);
  EXPECT_EQ((*e)->ContentLimit("text"), 0);
  EXPECT_EQ((*e)->ContentLimit("files"), 0);
}

}  // namespace
}  // namespace kivo::builtinpreview
