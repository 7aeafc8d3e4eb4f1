/*
 * Splits a URL text into parts by narrowing one view of what is left, and judges host texts by
 * their binary address form. The splitting order matters, since a delimiter has meaning only
 * within its own part. Parse does not check which bytes a host holds; ParseHttpUrl adds that on
 * top. The address checks go through inet_pton, so different spellings of one address get the same
 * answer.
 */
#include "internal/urlparse/urlparse.h"

#include <arpa/inet.h>

#include <cstring>

#include "internal/textutil/utf8.h"

namespace kivo::urlparse {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string Url::Hostname() const {
  // The size check keeps a lone "[" from counting as both brackets; "[]" gives an empty name.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::optional<Url> Parse(std::string_view text) {
  // Read as unsigned, since a signed char would make bytes from 0x80 up negative and refuse
  // non-ASCII text as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  Url u;
  std::string_view rest = text;

  // Fragment, then query, are split off first.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    // Cutting here first keeps a "?" after the "#" in the fragment: "a#b?c" has the fragment "b?c"
    // and no query.
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }

  // Scheme: a letter, then letters, digits, '+', '-', '.', ended by ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // Not a scheme, but no error either: "1a:b" goes on whole and ends up as the path.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // "missing protocol scheme"
      for (size_t k = 0; k < i; ++k) u.scheme.push_back(Lower(rest[k]));
      rest = rest.substr(i + 1);
    }
    // Any other character also ends the search, so in "a/b:c" the later colon does not make a
    // scheme.
    break;
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // One slash is enough to leave this branch: "http:/x" gets the path "/x" and an empty host, not
  // an opaque part.
  if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque = std::string(rest);
    return u;
  }
  if (!rest.starts_with("//")) {
    u.path = std::string(rest);
    return u;
  }
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));

  // The last "@" counts, so "a@b@h" has the host "h". This must come before the port search,
  // because user information may hold a colon, as in "user:pw@h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  // The colons inside the brackets belong to the address, so a port is looked for only behind the
  // "]", and nothing but a colon may follow it.
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port = after.substr(1);
    }
    host = host.substr(0, close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    has_port = true;
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // An empty port passes: "h:" gives has_port true with an empty port text.
  for (char c : port) {
    if (!IsDigit(c)) return std::nullopt;
  }
  u.host = std::string(host);
  u.port = std::string(port);
  u.has_port = has_port;
  return u;
}

bool IsIPLiteral(std::string_view host) {
  // inet_pton needs a NUL-terminated text, which a string_view does not promise.
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool IsLoopbackOrPrivateIP(std::string_view host) {
  std::string h(host);
  unsigned char v4[4];
  unsigned char v6[16];
  auto judge4 = [](const unsigned char* a) {
    // The mask keeps the high four bits, so second bytes 16 to 31 match 172.16/12: 31 & 0xf0 is
    // 16, while 32 & 0xf0 is 32.
    return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
  };
  if (inet_pton(AF_INET, h.c_str(), v4) == 1) return judge4(v4);
  if (inet_pton(AF_INET6, h.c_str(), v6) != 1) return false;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kMapped, 12) == 0) return judge4(v6 + 12);
  static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(v6, kLoop, 16) == 0) return true;
  // Dropping the lowest bit lets both 0xfc and 0xfd match fc00::/7; link-local fe80:: does not.
  return (v6[0] & 0xfe) == 0xfc;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = textutil::ToLower(textutil::TrimSpace(host));
  if (h == "localhost") return true;
  // Brackets go before the zone, since the closing one stands behind it: "[::1%lo]" becomes
  // "::1%lo", then "::1".
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (auto pct = h.find('%'); pct != std::string::npos) h.resize(pct);
  unsigned char v4[4];
  unsigned char v6[16];
  if (inet_pton(AF_INET, h.c_str(), v4) == 1) return v4[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), v6) != 1) return false;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kMapped, 12) == 0) return v6[12] == 127;
  static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(v6, kLoop, 16) == 0;
}

}  // namespace kivo::urlparse
