// The tray icon's picture: each style of `desktop.tray_icon` becomes the
// PNG bytes a tray shows. "glyph" is a monochrome copy symbol drawn in a
// colour that stays visible on the panel; the other ten styles are 64 x 64
// pixel-art pictures built into the program, scaled to the tray's 22 x 22
// canvas with a Catmull-Rom kernel.
//
// The glyph colour comes from the panel theme (palette.h), whose detection
// may read KDE's files or run `gsettings` for up to a second. Render
// therefore takes the colour as an argument: the caller detects it off its
// UI loop (DetectGlyphColour) and renders with the answer it has.
//
// Thread-safety: every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kivo::trayicon {

inline constexpr int kCanvas = 22;  // the tray's canvas, glyph and picture size

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// Light glyph for dark panels, dark glyph for light ones.
inline constexpr Rgba kLightGlyph{205, 214, 244, 255};  // #CDD6F4
inline constexpr Rgba kDarkGlyph{27, 27, 27, 255};      // #1B1B1B

// The styles in the settings page's order, "glyph" first.
std::span<const std::string_view> Styles();

struct Picture {
  std::string png;
  bool template_icon = false;  // never set on Linux
};

// The style drawn on a transparent 22 x 22 canvas and encoded as PNG.
// An unknown style fails with "invalid tray icon style".
base::Result<Picture> Render(std::string_view style, Rgba glyph_colour);

// The built-in 64 x 64 PNG of a pixel-art style; empty for "glyph" and for
// unknown styles.
std::string_view BuiltInPicture(std::string_view style);

// The picture that stands for the program itself, as its windows' icon:
// the tray's default style, so a fresh desktop shows one picture in both.
inline constexpr std::string_view kProgramPicture = "cat";

// Decoded pixels, rows top to bottom, straight (not premultiplied) alpha.
struct Pixels {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4
};
base::Result<Pixels> DecodePng(std::string_view png);
base::Result<std::string> EncodePng(const Pixels& p);

// The StatusNotifierItem form of a picture: ARGB32 with every pixel's
// bytes in network order (A, R, G, B).
std::vector<uint8_t> ToArgb32(const Pixels& p);

// The square `src` resampled to `side` x `side` with the Catmull-Rom
// kernel, widened by the reduction so that every source pixel counts;
// filtered in premultiplied alpha, so transparent pixels lend no colour to
// the edges.
Pixels ScaleCatmullRom(const Pixels& src, int side);

// The glyph's coverage-weighted picture at `side` x `side` pixels.
Pixels RasteriseGlyph(int side, Rgba colour);

// Which picture a tray shows, and how it gets there: `apply` hands the
// PNG to the tray; `shown` is the style last applied successfully.
//
// Thread-safety: one thread (the tray's UI thread).
class Icon {
 public:
  using Apply = std::function<base::Status(const std::string& png, bool template_icon)>;
  explicit Icon(Apply apply) : apply_(std::move(apply)) {}

  // Render and apply; `shown` changes only on success.
  base::Status Put(std::string_view style, Rgba glyph_colour);
  // Nothing when `style` is already shown.
  base::Status SetStyle(std::string_view style, Rgba glyph_colour);
  // The shown style again (a theme change), or "cat" when none is shown.
  base::Status Refresh(Rgba glyph_colour);
  const std::string& Shown() const { return shown_; }

 private:
  Apply apply_;
  std::string shown_;
};

}  // namespace kivo::trayicon
