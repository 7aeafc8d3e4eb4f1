// One HTTP exchange on libcurl, shared by the program's HTTP clients (the
// relay client's transport, the overlay's DERP-map getter), which each
// map its outcome to their own errors.
//
// What every exchange does: curl is initialised once per process; no
// signals; only http and https; the body is kept up to a limit and the
// transfer stops once more arrives (or, with a body sink, handed on piece
// by piece and never kept); the context's end aborts the transfer and its
// deadline bounds it; the header lines and the status line's reason phrase
// of the last answer (after redirects or a 100 Continue) are kept. The rest
// is what the options ask for.
//
// Thread-safety: Perform may be called from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/runtime/context.h"

namespace kivo::httpcurl {

struct Request {
  std::string method = "GET";  // "GET", "HEAD", or sent as a custom method
  std::string url;
  // Sent as given; a name with an empty value and no colon removes that
  // header of curl's own ("Accept:").
  std::vector<std::string> header_lines;
  // A body to upload (methods other than GET and HEAD).
  std::optional<std::span<const uint8_t>> body;
  // Without a body, POST and PUT send an empty one with its length.
};

// kStart: no request could be made at all (curl gave no handle).
enum class Failure { kNone, kStart, kTimeout, kDNS, kTLS, kOther };

struct Timing {
  int64_t connections = 0;
  // curl's cumulative counters, in microseconds from the start; -1: unknown.
  std::chrono::microseconds dns{-1}, connect{-1}, tls{-1}, pretransfer{-1}, first_byte{-1}, total{-1};
};

// One piece of an answer's body as it arrives, for a body sink.
struct BodyPiece {
  int status = 0;                // the answer's status
  int64_t declared_length = -1;  // its Content-Length; -1: none
  std::string_view data;
};

struct Options {
  size_t body_limit = 4096;
  // Set: every piece of the body goes here instead of into Outcome::body,
  // and body_limit does not apply; the sink bounds what it takes. Returning
  // false stops the transfer on purpose: the outcome then has `stopped` set
  // and no failure. Without redirects followed, a redirect's own body
  // reaches the sink too (its status tells it apart).
  std::function<bool(const BodyPiece&)> body_sink;
  // Redirects: followed only when set, at most `max_redirects`, and only
  // onto the listed protocols ("https").
  bool follow_redirects = false;
  long max_redirects = 10;
  std::string redirect_protocols;
  std::chrono::milliseconds timeout{0};  // 0: only the context's deadline
  std::optional<std::chrono::milliseconds> connect_timeout;  // absent: curl's default
  // TCP keep-alive probes after this long idle; absent: none.
  std::optional<std::chrono::seconds> keepalive_idle;
  // Set: no proxy, a fresh connection, and a socket only to the addresses
  // this admits (each address curl is about to connect to is asked).
  std::function<bool(std::string_view ip)> admit_address;
  std::vector<std::string> resolve;  // "host:port:addr[,addr]" for curl's resolver
  std::string ca_file;               // empty: the system's authorities
  Timing* timing = nullptr;
};

struct Outcome {
  Failure failure = Failure::kNone;
  std::string error;  // curl's text of the failure
  // The last answer's status, also when the transfer failed after it
  // began (a body broken off); 0: no answer at all.
  int status = 0;
  std::string reason;  // the status line's reason phrase, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // values untrimmed but for leading blanks
  std::string body;     // at most body_limit bytes
  bool cut = false;     // more than body_limit arrived
  bool stopped = false;  // the body sink stopped the transfer
  // Without redirects followed: where a redirect answer points, resolved
  // against the request's URL; empty when the answer is no redirect.
  std::string redirect_url;
  // With admit_address: whether any address was admitted, and the first
  // one refused ("invalid" for one that had no text).
  bool any_admitted = false;
  std::string first_refused;
};

Outcome Perform(const runtime::Context& ctx, const Request& req, const Options& opts);

}  // namespace kivo::httpcurl
