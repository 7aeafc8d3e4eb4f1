// Image-capture errors: a board that cannot take an image off the clipboard
// says why with one reason code ("image_too_large", "image_incomplete", ...).
// The loop tells them from other read failures because it remembers the
// clipboard generation that failed and logs the code.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace kivo::clipboardintegration {

inline constexpr ErrorKind kImageCapture{"cannot capture clipboard image"};

// An error with reason `code` that IsImageCapture recognises.
inline Error ImageCaptureError(std::string code) {
  return Error::Coded(std::move(code), std::string(kImageCapture.text)).WithCause(Error::Of(kImageCapture));
}
inline bool IsImageCapture(const Error& e) { return e.Is(kImageCapture); }

}  // namespace kivo::clipboardintegration
