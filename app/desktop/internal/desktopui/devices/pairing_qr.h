// QR images of pairing: the pairing code's and the ticket's QR code for
// the add-device sheet (with a one-entry cache, since the sheet is rebuilt
// every frame), and the fingerprint's verification QR code with the
// pairing cat on a black plate in its middle.
//
// The codes are encoded by encodeQRMatrixImage (action_result.h): the
// smallest version at the chosen level, a 4-module quiet zone, whole
// pixels per module. A pairing code goes at level M, a ticket at level L
// (up to 2,953 bytes, the byte capacity of version 40 at L), the
// verification code at level H so that the plate over its middle still
// leaves it readable.
//
// Thread-safety: the encoders keep no state and run anywhere; a
// pairingQRCache belongs to its window's UI thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopui/history/action_result.h"
#include "internal/identity/cat_features.h"

namespace kivo::ui {
class Bitmap;
}

namespace kivo::desktopui {

inline constexpr size_t kTicketQRLimit = 2953;
inline constexpr std::string_view kVerificationQRPrefix = "kivo-fp:v1:";

// The pairing-code pattern: three ASCII digits, an optional hyphen, three
// digits, over the whole text (RE2 `^\d{3}-?\d{3}$`).
bool matchesPairingCode(std::string_view text);
// The ticket pattern: "kivo-pair:" and one or more characters that are not
// tab, line feed, form feed, carriage return or space (RE2 `^kivo-pair:\S+$`).
bool matchesPairingTicket(std::string_view text);

// The QR image of a trimmed pairing code (level M) or ticket (level L, at
// most kTicketQRLimit bytes) at a target of 512 px; none for anything else.
std::shared_ptr<const actionBitmap> encodePairingQRImage(std::string_view payload);

// The add-device sheet's QR bitmap: one trimmed payload and its bitmap.
struct pairingQRCache {
  std::string payload;  // empty when the cache is empty
  std::shared_ptr<ui::Bitmap> bitmap;
  void clear() {
    payload.clear();
    bitmap.reset();
  }
};
// The bitmap of a payload, encoded only when the cache holds another one;
// an empty or unencodable payload empties the cache and gives none.
std::shared_ptr<ui::Bitmap> pairingQRBitmap(pairingQRCache& cache, std::string_view payload);

// The verification QR code of a fingerprint: "kivo-fp:v1:" and its 32
// normalised digits at level H (target 512 px), with the cat at scale 3
// on an opaque black plate in the middle; none for an invalid fingerprint.
std::shared_ptr<const actionBitmap> fingerprintQRImage(std::string_view fingerprint,
                                                       const identity::CatFeatures& f);

// A toolkit bitmap of an opaque image (nullptr when the toolkit refuses it).
std::shared_ptr<ui::Bitmap> qrBitmap(const actionBitmap& img);

}  // namespace kivo::desktopui
