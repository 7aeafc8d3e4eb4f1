/*
 * Draws a cat in stages: rectangles of paint letters fill a grid, the letters are looked up in a
 * palette to give a straight-alpha image, and that image is premultiplied and enlarged into a
 * toolkit bitmap. Within the grid stage the order matters, because recolouring rewrites two base
 * letters wherever they stand, so the face and accessories must come after it. Only the last stage
 * keeps anything: catBitmap stores its results in a map shared by all threads under cacheMu. The
 * text functions number the features the same way as the drawing side, with the coat as feature 5.
 */
#include "app/desktop/internal/desktopui/devices/fingerprint_cat.h"

#include <map>

#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "app/desktop/internal/ui/bitmap.h"
#include "internal/base/mutex.h"

namespace kivo::desktopui {
namespace {

struct paint {
  char letter;
  // Packed as 0xRRGGBB with no alpha; renderCatImage writes every painted cell fully opaque.
  uint32_t rgb;
};
// Each letter used by the stroke tables, coat and face needs an entry here. A letter without one
// is treated like an empty cell and leaves a transparent hole in the cat.
constexpr paint kPalette[] = {
    {'a', 0xEED6AE}, {'b', 0x3E7BFA}, {'c', 0xE8A45C}, {'d', 0xC9803A}, {'h', 0xB08B63}, {'i', 0x2A2330},
    {'k', 0x4F4A56}, {'l', 0x39343F}, {'n', 0x6B4A3C}, {'p', 0xF4A6B7}, {'q', 0xD9D6D2}, {'r', 0xE5484D},
    {'s', 0xB9BDC8}, {'t', 0x777E8B}, {'v', 0x8E4EC6}, {'w', 0xFFFFFF}, {'y', 0xF5C518},
};

// Rows r0-r1 and columns c0-c1, both inclusive.
void fill(catGrid& g, int r0, int r1, int c0, int c1, char letter) {
  // There is no bounds check: rows must stay within 0-17 and columns within 0-19. A range whose
  // start lies past its end paints nothing.
  for (int r = r0; r <= r1; ++r) {
    for (int c = c0; c <= c1; ++c) g[r][c] = letter;
  }
}
// The same on the left and mirrored to the right (column x -> 19 - x).
void fillBoth(catGrid& g, int r0, int r1, int c0, int c1, char letter) {
  fill(g, r0, r1, c0, c1, letter);
  // Mirroring swaps the two ends so that the range still ascends: columns 4-5 become 14-15, from
  // 19 - 5 and 19 - 4. Passing them unswapped would make the loop in fill run zero times.
  fill(g, r0, r1, kCatCols - 1 - c1, kCatCols - 1 - c0, letter);
}

// One filled rectangle of a feature's drawing: rows r0-r1 and columns
// c0-c1, both inclusive; a zero letter ends a variant's list early.
struct stroke {
  int8_t r0, r1, c0, c1;
  char letter;
};
// N differs between the tables because each is sized for its longest variant; shorter variants
// leave zeroed strokes at the end.
template <size_t N>
void drawStrokes(catGrid& g, const std::array<stroke, N>& strokes) {
  for (const stroke& s : strokes) {
    // A zeroed stroke still describes the one-cell rectangle at (0, 0), so without this test it
    // would write an empty cell there.
    if (s.letter != 0) fill(g, s.r0, s.r1, s.c0, s.c1, s.letter);
  }
}

// The four tails, drawn first so the body covers their roots.
constexpr std::array<stroke, 3> kTails[] = {
    {{{5, 16, 16, 17, 'c'}, {15, 16, 15, 15, 'c'}}},
    {{{14, 15, 15, 19, 'c'}}},
    {{{15, 16, 15, 18, 'c'}, {11, 15, 18, 19, 'c'}, {11, 12, 16, 18, 'c'}}},
    {{{15, 16, 15, 16, 'c'}}},
};

// The four ears, as drawn on the left; fillBoth mirrors each to the right.
constexpr std::array<stroke, 5> kEars[] = {
    {{{0, 0, 4, 4, 'c'}, {1, 1, 4, 5, 'c'}, {2, 2, 4, 6, 'c'}, {3, 3, 4, 7, 'c'}, {2, 3, 5, 5, 'p'}}},
    {{{0, 0, 5, 6, 'c'}, {1, 3, 4, 7, 'c'}, {2, 2, 5, 6, 'p'}}},
    {{{1, 1, 2, 4, 'c'}, {2, 2, 2, 7, 'c'}, {3, 3, 4, 7, 'c'}, {2, 2, 5, 5, 'p'}}},
    {{{0, 0, 4, 4, 'c'}, {0, 0, 6, 6, 'c'}, {1, 3, 4, 7, 'c'}, {2, 2, 5, 6, 'p'}}},
};

// The markings each of the eight coats paints over its recoloured cat.
constexpr std::array<stroke, 4> kCoatMarks[] = {
    {},
    {{{4, 5, 6, 13, 'd'}, {14, 14, 5, 14, 'd'}, {16, 16, 5, 14, 'd'}}},
    {{{9, 11, 4, 15, 'w'}, {14, 16, 6, 13, 'w'}}},
    {{{4, 8, 4, 8, 'k'}, {14, 17, 11, 14, 'k'}, {4, 8, 11, 15, 'c'}, {12, 17, 5, 8, 'c'}}},
    {{{4, 5, 4, 6, 't'}, {4, 5, 13, 15, 't'}, {14, 15, 5, 7, 't'}, {14, 15, 12, 14, 't'}}},
    {},
    {{{4, 5, 4, 8, 'c'}, {9, 11, 13, 15, 'c'}, {12, 17, 5, 8, 'c'}, {15, 17, 12, 14, 'c'}}},
    {{{5, 11, 5, 14, 'n'}}},
};

// No accessory, a bell on a red collar, a blue bib, a bow tie.
constexpr std::array<stroke, 3> kAccessories[] = {
    {},
    {{{12, 12, 6, 13, 'r'}, {13, 14, 9, 10, 'y'}, {13, 13, 9, 9, 'w'}}},
    {{{12, 13, 5, 14, 'b'}, {14, 16, 12, 13, 'b'}}},
    {{{12, 13, 7, 8, 'v'}, {12, 13, 11, 12, 'v'}, {12, 13, 9, 10, 'r'}}},
};

// The pale area of coat 7: the head and the body down to row 15. Column 15 counts only as far as
// row 11, where the head ends, because below that it belongs to the tail. Ears (rows 0-3), tail
// and the two lowest rows therefore come out dark.
bool colorpointLight(int r, int c) { return (r >= 4 && r <= 15 && c <= 14) || (r >= 4 && r <= 11 && c == 15); }

// Recolours the finished silhouette by letter: 'c' becomes the coat's main paint and 'd', the
// bottom row of the body, its second. The index must already be 0-7, since it also selects the row
// of kCoatMarks.
void coat(catGrid& g, int coat) {
  char main = 'k', second = 'l';
  // Coats 0, 2 and 6 keep the black defaults; what tells them apart is their markings.
  switch (coat) {
    case 1: main = 'c', second = 'd'; break;
    case 3: main = 'w', second = 'q'; break;
    case 4: main = 's', second = 't'; break;
    case 5:
    case 7: main = 'a', second = 'h'; break;
    default: break;
  }
  for (int r = 0; r < kCatRows; ++r) {
    for (int c = 0; c < kCatCols; ++c) {
      char& cell = g[r][c];
      // Empty cells and the pink inner ears pass through unchanged. This is why the ears are drawn
      // before the coat, while the eyes, nose and accessories are drawn after it.
      if (cell != 'c' && cell != 'd') continue;
      if (coat == 7 && !colorpointLight(r, c)) {
        cell = 'n';
      } else {
        cell = cell == 'c' ? main : second;
      }
    }
  }
  // Marks go on after the loop, so a 'c' or 'd' in them stays as written, such as the orange
  // patches of coat 3. They also paint over empty cells, so a new mark has to stay inside the head
  // (rows 4-11, columns 4-15) or the body (rows 12-17, columns 5-14).
  drawStrokes(g, kCoatMarks[coat]);
}

// A block two columns wide and three rows high, with one contrasting cell at its top left: dark in
// a white eye, white in a dark one.
void openEye(catGrid& g, int c0, char e) {
  fill(g, 6, 8, c0, c0 + 1, e);
  fill(g, 6, 6, c0, c0, e == 'w' ? 'i' : 'w');
}
// A shallow curve four columns wide: for c0 = 11 it paints columns 11 and 14 in row 6 and columns
// 12-13 in row 7.
void closedEye(catGrid& g, int c0, char e) {
  fill(g, 6, 6, c0, c0, e);
  fill(g, 7, 7, c0 + 1, c0 + 2, e);
  fill(g, 6, 6, c0 + 3, c0 + 3, e);
}

void face(catGrid& g, const CatFeatures& f) {
  // E paints the left eye, F the right eye and M the mouth. Each is chosen to contrast with the
  // coat under it: coat 2 has a white muzzle and keeps a dark mouth, and coat 3 has a black patch
  // under the left eye only.
  char E = 'i', F = 'i', M = 'i';
  switch (f.Coat) {
    case 0:
    case 6:
    case 7: E = F = M = 'w'; break;
    case 2: E = F = 'w'; break;
    case 3: E = 'w'; break;
    default: break;
  }
  switch (f.Eyes) {
    case 0:
      openEye(g, 6, E);
      openEye(g, 12, F);
      break;
    case 1:
      fill(g, 7, 7, 5, 8, E);
      fill(g, 7, 7, 11, 14, F);
      break;
    case 2:
      closedEye(g, 5, E);
      closedEye(g, 11, F);
      break;
    default:
      // The fourth value is a wink, the left eye open and the right one closed.
      openEye(g, 6, E);
      closedEye(g, 11, F);
  }
  fill(g, 8, 8, 9, 10, 'p');
  auto smile = [&] {
    fill(g, 9, 9, 7, 7, M);
    fill(g, 9, 9, 12, 12, M);
    fill(g, 10, 10, 8, 11, M);
  };
  switch (f.Mouth) {
    case 0: smile(); break;
    case 1:
      fill(g, 9, 11, 8, 11, M);
      // The pink goes over the two middle cells of the mouth's lowest row, so it has to follow the
      // fill above.
      fill(g, 11, 11, 9, 10, 'p');
      break;
    case 2:
      smile();
      fill(g, 11, 11, 9, 10, 'p');
      break;
    default: fill(g, 10, 10, 8, 11, M);
  }
}

// Premultiplied copy of a straight-alpha image, each pixel a scale x scale block.
std::vector<uint8_t> premultipliedScaled(const catImage& img, int scale) {
  const int w = img.width * scale, h = img.height * scale;
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Integer division maps each block of output pixels back to one source pixel, which keeps
      // the edges hard. The scale must be at least 1; pixelBitmap ensures that.
      const uint8_t* s = &img.rgba[(static_cast<size_t>(y / scale) * img.width + x / scale) * 4];
      uint8_t* d = &out[(static_cast<size_t>(y) * w + x) * 4];
      const unsigned a = s[3];
      // Adding 127 rounds to the nearest value: 238 at alpha 85 gives (20230 + 127) / 255 = 79. At
      // alpha 255 the colour is unchanged.
      for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>((s[k] * a + 127) / 255);
      d[3] = static_cast<uint8_t>(a);
    }
  }
  return out;
}

