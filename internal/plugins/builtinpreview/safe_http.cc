/*
 * Fetches a URL while controlling which addresses the connection may reach. SafeClient::Get runs
 * one loop pass per request: it checks the host name, obtains its addresses, judges each of them,
 * then performs a transfer pinned to that vetted list. A redirect starts the next pass, so its
 * target goes through the same steps. ParseAddr and AddrText bring addresses into one form, which
 * lets the range checks and the later comparison by text agree. Passes share the request and the
 * count of requests made, while the vetted list and the response start afresh.
 */
#include "internal/plugins/builtinpreview/safe_http.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "internal/httpcurl/exchange.h"
#include "internal/textutil/utf8.h"

namespace kivo::builtinpreview {
namespace {

constexpr int kMaxRequests = 5;  // the first request and four redirects

// Spaces go before the dot, so that " Example.COM. " loses its dot too and becomes "example.com".
std::string CleanHost(std::string_view host) {
  std::string h(textutil::TrimSpace(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  return h;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The length is tested first because the unsigned subtraction would wrap for a shorter s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An address as 4 or 16 bytes, an IPv4-mapped IPv6 address as its IPv4 form.
struct Addr {
  bool v4 = false;
  // In network order; an IPv4 address uses the first four bytes and leaves the rest zero.
  std::array<uint8_t, 16> b{};
};

// inet_pton takes just the full dotted form of IPv4, so text like "127.1" is no address here. Get
// then treats it as a name, and the resolver's answers are judged instead.
std::optional<Addr> ParseAddr(std::string_view text) {
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  Addr a;
  if (inet_pton(AF_INET, s.c_str(), a.b.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.b.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.b.data(), kMapped, 12) == 0) {
    Addr v4;
    v4.v4 = true;
    std::copy_n(a.b.data() + 12, 4, v4.b.data());
    return v4;
  }
  return a;
}

// Gives one spelling per address: "2001:DB8:0::1" and "2001:db8::1" both come out as the latter,
// so vetted addresses can be compared as strings.
std::string AddrText(const Addr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.v4 ? AF_INET : AF_INET6, a.b.data(), buf, sizeof buf);
  return buf;
}

bool Allowed(const Addr& a, bool allow_loopback) {
  const auto& b = a.b;
  if (a.v4) {
    if (b[0] == 127) return allow_loopback;
    if (b[0] == 0 || b[0] == 10) return false;                   // 0.0.0.0/8, 10/8
    // The mask keeps the four fixed bits of the second byte: 172.20 gives 16 and is refused,
    // 172.32 gives 32 and is not.
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;        // 172.16/12
    if (b[0] == 192 && b[1] == 168) return false;                // 192.168/16
    if (b[0] == 169 && b[1] == 254) return false;                // link-local
    // Covers second bytes 64 to 127, whose top two bits are 01.
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;        // shared 100.64/10
    if (b[0] >= 224) return false;                               // multicast, 240/4, broadcast
    return true;
  }
  static constexpr std::array<uint8_t, 16> kZero{}, kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (b == kOne) return allow_loopback;
  if (b == kZero) return false;
  // The lowest bit of the first byte is ignored, so both fc and fd match; the next test likewise
  // spans fe80 to febf.
  if ((b[0] & 0xfe) == 0xfc) return false;                // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if (b[0] == 0xff) return false;                          // multicast
  return true;
}

// Other 3xx codes, such as 304, are handed to the caller as ordinary responses.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// A first sieve by name, before any lookup; Get still judges the addresses of names that pass. The
// suffixes begin with a dot, so "mylocalhost" is not mistaken for a subdomain of localhost.
// Permitting loopback lifts the localhost rule but not the others.
bool IsBlockedHostname(std::string_view host, bool allow_loopback) {
  const std::string h = CleanHost(host);
  if (h.empty()) return true;
  if (!allow_loopback && (h == "localhost" || EndsWith(h, ".localhost"))) return true;
  return EndsWith(h, ".local") || EndsWith(h, ".internal") || EndsWith(h, ".home.arpa");
}

bool IsAllowedAddr(std::string_view ip, bool allow_loopback) {
  auto a = ParseAddr(ip);
  return a && Allowed(*a, allow_loopback);
}

Resolver SystemResolver() {
  return [](const std::string& host) -> Result<std::vector<std::string>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
      return Fail(Error::New(fmt::format("lookup {}: {}", host, gai_strerror(rc))));
    std::vector<std::string> out;
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (p->ai_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
      else if (p->ai_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
      else
        continue;
      // Repeats are dropped while the system's order of preference is kept.
      if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
    }
    freeaddrinfo(res);
    return out;
  };
}

SafeClient::SafeClient(SafeClientOptions o) : o_(std::move(o)) {
  // Filled in once here, so Get can call the resolver without testing it.
  if (!o_.resolver) o_.resolver = SystemResolver();
}

// The request is taken by value because a redirect rewrites its URL and headers for the next pass.
Result<HttpResponse> SafeClient::Get(const runtime::Context& ctx, HttpRequest req) const {
  for (int made = 0;; ++made) {
    const std::string url = req.url;
    auto fail = [&](std::string_view why) { return Fail(Error::New(fmt::format("GET {}: {}", url, why))); };
    if (ctx.Done()) return Fail(*ctx.Err());
    auto u = httpcurl::SplitUrl(url);
    if (!u) return fail("invalid URL");
    // Runs on every pass, so a redirect to another scheme, to a URL with credentials or to a
    // blocked name is refused just like a first request.
    if ((u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->has_credentials ||
        IsBlockedHostname(u->host, o_.allow_loopback))
      return fail(kSSRFBlocked);
    std::string host = u->host;
    // "[::1]" becomes "::1", the form that the exclusion callback, the resolver and the address
    // text work with.
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (o_.excluded && o_.excluded(host)) return fail("target host is excluded");

    // Vet the target once; curl then connects only to what was vetted.
    std::vector<std::string> vetted;
    // An address in the URL needs no lookup; it is judged directly and becomes the sole vetted
    // entry.
    const bool literal = ParseAddr(host).has_value();
    if (literal) {
      auto a = ParseAddr(host);
      if (!Allowed(*a, o_.allow_loopback)) return fail(kSSRFBlocked);
      vetted.push_back(AddrText(*a));
    } else {
      auto addrs = o_.resolver(host);
      if (!addrs) return fail(addrs.error().message());
      if (addrs->empty()) return fail(fmt::format("lookup {}: no addresses", host));
      for (const auto& s : *addrs) {
        auto a = ParseAddr(s);
        // One internal answer refuses the whole name: a mixed answer is
        // how a rebinding name slips an internal address in.
        if (!a || !Allowed(*a, o_.allow_loopback)) return fail(kSSRFBlocked);
        if (std::find(vetted.begin(), vetted.end(), AddrText(*a)) == vetted.end()) vetted.push_back(AddrText(*a));
      }
    }

    auto timeout = o_.request_timeout;
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - ctx.clock().Now());
      // Less than a millisecond left is cut to 0, and libcurl reads a timeout of 0 as no limit, so
      // this case must end here.
      if (left <= std::chrono::milliseconds(0)) return Fail(runtime::kDeadlineExceeded);
      // With 8000 ms configured and 3000 left, the request gets 3000, and the connect timeout
      // below shrinks with it.
      timeout = std::min(timeout, left);
    }

    httpcurl::Request hr;
    hr.url = url;
    hr.header_lines.push_back(fmt::format("User-Agent: {}", kUserAgent));
    for (const auto& [k, v] : req.headers) hr.header_lines.push_back(k + ": " + v);
    httpcurl::Options opts;
    opts.timeout = timeout;
    opts.connect_timeout = std::min(timeout, o_.connect_timeout);
    // Every socket is checked once more against what was vetted (this also
    // turns proxies and connection reuse off).
    opts.admit_address = [&](std::string_view ip) {
      // The address is parsed and written out again so that an IPv4-mapped form matches its vetted
      // IPv4 text.
      auto a = ParseAddr(ip);
      return a && Allowed(*a, o_.allow_loopback) && std::find(vetted.begin(), vetted.end(), AddrText(*a)) != vetted.end();
    };
    if (!literal) {
      std::string entry = fmt::format("{}:{}:", host, u->port);
      for (size_t i = 0; i < vetted.size(); ++i) {
        const bool v6 = vetted[i].find(':') != std::string::npos;
        if (i > 0) entry += ',';
        if (v6) entry += '[';
        entry += vetted[i];
        if (v6) entry += ']';
      }
      opts.resolve.push_back(std::move(entry));
    }
    HttpResponse out;
    bool asked = false, keep = true;
    opts.body_sink = [&](const httpcurl::BodyPiece& p) {
      if (IsRedirect(p.status)) return false;  // a redirect's body is never read
      // The caller is asked at the first piece of the body, and the answer holds for the rest of
      // the transfer.
      if (!asked) {
        asked = true;
        if (req.want_body) keep = req.want_body(p.status, std::string(p.content_type));
      }
      if (!keep) return false;
      // The inner min keeps the unsigned difference from wrapping. With max_body 10 and 8 bytes
      // held, room is 2: a piece of 5 adds 2 bytes, sets cut and stops. A body that ends exactly
      // at the limit is not marked as cut.
      const size_t room = req.max_body - std::min(req.max_body, out.body.size());
      out.body.append(p.data.substr(0, std::min(p.data.size(), room)));
      if (p.data.size() > room) {
        out.cut = true;
        return false;
      }
      return true;
    };
    httpcurl::Outcome r = httpcurl::Perform(ctx, hr, opts);
    if (r.failure == httpcurl::Failure::kStart) return fail("cannot start a transfer");
    if (r.failure != httpcurl::Failure::kNone) {
      // A refused address is reported ahead of the general failure it causes, so the caller sees
      // the policy and not a connection error. Cancellation comes next, as it too would otherwise
      // look like a transport fault.
      if (!r.first_refused.empty()) return fail(kSSRFBlocked);
      if (ctx.Done()) return Fail(*ctx.Err());
      return fail(r.detail.empty() ? r.error : r.detail);
    }
    // A redirect status without a target falls through and is returned as the response, with an
    // empty body.
    if (IsRedirect(r.status) && !r.redirect_url.empty()) {
      // made counts from 0: the fourth redirect arrives with made = 3 and is followed, the fifth
      // with made = 4 and is refused.
      if (made + 1 >= kMaxRequests) return fail(kTooManyRedirects);
      req.url = r.redirect_url;
      // Credentials and the page's own address never follow a redirect.
      std::erase_if(req.headers, [](const auto& kv) {
        std::string k = kv.first;
        std::transform(k.begin(), k.end(), k.begin(), [](unsigned char ch) { return std::tolower(ch); });
        return k == "cookie" || k == "authorization" || k == "referer";
      });
      continue;
    }
    out.status = r.status;
    // The first Content-Type wins; with none, the field stays empty.
    for (const auto& [k, v] : r.headers) {
      if (textutil::EqualFoldAscii(k, "content-type")) {
        out.content_type = std::string(textutil::TrimSpace(v));
        break;
      }
    }
    out.final_url = url;
    return out;
  }
}

}  // namespace kivo::builtinpreview
