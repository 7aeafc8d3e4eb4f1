// Lanczos-3 resampling and the fit of a picture into a square edge.
//
// Two separable passes: rows first (into a float buffer of the output's
// width), then columns. Each output sample takes the input samples within
// 3 x max(1, scale) of its centre, weighted by sinc(x) sinc(x / 3) of the
// distance in output pixels and normalised to sum to 1, so the borders
// keep their brightness. Premultiplied channels are filtered alike; the
// filter's overshoot is clamped so that no colour exceeds its alpha.
//
// A picture many times larger than its target is first shrunk by whole
// factors, each output pixel the mean of its block, to about three times
// the target: the filter's taps grow with the scale (540 a sample for a
// 1,500 px row going to 17), and a block mean loses nothing the filter
// would have kept at that distance.
//
// Threads: a large picture's row pass runs on up to three helper threads
// besides the caller's, started and joined inside ScaleLanczos3.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/imagepreview/read_util.h"
#include "internal/imagepreview/stream_raster.h"
#include "internal/base/thread_name.h"

namespace kivo::imagepreview {
namespace {

typedef float F4 __attribute__((vector_size(16)));
typedef uint8_t U4 __attribute__((vector_size(4)));

double Lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1;
  if (x >= 3) return 0;
  const double px = std::numbers::pi * x;
  return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

// The taps of each output sample: `n` consecutive inputs from start[i],
// weights w[i * n ...] (zero past an output's own taps).
struct Taps {
  int n = 0;
  std::vector<int> start;
  std::vector<float> w;
};

Taps Weights(int in, int out) {
  const double scale = static_cast<double>(in) / out;
  const double fs = std::max(scale, 1.0);
  const double support = 3 * fs;
  Taps t;
  t.n = std::min(in, static_cast<int>(std::ceil(support * 2)) + 2);
  t.start.resize(static_cast<size_t>(out));
  t.w.assign(static_cast<size_t>(out) * t.n, 0.f);
  std::vector<double> tmp(static_cast<size_t>(t.n));
  for (int i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * scale;
    int lo = static_cast<int>(std::floor(centre - support));
    lo = std::clamp(lo, 0, in - t.n);
    double sum = 0;
    for (int k = 0; k < t.n; ++k) {
      const double x = (lo + k + 0.5 - centre) / fs;
      tmp[static_cast<size_t>(k)] = Lanczos3(x);
      sum += tmp[static_cast<size_t>(k)];
    }
    t.start[static_cast<size_t>(i)] = lo;
    for (int k = 0; k < t.n; ++k) {
      t.w[static_cast<size_t>(i) * t.n + k] = static_cast<float>(sum != 0 ? tmp[static_cast<size_t>(k)] / sum : 0);
    }
  }
  return t;
}

F4 Load(const uint8_t* p) {
  U4 u;
  std::memcpy(&u, p, 4);
  return __builtin_convertvector(u, F4);
}

// A row of n pixels to floats; with SSE2 four pixels at a time (the
// compiler's conversion of one pixel costs a dozen scalar instructions).
void LoadRow(const uint8_t* in, int n, F4* out) {
  int x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; x + 4 <= n; x += 4) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + static_cast<size_t>(x) * 4));
    const __m128i lo = _mm_unpacklo_epi8(px, zero), hi = _mm_unpackhi_epi8(px, zero);
    const __m128 f0 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));
    const __m128 f1 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
    const __m128 f2 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));
    const __m128 f3 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero));
    std::memcpy(&out[x], &f0, sizeof f0);
    std::memcpy(&out[x + 1], &f1, sizeof f1);
    std::memcpy(&out[x + 2], &f2, sizeof f2);
    std::memcpy(&out[x + 3], &f3, sizeof f3);
  }
#endif
  for (; x < n; ++x) out[x] = Load(in + static_cast<size_t>(x) * 4);
}

void Store(uint8_t* d, F4 v) {
  const float a = std::clamp(v[3], 0.f, 255.f);
  d[3] = static_cast<uint8_t>(a + 0.5f);
  for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>(std::clamp(v[c], 0.f, a) + 0.5f);
}

