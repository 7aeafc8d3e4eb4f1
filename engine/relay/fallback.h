// Fallback: the peer backend's way into the relay for devices without a
// live peer session (relaysend::RelayFallback), served by the engine's
// relay coordinator.
//
// The peer slot is built before the coordinator and may run a relay job
// while the coordinator goes away, so the fallback is made first and the
// coordinator attaches itself when it is built (Options::fallback) and
// detaches in its destructor. Detaching waits for the jobs that are
// running; a plan or a job that comes later finds no coordinator: no
// plans, and the job's target fails "unavailable".
//
// Plans read the coordinator's snapshot and directory, the store's
// devices, bindings and routes; a job seals and uploads with this
// device's identity, stages original images in the inbox's "kivo-recv"
// against the engine's storage budget, and hands a clean-up deletion the
// relay did not take to the coordinator's background deletes. A hedged
// send's relay copy is the same send with its end returned to the hedge
// instead of reported. The direct-first send to a live peer (p2p_port.cc)
// runs over the coordinator and the pieces the peer backend hands in with
// its arguments; without them it declines.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>

#include "engine/relaysend/fallback.h"
#include "plugin/plugin.h"
#include "engine/relaysend/payload.h"
#include "internal/base/mutex.h"

namespace kivo::engine::relay {

class Coordinator;

class Fallback final : public relaysend::RelayFallback {
public:
  Result<std::vector<relaysend::RelayPlan>>
  Plan(const std::string &backend_id,
       const std::map<std::string, bool> &leave_out,
       const road::BackendView &view) override;
  void Run(const runtime::Context &ctx, road::BackendHost &host,
           runtime::TimePoint queued_at, relaysend::RelayPlan plan) override;
  // The same relay send, reporting only its progress: the hedge that
  // started it reports the target's end.
  relaysend::SendOutcome SendRelayCopy(const runtime::Context &ctx,
                                       road::BackendHost &host,
                                       runtime::TimePoint queued_at,
                                       relaysend::RelayPlan plan) override;

  relaysend::P2PFirstResult SendP2PFirst(const runtime::Context &ctx,
                                         const relaysend::P2PFirstArgs &a) override;

  // How jobs open stored parts (the content store's opener); set once it
  // exists. Without one only in-memory parts are sent.
  void SetPartOpener(relaysend::PartOpener open) EXCLUDES(mu_);
  // Hands a peer plug-in that carries relay profiles the coordinator's
  // profile callbacks, at its load: before its first session, so that
  // its handshakes announce them. Without a coordinator: nothing.
  void BindPeerPlugin(const std::shared_ptr<plugin::Plugin> &p) EXCLUDES(mu_);
  // The engine's storage budget for staged images; null: none fits.
  void SetBudget(std::shared_ptr<relaysend::StorageBudget> budget)
      EXCLUDES(mu_);

private:
  friend class Coordinator;
  void attach(Coordinator *c) EXCLUDES(mu_);
  // Waits for the running plans and jobs.
  void detach() EXCLUDES(mu_);
  Coordinator *lease() EXCLUDES(mu_);
  // One relay send over the coordinator; `report` its end to `host`.
  relaysend::SendOutcome send(const runtime::Context &ctx,
                              road::BackendHost &host,
                              runtime::TimePoint queued_at,
                              relaysend::RelayPlan plan, bool report)
      EXCLUDES(mu_);
  void unlease() EXCLUDES(mu_);

  base::Mutex mu_;
  base::CondVar idle_;
  Coordinator *c_ GUARDED_BY(mu_) = nullptr;
  int running_ GUARDED_BY(mu_) = 0;
  relaysend::PartOpener open_ GUARDED_BY(mu_);
  std::shared_ptr<relaysend::StorageBudget> budget_ GUARDED_BY(mu_);
};

} // namespace kivo::engine::relay
