// The link preview's HTTP client, which must never reach this machine or
// its network on a page's behalf: every request (the first one, each
// redirect, the images) has its host checked by name, resolved once, and
// refused when any resolved address is loopback, private, link-local,
// multicast, unspecified or otherwise internal; the connection is then
// pinned to the checked addresses (curl never resolves the name again) and
// every socket curl opens is checked once more against them. No proxy,
// cookies or connection reuse; at most four redirects, followed by the
// client itself so each target is vetted; "Cookie", "Authorization" and
// "Referer" are dropped on a redirect. Bodies are cut at the request's
// byte limit; each request runs under the per-request time limit and the
// caller's context.
//
// Thread-safety: a client serves one fetch on one thread; separate clients
// share nothing but the system resolver.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/plugins/builtinpreview/enricher.h"
#include "internal/runtime/context.h"

namespace kivo::builtinpreview {

inline constexpr std::string_view kSSRFBlocked = "target blocked by SSRF policy";
inline constexpr std::string_view kTooManyRedirects = "too many redirects";
inline constexpr std::string_view kUserAgent = "kivo-smart-preview/1.0";

// A host name that is never contacted: empty, "localhost" and
// "*.localhost" (unless loopback is permitted), "*.local", "*.internal",
// "*.home.arpa"; trimmed, one trailing "." removed, case ignored.
bool IsBlockedHostname(std::string_view host, bool allow_loopback);
// Whether an IP address (text, IPv4-mapped IPv6 judged as IPv4) may be
// dialled; invalid text is refused.
bool IsAllowedAddr(std::string_view ip, bool allow_loopback);

// The system resolver: IPv4 and IPv6 answers in its order, or its error.
Resolver SystemResolver();

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  size_t max_body = 0;  // bytes kept of the body; the rest is not read
  // Asked once the final response's headers are in (status, Content-Type
  // as sent); false stops the transfer and leaves the body empty.
  std::function<bool(long status, const std::string& content_type)> want_body;
};

struct HttpResponse {
  long status = 0;
  std::string content_type;  // as sent
  std::string final_url;     // after redirects
  std::string body;
  bool cut = false;  // the body went on past max_body
};

struct SafeClientOptions {
  bool allow_loopback = false;
  std::chrono::milliseconds request_timeout{8000};
  std::chrono::milliseconds connect_timeout{5000};
  // Hosts that no request of this client contacts, redirects included.
  std::function<bool(const std::string& host)> excluded;
  Resolver resolver;  // SystemResolver() when empty
};

class SafeClient {
 public:
  explicit SafeClient(SafeClientOptions o);
  // The response, or the transport error, prefixed by "GET <url>: " (a
  // refusal reads kSSRFBlocked or kTooManyRedirects after it).
  Result<HttpResponse> Get(const runtime::Context& ctx, HttpRequest req) const;

 private:
  SafeClientOptions o_;
};

}  // namespace kivo::builtinpreview
