#include "engine/http_url.h"

#include <cctype>

#include "internal/textutil/utf8.h"

namespace kivo::engine {

namespace {

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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

std::optional<HttpUrl> ParseHttpUrl(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  if (!textutil::ValidUtf8(text)) return std::nullopt;

  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAsciiAlpha(text[0])) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!(IsAsciiAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  HttpUrl url;
  url.scheme = AsciiLower(text.substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);

  size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_userinfo = true;
    url.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (!Ipv6LiteralOK(host.substr(1, host.size() - 2))) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      url.has_port = true;
      port = after.substr(1);
    }
  } else {
    if (size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
      url.has_port = true;
    }
    for (char c : host) {
      if (!HostByteOK(c)) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  for (char c : port) {
    if (!IsDigit(c)) return std::nullopt;
  }
  url.host = std::string(host);
  url.port = std::string(port);

  size_t frag = rest.find('#');
  if (frag != std::string_view::npos) {
    url.fragment = std::string(rest.substr(frag + 1));
    rest = rest.substr(0, frag);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  url.path = std::string(rest);
  return url;
}

Result<std::string> NormalizeRelayOrigin(std::string_view text) {
  auto bad = [] { return Fail(Error::New("relaycrypto: invalid relay origin")); };
  std::optional<HttpUrl> url = ParseHttpUrl(textutil::TrimSpace(text));
  if (!url || url->has_userinfo || url->query || url->fragment) return bad();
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

}  // namespace kivo::engine
