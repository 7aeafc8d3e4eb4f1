/*
 * Turns an open JPEG or TIFF file into a preview of bounded size by reading it twice through one
 * Stream: a header pass that reports the dimensions, then a rewind and the full decode. The
 * reported size must pass the limits before the decoder runs, and the decoded raster is checked
 * again because it comes from a separate function. Both passes share one byte budget and one
 * cancellation context. A raster longer than the edge is reduced by Scale, which is bilinear.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "internal/imagepreview/imagepreview.h"

namespace kivo::imagepreview {
namespace {

constexpr int64_t kMaxSourceBytes = 128ll << 20;
constexpr int kMaxSide = 8192;
constexpr int64_t kMaxPixels = 20'000'000;

}  // namespace

// Dividing instead of multiplying cannot overflow, and h >= 1 is tested first so the divisor is
// not zero. At width 8192, height 2441 passes (20,000,000 / 2441 = 8193) and 2442 fails (8190).
bool WithinLimits(int w, int h) {
  return w >= 1 && w <= kMaxSide && h >= 1 && h <= kMaxSide && w <= kMaxPixels / h;
}

Result<size_t> Stream::Read(void* dst, size_t n) {
  if (ctx_.Done()) return Fail(*ctx_.Err());
  if (pos_ >= size_) return size_t{0};
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - pos_));
  // The request was cut to what the file has left, but it is not cut to the budget: it fails
  // whole, so a decoder cannot mistake a spent budget for the end of the data.
  if (static_cast<int64_t>(n) > budget_) return Fail(Error::New("image preview read budget exceeded"));
  ssize_t got;
  if (data_ != nullptr) {
    std::memcpy(dst, data_ + pos_, n);
    got = static_cast<ssize_t>(n);
  } else {
    do {
      got = ::pread(fd_, dst, n, pos_);
    } while (got < 0 && errno == EINTR);
  }
  if (got < 0) return Fail(Error::New(fmt::format("read image: {}", std::strerror(errno))));
  budget_ -= got;
  pos_ += got;
  return static_cast<size_t>(got);
}

// An offset past the end is accepted, and the next Read returns 0 bytes. Seeking back does not
// refund the budget.
Status Stream::Seek(int64_t offset) {
  if (offset < 0) return Fail(Error::New("seek before the start of the image"));
  pos_ = offset;
  return {};
}

Image Scale(const Image& src, int w, int h) {
  Image out;
  out.width = w;
  out.height = h;
  out.rgba.assign(static_cast<size_t>(w) * h * 4, 0);
  if (src.width <= 0 || src.height <= 0) return out;
  const double fx = static_cast<double>(src.width) / w;
  const double fy = static_cast<double>(src.height) / h;
  for (int y = 0; y < h; ++y) {
    // Maps pixel centre to pixel centre: going from 4 rows to 2, output row 0 lands at 0.5 * 2 -
    // 0.5 = 0.5, halfway between rows 0 and 1. The clamp matters when enlarging, where the first
    // centre would be negative.
    double sy = (y + 0.5) * fy - 0.5;
    sy = std::clamp(sy, 0.0, static_cast<double>(src.height - 1));
    int y0 = static_cast<int>(sy);
    int y1 = std::min(y0 + 1, src.height - 1);
    double wy = sy - y0;
    for (int x = 0; x < w; ++x) {
      double sx = (x + 0.5) * fx - 0.5;
      sx = std::clamp(sx, 0.0, static_cast<double>(src.width - 1));
      int x0 = static_cast<int>(sx);
      int x1 = std::min(x0 + 1, src.width - 1);
      double wx = sx - x0;
      const uint8_t* p00 = &src.rgba[(static_cast<size_t>(y0) * src.width + x0) * 4];
      const uint8_t* p01 = &src.rgba[(static_cast<size_t>(y0) * src.width + x1) * 4];
      const uint8_t* p10 = &src.rgba[(static_cast<size_t>(y1) * src.width + x0) * 4];
      const uint8_t* p11 = &src.rgba[(static_cast<size_t>(y1) * src.width + x1) * 4];
      uint8_t* d = &out.rgba[(static_cast<size_t>(y) * w + x) * 4];
      for (int c = 0; c < 4; ++c) {
        double top = p00[c] + (p01[c] - p00[c]) * wx;
        double bottom = p10[c] + (p11[c] - p10[c]) * wx;
        d[c] = static_cast<uint8_t>(std::lround(top + (bottom - top) * wy));
      }
    }
  }
  return out;
}

Result<Preview> DecodeWith(const runtime::Context& ctx, int fd, int edge,
                           const HeaderReader& header, const Decoder& decoder) {
  if (edge < 1 || edge > 1024) return Fail(Error::New("invalid image preview edge"));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::New(fmt::format("stat image: {}", std::strerror(errno))));
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxSourceBytes) {
    return Fail(Error::New("invalid image preview source"));
  }
  // Enough for each pass to read the whole file once, plus 1 MiB for repeated reads.
  Stream s(ctx, fd, st.st_size, 2 * st.st_size + (1 << 20));
  auto h = header(s);
  if (!h) return Fail(h.error());
  if (!WithinLimits(h->width, h->height)) {
    return Fail(Error::New("image dimensions exceed preview limits"));
  }
  if (auto r = s.Seek(0); !r) return Fail(r.error());
  auto img = decoder(s);
  if (!img) return Fail(img.error());
  if (ctx.Done()) return Fail(*ctx.Err());
  if (!WithinLimits(img->width, img->height) ||
      img->rgba.size() != static_cast<size_t>(img->width) * img->height * 4) {
    return Fail(Error::New("decoded image dimensions exceed preview limits"));
  }
  int w = img->width, hgt = img->height;
  int longer = std::max(w, hgt);
  if (edge < longer) {
    w = std::max(1, img->width * edge / longer);
    // The floor of 1 keeps thin pictures alive: 3000 x 2 at edge 100 gives 100 * 2 / 3000 = 0,
    // raised to 1.
    hgt = std::max(1, edge * img->height / longer);
  }
  Preview p;
  p.source_width = img->width;
  p.source_height = img->height;
  p.image = (w == img->width && hgt == img->height) ? std::move(*img) : Scale(*img, w, hgt);
  return p;
}

Result<Preview> Decode(const runtime::Context& ctx, int fd, std::string_view mime, int edge) {
  if (mime == "image/jpeg") return DecodeWith(ctx, fd, edge, JpegConfig, JpegDecode);
  if (mime == "image/tiff") return DecodeWith(ctx, fd, edge, TiffPreviewConfig, TiffDecode);
  return Fail(Error::New("unsupported image preview format"));
}

}  // namespace kivo::imagepreview
