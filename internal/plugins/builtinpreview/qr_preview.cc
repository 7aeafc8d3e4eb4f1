/*
 * Turns the first suitable pasted PNG of an image item into an annotation holding the text of its
 * QR code. Data passes through DecodeQRImage, which checks the header, reads the rest and decodes
 * to grey pixels, then DecodeQRCode, then ValidQRText. An image that doesn't qualify ends as an
 * empty optional, while a part that can't be opened or read is an error. The stages share no
 * state, and each relies on the bounds checked by the one before it.
 */
#include "internal/plugins/builtinpreview/qr_preview.h"

#include <png.h>

// The decoder gives its text as UTF-8.
#define ZX_USE_UTF8 1
#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <cstring>

#include "internal/pngmemory/pngmemory.h"
#include "internal/textutil/utf8.h"

namespace kivo::builtinpreview {
namespace {

constexpr size_t kMaxQRText = 4096;
// 21 modules is the side of the smallest QR code, so a narrower image can't hold one even at one
// pixel a module.
constexpr uint32_t kMinSide = 21, kMaxSide = 8192;
// Equals 4096 x 3072. With one byte per grey pixel it also caps the pixel buffer at 12 MiB.
constexpr uint64_t kMaxArea = 12582912;
// Signature, IHDR length and type, its 13 bytes and CRC.
constexpr size_t kHeaderBytes = 8 + 8 + 13 + 4;

// The caller makes sure that at + 4 bytes exist. Without the casts to uint8_t a byte such as 0xC8
// could be sign-extended and spoil the higher bits.
uint32_t Be32(const std::string& b, size_t at) {
  return uint32_t{static_cast<uint8_t>(b[at])} << 24 | uint32_t{static_cast<uint8_t>(b[at + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(b[at + 2])} << 8 | static_cast<uint8_t>(b[at + 3]);
}

// Reads until `out` holds `want` bytes or the part ends; a failure other
// than the end of the part is the reader's error.
Status ReadUpTo(plugin::PartReader& r, std::string& out, size_t want) {
  while (out.size() < want) {
    size_t at = out.size();
    // Grows by at most 64 KiB a step, so memory follows the bytes that arrive rather than `want`.
    // Bytes already in `out` stay, which lets a second call carry on after the header.
    out.resize(std::min(want, at + (64 << 10)));
    auto n = r.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + at, out.size() - at));
    if (!n) {
      // Drops the room made for this read, so that `out` holds only bytes that were really read.
      out.resize(at);
      if (n.error().Is(plugin::kEndOfPart)) return Ok();
      return Fail(n.error());
    }
    out.resize(at + *n);
    // An empty read counts as the end; otherwise a reader that keeps returning 0 would hold the
    // loop forever.
    if (*n == 0) return Ok();
  }
  return Ok();
}

class QRPreviewProvider final : public Provider {
 public:
  std::string_view AnnotationType() const override { return "qr_preview.v1"; }
  bool Enabled(const Resolved& s) const override { return s.qr; }
  Result<std::optional<ProviderOutput>> Enrich(const plugin::Context& ctx, plugin::ActionSource* source,
                                               const plugin::Item& item, const Resolved&) const override {
    if (item.type != "image" || source == nullptr) return std::optional<ProviderOutput>();
    const auto parts = source->Parts();
    auto it = std::find_if(parts.begin(), parts.end(), [](const plugin::ActionPart& p) {
      // Tests the declared type and size only, before anything is opened. The first match is
      // final: if it yields no code, later parts are not tried.
      return p.mime == "image/png" && !p.file && p.size >= 1 && p.size <= kQRPartBytes;
    });
    if (it == parts.end()) return std::optional<ProviderOutput>();
    auto r = source->OpenPart(ctx, it - parts.begin());
    if (!r) return Fail(r.error());
    auto img = DecodeQRImage(**r);
    (void)(*r)->Close();
    if (!img) return Fail(img.error());
    // Checks for cancellation between the two decoding steps, before the search for a code starts.
    if (!*img || ctx.Done()) return std::optional<ProviderOutput>();
    std::string text = DecodeQRCode(**img);
    // Also covers an image without a code, as its empty text is not valid.
    if (!ValidQRText(text)) return std::optional<ProviderOutput>();
    return std::optional<ProviderOutput>(PreviewAnnotation(AnnotationType(), nlohmann::ordered_json(text)));
  }
};

}  // namespace

bool ValidQRText(std::string_view text) {
  if (text.size() > kMaxQRText || !textutil::ValidUtf8(text) || textutil::TrimSpace(text).empty()) return false;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = textutil::DecodeCodePoint(text, i, cp);
    // Code points from U+00A0 up pass; U+0085 is refused as a control character.
    if (cp <= 0xFF && cp != '\t' && cp != '\n' && cp != '\r' && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)))
      return false;
    i += n == 0 ? 1 : n;
  }
  return true;
}

