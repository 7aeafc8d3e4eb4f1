// The first frame of a WebP file, animated or not, through libwebpdemux:
// the frame as the animation shows it first, on its canvas. The canvas
// size is read and checked before the animation decoder exists, since that
// decoder allocates the whole canvas.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

#include "internal/imagepreview/read_util.h"
#include "internal/imagepreview/stream_raster.h"

namespace kivo::imagepreview {
namespace {

struct AnimDeleter {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};
struct DemuxDeleter {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

}  // namespace

Result<Header> WebpAnimConfig(Stream& s) {
  auto c = StillWebpConfig(s);
  if (!c) return Fail(c.error());
  return Header{ColorModel::kRGBA, c->width, c->height};
}

Result<Image> WebpAnimDecode(Stream& s) {
  std::string all;
  if (auto st = detail::ReadRest(s, all); !st) return Fail(st.error());
  WebPData data{reinterpret_cast<const uint8_t*>(all.data()), all.size()};
  std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&data));
  if (!demux) return Fail(Error::New("webp: invalid image"));
  Image img;
  img.width = static_cast<int>(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH));
  img.height = static_cast<int>(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT));
  demux.reset();
  if (img.width <= 0 || img.height <= 0 || int64_t{img.width} * img.height > kMaxAnimatedWebpPixels) {
    return Fail(Error::New("webp: canvas exceeds the animation pixel limit"));
  }
  if (!WithinLimits(img.width, img.height)) return img;
  WebPAnimDecoderOptions opts;
  if (!WebPAnimDecoderOptionsInit(&opts)) return Fail(Error::New("webp: decoder version mismatch"));
  opts.color_mode = MODE_rgbA;  // premultiplied, as Image holds it
  opts.use_threads = 0;
  std::unique_ptr<WebPAnimDecoder, AnimDeleter> dec(WebPAnimDecoderNew(&data, &opts));
  if (!dec) return Fail(Error::New("webp: invalid image"));
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(dec.get(), &info) || static_cast<int>(info.canvas_width) != img.width ||
      static_cast<int>(info.canvas_height) != img.height) {
    return Fail(Error::New("webp: invalid image"));
  }
  uint8_t* buf = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(dec.get(), &buf, &timestamp) || buf == nullptr) {
    return Fail(Error::New("webp: cannot decode the first frame"));
  }
  img.rgba.assign(buf, buf + static_cast<size_t>(img.width) * img.height * 4);
  return img;
}

}  // namespace kivo::imagepreview
