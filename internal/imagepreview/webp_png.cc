// WebP decoding (for DecodeWith) and PNG encoding of previews.
#include <png.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstring>

#include "internal/imagepreview/imagepreview.h"

namespace kivo::imagepreview {
namespace {

// Decodes WebP into premultiplied RGBA and writes images out as PNG. Decoding reads the rest of
// the stream into memory, while the header check takes only its first bytes; both start at the
// current position and move it. EncodePng undoes the premultiplication on a copy and passes that
// to EncodeStraightPng, which writes its pixels unchanged and so must be given straight alpha.
Result<std::string> ReadAll(Stream& s) {
  std::string data(static_cast<size_t>(s.size() - s.pos()), '\0');
  size_t have = 0;
  while (have < data.size()) {
    auto n = s.Read(data.data() + have, data.size() - have);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  // Drops the unused tail when the stream ends before its stated size.
  data.resize(have);
  return data;
}

}  // namespace

bool LooksLikeWebp(std::string_view b) {
  // Skips bytes 4 to 7, the RIFF length. The shared prefix matches the "VP8 ", "VP8L" and "VP8X"
  // chunks alike.
  return b.size() >= 15 && b.substr(0, 4) == "RIFF" && b.substr(8, 7) == "WEBPVP8";
}

Result<Header> WebpConfig(Stream& s) {
  uint8_t head[64];
  size_t have = 0;
  while (have < sizeof head) {
    auto n = s.Read(head + have, sizeof head - have);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  WebPBitstreamFeatures f;
  // Passes the count actually read, as a short file may not fill the buffer.
  if (WebPGetFeatures(head, have, &f) != VP8_STATUS_OK) {
    return Fail(Error::New("webp: invalid image header"));
  }
  return Header{f.has_alpha ? ColorModel::kRGBA : ColorModel::kRGB, f.width, f.height};
}

Result<Image> WebpDecode(Stream& s) {
  auto data = ReadAll(s);
  if (!data) return Fail(data.error());
  const auto* bytes = reinterpret_cast<const uint8_t*>(data->data());
  int w = 0, h = 0;
  if (!WebPGetInfo(bytes, data->size(), &w, &h)) return Fail(Error::New("webp: invalid image"));
  Image img;
  img.width = w;
  img.height = h;
  // An image over the limits comes back as a success with its size set and no pixels.
  if (!WithinLimits(w, h)) return img;
  img.rgba.resize(static_cast<size_t>(w) * h * 4);
  if (!WebPDecodeRGBAInto(bytes, data->size(), img.rgba.data(), img.rgba.size(), w * 4)) {
    return Fail(Error::New("webp: cannot decode image"));
  }
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    unsigned a = img.rgba[i + 3];
    if (a == 255) continue;
    // Premultiplies with rounding: 200 at alpha 128 is (25600 + 127) / 255 = 100.
    for (int c = 0; c < 3; ++c) img.rgba[i + c] = static_cast<uint8_t>((img.rgba[i + c] * a + 127) / 255);
  }
  return img;
}

Result<std::string> EncodePng(const Image& img) {
  if (img.width < 1 || img.height < 1 ||
      img.rgba.size() != static_cast<size_t>(img.width) * img.height * 4) {
    return Fail(Error::New("png: invalid image"));
  }
  // PNG stores straight alpha.
  Image straight(img);
  for (size_t i = 0; i < straight.rgba.size(); i += 4) {
    unsigned a = straight.rgba[i + 3];
    // Alpha 0 would divide by zero, and alpha 255 needs no change.
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      // 100 at alpha 128 gives 25564 / 128 = 199, so a round trip can lose a step. The cap catches
      // a channel above its alpha: 200 at alpha 100 would give 510.
      straight.rgba[i + c] = static_cast<uint8_t>(std::min(255u, (straight.rgba[i + c] * 255 + a / 2) / a));
    }
  }
  return EncodeStraightPng(straight);
}

Result<std::string> EncodeStraightPng(const Image& img) {
  // libpng is told only the dimensions, never the buffer length, so a short buffer would be read
  // past its end.
  if (img.width < 1 || img.height < 1 ||
      img.rgba.size() != static_cast<size_t>(img.width) * img.height * 4) {
    return Fail(Error::New("png: invalid image"));
  }
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  pi.width = static_cast<png_uint_32>(img.width);
  pi.height = static_cast<png_uint_32>(img.height);
  pi.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call writes the data.
  if (!png_image_write_to_memory(&pi, nullptr, &size, 0, img.rgba.data(), 0, nullptr)) {
    return Fail(Error::New(std::string("png: ") + pi.message));
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&pi, out.data(), &size, 0, img.rgba.data(), 0, nullptr)) {
    return Fail(Error::New(std::string("png: ") + pi.message));
  }
  out.resize(size);
  return out;
}

}  // namespace kivo::imagepreview
