// The live permission check of a direct-first send, made again before
// every step that moves data (an offer, a chunk, the relay copy's transfer
// and chunks): the peer must still be trusted as when the session began
// with sync on for its binding, the engine must run with networking on and
// sync enabled, and the parts must still fit this backend's policy (narrowed
// by the peer binding's send directions unless the send was manual) and
// the size limits.
//
// Thread-safety: a pure function over a snapshot the caller takes.
#pragma once

#include <optional>
#include <string>

#include "engine/backend_policy.h"
#include "engine/relaysend/send.h"
#include "engine/state_records.h"

namespace kivo::engine::relaysend {

struct PolicySnapshot {
  // The peer's trust revision now (false: no longer trusted) and the one
  // the session began with.
  std::pair<uint64_t, bool> trust_now{0, false};
  uint64_t session_trust_rev = 0;
  bool binding_sync = false;  // the peer's binding exists with sync on
  SendPort::EngineState engine;
  EffectivePolicy backend;  // this backend's permissions
  BindingSyncPolicy binding_policy;  // the peer binding's send directions
};

std::optional<Error> ContinuationPolicy(const PolicySnapshot& s, const road::BackendView& view);
// The size limits of the settings: the total, each file, and the files
// that may cross networks (directories need that limit on but do not count).
std::optional<Error> CheckSizeLimits(const Settings& st, const road::BackendView& view);

}  // namespace kivo::engine::relaysend
