// Image previews: a small RGBA image from an image file on the local disk,
// within fixed bounds, so that a hostile or huge file cannot exhaust memory
// or time.
//
// Bounds: a regular file of 1 byte to 128 MiB; width and height 1 to 8192
// and at most 20,000,000 pixels, checked on the header before any pixel is
// decoded and again on the decoded image; reads limited to twice the file
// size plus 1 MiB (header and decode together), so a decoder cannot read
// the file many times over; a preview edge of 1 to 1024 pixels. Every read
// checks the caller's context first.
//
// Decode handles "image/jpeg" (libjpeg-turbo) and "image/tiff" (libtiff,
// refusing 16 bits per sample); DecodeWith takes the header reader and
// decoder of any other format (WebP still and animated, GIF and HEIC/HEIF
// ones are provided here). Decoding of a forward-only byte stream, for
// content that arrives over a connection, is in stream_raster.h.
//
// Thread-safety: calls share no state and may run at once on different
// files; the caller owns the file descriptor.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::imagepreview {

enum class ColorModel { kGray, kGray16, kRGB, kRGBA, kRGBA64, kNRGBA64, kCMYK, kPaletted, kOther };

struct Header {
  ColorModel model = ColorModel::kOther;
  int width = 0;
  int height = 0;
};

// 8-bit RGBA, premultiplied alpha, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

struct Preview {
  Image image;
  int source_width = 0;
  int source_height = 0;
};

// A forward-only byte source: what the decoders that never seek read.
class Source {
 public:
  virtual ~Source() = default;
  // Up to n bytes (n > 0); 0 at the end.
  virtual Result<size_t> Read(void* dst, size_t n) = 0;
};

// The byte stream a decoder reads: a window over the file from offset 0 to
// the size taken when the decode started, with the read budget; or bytes in
// memory (which must outlive the stream), under the same budget.
class Stream final : public Source {
 public:
  Stream(const runtime::Context& ctx, int fd, int64_t size, int64_t budget)
      : ctx_(ctx), fd_(fd), size_(size), budget_(budget) {}
  Stream(const runtime::Context& ctx, std::string_view bytes, int64_t budget)
      : ctx_(ctx), data_(bytes.data()), size_(static_cast<int64_t>(bytes.size())), budget_(budget) {}
  // Up to n bytes at the current position; 0 at the end.
  Result<size_t> Read(void* dst, size_t n) override;
  Status Seek(int64_t offset);
  int64_t pos() const { return pos_; }
  int64_t size() const { return size_; }

 private:
  const runtime::Context& ctx_;
  int fd_ = -1;
  const char* data_ = nullptr;
  int64_t size_;
  int64_t budget_;
  int64_t pos_ = 0;
};

using HeaderReader = std::function<Result<Header>(Stream&)>;
using Decoder = std::function<Result<Image>(Stream&)>;

// True when a w x h image is within the dimension bounds above. Decoders
// check it before allocating pixels and hand an out-of-bounds image back
// without them, for DecodeWith to refuse.
bool WithinLimits(int w, int h);

Result<Preview> Decode(const runtime::Context& ctx, int fd, std::string_view mime, int edge);
Result<Preview> DecodeWith(const runtime::Context& ctx, int fd, int edge,
                           const HeaderReader& header, const Decoder& decoder);

Result<Header> JpegConfig(Stream& s);
Result<Image> JpegDecode(Stream& s);
// The same, turned upright by the EXIF orientation of its APP1 segment;
// refused before any pixel is allocated unless the stored image is
// width x height, and refused when the data ends before the image.
Result<Image> JpegDecodeOriented(Source& s, int width, int height);
// The TIFF header reader of Decode: refuses 16-bit samples.
Result<Header> TiffPreviewConfig(Stream& s);
Result<Header> TiffConfig(Stream& s);
Result<Image> TiffDecode(Stream& s);
// GIF: the first frame on the logical screen; transparent pixels clear.
Result<Header> GifConfig(Stream& s);
Result<Image> GifDecode(Stream& s);
// The first frame itself, and whether it had to be drawn onto the logical
// screen (its bounds are not the screen's): `image` is the screen then.
struct GifFrame {
  Image image;
  bool composited = false;
};
Result<GifFrame> GifFirstFrame(Source& s);
// Still WebP (an animated file is refused).
Result<Header> WebpConfig(Stream& s);
Result<Image> WebpDecode(Stream& s);
// WebP still or animated: the first frame of an animation on its canvas,
// within kMaxAnimatedWebpPixels, checked on the canvas before any frame is
// decoded.
inline constexpr int64_t kMaxAnimatedWebpPixels = 20'000'000;
Result<Header> WebpAnimConfig(Stream& s);
Result<Image> WebpAnimDecode(Stream& s);
// HEIC/HEIF through libheif: the primary image, rotated and mirrored as the
// file says, within kMaxHeifPixels (checked before it is decoded).
inline constexpr int64_t kMaxHeifPixels = 20'000'000;
Result<Header> HeifConfig(Stream& s);
Result<Image> HeifDecode(Stream& s);
// True when the first bytes look like a WebP file ("RIFF" .... "WEBPVP8").
bool LooksLikeWebp(std::string_view first21);

// PNG bytes of an image (straight alpha, as PNG stores it).
Result<std::string> EncodePng(const Image& img);
// PNG bytes of an image whose pixels already hold straight alpha (the
// premultiplied round trip would lose colour where alpha is low).
Result<std::string> EncodeStraightPng(const Image& img);

// Scales `src` onto a new image of w x h with approximate bilinear sampling.
Image Scale(const Image& src, int w, int h);

}  // namespace kivo::imagepreview
