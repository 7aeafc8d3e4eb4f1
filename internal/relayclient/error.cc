/*
 * Builds relay errors and turns them into text or base errors. An error made by Other keeps only
 * the wrapped error, and Text and ToBase test for it first, so they read the relay fields only for
 * relay failures.
 */
#include "internal/relayclient/error.h"

#include <fmt/format.h>

namespace kivo::relayclient {

Error Error::Relay(int status, std::string_view code, std::string_view diagnostic, std::string blocked_ip) {
  Error e;
  e.status_ = status;
  e.code_ = code;
  e.diagnostic_ = diagnostic;
  e.blocked_ip_ = std::move(blocked_ip);
  return e;
}

Error Error::Other(base::Error other) {
  Error e;
  e.other_ = std::move(other);
  return e;
}

std::string Error::Text() const {
  if (other_) return other_->Text();
  if (status_ <= 0) return "relay: " + code_;
  return fmt::format("relay: {} (http {})", code_, status_);
}

base::Error Error::ToBase() const {
  if (other_) return *other_;
  // The diagnostic and the blocked address are not carried over; they stay on this Error only.
  return base::Error::Coded(code_, Text());
}

Error MapHTTPStatus(int status) {
  std::string_view code = kUnavailable;
  switch (status) {
    case 400: code = kInvalidArgument; break;
    case 401: case 403: code = kPermissionDenied; break;
    case 404: case 410: code = kNotFound; break;
    case 409: code = kConflict; break;
    case 413: code = kLimitExceeded; break;
    case 429: code = kResourceExhausted; break;
    default: break;
  }
  return Error::Relay(status, code);
}

}  // namespace kivo::relayclient
