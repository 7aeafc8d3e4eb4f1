/*
 * Checks the cat from the grid up to the bitmap cache and the texts. Two complete drawings pin the
 * grid, single pixels pin the scaling and the border, and the highlight is compared pixel by pixel
 * with the plain image. The cache test measures growth of the process-wide map, so it depends on
 * its record not having been drawn through catBitmap earlier in the same process.
 */
#include "app/desktop/internal/desktopui/devices/fingerprint_cat.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/bitmap.h"

namespace kivo::desktopui {
namespace {

// Writes empty cells as dots, so that a grid can be compared with the string drawings and a
// mismatch prints as a picture.
std::vector<std::string> gridRows(const catGrid& g) {
  std::vector<std::string> rows;
  for (const auto& r : g) {
    std::string s;
    for (char c : r) s.push_back(c == 0 ? '.' : c);
    rows.push_back(s);
  }
  return rows;
}

// Whole drawings, cell by cell. The colourpoint cat shows every step of
// the procedure (tail, body, ears, colourpoint coat, wink, open mouth, bow
// tie); the black cat the other branches: pointed ears, open eyes on a
// dark coat, a smile, a raised tail and a bell.
TEST(FingerprintCatGrid, GoldenCats) {
  struct golden {
    const char* name;
    CatFeatures features;
    std::vector<std::string> rows;
  };
  // Feature values are listed as ears, eyes, mouth, tail, accessory, coat. Any change to a stroke
  // table, a coat or the drawing order that touches one of these cats has to be matched here.
  const golden cases[] = {
      {"colourpoint cat", {2, 3, 1, 2, 3, 7}, {
          "....................", "..nnn..........nnn..", "..nnnpnn....nnpnnn..", "....nnnn....nnnn....",
          "....aaaaaaaaaaaa....", "....annnnnnnnnna....", "....aniwnnnwnnwa....", "....anwwnnnnwwna....",
          "....anwwnppnnnna....", "....annnwwwwnnna....", "....annnwwwwnnna....", "....annnwppwnnnannnn",
          ".....aavvrrvvaa.nnnn", ".....aavvrrvvaa...nn", ".....aaaaaaaaaa...nn", ".....aaaaaaaaaannnnn",
          ".....nnnnnnnnnnnnnn.", ".....nnnnnnnnnn.....",
      }},
      {"black cat with a bell", {0, 0, 0, 0, 1, 0}, {
          "....k..........k....", "....kk........kk....", "....kpk......kpk....", "....kpkk....kkpk....",
          "....kkkkkkkkkkkk....", "....kkkkkkkkkkkkkk..", "....kkiwkkkkiwkkkk..", "....kkwwkkkkwwkkkk..",
          "....kkwwkppkwwkkkk..", "....kkkwkkkkwkkkkk..", "....kkkkwwwwkkkkkk..", "....kkkkkkkkkkkkkk..",
          ".....krrrrrrrrk.kk..", ".....kkkkwykkkk.kk..", ".....kkkkyykkkk.kk..", ".....kkkkkkkkkkkkk..",
          ".....kkkkkkkkkkkkk..", ".....llllllllll.....",
      }},
  };
  for (const golden& c : cases) EXPECT_EQ(gridRows(renderCatGrid(c.features)), c.rows) << c.name;
}

TEST(FingerprintCatImage, ScalesWithATransparentBorder) {
  const CatFeatures f{2, 3, 1, 2, 3, 7};
  // Scales below 2 all give the unscaled size, 20 + 2 columns by 18 + 2 rows.
  for (int scale : {-3, 0, 1}) {
    catImage img = renderCatImage(f, scale);
    EXPECT_EQ(img.width, 22);
    EXPECT_EQ(img.height, 20);
  }
  catImage img = renderCatImage(f, 3);
  ASSERT_EQ(img.width, 66);
  ASSERT_EQ(img.height, 60);
  // Returns ints rather than bytes, so that a failed comparison prints numbers.
  auto px = [&](int x, int y) {
    const uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // Border and empty cells transparent; grid cell (row 4, column 4) is the
  // cream 'a' over the 3 x 3 block at (15, 15); the bow tie's violet at
  // (row 12, column 7).
  EXPECT_EQ(px(0, 0)[3], 0);
  // The last pixel of the 66 x 60 image, in the corner of the border opposite (0, 0).
  EXPECT_EQ(px(65, 59)[3], 0);
  EXPECT_EQ(px(3, 3)[3], 0);  // grid (0, 0) is empty
  EXPECT_EQ(px(15, 15), (std::array<int, 4>{0xEE, 0xD6, 0xAE, 255}));
  // The far corner of the same 3 x 3 block, which shows that the whole block is filled and not
  // just its first pixel.
  EXPECT_EQ(px(17, 17), (std::array<int, 4>{0xEE, 0xD6, 0xAE, 255}));
  // x = 25 and y = 41 lie inside the block that starts at (24, 39), because column 7 and row 12
  // each move by one for the border.
  EXPECT_EQ(px(3 * 8 + 1, 3 * 13 + 2), (std::array<int, 4>{0x8E, 0x4E, 0xC6, 255}));
  EXPECT_EQ(px(14, 15)[3], 0);  // grid column 3 of row 4 is empty
}

TEST(FingerprintCatImage, HighlightKeepsOnlyTheRegionAtFullStrength) {
  const CatFeatures f{2, 3, 1, 2, 3, 7};
  catImage plain = renderCatImage(f, 1);
  catImage tail = highlightedCatImage(f, 3);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 22; ++x) {
      const size_t i = (static_cast<size_t>(y) * 22 + x) * 4;
      // The tail region, columns 15-19 and rows 4-17, moved by one for the border.
      const bool inside = x >= 16 && x <= 20 && y >= 5 && y <= 18;
      const int a = plain.rgba[i + 3];
      // Covers transparent pixels as well, where both 0 and 0 / 3 are 0.
      EXPECT_EQ(tail.rgba[i + 3], inside ? a : a / 3) << x << "," << y;
      EXPECT_EQ(tail.rgba[i], plain.rgba[i]);  // colours untouched
    }
  }
  // An opaque pixel outside: the head at grid (4, 4), image (5, 5).
  EXPECT_EQ(tail.rgba[(5 * 22 + 5) * 4 + 3], 85);
}

TEST(FingerprintCatBitmap, OneCachedBitmapPerCatAcrossThreads) {
  // Nothing else in these tests asks catBitmap for this record. If it were already cached, the
  // size would not grow by one below.
  const CatFeatures f{1, 2, 3, 0, 2, 6};
  const size_t before = catCacheSize();
  std::shared_ptr<ui::Bitmap> got[4];
  std::vector<std::thread> ts;
  // Each thread writes its own slot of got, and the slots are read only after every join, so the
  // array needs no lock.
  for (auto& g : got) ts.emplace_back([&g, f] { g = catBitmap(f); });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(got[0]);
  // Compares pointers, not pixels: all four threads must receive the same object.
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(catCacheSize(), before + 1);
  EXPECT_EQ(got[0]->width(), 22 * kCatBitmapScale);
  EXPECT_EQ(got[0]->height(), 20 * kCatBitmapScale);
  auto h = highlightedCatBitmap(f, 0);
  ASSERT_TRUE(h);
  // A highlight is a new object even for a cat that is already cached.
  EXPECT_NE(h, got[0]);
  EXPECT_EQ(catCacheSize(), before + 1);  // highlights are not cached
}

TEST(FingerprintCatText, SummaryAndLabelTranslatePartByPart) {
  viewState v;
  v.language = "zh-CN";
  // An empty record is all zeros, so it names the first entry of every table.
  EXPECT_EQ(catAccessibilityLabel(v.context(), {}), "配对小猫：尖耳 · 睁眼 · 微笑 · 竖尾 · 无配饰 · 纯黑");
  EXPECT_EQ(catFeatureSummary(v.context(), {2, 3, 1, 2, 3, 7}), "折耳 · 眨眼 · 张嘴 · 卷尾 · 领结 · 重点色");
  // Values out of range are read modulo their range.
  EXPECT_EQ(catFeatureSummary(v.context(), {4, 5, 6, 7, 8, 9}), "尖耳 · 眯眼 · 吐舌 · 短尾 · 无配饰 · 橘虎斑");
  // The context is requested again after the switch, and the colon and the dots stay the same
  // while the words change.
  v.language = "en";
  EXPECT_EQ(catAccessibilityLabel(v.context(), {}),
            "Pairing cat：Pointed ears · Open eyes · Smile · Raised tail · No accessory · Solid black");
}

TEST(FingerprintCatFeatures, LocalAvatarFallsBackToTheFingerprint) {
  // With an empty fingerprint the cat can only come from the device text.
  auto [byText, found] = localAvatarCatFeatures("  kivo-desktop ", "");
  EXPECT_TRUE(found);
  EXPECT_EQ(byText, (CatFeatures{2, 3, 0, 1, 0, 5}));
  // A blank text yields no cat, so the fingerprint is used; its leading space is skipped first.
  auto [byFP, found2] = localAvatarCatFeatures(" ", " 0123 4567 89ab cdef 0123 4567 89ab cdef");
  EXPECT_TRUE(found2);
  EXPECT_EQ(byFP, (CatFeatures{1, 2, 3, 2, 2, 2}));
  // When both sources fail, the result is the default record together with false.
  auto [none, found3] = localAvatarCatFeatures("", "not a fingerprint");
  EXPECT_FALSE(found3);
  EXPECT_EQ(none, CatFeatures{});
}

TEST(FingerprintCatTile, SurfaceColours) {
  auto d = deviceCatTileSurface(true), l = deviceCatTileSurface(false);
  EXPECT_EQ(d.background, ui::Color::Rgba(0x26, 0x22, 0x1E));
  EXPECT_EQ(d.border, ui::Color::Rgba(0xE8, 0xA4, 0x5C, 46));
  EXPECT_EQ(l.background, ui::Color::Rgba(0xF7, 0xF4, 0xEF));
  EXPECT_EQ(l.border, ui::Color::Rgba(0xB4, 0x8C, 0x5F, 51));
}

}  // namespace
}  // namespace kivo::desktopui
