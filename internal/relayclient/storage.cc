// The storage side of the relay client: presigned URLs come from the
// network and the device follows them, so each one is checked before use
// and each connection goes only to an address judged in the same step.
#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "internal/relayclient/client.h"
#include "internal/textutil/utf8.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::relayclient {
namespace {

struct Ip {
  bool v4 = false;
  std::array<uint8_t, 16> b{};  // v4 in the first four bytes
};

// Parses an IP text; an IPv4-mapped IPv6 address becomes the IPv4 one and
// a zone ("%eth0") is dropped.
std::optional<Ip> ParseIp(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.b.data(), kMapped, 12) == 0) {
    std::memmove(ip.b.data(), ip.b.data() + 12, 4);
    std::memset(ip.b.data() + 4, 0, 12);
    ip.v4 = true;
  }
  return ip;
}

std::string IpText(const Ip& ip) {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.b.data(), buf, sizeof buf);
  return buf;
}

bool InPrefix4(const Ip& ip, uint8_t a, uint8_t b, int bits) {
  uint32_t v = (uint32_t{ip.b[0]} << 24) | (uint32_t{ip.b[1]} << 16) | (uint32_t{ip.b[2]} << 8) | ip.b[3];
  uint32_t p = (uint32_t{a} << 24) | (uint32_t{b} << 16);
  // Shifting a 32-bit value by 32 is undefined, so a zero-length prefix gets its mask directly.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (v & mask) == (p & mask);
}

bool IsLoopbackIp(const Ip& ip) {
  if (ip.v4) return ip.b[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.b == kLoop;
}

Error BlockedStorageAddress(const Ip& ip) {
  return Error::Relay(0, kInvalidStorageURL, kDiagAddressBlocked, IpText(ip));
}

bool AllowedIp(const Ip& ip, bool allow_loopback) {
  if (IsLoopbackIp(ip)) return allow_loopback;
  if (ip.v4) {
    if (ip.b[0] == 0 && ip.b[1] == 0 && ip.b[2] == 0 && ip.b[3] == 0) return false;  // unspecified
    if (InPrefix4(ip, 10, 0, 8) || InPrefix4(ip, 172, 16, 12) || InPrefix4(ip, 192, 168, 16)) return false;
    if (InPrefix4(ip, 169, 254, 16)) return false;
    if (ip.b[0] >= 224 && ip.b[0] <= 239) return false;  // multicast, link-local multicast included
    if (InPrefix4(ip, 100, 64, 10)) return false;         // shared address space
    return true;
  }
  static constexpr std::array<uint8_t, 16> kZero{};
  if (ip.b == kZero) return false;                          // unspecified
  if ((ip.b[0] & 0xfe) == 0xfc) return false;               // fc00::/7
  // The mask keeps the top two bits of the second byte, so fe80 to febf match.
  if (ip.b[0] == 0xfe && (ip.b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if (ip.b[0] == 0xff) return false;                        // ff00::/8
  return true;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Text that is not an IP address is refused, so a host name has to be resolved before it is judged
// here.
bool IsAllowedStorageIP(std::string_view text, bool allow_loopback) {
  auto ip = ParseIp(text);
  return ip && AllowedIp(*ip, allow_loopback);
}

bool IsLoopbackOrigin(std::string_view origin) {
  auto u = urlparse::Parse(origin);
  return u && urlparse::IsLoopbackHost(u->Hostname());
}

void StripRelayHeaders(Headers& h) {
  h.DelIf([](std::string_view n) { return n == "authorization" || n == "x-kivo-relay-key" || n.starts_with("x-kivo-"); });
}

void ApplySafeStorageHeaders(Headers& h, std::span<const std::pair<std::string, std::string>> grant) {
  // The grant comes from the network, so it may not set credentials, relay headers, the target
  // host or the body length. Names are compared trimmed and in lower case; a blank one is skipped.
  for (const auto& [name, value] : grant) {
    std::string n = textutil::ToLower(textutil::TrimSpace(name));
    if (n.empty() || n == "authorization" || n == "host" || n == "content-length" || n == "x-kivo-relay-key" ||
        n.starts_with("x-kivo-"))
      continue;
    // The canonical MIME form of the name as the grant wrote it.
    std::string canon(textutil::TrimSpace(name));
    // `up` is true at the start and after each dash, so "content-md5" becomes "Content-Md5".
    bool up = true;
    for (char& c : canon) {
      if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      up = c == '-';
    }
    h.Set(canon, value);
  }
}

// Returns the trimmed text itself rather than a rebuilt URL, so a signed query keeps its exact
// bytes. A host name is not resolved here; its addresses are judged when DoStorage connects.
Result<std::string> Client::ValidateStorageURL(std::string_view text) const {
  std::string t(textutil::TrimSpace(text));
  auto u = urlparse::Parse(t);
  if (!u || u->host.empty() || u->has_userinfo || !u->opaque.empty() || u->has_fragment)
    return FailRelay(0, kInvalidStorageURL);
  std::string host = textutil::ToLower(u->Hostname());
  bool scheme_ok = u->scheme == "https" || (u->scheme == "http" && allow_loopback_ && urlparse::IsLoopbackHost(host));
  if (!scheme_ok || host.empty()) return FailRelay(0, kInvalidStorageURL);
  if ((host == "localhost" || host.ends_with(".localhost")) && !allow_loopback_) return FailRelay(0, kInvalidStorageURL);
  // Only a literal address gets here with a value. The error then carries the address, which the
  // refusals above don't have.
  if (auto ip = ParseIp(host)) {
    if (!AllowedIp(*ip, allow_loopback_)) return Fail(BlockedStorageAddress(*ip));
  }
  return t;
}

// Follows redirects itself so that each target is validated before the next exchange. The request
// is a copy, so the caller's headers stay as they were.
Result<Response> Client::DoStorage(const runtime::Context& ctx, Request req, size_t max_body) {
  StripRelayHeaders(req.headers);
  const std::string first_method = req.method;
  ExchangeOptions opts{.max_body = max_body,
                       .timeout = storage_timeout_,
                       .storage = true,
                       .admit_address = [loop = allow_loopback_](std::string_view ip) {
                         // Judges the address actually being connected to, which covers a name
                         // that resolves to a private address.
                         return IsAllowedStorageIP(ip, loop);
                       },
                       .resolve = storage_resolve_,
                       .ca_file = ca_file_};
  for (int requests = 1;; ++requests) {
    auto r = transport_->Exchange(ctx, req, opts);
    if (!r) {
      // Once the context has ended its own error is returned, so a cancel is not mistaken for a
      // storage failure.
      if (auto e = ctx.Err()) return Fail(Error::Other(*e));
      return r;
    }
    if (!IsRedirect(r->status) || !r->headers.Has("Location")) return r;
    // Two redirects are followed: the answers to requests 1 and 2 may redirect, a redirect from
    // request 3 fails.
    if (requests > 2) return FailRelay(0, kUnavailable, kDiagRedirectBlocked);
    // An upload is never redirected: the body would go somewhere unchecked.
    if (first_method != "GET" && first_method != "HEAD") return FailRelay(0, kInvalidStorageURL, kDiagRedirectBlocked);
    std::string loc = r->headers.Get("Location");
    // The target must be an absolute URL; a relative Location has no host and is refused.
    auto target = ValidateStorageURL(loc);
    if (!target) return Fail(target.error());
    req.url = *target;
    StripRelayHeaders(req.headers);
  }
}

}  // namespace kivo::relayclient
