/*
 * Turns a window's icon property, or PNG bytes, into a 64 x 64 PNG and remembers the outcome per
 * key for a limited time. A property is walked to its first usable entry, which is encoded as PNG
 * and handed to SmallPNG, so both inputs go through the same decoding, resampling and final check.
 * Resampling works on premultiplied values in two passes, across and then down, each driven by a
 * table of weights. A failure at any stage comes back as no icon. The cache holds the only shared
 * state and runs its loader under its lock.
 */
#include "internal/clipboardintegration/nativeboard/x11_icon.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "internal/imagepreview/imagepreview.h"
#include "sourceapp/application.h"

namespace kivo::nativeboard {

namespace {

IconBytes ToBytes(const std::string& s) { return IconBytes(s.begin(), s.end()); }

// Straight-alpha RGBA decoded with libpng's simplified reader; the header
// is checked before any pixel memory is allocated.
std::optional<imagepreview::Image> DecodeStraightPng(std::span<const uint8_t> bytes) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&pi, bytes.data(), bytes.size())) return std::nullopt;
  if (pi.width < 1 || pi.width > kMaxSmallPngSide || pi.height < 1 || pi.height > kMaxSmallPngSide) {
    // Reading the header has already allocated libpng state. This path never reaches the finishing
    // read that would release it, so it is freed here.
    png_image_free(&pi);
    return std::nullopt;
  }
  pi.format = PNG_FORMAT_RGBA;
  imagepreview::Image img;
  img.width = static_cast<int>(pi.width);
  img.height = static_cast<int>(pi.height);
  img.rgba.resize(PNG_IMAGE_SIZE(pi));
  if (!png_image_finish_read(&pi, nullptr, img.rgba.data(), 0, nullptr)) {
    png_image_free(&pi);
    return std::nullopt;
  }
  return img;
}

// The kernel is 1 at distance 0 and falls to 0 at 1 and 2. In between it is 0.5625 at 0.5 and
// -0.0625 at 1.5; those negative weights are why results are clamped later.
double CatmullRom(double x) {
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// For each destination index along one axis, the source indices and their
// normalised weights. Shrinking widens the kernel by the scale so every
// source pixel contributes.
struct Tap {
  int index;
  double weight;
};
std::vector<std::vector<Tap>> Taps(int src, int dst) {
  const double scale = static_cast<double>(src) / dst;
  const double widen = std::max(scale, 1.0);
  const double radius = 2 * widen;
  std::vector<std::vector<Tap>> out(static_cast<size_t>(dst));
  for (int d = 0; d < dst; ++d) {
    // Pixel centres are matched, not pixel corners. From 128 to 64 the scale is 2, so index 0 is
    // centred on 0.5 with radius 4 and spans -3 to 4, of which 0 to 4 lie inside the image.
    const double center = (d + 0.5) * scale - 0.5;
    const int lo = static_cast<int>(std::ceil(center - radius));
    const int hi = static_cast<int>(std::floor(center + radius));
    double sum = 0;
    for (int s = lo; s <= hi; ++s) {
      if (s < 0 || s >= src) continue;
      const double w = CatmullRom((s - center) / widen);
      if (w == 0) continue;
      out[d].push_back({s, w});
      sum += w;
    }
    // Taps outside the image were dropped, so the remaining weights need not add up to 1. Dividing
    // by their sum keeps a solid colour solid right up to the edges.
    if (sum != 0) {
      for (Tap& t : out[d]) t.weight /= sum;
    }
  }
  return out;
}

// Resamples straight RGBA to w x h straight RGBA, filtering premultiplied
// values so transparent pixels lend no colour to their neighbours.
imagepreview::Image ScaleCatmullRom(const imagepreview::Image& src, int w, int h) {
  const size_t sw = static_cast<size_t>(src.width);
  std::vector<double> pre(sw * src.height * 4);
  for (size_t i = 0; i < pre.size(); i += 4) {
    const double a = src.rgba[i + 3] / 255.0;
    for (int c = 0; c < 3; ++c) pre[i + c] = src.rgba[i + c] * a;
    pre[i + 3] = src.rgba[i + 3];
  }
  const auto xs = Taps(src.width, w);
  const auto ys = Taps(src.height, h);
  // Holds the result of the pass across: already the new width, still the source height. The pass
  // down reads it by source row.
  std::vector<double> mid(static_cast<size_t>(w) * src.height * 4, 0);
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < w; ++x) {
      double* d = &mid[(static_cast<size_t>(y) * w + x) * 4];
      for (const Tap& t : xs[x]) {
        const double* s = &pre[(y * sw + t.index) * 4];
        for (int c = 0; c < 4; ++c) d[c] += s[c] * t.weight;
      }
    }
  }
  imagepreview::Image out;
  out.width = w;
  out.height = h;
  out.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double v[4] = {0, 0, 0, 0};
      for (const Tap& t : ys[y]) {
        const double* s = &mid[(static_cast<size_t>(t.index) * w + x) * 4];
        for (int c = 0; c < 4; ++c) v[c] += s[c] * t.weight;
      }
      // The kernel's negative lobes overshoot; keep colour within alpha.
      const double a = std::clamp(v[3], 0.0, 255.0);
      uint8_t* d = &out.rgba[(static_cast<size_t>(y) * w + x) * 4];
      d[3] = static_cast<uint8_t>(std::lround(a));
      for (int c = 0; c < 3; ++c) {
        // Undoes the premultiplication. Colour 192 at alpha 64 was stored as about 48.2, and 48.2
        // * 255 / 64 gives 192 again. The test on alpha avoids a division by zero.
        const double straight = a > 0 ? std::clamp(v[c], 0.0, a) * 255.0 / a : 0.0;
        d[c] = d[3] == 0 ? 0 : static_cast<uint8_t>(std::lround(std::clamp(straight, 0.0, 255.0)));
      }
    }
  }
  return out;
}

}  // namespace

