// Checks of the http(s) URLs that settings carry (the pairing-code service
// and the relay origin).
//
// The parser is deliberately narrow: it accepts only absolute "http" and
// "https" URLs with an authority ("scheme://host[:port]..."), and refuses
// white space and control characters anywhere, so a value that passes can be
// handed to an HTTP client without surprises.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::engine {

struct HttpUrl {
  std::string scheme;    // lower-cased: "http" or "https"
  std::string userinfo;  // without the "@"; empty when absent
  bool has_userinfo = false;
  std::string host;      // as written; brackets kept for IPv6 literals
  std::string port;      // digits, empty when absent
  bool has_port = false;  // a ":" followed the host (the port may still be empty)
  std::string path;      // from the first "/" of the path, may be empty
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Parses an absolute http(s) URL with a non-empty host; nullopt otherwise.
std::optional<HttpUrl> ParseHttpUrl(std::string_view text);

// The normalised relay origin "scheme://host[:port][path]" of a relay URL:
// surrounding white space trimmed, scheme and host lower-cased, the port text
// kept as written unless it is the scheme's default ("443" for https, "80"
// for http), the path escaped and stripped of trailing "/". The result
// normalises to itself. User information, a query or a fragment are refused
// with "relaycrypto: invalid relay origin"; settings validation replaces
// that with its own message.
Result<std::string> NormalizeRelayOrigin(std::string_view text);

}  // namespace kivo::engine