base::Mutex cacheMu;
std::map<CatFeatures, std::shared_ptr<ui::Bitmap>> cache GUARDED_BY(cacheMu);

}  // namespace

std::optional<ui::Color> catPaletteColor(char letter) {
  for (const paint& p : kPalette) {
    if (p.letter == letter) {
      // Each cast keeps the low byte of the shifted value: 0xEED6AE gives 0xEE, 0xD6 and 0xAE.
      return ui::Color::Rgba(static_cast<uint8_t>(p.rgb >> 16), static_cast<uint8_t>(p.rgb >> 8),
                             static_cast<uint8_t>(p.rgb));
    }
  }
  return std::nullopt;
}

catGrid renderCatGrid(const CatFeatures& in) {
  // Values outside a feature's range never come from the derivation; fold
  // them into range so a hand-made record still draws.
  CatFeatures f{static_cast<uint8_t>(in.Ears & 3),  static_cast<uint8_t>(in.Eyes & 3),
                static_cast<uint8_t>(in.Mouth & 3), static_cast<uint8_t>(in.Tail & 3),
                static_cast<uint8_t>(in.Accessory & 3), static_cast<uint8_t>(in.Coat & 7)};
  catGrid g{};
  drawStrokes(g, kTails[f.Tail]);
  fill(g, 12, 17, 5, 14, 'c');
  fill(g, 17, 17, 5, 14, 'd');
  fill(g, 4, 11, 4, 15, 'c');
  for (const stroke& s : kEars[f.Ears]) {
    if (s.letter != 0) fillBoth(g, s.r0, s.r1, s.c0, s.c1, s.letter);
  }
  // From here on 'c' and 'd' are final colours; any base shape still to be recoloured has to be
  // drawn above this line.
  coat(g, f.Coat);
  face(g, f);
  drawStrokes(g, kAccessories[f.Accessory]);
  return g;
}

