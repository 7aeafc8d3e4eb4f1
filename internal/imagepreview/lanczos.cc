// Lanczos-3 resampling and the fit of a picture into a square edge.
//
// Two separable passes: rows first (into a float buffer of the output's
// width), then columns. Each output sample takes the input samples within
// 3 x max(1, scale) of its centre, weighted by sinc(x) sinc(x / 3) of the
// distance in output pixels and normalised to sum to 1, so the borders
// keep their brightness. Premultiplied channels are filtered alike; the
// filter's overshoot is clamped so that no colour exceeds its alpha.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "internal/imagepreview/stream_raster.h"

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

void Store(uint8_t* d, F4 v) {
  const float a = std::clamp(v[3], 0.f, 255.f);
  d[3] = static_cast<uint8_t>(a + 0.5f);
  for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>(std::clamp(v[c], 0.f, a) + 0.5f);
}

}  // namespace

std::pair<int, int> FitWithin(int w, int h, int edge) {
  const int longer = std::max(w, h);
  if (edge <= 0 || longer <= edge) return {w, h};
  return {std::max(1, static_cast<int>(int64_t{w} * edge / longer)),
          std::max(1, static_cast<int>(int64_t{h} * edge / longer))};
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
  const Taps tx = Weights(src.width, w);
  const Taps ty = Weights(src.height, h);
  // Rows: src.width x src.height -> w x src.height, in floats.
  std::vector<F4> mid(static_cast<size_t>(w) * src.height);
  std::vector<F4> row(static_cast<size_t>(src.width));
  for (int y = 0; y < src.height; ++y) {
    const uint8_t* in = &src.rgba[static_cast<size_t>(y) * src.width * 4];
    for (int x = 0; x < src.width; ++x) row[static_cast<size_t>(x)] = Load(in + static_cast<size_t>(x) * 4);
    F4* m = &mid[static_cast<size_t>(y) * w];
    for (int x = 0; x < w; ++x) {
      const F4* p = &row[static_cast<size_t>(tx.start[static_cast<size_t>(x)])];
      const float* wt = &tx.w[static_cast<size_t>(x) * tx.n];
      F4 acc = {0, 0, 0, 0};
      for (int k = 0; k < tx.n; ++k) acc += wt[k] * p[k];
      m[x] = acc;
    }
  }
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
