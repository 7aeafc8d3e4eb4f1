// PeerBackends: the engine's peer slot. It makes one PeerProcBackend for
// each peer-session plug-in the registry loads (wiring, Bind, first push),
// pushes the peer state to every backend in load order, each under its own
// 30 s limit, runs the coalescing background refresh, and answers the
// engine's and the device component's questions about peers (runtime
// generations, pairing attempts, connected sessions, probes).
//
// Ownership: the engine owns the slot; the slot owns the backends. The
// host is bound once by the engine's constructor and outlives the slot.
// Thread-safety: every method may be called from any thread; methods
// named ...Locked are called with the engine's main mutex held and take no
// lock that comes after it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/peer/hedge_claims.h"
#include "engine/peer/peer_backend.h"
#include "engine/peer_host.h"
#include "engine/slots.h"
#include "internal/base/mutex.h"

namespace kivo::engine::peer {

struct Deps {
  // The device component's introduction entry (null: introductions are
  // accepted and not stored).
  std::function<Status(std::string_view introducer, std::string_view instance,
                       const std::vector<rpc::Candidate>& candidates)>
      introduce;
  // The clipboard road as peer receives reach it; null: the one
  // SetReceiveRoad names, or, without one, receives are "unavailable".
  std::shared_ptr<ReceiveRoad> receive_road;
  // Relay deliveries for devices without a live session; null: none.
  std::shared_ptr<relaysend::RelayFallback> relay;
  // Gives a peer plug-in the relay's profile callbacks as it loads, before
  // its first session; null: none.
  std::function<void(const std::shared_ptr<plugin::Plugin>&)> bind_relay;
  // How the road NewRoadReceive makes imports LAN direct files; null:
  // their commit is "unavailable".
  LANImport lan_import;
};

class PeerBackends final : public PeerSlot {
 public:
  explicit PeerBackends(Deps deps = {}) : deps_(std::move(deps)) {}
  ~PeerBackends() override;
  PeerBackends(const PeerBackends&) = delete;
  PeerBackends& operator=(const PeerBackends&) = delete;

  void BindHost(PeerHost& host) override;
  // The engine's road, made the receives' way in once the engine binds its
  // host (the components call it before the engine exists). Backends
  // started before keep refusing receives.
  void SetReceiveRoad(road::Road& road) { road_ = &road; }
  // The receives' way in once the host is bound (null before; tests).
  std::shared_ptr<ReceiveRoad> Receives() const { return receive_road_; }
  bool HasPeerProcessBackend() const override { return count_.load() > 0; }
  bool SupportsRuntimeGenerations() const override { return runtime_generations_.load(); }
  // syncPeerStates: every backend in load order, each under a fresh 30 s
  // limit; a refusal is logged and the next backend goes on.
  void PushState() override;
  bool Probe(const runtime::Context& ctx, std::string_view device_id) override;
  // Cancels the LAN direct transfers of the backend (every backend when
  // empty); lan_port.cc.
  void StopLANTransfersLocked(std::string_view backend_id) override;
  // Removes expired LAN direct resume state when the host gives a LAN
  // direct destination (lan_port.cc).
  void SweepLANResume(const std::string& dir) override;
  void StopPeerLAN(std::string_view instance_id, std::string_view device_id, bool inbound_only) override;
  Status StartPeerBackend(const runtime::Context& ctx, const PeerBackendStart& start) override;
  std::vector<PairingBackend> PairingBackends() override;
  Result<std::string> NewPairingAttempt(std::string_view instance_id, std::string_view address,
                                        std::string_view expected_peer, std::span<const uint8_t> secret) override;
  void EndPairingAttempt(std::string_view instance_id, std::string_view attempt_id) override;
  bool AnyConnected(std::string_view device_id) override;
  PeerLinkSnapshots LinkSnapshots() override;

  // refreshPeerStates: a push in the background; requests made while one
  // runs coalesce into one more push.
  void RefreshPeerStates();
  // Waits for a running background refresh to finish (tests; the engine
  // waits through its operation group).
  void WaitRefreshIdle();

  // Starts a backend for a plug-in object directly (the registry path
  // unwraps the engine's Plugin into this).
  Status Start(const runtime::Context& ctx, const std::string& instance_id, const std::string& implementation,
               bool builtin, std::shared_ptr<plugin::Plugin> object);
  std::vector<std::shared_ptr<PeerProcBackend>> Backends() EXCLUDES(mu_);
  // The backends whose plug-in can send (offers Send), as the road's sync
  // backends, in load order: a transport that cannot send yet takes no
  // part in dispatch rather than failing every one.
  std::vector<std::shared_ptr<SyncBackend>> SyncBackends() EXCLUDES(mu_);
  // How sends open stored parts; set once the content store exists.
  void SetPartOpener(PartOpener open);
  std::shared_ptr<PeerProcBackend> Backend(std::string_view instance_id) EXCLUDES(mu_);
  // The host bound by BindHost (null before).
  PeerHost* host() const { return host_; }
  // The engine's hedge receive claims, made once the host and its engine
  // are bound; null before.
  std::shared_ptr<HedgeClaims> Hedges() EXCLUDES(hedges_mu_);
  // Tells the sending device `peer` the state ("committed", "discarded") of
  // its hedged clip `transfer` with hedge view `view`, on each live session
  // of `backend` that carries the hedge channel and may still deliver; a
  // plug-in without the hedge channel is told nothing, and a message that
  // cannot be queued is lost (the sender's queries find the state).
  void SendHedgeNotice(std::string_view backend, std::string_view peer, std::string_view transfer,
                       std::string_view view, std::string_view state) EXCLUDES(mu_);

 private:
  void refreshLoop();

  const Deps deps_;
  PeerHost* host_ = nullptr;
  base::Mutex hedges_mu_;
  std::shared_ptr<HedgeClaims> hedges_ GUARDED_BY(hedges_mu_);
  road::Road* road_ = nullptr;
  // Set in BindHost, before any backend starts; read-only after.
  std::shared_ptr<ReceiveRoad> receive_road_;
  const std::shared_ptr<ReceiveMemory> receive_memory_ = std::make_shared<ReceiveMemory>();
  std::atomic<size_t> count_{0};
  std::atomic<bool> runtime_generations_{false};
  base::Mutex mu_;
  std::vector<std::shared_ptr<PeerProcBackend>> backends_ GUARDED_BY(mu_);
  // Shared with the backends, which may outlive the slot in a send's task.
  struct OpenerCell {
    base::Mutex mu;
    PartOpener open GUARDED_BY(mu);
  };
  const std::shared_ptr<OpenerCell> opener_ = std::make_shared<OpenerCell>();
  // Online relay sends running on all backends together.
  const std::shared_ptr<std::atomic<int>> online_relay_sends_ = std::make_shared<std::atomic<int>>(0);

  base::Mutex refresh_mu_;
  base::CondVar refresh_cv_;
  bool dirty_ GUARDED_BY(refresh_mu_) = false;
  bool refreshing_ GUARDED_BY(refresh_mu_) = false;
  std::thread refresh_thread_ GUARDED_BY(refresh_mu_);
};

std::unique_ptr<PeerBackends> NewPeerBackends(Deps deps = {});

}  // namespace kivo::engine::peer