catImage renderCatImage(const CatFeatures& f, int scale) {
  const int n = scale < 2 ? 1 : scale;
  catImage img;
  img.width = kCatImageW * n;
  img.height = kCatImageH * n;
  img.rgba.assign(static_cast<size_t>(img.width) * img.height * 4, 0);
  const catGrid g = renderCatGrid(f);
  for (int r = 0; r < kCatRows; ++r) {
    for (int c = 0; c < kCatCols; ++c) {
      auto color = catPaletteColor(g[r][c]);
      if (!color) continue;
      // The + 1 skips the border: at scale 3, grid cell (row 12, column 7) covers y 39-41 and x
      // 24-26.
      for (int y = n * (r + 1); y < n * (r + 2); ++y) {
        uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + n * (c + 1)) * 4];
        for (int x = 0; x < n; ++x, p += 4) {
          p[0] = color->r, p[1] = color->g, p[2] = color->b, p[3] = 255;
        }
      }
    }
  }
  return img;
}

catImage highlightedCatImage(const CatFeatures& f, int index) {
  catImage img = renderCatImage(f, 1);
  // An index outside 0-4 is clamped, so -1 shows the ears and 7 the accessory.
  const catRegion& reg = kCatHighlightRegions[static_cast<size_t>(std::clamp(index, 0, 4))];
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      const bool inside = x >= reg.col0 + 1 && x <= reg.col1 + 1 && y >= reg.row0 + 1 && y <= reg.row1 + 1;
      if (!inside) {
        uint8_t& a = img.rgba[(static_cast<size_t>(y) * img.width + x) * 4 + 3];
        // Only alpha changes, so the image remains straight-alpha and pixelBitmap can premultiply
        // it afterwards. Transparent pixels stay at 0.
        a = static_cast<uint8_t>(a / 3);
      }
    }
  }
  return img;
}

