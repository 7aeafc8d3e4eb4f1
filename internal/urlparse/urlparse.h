// A small generic URL splitter for the settings checks that must tell
// schemes, hosts, ports, credentials, queries and fragments apart (plug-in
// mirror, telemetry collector, DERP map address).
//
// It splits "scheme:[//[userinfo@]host[:port]]path[?query][#fragment]" the
// way common URL libraries do, without percent-decoding anything, and
// refuses ASCII control characters anywhere. A text without a scheme, or
// with one but no "//", parses with an empty host (and, for the latter, an
// opaque part), so callers refuse it by the missing host.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo::urlparse {

struct Url {
  std::string scheme;  // lower-cased; empty when the text has none
  std::string opaque;  // what follows "scheme:" when no "//" does
  bool has_userinfo = false;
  std::string userinfo;
  std::string host;      // as written, brackets kept for IPv6 literals, without port
  std::string port;      // digits as written; empty when absent
  bool has_port = false;  // a ':' followed the host
  std::string path;      // raw path, may be empty
  bool has_query = false;  // a '?' was present (even a bare one)
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  // The host without IPv6 brackets.
  std::string Hostname() const;
};

// nullopt for texts that cannot be a URL: control characters, a malformed
// scheme, a malformed bracketed host or a non-numeric port.
std::optional<Url> Parse(std::string_view text);

// Whether `host` (without brackets or port) is an IP literal that is
// loopback (127.0.0.0/8, ::1) or private (10/8, 172.16/12, 192.168/16,
// fc00::/7); IPv4-mapped IPv6 forms are judged as IPv4.
bool IsLoopbackOrPrivateIP(std::string_view host);

// Whether `host` (brackets and surrounding white space allowed) names this
// machine: "localhost" in any case, or a loopback IP literal (127.0.0.0/8,
// ::1, IPv4-mapped forms judged as IPv4, a zone dropped). The test for a
// plain-http origin that must not leave the machine.
bool IsLoopbackHost(std::string_view host);
bool IsIPLiteral(std::string_view host);

}  // namespace kivo::urlparse
