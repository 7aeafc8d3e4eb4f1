// The relay error value and the mapping of HTTP statuses to relay codes.
//
// Every relay operation fails with an Error: a relay failure carries an
// HTTP status (0 when there was no answer), a relay code, and for logs only
// a finer diagnostic code and the storage address that was refused. Two
// other failures travel in the same value, untouched: the caller's own
// context error when the caller cancelled or ran out of time, and an error
// of the relay cryptography (an owner signature that could not be made).
//
// Thread-safety: values.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::relayclient {

inline constexpr std::string_view kInvalidArgument = "invalid_argument";
inline constexpr std::string_view kPermissionDenied = "permission_denied";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kLimitExceeded = "limit_exceeded";
inline constexpr std::string_view kResourceExhausted = "resource_exhausted";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kOriginMismatch = "origin_mismatch";
inline constexpr std::string_view kInvalidStorageURL = "invalid_storage_url";
inline constexpr std::string_view kInvalidResponse = "invalid_response";

// Diagnostic codes.
inline constexpr std::string_view kDiagTimeout = "timeout";
inline constexpr std::string_view kDiagDNS = "dns";
inline constexpr std::string_view kDiagTLS = "tls";
inline constexpr std::string_view kDiagAuthUnavailable = "auth_unavailable";
inline constexpr std::string_view kDiagAddressBlocked = "address_blocked";
inline constexpr std::string_view kDiagRedirectBlocked = "redirect_blocked";

class Error {
 public:
  // A relay failure.
  static Error Relay(int status, std::string_view code, std::string_view diagnostic = {},
                     std::string blocked_ip = {});
  // A failure that is not the relay's: a context error, a signing error.
  static Error Other(base::Error e);

  bool is_relay() const { return !other_; }
  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& diagnostic() const { return diagnostic_; }
  const std::string& blocked_ip() const { return blocked_ip_; }
  // The passed-through error, when !is_relay().
  const std::optional<base::Error>& other() const { return other_; }

  // "relay: <code>" without a status, else "relay: <code> (http <status>)";
  // the passed-through error's own text otherwise.
  std::string Text() const;
  // The same failure as an engine-style error: coded with the relay code
  // (the text above as message), or the passed-through error itself.
  base::Error ToBase() const;

 private:
  int status_ = 0;
  std::string code_, diagnostic_, blocked_ip_;
  std::optional<base::Error> other_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> FailRelay(int status, std::string_view code, std::string_view diagnostic = {}) {
  return Fail(Error::Relay(status, code, diagnostic));
}

// 400 invalid_argument; 401, 403 permission_denied; 404, 410 not_found;
// 409 conflict; 413 limit_exceeded; 429 resource_exhausted; any other
// status unavailable. The status is kept.
Error MapHTTPStatus(int status);

}  // namespace kivo::relayclient
