// The peer backend's way into the relay transport: plans for the targets
// that have no live peer session, and the relay job that carries one plan.
// The relay coordinator implements it with PlanRelayFallbacks and
// RunRelayJob over its own ports; a backend without one makes no relay
// plans.
//
// SendP2PFirst is the direct-first send to a peer with a live session
// (p2p_first.h) over the coordinator's ports. Its least form declines, as
// the send does without the peer plug-in's hand-off bridge: the job then
// streams over the session as before.
//
// Thread-safety: both operations may be called from any task at once.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/relaysend/p2p_first.h"
#include "engine/relaysend/payload.h"

namespace kivo::engine::relaysend {

class RelayFallback {
 public:
  virtual ~RelayFallback() = default;
  // The plans of `view` on the backend `backend_id`, leaving out the
  // devices flagged in `leave_out`.
  virtual Result<std::vector<RelayPlan>> Plan(const std::string& backend_id,
                                              const std::map<std::string, bool>& leave_out,
                                              const road::BackendView& view) = 0;
  // Runs the relay job of one plan and reports its end to `host`.
  virtual void Run(const runtime::Context& ctx, road::BackendHost& host, runtime::TimePoint queued_at,
                   RelayPlan plan) = 0;
  // The relay copy of a hedged send: the relay send of `plan` without its
  // report to `host` (the hedge reports). Least form: "unavailable".
  virtual SendOutcome SendRelayCopy(const runtime::Context& ctx, road::BackendHost& host,
                                    runtime::TimePoint queued_at, RelayPlan plan) {
    (void)ctx, (void)host, (void)queued_at, (void)plan;
    return SendOutcome{"", "", "", false, NewErr(kUnavailable, "the relay copy is not available")};
  }
  // The direct-first send of one live target. Least form: declined.
  virtual P2PFirstResult SendP2PFirst(const runtime::Context& ctx, const P2PFirstArgs& a) {
    (void)ctx, (void)a;
    return {};
  }
};

}  // namespace kivo::engine::relaysend
