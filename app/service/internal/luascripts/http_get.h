// One HTTP GET chain for the installer's fetches, over the shared libcurl
// client (internal/httpcurl): redirects are followed by hand, each judged
// by a policy before it is made, at most four of them; the body is cut at
// its limit + 1 byte so that the caller can tell a body that is too long; a
// body whose declared length is over the limit is refused before any of it
// is read; the whole chain has one time limit and ends early when the
// context ends. The body is kept in memory (small answers) or handed to a
// sink piece by piece as it arrives (downloads, which never sit in memory).
//
// Thread-safety: safe from several threads; each call is independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/runtime/context.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::luascripts {

// How a redirect target is judged; the error when refused. When the chain
// already holds its five requests, or a target does not parse, the policy
// is asked about an empty URL (no scheme) and its error ends the chain.
using RedirectPolicy = std::function<std::optional<Error>(const urlparse::Url& to)>;

// Takes a 200 answer's body piece by piece; at most limit + 1 bytes reach it
// in all. Its error stops the transfer and is the response's error.
using BodySink = std::function<Status(std::string_view piece)>;

struct Response {
  long status = 0;    // 0: no status (transport failure)
  std::string body;   // without a sink
  uint64_t size = 0;  // bytes of the body taken (kept, or given to the sink)
  std::optional<Error> error;
};

struct RequestShape {
  std::string user_agent = "kivo-plugin-installer";
  runtime::Duration timeout = std::chrono::seconds(120);
};

Response Get(const runtime::Context& ctx, std::string url, size_t limit, const std::vector<std::string>& headers,
             const RedirectPolicy& policy, const RequestShape& shape = {}, const BodySink& sink = nullptr);

}  // namespace kivo::luascripts
