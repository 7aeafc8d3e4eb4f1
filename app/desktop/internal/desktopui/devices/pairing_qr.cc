/*
 * Turns a pairing payload into a QR image by trying the code pattern first and the ticket pattern
 * second, then wraps it in a toolkit bitmap kept in a cache the caller owns. A fingerprint takes
 * its own path: normalised, encoded, copied, then painted over with the cat. Failure travels as a
 * null pointer from step to step.
 */
#include "app/desktop/internal/desktopui/devices/pairing_qr.h"

#include <re2/re2.h>

#include "app/desktop/internal/desktopui/devices/fingerprint_cat.h"
#include "app/desktop/internal/ui/bitmap.h"

namespace kivo::desktopui {
namespace {

// RE2, not std::regex: `\d` is only ASCII digits, `\S` only the five ASCII
// blanks, and `$` only the end of the text.
const RE2& codePattern() {
  static const RE2 re(R"(^\d{3}-?\d{3}$)");
  return re;
}
const RE2& ticketPattern() {
  static const RE2 re(R"(^kivo-pair:\S+$)");
  return re;
}

// Besides RE2's five blanks this also cuts the vertical tab, which `\S` accepts, so a ticket may
// hold one inside but not at its ends. The result is a view into the caller's text.
std::string_view trimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool matchesPairingCode(std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), codePattern());
}

bool matchesPairingTicket(std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), ticketPattern());
}

std::shared_ptr<const actionBitmap> encodePairingQRImage(std::string_view payload) {
  std::string_view p = trimSpace(payload);
  if (matchesPairingCode(p)) return encodeQRMatrixImage(p, qrLevel::M, kQRTargetSide);
  if (p.size() <= kTicketQRLimit && matchesPairingTicket(p)) return encodeQRMatrixImage(p, qrLevel::L, kQRTargetSide);
  return nullptr;
}

std::shared_ptr<ui::Bitmap> qrBitmap(const actionBitmap& img) {
  // Opaque pixels are their own premultiplied form.
  return ui::Bitmap::FromRGBA(img.width, img.height, img.rgba);
}

std::shared_ptr<ui::Bitmap> pairingQRBitmap(pairingQRCache& cache, std::string_view payload) {
  std::string_view p = trimSpace(payload);
  // The key is the trimmed text, not the digits: " 482913 " hits the entry of "482913", while
  // "482-913" replaces it.
  if (!p.empty() && p == cache.payload && cache.bitmap) return cache.bitmap;
  std::shared_ptr<ui::Bitmap> bmp;
  if (!p.empty()) {
    if (auto img = encodePairingQRImage(p)) bmp = qrBitmap(*img);
  }
  if (!bmp) {
    cache.clear();
    return nullptr;
  }
  cache.payload = std::string(p);
  cache.bitmap = bmp;
  return bmp;
}

std::shared_ptr<const actionBitmap> fingerprintQRImage(std::string_view fingerprint,
                                                       const identity::CatFeatures& f) {
  auto norm = identity::NormalizeFingerprint(fingerprint);
  if (!norm) return nullptr;
  auto qr = encodeQRMatrixImage(std::string(kVerificationQRPrefix) + *norm, qrLevel::H, kQRTargetSide);
  if (!qr) return nullptr;
  // The encoder hands out a shared const image, so the cat is painted on a copy.
  auto out = std::make_shared<actionBitmap>(*qr);
  const catImage cat = renderCatImage(f, 3);
  const int x0 = (out->width - cat.width) / 2, y0 = (out->height - cat.height) / 2;
  for (int y = 0; y < cat.height; ++y) {
    const int oy = y0 + y;
    if (oy < 0 || oy >= out->height) continue;
    for (int x = 0; x < cat.width; ++x) {
      const int ox = x0 + x;
      if (ox < 0 || ox >= out->width) continue;
      const uint8_t* s = &cat.rgba[(static_cast<size_t>(y) * cat.width + x) * 4];
      uint8_t* d = &out->rgba[(static_cast<size_t>(oy) * out->width + ox) * 4];
      // The plate is black; the cat goes over it.
      const unsigned a = s[3];
      // Blending over black leaves only colour times alpha, and the 127 rounds to nearest: 200 at
      // alpha 128 gives (25600 + 127) / 255 = 100.
      for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>((s[k] * a + 127) / 255);
      d[3] = 255;
    }
  }
  return out;
}

}  // namespace kivo::desktopui
