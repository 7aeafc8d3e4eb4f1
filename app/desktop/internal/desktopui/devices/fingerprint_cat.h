// The pairing cat: a 18 x 20 pixel cat drawn from the six features of a
// fingerprint (identity/cat_features.h), so two users compare a picture
// instead of 32 hex digits. Both ends of a pairing run this same fixed
// drawing procedure, so the same fingerprint gives the same cat.
//
// The drawing is pure: features give a grid of paint letters, the letters
// a straight-alpha RGBA image with a one-cell transparent border. The only
// state is the process-wide bitmap cache behind catBitmap (at most one
// entry per feature record, 8,192 in all, never cleared), guarded by a lock
// of its own so that no cat is rendered twice.
//
// The toolkit's image elements scale smoothly and have no pixel-art mode,
// so the toolkit bitmaps here are enlarged by whole pixels first
// (kCatBitmapScale): drawn at avatar and panel sizes they keep hard edges.
//
// Thread-safety: everything here may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/ui/color.h"
#include "internal/identity/cat_features.h"

namespace kivo::ui {
class Bitmap;
}

namespace kivo::desktopui {

struct frameContext;
using identity::CatFeatures;

inline constexpr int kCatRows = 18, kCatCols = 20;
// The cat's image: 20 columns and 18 rows plus a one-cell border.
inline constexpr int kCatImageW = 22, kCatImageH = 20;
// Whole-pixel enlargement of the toolkit bitmaps (see the file comment).
inline constexpr int kCatBitmapScale = 8;
inline constexpr size_t kCatCacheLimit = 8192;

// Row-major paint letters; 0 is empty.
using catGrid = std::array<std::array<char, kCatCols>, kCatRows>;

// An 8-bit straight-alpha RGBA image, rows top to bottom.
struct catImage {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// A rectangle of grid cells, both ends inclusive.
struct catRegion {
  int col0, col1, row0, row1;
};
// Ears, eyes, mouth, tail, accessory.
inline constexpr std::array<catRegion, 5> kCatHighlightRegions{{
    {0, 19, 0, 3},
    {5, 14, 6, 8},
    {7, 12, 9, 11},
    {15, 19, 4, 17},
    {5, 14, 12, 16},
}};

// The colour of a paint letter; none (transparent) for any other letter.
std::optional<ui::Color> catPaletteColor(char letter);
catGrid renderCatGrid(const CatFeatures& f);
// (22 x scale) by (20 x scale) pixels; a scale below 2 counts as 1.
catImage renderCatImage(const CatFeatures& f, int scale);
// Region `index` (0-4) at full strength, every other pixel's alpha divided
// by three (rounded down); at scale 1.
catImage highlightedCatImage(const CatFeatures& f, int index);

// The cached toolkit bitmap of a cat (nullptr only when the toolkit
// refuses the pixels).
std::shared_ptr<ui::Bitmap> catBitmap(const CatFeatures& f);
// A fresh, uncached bitmap of highlightedCatImage.
std::shared_ptr<ui::Bitmap> highlightedCatBitmap(const CatFeatures& f, int index);
// A toolkit bitmap of a straight-alpha image, enlarged by whole pixels.
std::shared_ptr<ui::Bitmap> pixelBitmap(const catImage& img, int scale);
// Cats in the process-wide cache.
size_t catCacheSize();

// The source texts of the feature names and categories.
std::string_view catFeatureName(int feature, int value);  // feature 0-5 (5: coat)
std::string_view catFeatureCategory(int feature);         // 0-4
// The six translated names joined by " · "; each value taken modulo its range.
std::string catFeatureSummary(const frameContext& v, const CatFeatures& f);
// "配对小猫：" and the summary, translated.
std::string catAccessibilityLabel(const frameContext& v, const CatFeatures& f);

// The avatar tile's background and border (the colour theme is not used).
struct catTileSurface {
  ui::Color background, border;
};
catTileSurface deviceCatTileSurface(bool dark);

// The own device's avatar: the cat of its text, else of its fingerprint.
std::pair<CatFeatures, bool> localAvatarCatFeatures(std::string_view deviceText, std::string_view fingerprint);

}  // namespace kivo::desktopui
