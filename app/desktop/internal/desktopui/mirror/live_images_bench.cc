// live_images_bench: a history picture's thumbnail on this machine, beside
// its floor, as JSON lines.
//
//   live_images_bench [--reps N]
//
// The pictures are 4000 x 4000 PNGs (16,000,000 pixels, the most the direct
// route takes): smooth gradients, and the same with grain; and a
// 4000 x 3000 RGB photo of light across a scene, as the history bench's.
// `png_thumbnail_256` is the whole direct route from the content stream to
// the 256-pixel bitmap (header, rows reduced as they arrive, drain,
// Lanczos-3, bitmap); the limit is 350 ms. Its floor, `png_rows_floor`, is
// libpng handing out the same picture's rows into one row, untransformed
// (inflating and unfiltering): what any thumbnail of this picture costs at
// least. `png_whole_decode` is the whole raster as the full-size route
// decodes it, and `lanczos_256` the resampling of that raster on its own.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/live_images.h"
#include "internal/benchstat/stats.h"
#include "internal/imagepreview/imagepreview_testutil_test.h"
#include "internal/imagepreview/stream_raster.h"

namespace kivo::desktopui {
namespace {

namespace ip = imagepreview;

uint32_t Noise(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352d;
  x ^= x >> 15;
  return x;
}

constexpr int kPhotoW = 4000, kPhotoH = 3000;

// libpng's rows of a PNG into one row buffer, with no transform: the
// inflating and unfiltering every decode of it does. False on an error.
bool rowsOnly(const std::string& png) {
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  ip::MemorySource src(png);
  std::vector<uint8_t> row;
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    return false;
  }
  png_set_read_fn(p, &src, [](png_structp q, png_bytep out, size_t n) {
    bool whole = false;
    {
      auto got = static_cast<ip::MemorySource*>(png_get_io_ptr(q))->Read(out, n);
      whole = got && *got == n;
    }
    if (!whole) png_error(q, "short");
  });
  png_read_info(p, info);
  row.resize(png_get_rowbytes(p, info));
  for (png_uint_32 y = 0; y < png_get_image_height(p, info); ++y) png_read_row(p, row.data(), nullptr);
  png_read_end(p, nullptr);
  png_destroy_read_struct(&p, &info, nullptr);
  return true;
}

int Main(int argc, char** argv) {
  int reps = 15;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[++i]));
  }
  constexpr int kSide = 4000;
  struct Fixture {
    const char* name;
    std::string png;
  };
  const Fixture fixtures[] = {
      // Smooth gradients, as a screenshot's backgrounds and interface.
      {"gradient", ip::testing::Png(kSide, kSide, [](int x, int y) {
         const uint32_t r = x * 255 / kSide, g = y * 255 / kSide, b = (x + y) * 255 / (2 * kSide);
         return r << 24 | g << 16 | b << 8 | 0xff;
       })},
      // The same with 4 bits of noise in every channel, as a photograph's
      // grain: far harder to inflate.
      {"noisy", ip::testing::Png(kSide, kSide, [](int x, int y) {
         const uint32_t n = Noise(static_cast<uint32_t>(y * kSide + x)) & 0x0f;
         const uint32_t r = (x * 255 / kSide + n) & 0xff, g = (y * 255 / kSide + n) & 0xff, b = ((x ^ y) + n) & 0xff;
         return r << 24 | g << 16 | b << 8 | 0xff;
       })},
      // RGB without alpha, libpng's own filter choice: light falling
      // across a scene, a sun in its sky.
      {"photo", ip::testing::PngOf(kPhotoW, kPhotoH, {PNG_COLOR_TYPE_RGB, 8}, [](int x, int y, int c) {
         const float u = static_cast<float>(x) / kPhotoW, v = static_cast<float>(y) / kPhotoH;
         const float sun = (x - 1400) * (x - 1400) + (y - 700) * (y - 700) < 250 * 250 ? 120.f : 0.f;
         const float base[3] = {90 + 100 * v + 40 * std::sin(6 * u), 140 + 60 * v + 30 * std::sin(9 * u),
                                220 - 80 * v + 50 * std::cos(4 * u)};
         return static_cast<uint16_t>(std::clamp(base[c] + sun, 0.f, 255.f) * 257);
       })},
  };
  const auto ctx = runtime::Context::Background();
  bool within = true;
  for (const Fixture& f : fixtures) {
    const std::string& png = f.png;
    const std::string tag = f.name;
    int bad = 0;
    auto thumb = benchstat::Measure(reps, [&] {
      ip::MemorySource s(png);
      auto r = readPreviewImage(ctx, s, 256, static_cast<int64_t>(png.size()), "image/png");
      if (!r.picture || std::max(r.picture->bitmap->width(), r.picture->bitmap->height()) != 256) ++bad;
    });
    auto floor = benchstat::Measure(reps, [&] {
      if (!rowsOnly(png)) ++bad;
    });
    ip::MemorySource head(png);
    auto config = ip::DecodeConfig(head);
    if (!config) return 1;
    std::printf("{\"name\": \"fixture_%s\", \"items\": 1, \"png_bytes\": %zu, \"width\": %d, \"height\": %d}\n", f.name,
                png.size(), config->width, config->height);
    auto whole = benchstat::Measure(reps, [&] {
      ip::MemorySource s(png);
      auto img = ip::PngDecode(s, config->width, config->height);
      if (!img) ++bad;
    });
    ip::MemorySource once(png);
    auto raster = ip::PngDecode(once, config->width, config->height);
    if (!raster) return 1;
    const auto [tw, th] = ip::FitWithin(config->width, config->height, 256);
    auto lanczos = benchstat::Measure(reps, [&] {
      auto out = ip::ScaleLanczos3(*raster, tw, th);
      if (out.width != tw) ++bad;
    });
    raster = ip::Image{};
    if (bad != 0) {
      std::fprintf(stderr, "live_images_bench: %d runs failed\n", bad);
      return 1;
    }
    benchstat::PrintLatency("png_thumbnail_256_" + tag, reps, thumb);
    benchstat::PrintLatency("png_rows_floor_" + tag, reps, floor);
    benchstat::PrintLatency("png_whole_decode_" + tag, reps, whole);
    benchstat::PrintLatency("lanczos_256_" + tag, reps, lanczos);
    benchstat::PrintValue("png_thumbnail_256_vs_floor_" + tag, reps, "ratio", thumb.median_ms / floor.median_ms, 2);
    within = within && thumb.median_ms <= 350;
  }
  benchstat::PrintValue("png_thumbnail_256_limit", reps, "limit_ms", 350, 0);
  return within ? 0 : 2;
}

}  // namespace
}  // namespace kivo::desktopui

int main(int argc, char** argv) { return kivo::desktopui::Main(argc, argv); }
