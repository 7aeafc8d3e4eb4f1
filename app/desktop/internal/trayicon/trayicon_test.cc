// Pictures: every style renders a 22 x 22 PNG, the glyph takes the given
// colour, the scaling keeps colours and edges, and the icon holder applies
// only what changed.
#include "app/desktop/internal/trayicon/trayicon.h"

#include <gtest/gtest.h>

namespace kivo::trayicon {
namespace {

// Points at the R byte of pixel (x, y), with G, B and A in the three bytes after it. On a 22-wide
// canvas (18, 10) gives (10 * 22 + 18) * 4 = byte 952. There is no range check, and the pointer
// holds only while p.rgba is neither resized nor destroyed.
const uint8_t* At(const Pixels& p, int x, int y) { return &p.rgba[(static_cast<size_t>(y) * p.width + x) * 4]; }

TEST(RenderTest, EveryStyleGivesATransparentCanvasOfTheTraySize) {
  for (std::string_view style : Styles()) {
    SCOPED_TRACE(std::string(style));
    auto pic = Render(style, kLightGlyph);
    ASSERT_TRUE(pic) << pic.error().Text();
    EXPECT_FALSE(pic->template_icon);
    auto px = DecodePng(pic->png);
    ASSERT_TRUE(px) << px.error().Text();
    EXPECT_EQ(px->width, kCanvas);
    EXPECT_EQ(px->height, kCanvas);
    int opaque = 0, clear = 0;
    // Starts at 3 and steps by 4, so only alpha bytes are counted.
    for (size_t i = 3; i < px->rgba.size(); i += 4) {
      opaque += px->rgba[i] == 255;
      clear += px->rgba[i] == 0;
    }
    EXPECT_GT(opaque + clear / 4, 20) << "a picture with something drawn";
    EXPECT_GT(clear, 0) << "a transparent margin";
  }
}

TEST(RenderTest, UnknownStyleIsRefused) {
  // Names match exactly: a capital or a trailing space is enough for refusal.
  for (std::string_view bad : {"", "Cat", "glyph ", "dog"}) {
    auto pic = Render(bad, kLightGlyph);
    ASSERT_FALSE(pic) << bad;
    EXPECT_EQ(pic.error().Text(), "invalid tray icon style");
  }
}

TEST(RenderTest, TheTenPicturesDiffer) {
  std::vector<std::string> seen;
  for (std::string_view style : Styles()) {
    // The glyph is drawn, so it has no built-in PNG to decode.
    if (style == "glyph") continue;
    auto src = DecodePng(BuiltInPicture(style));
    ASSERT_TRUE(src) << style;
    EXPECT_EQ(src->width, 64);
    EXPECT_EQ(src->height, 64);
    // Compares the encoded bytes with those of every earlier style, so each pair is checked once.
    for (const std::string& s : seen) EXPECT_NE(s, BuiltInPicture(style)) << style;
    seen.emplace_back(BuiltInPicture(style));
  }
  EXPECT_EQ(seen.size(), 10u);
}

TEST(RenderTest, GlyphIsStrokedInItsColourAndEmptyInside) {
  for (Rgba colour : {kLightGlyph, kDarkGlyph}) {
    auto pic = Render("glyph", colour);
    ASSERT_TRUE(pic);
    auto px = DecodePng(pic->png);
    ASSERT_TRUE(px);
    int covered = 0;
    for (int y = 0; y < kCanvas; ++y) {
      for (int x = 0; x < kCanvas; ++x) {
        const uint8_t* p = At(*px, x, y);
        // Straight alpha lets a half-covered edge pixel carry the full glyph colour, so the exact
        // comparison below holds for any non-zero alpha.
        if (p[3] == 0) continue;
        ++covered;
        EXPECT_EQ(p[0], colour.r);
        EXPECT_EQ(p[1], colour.g);
        EXPECT_EQ(p[2], colour.b);
      }
    }
    EXPECT_GT(covered, 40);
    // The front sheet's right edge (x = 20 units) is stroked; its middle
    // (no fill) and the corner beyond both sheets stay clear.
    EXPECT_EQ(At(*px, 18, 10)[3], 255);
    EXPECT_EQ(At(*px, 12, 10)[3], 0);
    EXPECT_EQ(At(*px, 21, 21)[3], 0);
    EXPECT_EQ(At(*px, 0, 0)[3], 0);
  }
}

TEST(ScaleTest, KeepsFlatColourAndLendsNoColourFromTransparentPixels) {
  Pixels src;
  src.width = src.height = 64;
  src.rgba.assign(64 * 64 * 4, 0);
  // Left half opaque red; the right half transparent but "white" inside,
  // which a filter in straight alpha would bleed into the edge.
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      uint8_t* p = &src.rgba[(y * 64 + x) * 4];
      if (x < 32) {
        // Green and blue stay 0 here, so any found in the output can only have come from the
        // transparent half.
        p[0] = 200, p[3] = 255;
      } else {
        p[0] = p[1] = p[2] = 255;
      }
    }
  }
  Pixels out = ScaleCatmullRom(src, 22);
  ASSERT_EQ(out.rgba.size(), 22u * 22 * 4);
  for (int y = 0; y < 22; ++y) {
    // One output pixel spans 64 / 22, about 2.9 source pixels, so the widened kernel reaches about
    // 5.8 to either side. Column 2 is centred near source x 7.3 and column 20 near 59.6, both too
    // far from the edge at 32 to mix the halves.
    EXPECT_EQ(At(out, 2, y)[3], 255);
    EXPECT_EQ(At(out, 2, y)[0], 200);
    EXPECT_EQ(At(out, 20, y)[3], 0);
    for (int x = 0; x < 22; ++x) {
      const uint8_t* p = At(out, x, y);
      if (p[3] == 0) continue;
      EXPECT_EQ(p[1], 0) << x << "," << y;  // no white blended in
      EXPECT_EQ(p[2], 0) << x << "," << y;
    }
  }
}

