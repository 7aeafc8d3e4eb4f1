// Waiting for a service we started to become ready: the readiness check
// runs at once and then every 50 ms, and also at once whenever the socket
// file appears in its directory (the service creates it when it starts to
// listen), so a start is not kept waiting up to a whole tick after the
// service could already answer. A short burst of quick re-checks follows
// that event, as the socket exists a moment before the service accepts.
// Without inotify it is the plain 50 ms poll.
//
// Thread-safety: one wait per call; nothing shared.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::cli {

// Runs `ready` until it answers true (Ok), fails (its error) or `ctx` ends
// (the context's error).
Status WaitForSocketReady(const runtime::Context& ctx, const std::string& socket_path,
                          const std::function<Result<bool>()>& ready);

}  // namespace kivo::cli