std::optional<IconBytes> IconFromNetWMIcon(std::span<const uint32_t> items) {
  size_t at = 0;
  // The position never passes the end, because an entry's pixels are checked against what is left
  // before it is skipped. The subtraction therefore cannot wrap.
  while (items.size() - at >= 2) {
    const uint64_t w = items[at];
    const uint64_t h = items[at + 1];
    at += 2;
    if (w == 0 || h == 0) return std::nullopt;
    // Both sides are below 2^32, so the product cannot overflow.
    const uint64_t n = w * h;
    // Checked before the side limit, so a large entry is skipped only when all its pixels are
    // present, and before any pixel memory is allocated.
    if (n > items.size() - at) return std::nullopt;
    if (w > kMaxIconEntrySide || h > kMaxIconEntrySide) {
      at += static_cast<size_t>(n);
      continue;
    }
    imagepreview::Image img;
    img.width = static_cast<int>(w);
    img.height = static_cast<int>(h);
    img.rgba.resize(static_cast<size_t>(n) * 4);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t p = items[at + i];
      // An item packs alpha, red, green and blue from the top byte down: 0xFF10C020 becomes the
      // bytes 10 C0 20 FF.
      img.rgba[i * 4 + 0] = static_cast<uint8_t>(p >> 16);
      img.rgba[i * 4 + 1] = static_cast<uint8_t>(p >> 8);
      img.rgba[i * 4 + 2] = static_cast<uint8_t>(p);
      img.rgba[i * 4 + 3] = static_cast<uint8_t>(p >> 24);
    }
    auto png = imagepreview::EncodeStraightPng(img);
    if (!png) return std::nullopt;
    return SmallPNG(ToBytes(*png));
  }
  return std::nullopt;
}

std::optional<IconBytes> SmallPNG(std::span<const uint8_t> png) {
  if (png.empty() || png.size() > kMaxSmallPngInput) return std::nullopt;
  auto img = DecodeStraightPng(png);
  if (!img) return std::nullopt;
  auto out = imagepreview::EncodeStraightPng(ScaleCatmullRom(*img, kIconEdge, kIconEdge));
  if (!out) return std::nullopt;
  IconBytes bytes = ToBytes(*out);
  if (bytes.empty() || !sourceapp::ValidIcon(bytes)) return std::nullopt;
  return bytes;
}

std::optional<IconBytes> IconCache::Get(const std::string& key, const Loader& load) {
  base::MutexLock lock(mu_);
  const runtime::TimePoint now = clock_.Now();
  // The comparison is strict, so an entry exactly five minutes old is loaded again.
  if (auto it = entries_.find(key); it != entries_.end() && now - it->second.at < kIconCacheTTL) {
    if (it->second.data.empty()) return std::nullopt;
    return it->second.data;
  }
  if (entries_.size() >= kIconCacheEntries) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    entries_.erase(oldest);
  }
  std::optional<IconBytes> got = load();
  if (got && (got->empty() || !sourceapp::ValidIcon(*got))) got.reset();
  // Empty bytes stand for a remembered failure, and the age counts from before the load started.
  entries_[key] = iconEntry{got ? *got : IconBytes{}, now};
  return got;
}

IconCache& ProcessIconCache() {
  // Allocated on first use and never deleted, so its lock and entries stay usable while the
  // process exits.
  static IconCache* cache = new IconCache(runtime::SystemClock());
  return *cache;
}

std::optional<IconBytes> CachedIcon(const std::string& key, const IconCache::Loader& load) {
  return ProcessIconCache().Get(key, load);
}

}  // namespace kivo::nativeboard