std::shared_ptr<ui::Bitmap> pixelBitmap(const catImage& img, int scale) {
  if (img.width <= 0 || img.height <= 0) return nullptr;
  const int s = std::max(1, scale);
  return ui::Bitmap::FromRGBA(img.width * s, img.height * s, premultipliedScaled(img, s));
}

std::shared_ptr<ui::Bitmap> catBitmap(const CatFeatures& f) {
  // The lock is held while rendering too. If it were released after a miss, two threads asking for
  // the same cat could each build a bitmap and return different objects.
  base::MutexLock lock(cacheMu);
  auto it = cache.find(f);
  if (it != cache.end()) return it->second;
  auto bmp = pixelBitmap(renderCatImage(f, 1), kCatBitmapScale);
  // Every derived record is distinct and in range, so the limit only
  // stops hand-made records from growing the map.
  if (bmp && cache.size() < kCatCacheLimit) cache.emplace(f, bmp);
  return bmp;
}

std::shared_ptr<ui::Bitmap> highlightedCatBitmap(const CatFeatures& f, int index) {
  return pixelBitmap(highlightedCatImage(f, index), kCatBitmapScale);
}

size_t catCacheSize() {
  base::MutexLock lock(cacheMu);
  return cache.size();
}

std::string_view catFeatureName(int feature, int value) {
  static constexpr std::string_view kNames[5][4] = {
      {"尖耳", "圆耳", "折耳", "缺口耳"},
      {"睁眼", "眯眼", "闭眼", "眨眼"},
      {"微笑", "张嘴", "吐舌", "直线嘴"},
      {"竖尾", "平尾", "卷尾", "短尾"},
      {"无配饰", "铃铛", "围巾", "领结"},
  };
  static constexpr std::string_view kCoats[8] = {"纯黑", "橘虎斑", "黑白", "三花",
                                                 "银虎斑", "奶油白", "玳瑁", "重点色"};
  // The coat has eight values and a table of its own, so it is handled before the range check that
  // protects kNames.
  if (feature == 5) return kCoats[value & 7];
  if (feature < 0 || feature > 4) return "";
  return kNames[feature][value & 3];
}

