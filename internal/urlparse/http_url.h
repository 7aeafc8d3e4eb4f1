// Checks of the http(s) URLs that settings carry (the pairing-code service
// and the relay origin), on top of the generic splitter of urlparse.h.
//
// ParseHttpUrl is deliberately narrow: it accepts only absolute "http" and
// "https" URLs with an authority ("scheme://host[:port]..."), and refuses
// white space and control characters anywhere, so a value that passes can be
// handed to an HTTP client without surprises.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::urlparse {

// Parses an absolute http(s) URL with a non-empty host (bytes a host name
// may hold, or a bracketed IPv6 literal) from valid UTF-8 without white
// space; nullopt otherwise.
std::optional<Url> ParseHttpUrl(std::string_view text);

// The normalised relay origin "scheme://host[:port][path]" of a relay URL:
// surrounding white space trimmed, scheme and host lower-cased, the port text
// kept as written unless it is the scheme's default ("443" for https, "80"
// for http), the path escaped and stripped of trailing "/". The result
// normalises to itself. User information, a query or a fragment are refused
// with "relaycrypto: invalid relay origin"; settings validation replaces
// that with its own message.
Result<std::string> NormalizeRelayOrigin(std::string_view text);

}  // namespace kivo::urlparse
