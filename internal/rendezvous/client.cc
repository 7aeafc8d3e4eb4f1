/*
 * Trades pairing tickets for short codes and back, one JSON POST per call, and reduces the
 * service's failures to a Reason. The public calls normalise a code or encode a ticket and hand it
 * to post, which maps transport failures and statuses to reasons and parses a 200 body strictly;
 * the free Decode functions then check its members. The URL is checked once, in New, so the calls
 * can append their path to url_ directly. Creating a code reads the clock before and after the
 * request, because LocalDeadline needs both times.
 */
#include "internal/rendezvous/client.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"
#include "internal/relayclient/client.h"
#include "internal/urlparse/http_url.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::rendezvous {

namespace {

// Answers are small; a longer body is no answer of this service.
constexpr size_t kMaxAnswer = 65'536;
constexpr auto kMaxLifetime = std::chrono::seconds(300);
// Must stay at or below kMaxLifetime, as std::clamp in LocalDeadline requires.
constexpr auto kMinLifetime = std::chrono::seconds(5);
// Far beyond any expiry worth honouring (the deadline is capped at 300 s
// anyway), and small enough to stay a valid time point.
constexpr double kMaxExpiresMs = 4e15;

// The error is built from the reason alone, so nothing of the request or the reply can reach its
// text.
std::unexpected<base::Error> Failed(Reason r) { return base::Fail(Error{std::string(r)}.ToBase()); }

}  // namespace

Result<Client> Client::NewWithURL(std::string_view url) { return New(url, HTTPClient{}, nullptr); }

Status ValidateURL(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  auto parsed = urlparse::ParseHttpUrl(url);
  if (!parsed) return base::Fail(base::Error::New("rendezvous: the service URL must be an http(s) URL"));
  // The code and the ticket it maps to are secrets: they cross a network
  // only inside TLS.
  if (parsed->scheme != "https" && !urlparse::IsLoopbackHost(parsed->Hostname())) {
    return base::Fail(base::Error::New("rendezvous: the service URL must be https (http only on loopback)"));
  }
  return Ok();
}

Result<Client> Client::New(std::string_view url, HTTPClient http, runtime::Clock* clock) {
  if (auto s = ValidateURL(url); !s) return base::Fail(s.error());
  std::string base(url);
  while (base.ends_with('/')) base.pop_back();
  if (!http.transport) http.transport = relayclient::CurlTransport();
  // A clock passed in is kept as a plain pointer and must outlive the client and its copies.
  return Client(std::move(base), std::move(http), clock ? clock : &runtime::SystemClock());
}

Status Client::post(const runtime::Context& ctx, std::string_view path, const nlohmann::json& request,
                    nlohmann::json* answer) const {
  relayclient::Request req;
  req.method = "POST";
  req.url = url_ + std::string(path);
  req.headers.Set("Content-Type", "application/json");
  std::string body = jsonutil::Dump(request);
  req.body = std::make_shared<const std::vector<uint8_t>>(body.begin(), body.end());
  relayclient::ExchangeOptions opts;
  // Without an answer wanted the body is not read at all.
  opts.max_body = answer ? kMaxAnswer : 0;
  opts.timeout = http_.timeout;
  auto resp = http_.transport->Exchange(ctx, req, opts);
  if (!resp) {
    // A context that ended also makes the exchange fail, so it is asked first; otherwise the
    // caller's own cancel would be reported as an unavailable service.
    if (auto e = ctx.Err()) return base::Fail(*e);
    return Failed(kUnavailable);
  }
  // Nothing but 200 is a success: a 201 or a redirect falls to the default, whatever its body
  // says.
  switch (resp->status) {
    case 200: break;
    case 400: return Failed(kIncomplete);
    case 404: case 409: return Failed(kExpired);
    case 429: return Failed(kRateLimited);
    default: return Failed(kUnavailable);
  }
  // Returns ahead of the size test, since without an answer the limit was set to 0.
  if (!answer) return Ok();
  if (resp->body_over_limit) return Failed(kUnavailable);
  auto doc = DecodeBody(resp->body);
  if (!doc) return Failed(kUnavailable);
  *answer = std::move(*doc);
  return Ok();
}