Result<std::optional<GrayImage>> DecodeQRImage(plugin::PartReader& r) {
  std::string bytes;
  if (auto s = ReadUpTo(r, bytes, kHeaderBytes); !s) return Fail(s.error());
  static constexpr unsigned char kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The length test has to come first, since the comparisons after it read fixed offsets within
  // the 33 header bytes.
  if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kSig, 8) != 0 || Be32(bytes, 8) != 13 ||
      bytes.compare(12, 4, "IHDR") != 0)
    return std::optional<GrayImage>();
  const uint32_t w = Be32(bytes, 16), h = Be32(bytes, 20);
  // Both limits apply: 8192 x 1536 just passes, while 4096 x 4096 has allowed sides but too large
  // an area.
  if (w < kMinSide || w > kMaxSide || h < kMinSide || h > kMaxSide || uint64_t{w} * h > kMaxArea)
    return std::optional<GrayImage>();
  // One byte past the limit tells a part that is too long from one that
  // ends exactly at it.
  if (auto s = ReadUpTo(r, bytes, kQRPartBytes + 1); !s) return Fail(s.error());
  if (bytes.size() > static_cast<size_t>(kQRPartBytes)) return std::optional<GrayImage>();

  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!pngmemory::ChunksFit(bytes) || png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) {
    return std::optional<GrayImage>();
  }
  // The buffer below is sized from libpng's numbers, so they must equal the ones checked above.
  // libpng holds state from the begin call on, which this early return has to free.
  if (png.width != w || png.height != h) {
    png_image_free(&png);
    return std::optional<GrayImage>();
  }
  // Must be set after the begin call, which fills in the file's own format, and before
  // PNG_IMAGE_SIZE, which depends on it. A 200 x 200 image then takes 40000 bytes.
  png.format = PNG_FORMAT_GRAY;
  GrayImage out;
  out.width = static_cast<int>(w);
  out.height = static_cast<int>(h);
  out.pixels.resize(PNG_IMAGE_SIZE(png));
  // Transparent pixels are composed over white, as a viewer shows them.
  png_color white{255, 255, 255};
  if (png_image_finish_read(&png, &white, out.pixels.data(), 0, nullptr) == 0) {
    png_image_free(&png);
    return std::optional<GrayImage>();
  }
  return std::optional<GrayImage>(std::move(out));
}

std::string DecodeQRCode(const GrayImage& img) {
  // The view reads width x height bytes with no row padding, so a shorter buffer would be read
  // past its end.
  if (img.width <= 0 || img.height <= 0 ||
      img.pixels.size() < static_cast<size_t>(img.width) * static_cast<size_t>(img.height))
    return {};
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  try {
    ZXing::ImageView view(reinterpret_cast<const uint8_t*>(img.pixels.data()), img.width, img.height,
                          ZXing::ImageFormat::Lum);
    auto res = ZXing::ReadBarcode(view, hints);
    if (!res.isValid()) return {};
    return res.text();
  } catch (...) {
    // The decoder's own faults on a hostile image mean no readable code.
    return {};
  }
}

std::unique_ptr<Provider> NewQRPreviewProvider() { return std::make_unique<QRPreviewProvider>(); }

}  // namespace kivo::builtinpreview
