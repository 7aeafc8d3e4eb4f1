// live_images_bench: a history picture's thumbnail on this machine, beside
// its floor, as JSON lines.
//
//   live_images_bench [--reps N]
//
// The pictures are 4000 x 4000 PNGs (16,000,000 pixels, the most the direct
// route takes): smooth gradients, and the same with grain. `png_thumbnail_256` is the whole
// direct route from the content stream to the 256-pixel bitmap (header,
// raster, drain, Lanczos-3, bitmap); the limit is 350 ms. Its floor,
// `png_inflate_floor`, is libpng decoding the same bytes alone: what any
// thumbnail of this picture costs at least. `lanczos_256` is the
// resampling on its own.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/desktop/internal/desktopui/live_images.h"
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
  };
  const auto ctx = runtime::Context::Background();
  bool within = true;
  for (const Fixture& f : fixtures) {
    const std::string& png = f.png;
    const std::string tag = f.name;
    std::printf("{\"name\": \"fixture_%s\", \"items\": 1, \"png_bytes\": %zu, \"side\": %d}\n", f.name,
                png.size(), kSide);
    int bad = 0;
    auto thumb = benchstat::Measure(reps, [&] {
      ip::MemorySource s(png);
      auto r = readPreviewImage(ctx, s, 256, static_cast<int64_t>(png.size()), "image/png");
      if (!r.picture || r.picture->bitmap->width() != 256) ++bad;
    });
    auto floor = benchstat::Measure(reps, [&] {
      ip::MemorySource s(png);
      auto img = ip::PngDecode(s, kSide, kSide);
      if (!img) ++bad;
    });
    ip::MemorySource once(png);
    auto raster = ip::PngDecode(once, kSide, kSide);
    if (!raster) return 1;
    auto lanczos = benchstat::Measure(reps, [&] {
      auto out = ip::ScaleLanczos3(*raster, 256, 256);
      if (out.width != 256) ++bad;
    });
    if (bad != 0) {
      std::fprintf(stderr, "live_images_bench: %d runs failed\n", bad);
      return 1;
    }
    benchstat::PrintLatency("png_thumbnail_256_" + tag, reps, thumb);
    benchstat::PrintLatency("png_inflate_floor_" + tag, reps, floor);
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
