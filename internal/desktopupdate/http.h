// One GET exchange with the release server or an archive host, on libcurl,
// following redirects by hand so that every hop is judged by the caller's
// policy before it is requested, and streaming the final body to a sink.
//
// Thread-safety: an exchange belongs to one call.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace kivo::desktopupdate {

struct HttpHeaders {
  std::vector<std::pair<std::string, std::string>> all;
  // The first value of `name` (compared without case); nullptr when absent.
  const std::string* Find(std::string_view name) const;
};

// Transport failures (connection, TLS, a cut body) carry this kind.
inline constexpr ErrorKind kTransport{"update transfer failed"};

struct HttpExchange {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::chrono::milliseconds total_timeout{0};  // 0: none
  // Before following a redirect: how many were followed before it, the
  // redirect response's headers, the absolute new URL. An error stops.
  std::function<Status(int followed, const HttpHeaders&, const std::string&)> on_redirect;
  // The final response's status and headers; an error stops.
  std::function<Status(int status, const HttpHeaders&)> on_response;
  // Body bytes as they arrive; an error stops.
  std::function<Status(std::string_view)> on_body;
  // Polled while the transfer runs; true stops it.
  std::function<bool()> cancelled;
};

// The callbacks' own errors come back unchanged; a stop through
// `cancelled` gives an error of kind kCanceled (internal/runtime); any
// other failure one of kind kTransport.
Status Perform(const HttpExchange& ex);

}  // namespace kivo::desktopupdate
