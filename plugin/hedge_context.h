// The hedge view (64 hex digits) of a hedged clip, carried by the context
// of its direct copy: the engine's hedged send sets it so that the session
// marks the clip's header hedged, and the session's receive sets it so that
// the engine claims the hedge for that copy.
//
// Thread-safety: contexts are immutable; any thread.
#pragma once

#include <memory>
#include <string>

#include "internal/runtime/context.h"

namespace kivo::plugin {

inline const runtime::ContextKey<std::string> hedgeContextKey;

inline runtime::Context WithHedge(const runtime::Context& parent, std::string view) {
  return hedgeContextKey.With(parent, std::make_shared<const std::string>(std::move(view)));
}
// Empty when the context carries none.
inline std::string HedgeViewOf(const runtime::Context& ctx) {
  auto v = hedgeContextKey.Get(ctx);
  return v ? *v : std::string();
}

}  // namespace kivo::plugin