Result<Code> Client::create(const runtime::Context& ctx, std::string ticket_text) const {
  // Taken before the request goes out, so time spent waiting for the answer counts against the 300
  // seconds.
  const runtime::TimePoint start = clock_->Now();
  nlohmann::json got;
  if (auto s = post(ctx, kCreatePath, nlohmann::json{{"ticket", std::move(ticket_text)}}, &got); !s) {
    return base::Fail(s.error());
  }
  const runtime::TimePoint arrival = clock_->Now();
  auto a = DecodeCreateAnswer(got);
  if (!a) return Failed(kUnavailable);
  return Code{std::move(a->code), LocalDeadline(start, arrival, a->expires_at_ms)};
}

Result<Code> Client::Create(const runtime::Context& ctx, const Ticket& ticket) const {
  return create(ctx, ticket.Encode());
}

Result<Code> Client::CreateRaw(const runtime::Context& ctx, std::string_view ticket_text) const {
  return create(ctx, std::string(ticket_text));
}

Result<std::string> Client::ResolveRaw(const runtime::Context& ctx, std::string_view typed_code) const {
  auto code = NormalizeCode(typed_code);
  if (!code) return Failed(kIncomplete);
  nlohmann::json got;
  if (auto s = post(ctx, kResolvePath, nlohmann::json{{"code", *code}}, &got); !s) return base::Fail(s.error());
  auto ticket = DecodeResolveAnswer(got);
  if (!ticket) return Failed(kUnavailable);
  return std::move(*ticket);
}

Result<Ticket> Client::Resolve(const runtime::Context& ctx, std::string_view typed_code) const {
  auto text = ResolveRaw(ctx, typed_code);
  if (!text) return base::Fail(text.error());
  auto t = ParseTicket(*text);
  // The parser's own error is dropped in favour of the bare reason, which keeps ticket text out of
  // it.
  if (!t) return Failed(kInvalid);
  return std::move(*t);
}

// The call still blocks until the service answers, the context ends or the time-out passes, though
// the outcome is discarded.
void Client::Consume(const runtime::Context& ctx, std::string_view typed_code) const {
  auto code = NormalizeCode(typed_code);
  if (!code) return;
  (void)post(ctx, kConsumePath, nlohmann::json{{"code", *code}}, nullptr);
}

std::optional<nlohmann::json> DecodeBody(std::string_view body) {
  auto doc = jsonutil::ParseStrict(body, {.max_bytes = kMaxAnswer, .max_depth = 16});
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

std::optional<CreateAnswer> DecodeCreateAnswer(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  auto c = body.find("code");
  auto x = body.find("expiresAtMs");
  if (c == body.end() || !c->is_string() || x == body.end() || !x->is_number()) return std::nullopt;
  auto code = NormalizeCode(c->get_ref<const std::string&>());
  if (!code) return std::nullopt;
  int64_t ms = 0;
  // The fraction is cut first, so 0.5 becomes 0 and is refused. The cap comes before the cast
  // because converting a double outside the int64_t range is undefined; 1e300 becomes 4e15.
  if (x->is_number_float()) {
    double d = std::trunc(x->get<double>());
    if (!(d > 0)) return std::nullopt;
    ms = static_cast<int64_t>(std::min(d, kMaxExpiresMs));
  } else if (x->is_number_unsigned()) {
    // Capped before the cast as well: 18446744073709551615 would otherwise turn into -1.
    ms = static_cast<int64_t>(std::min<double>(static_cast<double>(x->get<uint64_t>()), kMaxExpiresMs));
  } else {
    ms = std::min<int64_t>(x->get<int64_t>(), static_cast<int64_t>(kMaxExpiresMs));
  }
  if (ms <= 0) return std::nullopt;
  return CreateAnswer{std::move(*code), ms};
}

std::optional<std::string> DecodeResolveAnswer(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  auto t = body.find("ticket");
  // A missing or null ticket is an empty text, not a broken answer. ResolveRaw then succeeds with
  // "", while Resolve fails with kInvalid when the text does not parse.
  if (t == body.end() || t->is_null()) return std::string();
  if (!t->is_string()) return std::nullopt;
  return t->get<std::string>();
}

// The expiry is in the service's time and the arrival in local time, so the limits also bound what
// a clock difference can do. A service clock one hour ahead gives about 3,600 s left, which is
// held to 300 s and then cut to 300 s after the start.
runtime::TimePoint LocalDeadline(runtime::TimePoint start, runtime::TimePoint arrival, int64_t expires_at_ms) {
  auto left = runtime::FromUnixMs(expires_at_ms) - arrival;
  left = std::clamp<runtime::Duration>(left, kMinLifetime, kMaxLifetime);
  return std::min(arrival + left, start + kMaxLifetime);
}

}  // namespace kivo::rendezvous
