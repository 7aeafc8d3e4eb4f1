// One HTTP GET chain for the installer's fetches (libcurl): redirects are
// followed by hand, each judged by a policy before it is made, at most four
// of them; the body is cut at its limit + 1 byte so that the caller can
// tell a body that is too long; the whole chain has one time limit and
// ends early when the context ends.
//
// Thread-safety: safe from several threads; each call is independent.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/runtime/context.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::luascripts {

// How a redirect target is judged; the error when refused. When the chain
// already holds its five requests, or a target does not parse, the policy
// is asked about an empty URL (no scheme) and its error ends the chain.
using RedirectPolicy = std::function<std::optional<Error>(const urlparse::Url& to)>;

struct Response {
  long status = 0;  // 0: no status (transport failure)
  std::string body;
  std::optional<Error> error;
};

struct RequestShape {
  std::string user_agent = "kivo-plugin-installer";
  runtime::Duration timeout = std::chrono::seconds(120);
};

Response Get(const runtime::Context& ctx, std::string url, size_t limit, const std::vector<std::string>& headers,
             const RedirectPolicy& policy, const RequestShape& shape = {});

}  // namespace kivo::luascripts