// `src` shrunk by kx x ky into its block means.
Image BoxShrink(const Image& src, int kx, int ky) {
  detail::BlockMeans means(src.width, src.height, kx, ky);
  for (int y = 0; y < src.height; ++y) means.Add(&src.rgba[static_cast<size_t>(y) * src.width * 4]);
  return means.Take();
}

}  // namespace

namespace detail {

namespace {

// (s + n / 2) / n for s and n below 2^40: the product with n's reciprocal,
// set right where it rounded to the integer beside the quotient. A division
// per channel of every block cost more than the sums.
uint8_t RoundedMean(uint64_t s, uint64_t n, double inverse) {
  const uint64_t t = s + n / 2;
  uint64_t q = static_cast<uint64_t>(static_cast<double>(t) * inverse);
  if (q * n > t) {
    --q;
  } else if ((q + 1) * n <= t) {
    ++q;
  }
  return static_cast<uint8_t>(q);
}

// One row of block means from the column sums of `pending` rows, C
// channels a column; three channels are opaque.
template <int C>
void SumBlocks(const uint32_t* cols, int width, int kx, int pending, uint8_t* d) {
  const uint64_t full = static_cast<uint64_t>(kx) * static_cast<uint64_t>(pending);
  const double fullInverse = 1.0 / static_cast<double>(full);
  for (int x0 = 0; x0 < width; x0 += kx, d += 4) {
    const int x1 = std::min(width, x0 + kx);
    uint64_t s[C] = {};
    for (const uint32_t* c = cols + static_cast<size_t>(x0) * C; c < cols + static_cast<size_t>(x1) * C; c += C) {
      for (int k = 0; k < C; ++k) s[k] += c[k];
    }
    const uint64_t n = x1 - x0 == kx ? full : static_cast<uint64_t>(x1 - x0) * static_cast<uint64_t>(pending);
    const double inverse = n == full ? fullInverse : 1.0 / static_cast<double>(n);
    for (int k = 0; k < C; ++k) d[k] = RoundedMean(s[k], n, inverse);
    if constexpr (C == 3) d[3] = 255;
  }
}

}  // namespace

BlockMeans::BlockMeans(int width, int height, int kx, int ky, int channels)
    : width_(std::max(0, width)),
      height_(std::max(0, height)),
      kx_(std::max(1, kx)),
      ky_(std::max(1, ky)),
      channels_(channels == 3 ? 3 : 4) {
  out_.width = (width_ + kx_ - 1) / kx_;
  out_.height = (height_ + ky_ - 1) / ky_;
  out_.rgba.assign(static_cast<size_t>(out_.width) * out_.height * 4, 0);
  cols_.assign(static_cast<size_t>(width_) * channels_, 0);
}

// A row is added to the column sums (a loop the compiler turns into wide
// additions); the columns are summed into blocks once per block row.
void BlockMeans::Add(const uint8_t* row) {
  if (rows_ >= height_) return;
  uint32_t* __restrict cols = cols_.data();
  const uint8_t* __restrict in = row;
  const size_t n = cols_.size();
  for (size_t i = 0; i < n; ++i) cols[i] += in[i];
  ++rows_;
  if (++pending_ == ky_ || rows_ == height_) Emit();
}

void BlockMeans::Emit() {
  uint8_t* d = &out_.rgba[static_cast<size_t>((rows_ - 1) / ky_) * out_.width * 4];
  if (channels_ == 3) {
    SumBlocks<3>(cols_.data(), width_, kx_, pending_, d);
  } else {
    SumBlocks<4>(cols_.data(), width_, kx_, pending_, d);
  }
  std::fill(cols_.begin(), cols_.end(), uint32_t{0});
  pending_ = 0;
}

}  // namespace detail

std::pair<int, int> FitWithin(int w, int h, int edge) {
  const int longer = std::max(w, h);
  if (edge <= 0 || longer <= edge) return {w, h};
  return {std::max(1, static_cast<int>(int64_t{w} * edge / longer)),
          std::max(1, static_cast<int>(int64_t{h} * edge / longer))};
}