TEST(PixmapTest, Argb32IsInNetworkOrder) {
  Pixels p;
  p.width = 2;
  p.height = 1;
  // Eight distinct values over two pixels, so a swapped channel or a wrong step between pixels
  // shows.
  p.rgba = {1, 2, 3, 4, 10, 20, 30, 40};
  EXPECT_EQ(ToArgb32(p), (std::vector<uint8_t>{4, 1, 2, 3, 40, 10, 20, 30}));
}

TEST(DecodeTest, BrokenBytesFail) {
  EXPECT_FALSE(DecodePng(""));
  // A valid PNG signature with no chunk behind it.
  EXPECT_FALSE(DecodePng("\x89PNG\r\n\x1a\n garbage"));
  // Sixty bytes keep the signature and the whole header chunk (33 bytes together), so decoding
  // must fail on what follows them.
  std::string cut(BuiltInPicture("cat").substr(0, 60));
  EXPECT_FALSE(DecodePng(cut));
}

TEST(IconTest, AppliesOnlyChangesAndKeepsTheShownStyleOnFailure) {
  int applied = 0;
  bool fail = false;
  Icon icon([&](const std::string& png, bool) -> base::Status {
    EXPECT_TRUE(DecodePng(png));
    // Counted before the failure check, so refused pictures count as well.
    ++applied;
    if (fail) return base::Fail(base::Error::New("tray gone"));
    return base::Ok();
  });
  ASSERT_TRUE(icon.Refresh(kLightGlyph));  // nothing shown yet: "cat"
  EXPECT_EQ(icon.Shown(), "cat");
  EXPECT_EQ(applied, 1);
  ASSERT_TRUE(icon.SetStyle("cat", kLightGlyph));
  EXPECT_EQ(applied, 1);
  ASSERT_TRUE(icon.SetStyle("glyph", kDarkGlyph));
  EXPECT_EQ(icon.Shown(), "glyph");
  EXPECT_EQ(applied, 2);
  // Rendering fails first, so the tray is never called and the count stays at 2.
  auto bad = icon.SetStyle("dog", kDarkGlyph);
  ASSERT_FALSE(bad);
  EXPECT_EQ(icon.Shown(), "glyph");
  EXPECT_EQ(applied, 2);
  fail = true;
  // This one renders and reaches the tray, the third call, but the refusal leaves the shown style
  // alone.
  EXPECT_FALSE(icon.SetStyle("mint-lcd", kDarkGlyph));
  EXPECT_EQ(icon.Shown(), "glyph");
  // Retries "glyph", the last style that succeeded, not "mint-lcd".
  ASSERT_FALSE(icon.Refresh(kLightGlyph));
  EXPECT_EQ(applied, 4);  // a refresh always re-applies
}

}  // namespace
}  // namespace kivo::trayicon
