#include "app/desktop/internal/desktopui/devices/pairing_qr.h"

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>
#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/devices/fingerprint_cat.h"
#include "app/desktop/internal/ui/bitmap.h"

namespace kivo::desktopui {
namespace {

struct decoded {
  std::string text, level;
  int modules = 0;  // per side, quiet zone included
  int cell = 0;
};

// Reads the image back with an independent decoder (ZXing) and measures
// its grid: the quiet zone is 4 white modules on the diagonal.
decoded decode(const actionBitmap& img) {
  decoded d;
  int start = 0;
  while (start < img.width && img.rgba[(static_cast<size_t>(start) * img.width + start) * 4] != 0) ++start;
  d.cell = start / kQRQuietZone;
  d.modules = d.cell > 0 ? img.width / d.cell : 0;
  std::vector<uint8_t> lum(static_cast<size_t>(img.width) * img.height);
  for (size_t i = 0; i < lum.size(); ++i) lum[i] = img.rgba[i * 4];
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  auto res = ZXing::ReadBarcode(ZXing::ImageView(lum.data(), img.width, img.height, ZXing::ImageFormat::Lum), hints);
  if (res.isValid()) {
    d.text = res.text();
    d.level = res.ecLevel();
  }
  return d;
}

TEST(PairingQrImage, CodesAtMTicketsAtLWithinTheCapacity) {
  struct Case {
    std::string payload, text, level;
    int modules;
  };
  const std::string ticket = "kivo-pair:" + std::string(2943, 'A');  // 2,953 bytes
  ASSERT_EQ(ticket.size(), kTicketQRLimit);
  for (const Case& c : std::initializer_list<Case>{
           {"482913", "482913", "M", 29},
           {"  482-913\n", "482-913", "M", 29},
           {"kivo-pair:abc/def?x=1", "kivo-pair:abc/def?x=1", "L", 33},
           {ticket, ticket, "L", 185},
       }) {
    auto img = encodePairingQRImage(c.payload);
    ASSERT_TRUE(img) << c.payload.substr(0, 20);
    decoded d = decode(*img);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.level, c.level);
    EXPECT_EQ(d.modules, c.modules);
    // Pixels per module: max(1, ceil(512 / N)); a side of N x s.
    EXPECT_EQ(d.cell, (512 + c.modules - 1) / c.modules);
    EXPECT_EQ(img->width, d.modules * d.cell);
    EXPECT_EQ(img->height, img->width);
  }
  // 29 modules give 18 px each and a 522 px image, not 512.
  EXPECT_EQ(encodePairingQRImage("482913")->width, 522);
  EXPECT_EQ(encodePairingQRImage(ticket)->width, 555);
  for (std::string_view bad : {"", "48291", "482 913", "4829-13", "４８２９１３", "kivo-pair:", "kivo-pair:a b",
                               "KIVO-PAIR:abc", "482913\nx"}) {
    EXPECT_FALSE(encodePairingQRImage(bad)) << bad;
  }
  EXPECT_FALSE(encodePairingQRImage(ticket + "A"));
}

TEST(PairingQrImage, PatternsAreTheWholeText) {
  EXPECT_TRUE(matchesPairingCode("123456"));
  EXPECT_TRUE(matchesPairingCode("123-456"));
  EXPECT_FALSE(matchesPairingCode("123--456"));
  EXPECT_FALSE(matchesPairingCode("123456\n"));  // `$` is the end of the text only
  EXPECT_FALSE(matchesPairingCode("١٢٣٤٥٦"));    // `\d` is ASCII only
  EXPECT_TRUE(matchesPairingTicket("kivo-pair:x"));
  EXPECT_TRUE(matchesPairingTicket("kivo-pair:\xc2\xa0x"));  // a no-break space is not blank here
  EXPECT_FALSE(matchesPairingTicket("kivo-pair:a\tb"));
  EXPECT_FALSE(matchesPairingTicket("xkivo-pair:a"));
}

TEST(PairingQrCache, OnePayloadEncodedOnceAndEmptiedByFailures) {
  pairingQRCache cache;
  auto a = pairingQRBitmap(cache, "482913");
  ASSERT_TRUE(a);
  EXPECT_EQ(cache.payload, "482913");
  // The padded payload shares the entry: the same bitmap, nothing encoded.
  EXPECT_EQ(pairingQRBitmap(cache, " 482913 "), a);
  EXPECT_EQ(pairingQRBitmap(cache, "482913"), a);
  auto t = pairingQRBitmap(cache, "kivo-pair:abc");
  ASSERT_TRUE(t);
  EXPECT_NE(t, a);
  EXPECT_EQ(cache.payload, "kivo-pair:abc");
  // A payload that gives no image empties the cache; the next one is new.
  EXPECT_FALSE(pairingQRBitmap(cache, "48291"));
  EXPECT_TRUE(cache.payload.empty());
  EXPECT_FALSE(cache.bitmap);
  auto again = pairingQRBitmap(cache, "kivo-pair:abc");
  ASSERT_TRUE(again);
  EXPECT_NE(again, t);
  EXPECT_FALSE(pairingQRBitmap(cache, ""));
  EXPECT_FALSE(cache.bitmap);
}

TEST(PairingQrFingerprint, DecodesToThePayloadWithTheCatOnABlackPlate) {
  const std::string fp = "3f2a 9c04 71be 55d8 e6a0 1b7c 9d42 f3e8";
  auto f = identity::CatFeaturesFromFingerprint(fp);
  ASSERT_TRUE(f);
  auto img = fingerprintQRImage(fp, *f);
  ASSERT_TRUE(img);
  decoded d = decode(*img);
  EXPECT_EQ(d.text, "kivo-fp:v1:3F2A9C0471BE55D8E6A01B7C9D42F3E8");
  EXPECT_EQ(d.level, "H");
  // The plate: a 66 x 60 rectangle in the middle, black where the cat is
  // transparent, the cat's colours where it is not.
  const int x0 = (img->width - 66) / 2, y0 = (img->height - 60) / 2;
  const catImage cat = renderCatImage(*f, 3);
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 66; ++x) {
      const uint8_t* p = &img->rgba[(static_cast<size_t>(y0 + y) * img->width + x0 + x) * 4];
      const uint8_t* c = &cat.rgba[(static_cast<size_t>(y) * 66 + x) * 4];
      ASSERT_EQ(p[3], 255);
      if (c[3] == 0) {
        ASSERT_EQ(p[0] | p[1] | p[2], 0) << x << "," << y;
      } else {
        ASSERT_EQ(p[0], c[0]);
        ASSERT_EQ(p[2], c[2]);
      }
    }
  }
  EXPECT_FALSE(fingerprintQRImage("3f2a-9c04", *f));
  // Both screens draw it from the fingerprint alone: the same pixels.
  EXPECT_EQ(fingerprintQRImage("3F2A9C0471BE55D8E6A01B7C9D42F3E8", *f)->rgba, img->rgba);
}

}  // namespace
}  // namespace kivo::desktopui
