// One HTTP exchange on libcurl, shared by the program's HTTP clients (the
// relay client's transport, the overlay's DERP-map getter, the plug-in
// sources, the link preview's guarded client, the desktop's update
// transfers), which each map its outcome to their own errors. No other code
// calls libcurl's transfer functions.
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

// kStart: no request could be made at all (libcurl could not be loaded or
// gave no handle).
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
  std::string_view content_type;  // its Content-Type as sent; empty: none
  std::string_view data;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Options {
  size_t body_limit = 4096;
  // Set: every piece of the body goes here instead of into Outcome::body,
  // and body_limit does not apply; the sink bounds what it takes. Returning
  // false stops the transfer on purpose: the outcome then has `stopped` set
  // and no failure. Without redirects followed, a redirect's own body
  // reaches the sink too (its status tells it apart).
  std::function<bool(const BodyPiece&)> body_sink;
  // Set: called once the headers of each answer that is not a 1xx have
  // arrived, before its body, with its status and header lines (values as
  // in Outcome::headers). Returning false stops the transfer on purpose, as
  // a body sink's false does.
  std::function<bool(int status, const HeaderList& headers)> on_headers;
  // Set: polled while the transfer runs; true stops it as the context's
  // end does (Outcome::aborted).
  std::function<bool()> abort;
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
  // Set: the hosts no proxy the environment names is used for (curl's
  // NOPROXY list); admit_address already turns proxies off.
  std::optional<std::string> no_proxy;
  std::string ca_file;               // empty: the system's authorities
  Timing* timing = nullptr;
};

struct Outcome {
  Failure failure = Failure::kNone;
  std::string error;   // curl's text of the failure
  std::string detail;  // curl's longer account of it, when it gave one
  // The context's end or Options::abort stopped the transfer.
  bool aborted = false;
  // The last answer's status, also when the transfer failed after it
  // began (a body broken off); 0: no answer at all.
  int status = 0;
  std::string reason;  // the status line's reason phrase, as sent
  HeaderList headers;  // values untrimmed but for leading blanks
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

// An absolute URL taken apart by libcurl's own parser, so that a caller
// judges exactly the host and port an exchange will contact. Absent: not a
// URL libcurl accepts.
struct UrlParts {
  std::string scheme;
  std::string host;  // as written; an IPv6 literal keeps its brackets
  long port = 0;       // the scheme's default when none is written
  bool has_credentials = false;  // a user or password is written
  std::string url;  // the whole URL in libcurl's normal written form
};
std::optional<UrlParts> SplitUrl(const std::string& url);

// `reference` (a Location header's value, say) resolved against the
// absolute URL `base`; absent when either is not a URL libcurl accepts.
// With `escape`, characters a URL cannot hold (spaces, say) in the
// reference are percent-encoded first, as browsers do for links in pages.
std::optional<std::string> ResolveUrl(const std::string& base, const std::string& reference, bool escape = false);

}  // namespace kivo::httpcurl
