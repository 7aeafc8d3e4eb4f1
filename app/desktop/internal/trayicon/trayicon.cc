/*
 * Turns a style name into the PNG bytes of a tray icon and hands them to the icon's apply
 * callback. Render either rasterises the copy symbol in the given colour or decodes a built-in
 * picture and resamples it to the canvas size, then encodes the result. Pixels travel between
 * these steps as rows of RGBA bytes with straight alpha; only the resampler premultiplies, and it
 * undoes that before returning. Icon remembers the last style that was applied, so that it can
 * skip a repeated request or redraw in a new colour.
 */
#include "app/desktop/internal/trayicon/trayicon.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace kivo::trayicon {
namespace {

// Every name except "glyph" must also be a key in the picture map, or Render rejects it as an
// invalid style.
constexpr std::array<std::string_view, 11> kStyles = {
    "glyph",         "cat",           "mint-lcd",      "tin-robot",    "amber-tabby",   "moon-dither",
    "violet-arcade", "voxel-siamese", "golden-shaded", "pastel-calico", "tuxedo-one-bit",
};

// The cubic weight at distance x from the centre: 1 at 0, 0 at every other whole number, and
// negative between 1 and 2, for instance -0.0625 at 1.5. Those negative lobes keep edges crisp but
// let sums leave the 0 to 255 range.
double CatmullRom(double x) {
  x = std::fabs(x);
  if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
  if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
  return 0;
}

// One axis of the resampling: for every output index, the source indexes
// and weights (normalised to 1).
struct Taps {
  std::vector<std::vector<std::pair<int, double>>> at;
};

Taps MakeTaps(int from, int to) {
  Taps t;
  t.at.resize(to);
  const double scale = static_cast<double>(from) / to;
  const double widen = std::max(1.0, scale);  // a reduction widens the kernel
  const double support = 2 * widen;
  for (int o = 0; o < to; ++o) {
    // Lines up pixel centres rather than corners. Going from 64 to 32, output 0 sits at source
    // position 0.5 and its kernel reaches 4 pixels each way.
    const double centre = (o + 0.5) * scale - 0.5;
    const int lo = static_cast<int>(std::floor(centre - support));
    const int hi = static_cast<int>(std::ceil(centre + support));
    double sum = 0;
    for (int s = lo; s <= hi; ++s) {
      double w = CatmullRom((s - centre) / widen);
      if (w == 0) continue;
      // Indexes beyond the border are clamped, which repeats the edge pixel. One source index can
      // therefore occur several times in a list, and the passes simply add the weights up.
      t.at[o].emplace_back(std::clamp(s, 0, from - 1), w);
      sum += w;
    }
    // Makes the weights add up to 1 so that flat areas keep their value.
    for (auto& [_, w] : t.at[o]) w /= sum;
  }
  return t;
}

uint8_t ToByte(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Distance from p to the segment a-b.
double SegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Distance from p (icon units) to the nearest stroke centre line of the
// copy symbol: the front sheet's rounded rectangle and the L of the sheet
// behind it.
double GlyphDistance(double x, double y) {
  // Rounded rectangle at (7, 3), 13 x 15, radius 3.5.
  const double r = 3.5;
  // Distances beyond an inner box of half size 3 x 4, the rectangle shrunk by its corner radius.
  const double qx = std::fabs(x - 13.5) - (6.5 - r), qy = std::fabs(y - 10.5) - (7.5 - r);
  const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  // Without fabs this is the signed distance, negative inside; fabs makes it the distance to the
  // outline, so the sheet isn't filled. The edge point (7, 10.5) gives 0 and the centre (13.5,
  // 10.5) gives 6.5.
  const double rect = std::fabs(outside + std::min(std::max(qx, qy), 0.0) - r);
  // The L: down x = 4 from y 7.5 to 17.5, a quarter circle about (7.5, 17.5)
  // and right along y = 21 to x 15.
  double l = std::min(SegmentDistance(x, y, 4, 7.5, 4, 17.5), SegmentDistance(x, y, 7.5, 21, 15, 21));
  // Limited to the lower left quadrant of the circle, because the rest of it isn't part of the L.
  // The arc meets the two lines at (4, 17.5) and (7.5, 21).
  if (x <= 7.5 && y >= 17.5) l = std::min(l, std::fabs(std::hypot(x - 7.5, y - 17.5) - r));
  return std::min(rect, l);
}

}  // namespace

std::span<const std::string_view> Styles() { return kStyles; }

// Reads the header first and checks the size before allocating, so the pixel buffer is at most
// 4096 x 4096 x 4 bytes, or 64 MiB.
base::Result<Pixels> DecodePng(std::string_view png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) {
    return base::Fail(base::Error::New(std::string("png: ") + img.message));
  }
  // Asks libpng to convert whatever the file holds to 8-bit RGBA.
  img.format = PNG_FORMAT_RGBA;
  if (img.width == 0 || img.height == 0 || img.width > 4096 || img.height > 4096) {
    png_image_free(&img);
    return base::Fail(base::Error::New("png: picture size out of range"));
  }
  Pixels p;
  p.width = static_cast<int>(img.width);
  p.height = static_cast<int>(img.height);
  p.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, p.rgba.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return base::Fail(base::Error::New("png: " + msg));
  }
  return p;
}

// Expects width x height x 4 bytes in p.rgba, which it doesn't check. The first call only measures
// the output and the second writes it.
base::Result<std::string> EncodePng(const Pixels& p) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(p.width);
  img.height = static_cast<png_uint_32>(p.height);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(img, size, 0, p.rgba.data(), 0, nullptr)) {
    return base::Fail(base::Error::New(std::string("png: ") + img.message));
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, p.rgba.data(), 0, nullptr)) {
    return base::Fail(base::Error::New(std::string("png: ") + img.message));
  }
  // The write call stores the number of bytes it really used in size.
  out.resize(size);
  return out;
}

