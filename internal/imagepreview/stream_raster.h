// Decoding of images that arrive as a forward-only byte stream (a content
// reply of the local API), for pictures shown in the desktop's history.
//
// The format registry knows PNG, JPEG, GIF, BMP, TIFF, WebP and HEIC by
// their first bytes. DecodeConfig reads only as far as a format's header
// needs (TIFF, whose directory may sit at the end, is the exception: it is
// buffered whole). DecodeStreamingRaster then decodes the pixels from the
// same bytes, and first checks that the image it is about to allocate has
// exactly the configuration's size, so a caller that bounded the
// configuration has bounded the pixel buffer. HEIC is recognised but not
// decoded here (it needs the whole file and its own limits: HeifDecode).
//
// Images are 8-bit RGBA with premultiplied alpha, as in imagepreview.h.
//
// Thread-safety: no shared state; the sources belong to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/imagepreview/imagepreview.h"

namespace kivo::imagepreview {

// Bytes in memory (which must outlive the source), read once.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  Result<size_t> Read(void* dst, size_t n) override;

 private:
  std::string_view bytes_;
};

// `first`, then whatever `rest` yields.
class ChainSource final : public Source {
 public:
  ChainSource(std::string_view first, Source& rest) : first_(first), rest_(rest) {}
  Result<size_t> Read(void* dst, size_t n) override;

 private:
  std::string_view first_;
  Source& rest_;
};

struct StreamConfig {
  std::string format;  // "png", "jpeg", "gif", "bmp", "tiff", "webp" or "heic"
  int width = 0;       // 0 for "heic", whose size is not read here
  int height = 0;
};

// The registry: the format the first bytes show, and its size.
Result<StreamConfig> DecodeConfig(Source& s);
// The still-WebP configuration: the size of the first image chunk (or of
// the VP8X canvas), format "webp".
Result<StreamConfig> StillWebpConfig(Source& s);

// The raster of a configured image: GIF's first frame (FirstGifFrame),
// still WebP, and the other formats through their libraries, a JPEG turned
// upright by its EXIF orientation. Refused when the stream's image is not
// of the configuration's size, or (JPEG, TIFF, WebP) is beyond the shared
// decoders' 8192 pixels per side.
Result<Image> DecodeStreamingRaster(Source& s, const StreamConfig& config);

// A thumbnail: the raster fitted within edge x edge (FitWithin), resampled
// with ScaleLanczos3 when that changes its size, and the raster's own size
// (a JPEG's upright one). The same picture and the same refusals as
// DecodeStreamingRaster followed by ScaleLanczos3, but a PNG is reduced as
// its rows arrive (PngThumbnail), never held whole.
Result<Preview> DecodeStreamingThumbnail(Source& s, const StreamConfig& config, int edge);

// The single-format raster decoders behind it; each refuses an image that
// is not width x height before allocating its pixels.
Result<Image> PngDecode(Source& s, int width, int height);
// PngDecode fitted within edge x edge as DecodeStreamingThumbnail says:
// a picture ScaleLanczos3 would first shrink by block means is read a row
// at a time into those means (an interlaced one is decoded whole).
Result<Preview> PngThumbnail(Source& s, int width, int height, int edge);
Result<Image> BmpDecode(Source& s, int width, int height);

// The first frame of a GIF whose logical screen is width x height (refused
// otherwise); a frame that does not cover exactly the screen is drawn onto a
// transparent canvas of the screen's size (composited).
Result<GifFrame> FirstGifFrame(Source& s, int width, int height);

// Whether the first image chunk of a WebP container is a still frame of
// width x height: a VP8 key frame or a VP8L image of that size. False for
// an animation (ANIM or ANMF first), a read error or a container that ends
// before any image chunk.
bool StillWebpFrameMatches(Source& s, int width, int height);

// The orientation (1 to 8) an EXIF APP1 payload ("Exif\0\0" and a TIFF
// structure) records; 1 when it records none or cannot be read.
int ExifOrientation(std::string_view app1);
// The image turned upright from EXIF orientation `o` (2 to 8 flip and
// rotate; anything else returns it unchanged).
Image Orient(Image img, int o);

// The size of a w x h image scaled to fit inside edge x edge, keeping its
// aspect ratio, at least 1 pixel per side and never enlarged.
std::pair<int, int> FitWithin(int w, int h, int edge);
// `src` resampled to w x h with the Lanczos filter of support 3 (separable,
// premultiplied channels, weights normalised at the borders).
Image ScaleLanczos3(const Image& src, int w, int h);
// `src` shrunk into the means of its k x k blocks, k the least whole factor
// that brings its longer side within `edge` (the last blocks of a row or
// column the means of what they hold): one pass over the pixels, a copy
// for drawing small where ScaleLanczos3 would cost several. `src` itself
// when it is within `edge` already.
Image ShrinkWithin(const Image& src, int edge);

}  // namespace kivo::imagepreview
