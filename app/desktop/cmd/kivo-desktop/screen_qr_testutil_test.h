// Reading a QR code off a test display, as a phone's camera would: the
// screen under a rectangle as luminance, and the text of the QR code in
// it. Kept apart from the common process helpers so that only the tests
// that read codes need the decoder. Include it just before those helpers:
// the decoder's headers come before Xlib's macros.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ZXing/ReadBarcode.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kivo::desktop::processtest {

// The root window's pixels in the rectangle, one luminance byte each, row
// by row; empty when the server cannot read them (off screen, say).
inline std::vector<uint8_t> ScreenLuminance(Display* d, int x, int y, int w, int h) {
  if (d == nullptr || w <= 0 || h <= 0) return {};
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes,
                          ZPixmap);
  if (img == nullptr) return {};
  std::vector<uint8_t> lum(static_cast<size_t>(w) * h);
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      const unsigned long p = XGetPixel(img, i, j);
      const unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      lum[static_cast<size_t>(j) * w + i] = static_cast<uint8_t>((r * 299 + g * 587 + b * 114) / 1000);
    }
  }
  XDestroyImage(img);
  return lum;
}

// The text of the QR code in a w×h luminance image; empty when none
// decodes.
inline std::string DecodeQr(const std::vector<uint8_t>& lum, int w, int h) {
  if (lum.empty() || lum.size() != static_cast<size_t>(w) * h) return {};
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  auto res = ZXing::ReadBarcode(ZXing::ImageView(lum.data(), w, h, ZXing::ImageFormat::Lum), hints);
  return res.isValid() ? res.text() : std::string();
}

}  // namespace kivo::desktop::processtest