// Reorders each pixel to the bytes A, R, G, B without premultiplying: 10, 20, 30, 255 becomes 255,
// 10, 20, 30.
std::vector<uint8_t> ToArgb32(const Pixels& p) {
  std::vector<uint8_t> out(p.rgba.size());
  for (size_t i = 0; i + 3 < p.rgba.size(); i += 4) {
    out[i] = p.rgba[i + 3];
    out[i + 1] = p.rgba[i];
    out[i + 2] = p.rgba[i + 1];
    out[i + 3] = p.rgba[i + 2];
  }
  return out;
}

// Scales width and height independently to a square, so a source that isn't square is stretched.
// Premultiplying keeps the colour of transparent pixels from bleeding into the edges.
Pixels ScaleCatmullRom(const Pixels& src, int side) {
  const Taps tx = MakeTaps(src.width, side), ty = MakeTaps(src.height, side);
  // Premultiplied source as doubles.
  std::vector<double> pre(src.rgba.size());
  for (size_t i = 0; i + 3 < src.rgba.size(); i += 4) {
    const double a = src.rgba[i + 3] / 255.0;
    pre[i] = src.rgba[i] * a;
    pre[i + 1] = src.rgba[i + 1] * a;
    pre[i + 2] = src.rgba[i + 2] * a;
    pre[i + 3] = src.rgba[i + 3];
  }
  // Horizontal pass: src.height rows of `side` columns.
  std::vector<double> mid(static_cast<size_t>(src.height) * side * 4, 0.0);
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < side; ++x) {
      for (const auto& [s, w] : tx.at[x]) {
        for (int c = 0; c < 4; ++c) mid[(static_cast<size_t>(y) * side + x) * 4 + c] += w * pre[(static_cast<size_t>(y) * src.width + s) * 4 + c];
      }
    }
  }
  Pixels out;
  out.width = out.height = side;
  out.rgba.resize(static_cast<size_t>(side) * side * 4);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      double v[4] = {0, 0, 0, 0};
      for (const auto& [s, w] : ty.at[y]) {
        for (int c = 0; c < 4; ++c) v[c] += w * mid[(static_cast<size_t>(s) * side + x) * 4 + c];
      }
      // The kernel's lobes overshoot: alpha is clamped first, and colour
      // never exceeds it (a valid premultiplied pixel).
      const double a = std::clamp(v[3], 0.0, 255.0);
      uint8_t* o = &out.rgba[(static_cast<size_t>(y) * side + x) * 4];
      o[3] = ToByte(a);
      // Divides the alpha back out: a premultiplied 64 under alpha 128 becomes 128. Zero alpha is
      // handled apart to avoid dividing by zero.
      for (int c = 0; c < 3; ++c) o[c] = a <= 0 ? 0 : ToByte(std::clamp(v[c], 0.0, a) * 255.0 / a);
    }
  }
  return out;
}

Pixels RasteriseGlyph(int side, Rgba colour) {
  constexpr int kSamples = 4;  // per axis
  Pixels p;
  p.width = p.height = side;
  p.rgba.resize(static_cast<size_t>(side) * side * 4);
  // The symbol is designed on a 24 x 24 grid, whatever the output size.
  const double unit = 24.0 / side;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      int hit = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double ux = (x + (sx + 0.5) / kSamples) * unit, uy = (y + (sy + 0.5) / kSamples) * unit;
          if (GlyphDistance(ux, uy) <= 1.0) ++hit;  // stroke width 2
        }
      }
      uint8_t* o = &p.rgba[(static_cast<size_t>(y) * side + x) * 4];
      if (hit == 0) continue;
      o[0] = colour.r;
      o[1] = colour.g;
      o[2] = colour.b;
      // Coverage becomes alpha while the colour stays whole: 8 hits of 16 with alpha 255 give 127.
      o[3] = static_cast<uint8_t>(colour.a * hit / (kSamples * kSamples));
    }
  }
  return p;
}

base::Result<Picture> Render(std::string_view style, Rgba glyph_colour) {
  Pixels canvas;
  if (style == "glyph") {
    // Glyph and canvas have the same size: the offset is zero.
    canvas = RasteriseGlyph(kCanvas, glyph_colour);
  } else {
    std::string_view png = BuiltInPicture(style);
    if (png.empty()) return base::Fail(base::Error::New("invalid tray icon style"));
    auto src = DecodePng(png);
    if (!src) return base::Fail(src.error());
    canvas = ScaleCatmullRom(*src, kCanvas);
  }
  auto bytes = EncodePng(canvas);
  if (!bytes) return base::Fail(bytes.error());
  return Picture{std::move(*bytes), false};
}

base::Status Icon::Put(std::string_view style, Rgba glyph_colour) {
  auto pic = Render(style, glyph_colour);
  if (!pic) return base::Fail(pic.error());
  // The style is recorded only once the callback has succeeded, so after a failure the same
  // request is tried again.
  if (auto st = apply_(pic->png, pic->template_icon); !st) return st;
  shown_ = std::string(style);
  return base::Ok();
}

base::Status Icon::SetStyle(std::string_view style, Rgba glyph_colour) {
  // The colour isn't compared; a change of colour alone has to go through Refresh.
  if (style == shown_) return base::Ok();
  return Put(style, glyph_colour);
}

// Redraws even if the style is unchanged, and starts with the cat when nothing has been shown yet.
base::Status Icon::Refresh(Rgba glyph_colour) { return Put(shown_.empty() ? "cat" : shown_, glyph_colour); }

}  // namespace kivo::trayicon
