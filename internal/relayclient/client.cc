/*
 * Sends HTTP requests to one relay origin and checks URLs, peer origins and the access key around
 * them. DoControl or Do hands a request to SendFollowing, which walks the redirects and sends each
 * hop through SendHop; SendHop checks the origin, sets the key and calls the transport. An Attempt
 * goes down that path and brings back the key last presented, which DoControl gives to the auth
 * hook and bars from the retry. Responses may also update the learnt upload limits, the only state
 * that changes after construction, under inline_mu_.
 */
#include "internal/relayclient/client.h"

#include <charconv>

#include "internal/httpcurl/exchange.h"
#include "internal/relaycrypto/errors.h"
#include "internal/relaycrypto/ids.h"
#include "internal/textutil/utf8.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::relayclient {
namespace {

// Internal refusals of the control transport, mapped before they leave.
constexpr std::string_view kAdmissionDenied = "relay admission denied";
constexpr std::string_view kRetryNotEligible = "relay auth retry not eligible";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// scheme://host[:port] with the default port dropped; empty when the URL
// does not parse.
std::string CanonicalSchemeHostPort(const urlparse::Url& u) {
  std::string scheme = Lower(textutil::TrimSpace(u.scheme));
  std::string host = Lower(textutil::TrimSpace(u.Hostname()));
  // An IPv6 host contains colons; without brackets its last group could not be told from a port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string out = scheme + "://" + host;
  bool default_port = (scheme == "https" && u.port == "443") || (scheme == "http" && u.port == "80");
  if (!u.port.empty() && !default_port) out += ":" + u.port;
  return out;
}

std::string TrimTrailingSlashes(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Accepts a whole decimal number only: "100" gives 100, while "12x", the empty text and a value
// beyond int64 give nullopt.
std::optional<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

bool CanonicalOfficialOrigin(std::string_view origin) {
  auto n = relaycrypto::NormalizeRelayOrigin(origin);
  if (!n || *n != origin || !n->starts_with("https://")) return false;
  auto u = urlparse::Parse(*n);
  return u && u->path.empty();
}

// origin_ is declared first and so initialised first, which allow_loopback_ relies on: a loopback
// relay permits loopback storage even when the config does not ask for it. A heartbeat value of
// zero or less falls back to 25 s or 15 s.
Client::Client(Config cfg, std::string origin)
    : origin_(std::move(origin)),
      access_key_(textutil::TrimSpace(cfg.access_key)),
      access_key_provider_(std::move(cfg.access_key_provider)),
      on_auth_failure_(std::move(cfg.on_auth_failure)),
      allow_loopback_(cfg.allow_loopback_storage || IsLoopbackOrigin(origin_)),
      disable_inline_(cfg.disable_inline),
      transport_(cfg.transport ? std::move(cfg.transport) : CurlTransport()),
      control_timeout_(cfg.control_timeout),
      storage_timeout_(cfg.storage_timeout),
      logger_(std::move(cfg.logger)),
      heartbeat_interval_(cfg.heartbeat_interval.count() > 0 ? cfg.heartbeat_interval
                                                             : std::chrono::milliseconds(25'000)),
      heartbeat_timeout_(cfg.heartbeat_timeout.count() > 0 ? cfg.heartbeat_timeout
                                                           : std::chrono::milliseconds(15'000)),
      clock_(cfg.clock ? cfg.clock : &runtime::SystemClock()),
      storage_resolve_(std::move(cfg.storage_resolve)),
      ca_file_(std::move(cfg.ca_file)) {
  // No lock is needed, as no other thread can hold the object yet. ObserveInlineCapability skips
  // the inline header for such a client, so the state lasts.
  if (disable_inline_) inline_cap_ = Cap::kDisabled;
}

Result<std::shared_ptr<Client>> Client::New(Config cfg) {
  std::string base(textutil::TrimSpace(cfg.base_url));
  if (base.empty()) base = kDefaultOrigin;
  auto origin = relaycrypto::NormalizeRelayOrigin(base);
  if (!origin) return Fail(Error::Other(origin.error()));
  // Plain http only to this machine: the access key, owner signatures and
  // delivery tokens must not cross a network in clear.
  if (origin->starts_with("http://") && !IsLoopbackOrigin(*origin))
    return Fail(Error::Other(base::Error::Of(relaycrypto::kInvalidOrigin)));
  return std::shared_ptr<Client>(new Client(std::move(cfg), std::move(*origin)));
}

Status Client::ValidatePeerOrigin(std::string_view origin) const {
  auto n = relaycrypto::NormalizeRelayOrigin(origin);
  if (!n || *n != origin_) return FailRelay(0, kOriginMismatch);
  return {};
}

// The text must be canonical and equal to an entry byte for byte; an empty list accepts nothing.
// The client's own origin plays no part.
Status Client::ValidateOfficialPeerOrigin(std::string_view origin, std::span<const std::string> trusted) const {
  if (!CanonicalOfficialOrigin(origin)) return FailRelay(0, kOriginMismatch);
  for (const std::string& t : trusted) {
    if (t == origin) return {};
  }
  return FailRelay(0, kOriginMismatch);
}

// Compares scheme, host and port in canonical form, then the path by whole segments: with base
// /base, /base and /base/x pass but /basement/x does not.
bool Client::SameBoundOrigin(std::string_view url) const {
  auto o = urlparse::Parse(origin_);
  auto u = urlparse::Parse(url);
  if (!o || !u || u->host.empty()) return false;
  if (CanonicalSchemeHostPort(*o) != CanonicalSchemeHostPort(*u)) return false;
  std::string base = TrimTrailingSlashes(o->path);
  if (base.empty()) return true;
  return u->path == base || u->path.starts_with(base + "/");
}

// A provider replaces the fixed key entirely. The fixed key always counts as available, even when
// empty; requests then go out without the key header.
std::pair<std::string, bool> Client::ResolveAccessKey() const {
  if (!access_key_provider_) return {access_key_, true};
  auto [key, ok] = access_key_provider_();
  return {std::string(textutil::TrimSpace(key)), ok};
}

std::pair<int64_t, bool> Client::InlineMaxBytes() const {
  base::MutexLock l(inline_mu_);
  if (inline_cap_ == Cap::kUnknown) return {0, false};
  return {inline_cap_ == Cap::kAdvertised ? inline_max_ : 0, true};
}

std::pair<int64_t, bool> Client::DirectMaxBytes() const {
  base::MutexLock l(inline_mu_);
  if (direct_cap_ == Cap::kUnknown) return {0, false};
  return {direct_cap_ == Cap::kAdvertised ? direct_max_ : 0, true};
}

// Not final: a later response that advertises a limit turns inline back on, unless the config
// disabled it.
void Client::SetInlineDisabled() {
  base::MutexLock l(inline_mu_);
  inline_cap_ = Cap::kDisabled;
  inline_max_ = 0;
}

void Client::SetDirectDisabled() {
  base::MutexLock l(inline_mu_);
  direct_cap_ = Cap::kDisabled;
  direct_max_ = 0;
}

void Client::ObserveInlineCapability(const Response& r) {
  // A positive value is capped, so an inline header of 1000000 is stored as 65536; zero or a
  // negative value disables the mode. A missing header disables it only on a 2xx response; on
  // other statuses the state is left alone.
  auto learn = [&](std::string_view header, int64_t cap, Cap& state, int64_t& max) {
    if (!r.headers.Has(header)) {
      if (r.status >= 200 && r.status < 300) {
        state = Cap::kDisabled;
        max = 0;
      }
      return;
    }
    auto v = ParseInt64(textutil::TrimSpace(r.headers.Get(header)));
    if (!v) return;  // not a number: what was learnt stays
    if (*v > 0) {
      state = Cap::kAdvertised;
      max = std::min(*v, cap);
    } else {
      state = Cap::kDisabled;
      max = 0;
    }
  };
  base::MutexLock l(inline_mu_);
  learn("X-Kivo-Relay-Direct-Max-Bytes", kDirectCap, direct_cap_, direct_max_);
  if (!disable_inline_) learn("X-Kivo-Relay-Inline-Max-Bytes", kInlineCap, inline_cap_, inline_max_);
}

// The signature covers method, path, query and body, so all of them must be final before this
// call. The headers are set only once signing has succeeded.
Status Client::SignOwnerRequest(Request& req, const relaycrypto::Signer* signer,
                                std::span<const uint8_t> body) const {
  auto u = urlparse::Parse(req.url);
  if (!u) return FailRelay(0, kInvalidArgument);
  std::string uri = u->path.empty() ? "/" : u->path;
  if (u->has_query) uri += "?" + u->query;
  auto auth = relaycrypto::SignOwnerAuth(signer, origin_, req.method, uri, body, clock_->Now());
  if (!auth) return Fail(Error::Other(auth.error()));
  req.headers.Set("X-Kivo-PubKey", auth->public_key);
  req.headers.Set("X-Kivo-Timestamp", auth->timestamp);
  req.headers.Set("X-Kivo-Nonce", auth->nonce);
  req.headers.Set("X-Kivo-Sig", auth->signature);
  return {};
}

// The key is resolved anew for each hop, and only after the URL has passed the origin check. The
// errors raised here before the exchange mean that this hop sent nothing.
Result<Response> Client::SendHop(const runtime::Context& ctx, Request& req, Attempt& a, size_t max_body,
                                 ExchangeTiming* timing) {
  if (!SameBoundOrigin(req.url)) {
    StripRelayHeaders(req.headers);
    return FailRelay(0, kOriginMismatch);
  }
  auto [key, ok] = ResolveAccessKey();
  if (!ok) {
    req.headers.Del("X-Kivo-Relay-Key");
    return Fail(Error::Other(base::Error::New(std::string(kAdmissionDenied))));
  }
  if (a.has_retry_reject && (key.empty() || key == a.retry_reject_key)) {
    req.headers.Del("X-Kivo-Relay-Key");
    return Fail(Error::Other(base::Error::New(std::string(kRetryNotEligible))));
  }
  a.presented = key;
  // The request object is reused across redirects, so a header set by the previous hop has to go
  // when the key is now empty.
  if (key.empty()) {
    req.headers.Del("X-Kivo-Relay-Key");
  } else {
    req.headers.Set("X-Kivo-Relay-Key", key);
  }
  ExchangeOptions opts{.max_body = max_body, .timeout = control_timeout_, .ca_file = ca_file_, .timing = timing};
  return transport_->Exchange(ctx, req, opts);
}

// Takes the request by value: URL, method and body change along the redirects, and DoControl's
// retry must start again from the originals.
Result<Response> Client::SendFollowing(const runtime::Context& ctx, Request req, Attempt& a, size_t max_body,
                                       ExchangeTiming* timing) {
  // Counts requests sent. Redirect answers to the first and second may be followed; one to the
  // third is refused, so at most three requests go out.
  for (int requests = 1;; ++requests) {
    auto r = SendHop(ctx, req, a, max_body, timing);
    if (!r || !IsRedirect(r->status) || !r->headers.Has("Location")) return r;
    auto target = httpcurl::ResolveUrl(req.url, r->headers.Get("Location"));
    // At most two redirects, never out of the origin.
    if (requests > 2 || !target || !SameBoundOrigin(*target)) {
      StripRelayHeaders(req.headers);
      return FailRelay(0, kOriginMismatch);
    }
    req.url = *target;
    // 303 turns the request into a GET whatever its method, 301 and 302 only a POST, and the body
    // is dropped with the method. 307 and 308 keep both, which needs a body that can be sent
    // twice.
    if (r->status == 303 || ((r->status == 301 || r->status == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.reset();
      req.headers.Del("Content-Type");
    } else if (req.body && !req.replayable) {
      return FailRelay(0, kUnavailable);
    }
  }
}

// The order matters: the admission refusal is not a relay error and, unless matched first, would
// lose its diagnostic. Relay errors pass unchanged, then a finished context outranks what the
// transport reported. Cancellation and deadline errors are kept; the rest becomes kUnavailable.
Error Client::MapControlSendError(const runtime::Context& ctx, const Error& e) const {
  if (!e.is_relay() && e.other()->message() == kAdmissionDenied)
    return Error::Relay(0, kUnavailable, kDiagAuthUnavailable);
  if (e.is_relay()) return e;
  if (auto ce = ctx.Err()) return Error::Other(*ce);
  if (e.other()->Is(runtime::kCanceled) || e.other()->Is(runtime::kDeadlineExceeded)) return e;
  return Error::Relay(0, kUnavailable);
}

Result<Response> Client::Do(const runtime::Context& ctx, Request req, size_t max_body) {
  Attempt a;
  auto r = SendFollowing(ctx, std::move(req), a, max_body, nullptr);
  if (!r) return Fail(MapControlSendError(ctx, r.error()));
  ObserveInlineCapability(*r);
  return r;
}

Result<Response> Client::DoControl(const runtime::Context& ctx, Request req, size_t max_body,
                                   std::vector<LogAttr>* timing) {
  auto attempt = [&](Attempt& a, const char* label) -> Result<Response> {
    if (timing == nullptr) return SendFollowing(ctx, req, a, max_body, nullptr);
    ExchangeTiming t;
    auto t0 = clock_->Now();
    auto r = SendFollowing(ctx, req, a, max_body, &t);
    auto t1 = clock_->Now();
    std::string result = (!r || r->status >= 400) ? "failed" : "succeeded";
    // Cancellation outranks the outcome, even a response that arrived; an expired deadline does
    // not.
    if (ctx.Err() && ctx.Err()->Is(runtime::kCanceled)) result = "cancelled";
    std::vector<LogAttr> attrs = {{"relay_step", "transfer_create_http"},
                                  {"result", result},
                                  {"http_attempt", label},
                                  DurationAttr("duration_us", t1 - t0)};
    if (r) attrs.push_back({"http_status", std::to_string(r->status)});
    if (t.connections >= 0 && r) {
      attrs.push_back({"connection_reused", t.connections == 0 ? "true" : "false"});
      if (t.connections > 0) {
        if (t.dns.count() >= 0) attrs.push_back(DurationAttr("dns_us", t.dns));
        if (t.connect.count() >= 0) attrs.push_back(DurationAttr("tcp_us", t.connect));
        if (t.tls.count() >= 0) attrs.push_back(DurationAttr("tls_us", t.tls));
      }
      if (t.first_byte >= t.request_written && t.request_written.count() >= 0)
        attrs.push_back(DurationAttr("response_wait_us", t.first_byte - t.request_written));
    }
    if (logger_) logger_->Log(LogLevel::kDebug, kLogSend, attrs);
    return r;
  };

  Attempt first;
  auto r = attempt(first, "1");
  if (!r) return Fail(MapControlSendError(ctx, r.error()));
  // A 401 that cannot be retried ends here too: no hook is set, or the body can be sent only once.
  // The hook is then not called.
  if (r->status != 401 || !on_auth_failure_ || (req.body && !req.replayable)) {
    ObserveInlineCapability(*r);
    return r;
  }
  auto h0 = clock_->Now();
  bool refreshed = on_auth_failure_(ctx, first.presented);
  if (timing != nullptr) timing->push_back(DurationAttr("auth_refresh_us", clock_->Now() - h0));
  // The hook declined. If a key can still be had, the caller gets the 401 itself, body included;
  // if not, the failure is reported as missing authentication.
  if (!refreshed) {
    if (ResolveAccessKey().second) return r;
    return FailRelay(0, kUnavailable, kDiagAuthUnavailable);
  }
  // From here r is only the fallback for a retry that never goes out; it keeps status and headers
  // but no body.
  r->body.clear();
  Attempt second{.has_retry_reject = true, .retry_reject_key = first.presented};
  auto r2 = attempt(second, "2");
  if (r2) {
    ObserveInlineCapability(*r2);
    return r2;
  }
  // SendHop found no different key to present, so the first 401 is returned as the result instead
  // of a send failure.
  if (!r2.error().is_relay() && r2.error().other()->message() == kRetryNotEligible) {
    ObserveInlineCapability(*r);
    return r;
  }
  return Fail(MapControlSendError(ctx, r2.error()));
}

void Client::LogSendStep(const runtime::Context& ctx, std::string_view step, std::string_view result,
                         const Error* err, std::vector<LogAttr> attrs) const {
  relayclient::LogSendStep(ctx, logger_.get(), step, result, err, std::move(attrs));
}

}  // namespace kivo::relayclient