std::string_view catFeatureCategory(int feature) {
  static constexpr std::string_view kCategories[5] = {"耳朵", "眼睛", "嘴巴", "尾巴", "配饰"};
  return feature >= 0 && feature < 5 ? kCategories[feature] : "";
}

std::string catFeatureSummary(const frameContext& v, const CatFeatures& f) {
  // The order must follow the feature numbers of catFeatureName, because the loop index is passed
  // to it as the feature.
  const int values[6] = {f.Ears, f.Eyes, f.Mouth, f.Tail, f.Accessory, f.Coat};
  std::string out;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) out += " · ";
    out += v.tr(catFeatureName(i, values[i]));
  }
  return out;
}

std::string catAccessibilityLabel(const frameContext& v, const CatFeatures& f) {
  // The full-width colon is added outside the translated parts, so it is the same in every
  // language.
  return v.tr("配对小猫") + "：" + catFeatureSummary(v, f);
}

catTileSurface deviceCatTileSurface(bool dark) {
  if (dark) return {ui::Color::Rgba(0x26, 0x22, 0x1E), ui::Color::Rgba(0xE8, 0xA4, 0x5C, 46)};
  return {ui::Color::Rgba(0xF7, 0xF4, 0xEF), ui::Color::Rgba(0xB4, 0x8C, 0x5F, 51)};
}

std::pair<CatFeatures, bool> localAvatarCatFeatures(std::string_view deviceText, std::string_view fingerprint) {
  auto local = identity::LocalAvatarCatFeatures(deviceText);
  if (local.second) return local;
  // isspace has undefined behaviour for negative values, hence the cast to unsigned char.
  while (!fingerprint.empty() && std::isspace(static_cast<unsigned char>(fingerprint.front()))) {
    fingerprint.remove_prefix(1);
  }
  if (fingerprint.empty()) return {CatFeatures{}, false};
  auto f = identity::CatFeaturesFromFingerprint(fingerprint);
  // The default record is itself a drawable cat, so callers must look at the bool to tell a
  // failure from a real result.
  if (!f) return {CatFeatures{}, false};
  return {*f, true};
}

}  // namespace kivo::desktopui
