// Client: the HTTP client of the pairing-code rendezvous service.
//
// Three calls, each one POST of a small JSON object: create a code for a
// ticket ("/v1/web-pairings"), resolve a code to its ticket (".../resolve")
// and consume a code so it can no longer be resolved (".../consume"). Every
// failure of the service is a rendezvous Error (rendezvous.h) with one of
// its five reasons; the end of the caller's context passes through as the
// context's own error. Nothing is retried; the HTTP client's 10-second
// time-out bounds each call.
//
// The service URL must be https: the code and the ticket it maps to are
// secrets. Plain http is accepted only for a loopback host (a service on
// the same machine, as in tests).
//
// Thread-safety: a Client is immutable after construction and may be used
// by many threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/relayclient/http.h"
#include "internal/rendezvous/rendezvous.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::rendezvous {

// The service used when no rendezvous URL is configured.
inline constexpr std::string_view kDefaultURL = "https://pair.kivo.app";

inline constexpr std::string_view kCreatePath = "/v1/web-pairings";
inline constexpr std::string_view kResolvePath = "/v1/web-pairings/resolve";
inline constexpr std::string_view kConsumePath = "/v1/web-pairings/consume";

// The HTTP client under every call.
struct HTTPClient {
  std::shared_ptr<relayclient::Transport> transport;  // empty: libcurl
  std::chrono::milliseconds timeout{10'000};          // overall, per call
};

class Client {
 public:
  // A client of the service at `url` (every trailing "/" cut) with the
  // 10-second HTTP client. Fails for a URL that is not http(s), and for
  // plain http to a host that is not loopback.
  static Result<Client> NewWithURL(std::string_view url);
  // The same with the caller's HTTP client and clock (null: the system's).
  static Result<Client> New(std::string_view url, HTTPClient http, runtime::Clock* clock = nullptr);

  const std::string& URL() const { return url_; }

  Result<Code> Create(const runtime::Context& ctx, const Ticket& ticket) const;
  Result<Code> CreateRaw(const runtime::Context& ctx, std::string_view ticket_text) const;
  // A typed code that is not one fails with "incomplete" before any request.
  Result<Ticket> Resolve(const runtime::Context& ctx, std::string_view typed_code) const;
  Result<std::string> ResolveRaw(const runtime::Context& ctx, std::string_view typed_code) const;
  // Best effort: an invalid code sends nothing, and no outcome is reported.
  void Consume(const runtime::Context& ctx, std::string_view typed_code) const;

 private:
  Client(std::string url, HTTPClient http, runtime::Clock* clock)
      : url_(std::move(url)), http_(std::move(http)), clock_(clock) {}
  // POSTs `request` to url_ + path; with `answer`, a 200 body is decoded
  // into it.
  Status post(const runtime::Context& ctx, std::string_view path, const nlohmann::json& request,
              nlohmann::json* answer) const;
  Result<Code> create(const runtime::Context& ctx, std::string ticket_text) const;

  std::string url_;
  HTTPClient http_;
  runtime::Clock* clock_;
};

// Whether `url` (trailing "/" cut) may be a service URL: an http(s) URL
// with a host, and https unless the host is loopback. The error says which
// rule failed, never more of the URL.
Status ValidateURL(std::string_view url);

// --- the service's answers, decoded (exposed for the tests and the fuzz
// target). Each is nullopt when the body is not that answer.
struct CreateAnswer {
  std::string code;           // normalised "NNN-NNN"
  int64_t expires_at_ms = 0;  // above 0
};
std::optional<CreateAnswer> DecodeCreateAnswer(const nlohmann::json& body);
// The "ticket" member as it is ("" when absent).
std::optional<std::string> DecodeResolveAnswer(const nlohmann::json& body);
// The body as a JSON document, as post reads it.
std::optional<nlohmann::json> DecodeBody(std::string_view body);

// The local end of a code created at `start` and answered at `arrival` with
// the service's expiry: the time left is held between 5 s and 300 s, and
// the end is never later than 300 s after the start.
runtime::TimePoint LocalDeadline(runtime::TimePoint start, runtime::TimePoint arrival, int64_t expires_at_ms);

}  // namespace kivo::rendezvous
