#include "internal/urlparse/http_url.h"

#include <cctype>

#include "internal/textutil/utf8.h"

namespace kivo::urlparse {

namespace {

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes a host name may hold: RFC 3986 reg-name characters, percent escapes
// and (for internationalised names) any non-ASCII byte.
bool HostByteOK(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;
  if (std::isalnum(u)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '%': case '!': case '$': case '&':
    case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

bool Ipv6LiteralOK(std::string_view inner) {
  if (inner.empty()) return false;
  for (char c : inner) {
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '%')) {
      return false;
    }
  }
  return inner.find(':') != std::string_view::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Path bytes written without escaping in a URL's canonical path: unreserved
// characters and the sub-delimiters, ":", "@" and "/".
bool PathByteNeedsNoEscape(char c) {
  if (IsAsciiAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '$': case '&': case '+': case ',': case '/':
    case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// The escaped form of a URL path: kept byte for byte when it is already a
// valid escaping (so a normalised origin normalises to itself), else decoded
// and every byte outside the plain set written as %XX. nullopt for a "%" not
// followed by two hex digits.
std::optional<std::string> EscapedPath(std::string_view path) {
  bool as_written = true;
  std::string decoded;
  decoded.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      if (i + 2 >= path.size()) return std::nullopt;
      int hi = HexValue(path[i + 1]), lo = HexValue(path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    decoded.push_back(c);
    // These sub-delimiters and brackets are left alone when written, but a
    // path that must be re-escaped anyway escapes them too.
    if (!PathByteNeedsNoEscape(c) && std::string_view("!'()*[]").find(c) == std::string_view::npos) {
      as_written = false;
    }
  }
  if (as_written) return std::string(path);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(decoded.size() * 3);
  for (char c : decoded) {
    if (PathByteNeedsNoEscape(c)) {
      out.push_back(c);
    } else {
      auto u = static_cast<unsigned char>(c);
      out += {'%', kHex[u >> 4], kHex[u & 15]};
    }
  }
  return out;
}

}  // namespace

std::optional<Url> ParseHttpUrl(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  if (!textutil::ValidUtf8(text)) return std::nullopt;
  std::optional<Url> url = Parse(text);
  // No "//" after the scheme leaves the host empty (an opaque or a bare path).
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) return std::nullopt;
  if (url->host.front() == '[') {
    if (url->host.back() != ']' || !Ipv6LiteralOK(std::string_view(url->host).substr(1, url->host.size() - 2))) {
      return std::nullopt;
    }
  } else {
    for (char c : url->host) {
      if (!HostByteOK(c)) return std::nullopt;
    }
  }
  return url;
}

Result<std::string> NormalizeRelayOrigin(std::string_view text) {
  auto bad = [] { return Fail(Error::New("relaycrypto: invalid relay origin")); };
  std::optional<Url> url = ParseHttpUrl(textutil::TrimSpace(text));
  if (!url || url->has_userinfo || url->has_query || url->has_fragment) return bad();
  std::optional<std::string> path = EscapedPath(url->path);
  if (!path) return bad();
  while (path->ends_with('/')) path->pop_back();
  // The port text stays as written ("0443" is not the default port): both
  // ends of a relay bind this exact text into mailbox ids and signatures.
  const std::string& port = url->port;
  bool default_port = (url->scheme == "https" && port == "443") ||
                      (url->scheme == "http" && port == "80");
  std::string origin = url->scheme + "://" + textutil::ToLower(url->host);
  if (!port.empty() && !default_port) origin += ":" + port;
  origin += *path;
  return origin;
}

}  // namespace kivo::urlparse