Image ShrinkWithin(const Image& src, int edge) {
  const int longer = std::max(src.width, src.height);
  if (edge <= 0 || longer <= edge || src.rgba.size() != static_cast<size_t>(src.width) * src.height * 4) return src;
  const int k = (longer + edge - 1) / edge;
  return BoxShrink(src, k, k);
}

Image ScaleLanczos3(const Image& src, int w, int h) {
  Image out;
  out.width = w;
  out.height = h;
  out.rgba.assign(static_cast<size_t>(w) * h * 4, 0);
  if (src.width <= 0 || src.height <= 0 || w <= 0 || h <= 0 ||
      src.rgba.size() != static_cast<size_t>(src.width) * src.height * 4) {
    return out;
  }
  const auto [kx, ky] = detail::ShrinkFactors(src.width, src.height, w, h);
  if (kx > 1 || ky > 1) return ScaleLanczos3(BoxShrink(src, kx, ky), w, h);
  const Taps tx = Weights(src.width, w);
  const Taps ty = Weights(src.height, h);
  // Rows: src.width x src.height -> w x src.height, in floats. A large
  // picture's rows are shared among a few threads, joined before the
  // columns start (a thumbnail is wanted while the user looks).
  std::vector<F4> mid(static_cast<size_t>(w) * src.height);
  auto rows = [&](int y0, int y1) {
    std::vector<F4> row(static_cast<size_t>(src.width));
    for (int y = y0; y < y1; ++y) {
      LoadRow(&src.rgba[static_cast<size_t>(y) * src.width * 4], src.width, row.data());
      F4* m = &mid[static_cast<size_t>(y) * w];
      for (int x = 0; x < w; ++x) {
        const F4* p = &row[static_cast<size_t>(tx.start[static_cast<size_t>(x)])];
        const float* wt = &tx.w[static_cast<size_t>(x) * tx.n];
        // Four sums side by side: one would wait on each addition's latency.
        F4 a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
        int k = 0;
        for (; k + 4 <= tx.n; k += 4) {
          a0 += wt[k] * p[k];
          a1 += wt[k + 1] * p[k + 1];
          a2 += wt[k + 2] * p[k + 2];
          a3 += wt[k + 3] * p[k + 3];
        }
        for (; k < tx.n; ++k) a0 += wt[k] * p[k];
        m[x] = (a0 + a1) + (a2 + a3);
      }
    }
  };
  const int64_t work = int64_t{src.height} * w * tx.n;
  const int helpers = work < (int64_t{1} << 24) ? 0
                                                : static_cast<int>(std::min<unsigned>(
                                                      3, std::max(1u, std::thread::hardware_concurrency()) - 1));
  std::vector<std::thread> threads;
  const int band = (src.height + helpers) / (helpers + 1);
  for (int i = 1; i <= helpers; ++i) {
    const int y0 = std::min(src.height, i * band), y1 = std::min(src.height, (i + 1) * band);
    if (y0 < y1) {
      threads.emplace_back([&rows, y0, y1] {
        base::NameThread("image-resize");
        rows(y0, y1);
      });
    }
  }
  rows(0, std::min(src.height, band));
  for (auto& t : threads) t.join();
  // Columns: w x src.height -> w x h.
  std::vector<F4> acc(static_cast<size_t>(w));
  for (int y = 0; y < h; ++y) {
    std::fill(acc.begin(), acc.end(), F4{0, 0, 0, 0});
    const int lo = ty.start[static_cast<size_t>(y)];
    const float* wt = &ty.w[static_cast<size_t>(y) * ty.n];
    for (int k = 0; k < ty.n; ++k) {
      const float wk = wt[k];
      if (wk == 0) continue;
      const F4* m = &mid[static_cast<size_t>(lo + k) * w];
      for (int x = 0; x < w; ++x) acc[static_cast<size_t>(x)] += wk * m[x];
    }
    uint8_t* d = &out.rgba[static_cast<size_t>(y) * w * 4];
    for (int x = 0; x < w; ++x) Store(d + static_cast<size_t>(x) * 4, acc[static_cast<size_t>(x)]);
  }
  return out;
}

}  // namespace kivo::imagepreview
