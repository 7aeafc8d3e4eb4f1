// The configuration file watch: a change of config.toml (any kind: write,
// rename over it, removal) restarts a 150 ms debounce, after which the
// manager reloads the file and calls its change hook. Other files in the
// directory are ignored.
//
// Thread-safety: WatchConfig runs on its caller's task until the context
// ends; the reload runs on the clock's timer thread.
#pragma once

#include <functional>

#include "internal/base/error.h"
#include "internal/localconfig/manager.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::host {

inline constexpr runtime::Duration kConfigDebounce = std::chrono::milliseconds(150);

// Fails at once when the directory of the file cannot be watched.
// `watching`, when given, runs once the watch is in place (or has failed),
// so a caller can announce readiness only after edits will be seen.
Status WatchConfig(const runtime::Context& ctx, localconfig::Manager& m,
                   runtime::Clock& clock = runtime::SystemClock(), const std::function<void()>& watching = {});

}  // namespace kivo::host
