// PeerProcBackend: the engine's side of one loaded peer-session plug-in
// instance (the built-in overlay transport, or an external one).
//
// It is at once
//   - the source of the plug-in's picture of the world: the sync state it
//     pushes (trusted devices with authorized bindings, the revoked ones to
//     refuse, policy, limits, network generation), skipping a push of a
//     state equal to the last accepted one (state_push.cc);
//   - the peer authority the plug-in calls during a handshake: hellos,
//     proofs and the replay, attempt and handshake bounds (peer_auth.cc);
//   - the peer check and the session registry: allow with a token, pending
//     or reject; connection events; at most one live session per peer;
//     sessions of peers that lost trust end (sessions.cc).
//
// Locks, in order: push_mu_ ("pm") -> the engine's main mutex (taken inside
// PeerHost calls) -> am_. Neither the engine's mutex nor am_ is held while
// the plug-in, the store's longer reads or a change event is called;
// push_mu_ is held across the plug-in's ApplyState so that pushes follow
// one another.
//
// Ownership: PeerBackends owns each backend (shared); the plug-in reaches
// it only through a handle holding a weak reference, so the plug-in and
// the backend never keep each other alive. The host outlives the backend.
//
// Thread-safety: every public method may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/peer/hedge_send.h"
#include "engine/peer/receive.h"
#include "engine/peer/send_log.h"
#include "engine/peer_host.h"
#include "engine/relaysend/fallback.h"
#include "engine/relaysend/slow_marks.h"
#include "engine/road/sync_backend.h"
#include "internal/base/mutex.h"
#include "internal/identity/hello.h"
#include "internal/identity/identity.h"
#include "internal/runtime/clock.h"
#include "plugin/plugin.h"
#include "plugin/rpc/sync_records.h"

namespace kivo::engine::peer {

class LANCoordinator;
struct JobCommon;

inline constexpr std::string_view kTransportKind = "peer_sessions";
inline constexpr int64_t kWireVersion = 1;
// Bounds of the authentication tables and the registry.
inline constexpr size_t kMaxAttempts = 16;
inline constexpr size_t kMaxHandshakes = 8;
inline constexpr size_t kMaxNonces = 4096;
inline constexpr size_t kMaxSessions = 1024;
inline constexpr runtime::Duration kAttemptTTL = std::chrono::minutes(5);
inline constexpr runtime::Duration kHandshakeTTL = std::chrono::seconds(60);
inline constexpr runtime::Duration kNonceTTL = std::chrono::seconds(600);
inline constexpr runtime::Duration kEndedSessionTTL = std::chrono::seconds(120);
// Bounds of the pushed state.
inline constexpr size_t kMaxRejected = 4096;
inline constexpr size_t kMaxEndpointBytes = 8192;
inline constexpr size_t kMaxStateName = 256;
// Each backend's push runs under its own time limit.
inline constexpr runtime::Duration kPushTimeout = std::chrono::seconds(30);

// `text` cut to at most `n` bytes without splitting a UTF-8 character.
std::string ClipName(std::string_view text, size_t n);

// The plug-in's optional parts, as discovered on its object at load.
struct PeerPlugin {
  std::shared_ptr<plugin::Plugin> object;  // keeps the plug-in alive
  plugin::PeerBackend* backend = nullptr;  // required: ApplyState and Bind
  plugin::PeerPairing* pairing = nullptr;
  plugin::PeerLinkInspector* links = nullptr;
  plugin::PeerAddressNodeKey* node_keys = nullptr;
};

// Opens one part of a content object for a send (memory, stored file or
// file source); a changed or vanished source is "source_changed" or
// "resource_expired".
using PartOpener =
    std::function<Result<std::unique_ptr<plugin::PartReader>>(const runtime::Context&, const road::PartRec&)>;

class PeerProcBackend : public SyncBackend, public std::enable_shared_from_this<PeerProcBackend> {
 public:
  struct Config {
    std::string id;              // the sync-backend instance id
    std::string implementation;  // the plug-in's spec id
    bool builtin = false;
    PeerPlugin plugin;
    PeerHost* host = nullptr;
    // An introduction by the peer `introducer` over this instance, for the
    // device component (null: introductions are not stored).
    std::function<Status(std::string_view introducer, std::string_view instance,
                         const std::vector<rpc::Candidate>& candidates)>
        introduce;
    // Asks for a background state push of every backend (a revoked device
    // came back); null: nothing.
    std::function<void()> refresh;
    // The clipboard road as receives reach it (null: every receive is
    // refused "unavailable") and the memory allowance of all receives.
    std::shared_ptr<ReceiveRoad> receive_road;
    std::shared_ptr<ReceiveMemory> receive_memory;
    // Opens the stored parts of a send (null: only in-memory parts can be
    // sent; others are "unavailable").
    PartOpener open_part;
    // Relay deliveries for devices without a live session; null: none.
    std::shared_ptr<relaysend::RelayFallback> relay;
    // The state of a hedged clip from `peer` as this device holds it
    // ("committed", "discarded", "pending", "unknown"), for the peer's
    // queries; null: "unknown".
    std::function<std::string(const std::string& peer, const std::string& id, const std::string& view)> hedge_answer;
    // The count of online relay sends running, shared by every backend of
    // the engine, since their bound holds engine-wide (null: this backend
    // counts alone).
    std::shared_ptr<std::atomic<int>> online_relay_sends;
  };
  explicit PeerProcBackend(Config c);
  PeerProcBackend(const PeerProcBackend&) = delete;
  PeerProcBackend& operator=(const PeerProcBackend&) = delete;

  std::string ID() const override { return c_.id; }
  std::string Kind() const override { return std::string(kTransportKind); }
  // The listing's view of the plug-in behind the backend.
  std::optional<road::SyncBackendPluginInfo> PluginInfo() const override {
    return road::SyncBackendPluginInfo{c_.implementation, std::string(kTransportKind), false,
                                       c_.plugin.pairing != nullptr, std::nullopt};
  }
  const std::string& implementation() const { return c_.implementation; }
  const std::string& binding_id() const { return binding_id_; }
  const PeerPlugin& plugin() const { return c_.plugin; }
  bool supports_runtime_generation() const { return supports_runtime_generation_; }
  bool supports_send_sequence() const { return supports_send_sequence_; }

  // ---- load (peer_backends.cc drives these in order) ----
  // Asks the built-in plug-in's optional capabilities and hands it this
  // backend's authority, receiver-less link callback and device-info
  // callbacks; then Bind and the first push.
  void Wire();
  // The LAN direct coordinator of a built-in plug-in with the LAN bridge
  // (lan_port.cc); null otherwise.
  void WireLAN();
  const std::shared_ptr<LANCoordinator>& lan() const { return lan_; }
  rpc::Bind BindMsg();

  // ---- state push (state_push.cc) ----
  Result<rpc::SyncState> Snapshot();
  // Sends the state when it differs from the last accepted one.
  Status Push(const runtime::Context& ctx) EXCLUDES(push_mu_, am_);
  uint64_t StateRevision() EXCLUDES(am_);
  // The path the plug-in's link view reports for the peer ("" without a
  // link inspector, "unknown" for an unknown word or no entry).
  std::string PeerTransportPath(std::string_view peer);
  struct ProbeResult {
    std::vector<rpc::PeerLinkStatus> statuses;
    bool supported = false;
  };
  Result<ProbeResult> ProbePeers(const runtime::Context& ctx, const std::vector<std::string>& peers);

  // ---- authentication (peer_auth.cc) ----
  Result<std::string> NewAttempt(std::string_view address, std::string_view expected,
                                 std::span<const uint8_t> secret) EXCLUDES(am_);
  void EndAttempt(std::string_view id) EXCLUDES(am_);
  Result<rpc::IdentityHelloResult> IdentityHello(const rpc::IdentityHello& req) EXCLUDES(am_);
  Result<rpc::IdentityHelloResult> IdentityHelloWithRuntime(const rpc::IdentityHello& req) EXCLUDES(am_);
  Result<rpc::IdentityProveResult> IdentityProve(const rpc::IdentityProve& req) EXCLUDES(am_);
  void HandshakeEnded(std::string_view connection_id) EXCLUDES(am_);

  // ---- check and registry (sessions.cc) ----
  Result<rpc::PeerDecision> CheckPeer(const runtime::Context& ctx, const rpc::CheckPeer& req) EXCLUDES(am_);
  Result<plugin::PeerDecisionWithRuntime> CheckPeerWithRuntime(const runtime::Context& ctx,
                                                                 const rpc::CheckPeer& req) EXCLUDES(am_);
  Status PeerEvent(const rpc::PeerEvent& ev) EXCLUDES(am_);
  Status Introduce(const rpc::Introduce& req) EXCLUDES(am_);
  // Ends the sessions of peers the accepted state no longer lists, or
  // lists with another trust revision.
  void PruneSessions(const rpc::SyncState& accepted) EXCLUDES(am_);
  // The plug-in process ended: every session ends, handshakes go.
  void ProcessEnded() EXCLUDES(am_);
  void ReportPeerDeviceInfo(std::string_view connection_id, std::string_view token, const DeviceInfo& info)
      EXCLUDES(am_);
  // Some session of the peer is marked connected.
  bool Connected(std::string_view peer) EXCLUDES(am_);
  // (device revision + binding authorisation revision, true) while the
  // device is trusted and its binding here authorized; (0, false) else.
  std::pair<uint64_t, bool> TrustRevision(std::string_view peer);
  // The peer's binding directions here (text, images, files); an empty
  // direction, and all three when the binding cannot be read, count as
  // "bidirectional".
  struct Directions {
    std::string text, images, files;
    bool operator==(const Directions&) const = default;
  };
  Directions BindingPolicy(std::string_view peer);
  // Removes the slow mark of the peer when it belongs to `connection_id`
  // (or when that is empty): a pong proves the session moves.
  void ClearP2PSlow(std::string_view peer, std::string_view connection_id);
  // The per-peer slow direct path marks a direct-first send sets and checks.
  relaysend::P2PSlowMarks& P2PSlow() { return p2p_slow_; }
  // The hedged sends running on this backend.
  HedgeSends& hedge_sends() { return hedge_sends_; }
  // A slot of an online relay send (at most 4 at once in the engine).
  bool StartOnlineRelaySend() {
    if (online_relay_sends_->fetch_add(1) >= kMaxOnlineRelaySends) {
      online_relay_sends_->fetch_sub(1);
      return false;
    }
    return true;
  }
  void FinishOnlineRelaySend() { online_relay_sends_->fetch_sub(1); }
  // The relay side of sends (null: none).
  const std::shared_ptr<relaysend::RelayFallback>& relay_fallback() const { return c_.relay; }

  // ---- receive (receive.cc) ----
  // The session a receive names: its peer, trust revision and whether it
  // ended; "not_found" for an unknown connection, "permission_denied" for
  // another token (compared in constant time).
  struct ReceiveSession {
    std::string peer_id;
    uint64_t trust_rev = 0;
    bool ended = false;
  };
  Result<ReceiveSession> ReceiveSessionOf(std::string_view conn, std::string_view token) EXCLUDES(am_);
  // ---- sends (send_queue.cc, send_job.cc, send_grants.cc) ----
  // The backend as one of the road's sync backends: registers one target
  // per device with a live session (route "p2p"), and queues one job per
  // peer; each peer runs one job at a time with at most one waiting.
  Result<bool> Submit(const runtime::Context& ctx, std::shared_ptr<road::BackendHost> host,
                      road::BackendView view) override EXCLUDES(am_, queue_mu_);
  // Submit's steps (send_queue.cc).
  struct SubmitPlan;
  struct PlannedSend;
  Status checkCanSend(const runtime::Context& ctx);
  Status planRoutes(const road::BackendView& view, SubmitPlan& plan) EXCLUDES(am_);
  void planLiveSends(const road::BackendView& view, SubmitPlan& plan);
  void queueJobs(const runtime::Context& ctx, const std::shared_ptr<road::BackendHost>& host,
                 const road::BackendView& view, plugin::PeerDispatcher& dispatcher, SubmitPlan& plan)
      EXCLUDES(queue_mu_);
  void queueLiveJob(const runtime::Context& base, JobCommon common, PlannedSend& p, plugin::PeerDispatcher& dispatcher)
      EXCLUDES(queue_mu_);
  void queueRelayJob(const runtime::Context& base, const std::shared_ptr<road::BackendHost>& host,
                     const std::optional<runtime::Context>& submission, relaysend::RelayPlan p) EXCLUDES(queue_mu_);
  // A live session chosen for sends: connected, not ended, its trust
  // revision current; per peer the one with the smallest connection id.
  struct LiveSession {
    std::string conn, peer_id, token, binding_id;
    int64_t binding_auth_rev = 0;
    uint64_t trust_rev = 0;
  };
  std::vector<LiveSession> LiveTargets() EXCLUDES(am_);
  // For the peers not in `live`: the session that ended last, when the
  // peer may be back any moment (it ended no longer ago than a send waits
  // for a replacement session, or a send to the peer is still queued and
  // waiting for one), its trust is current and the peer may still receive
  // deliveries.
  std::vector<LiveSession> RecentlyLost(const std::set<std::string, std::less<>>& live) EXCLUDES(am_, queue_mu_);
  // The clip header of a send view.
  rpc::Clip ClipOf(const road::BackendView& v) const;
  // A grant's look at the session on `conn`: its peer and trust revision
  // with the backend's state revision, while it is connected and not ended.
  struct GrantSession {
    std::string peer_id;
    uint64_t trust_rev = 0, state_rev = 0;
  };
  std::optional<GrantSession> SessionForGrant(std::string_view conn) EXCLUDES(am_);
  Result<std::unique_ptr<plugin::PartReader>> OpenSendPart(const runtime::Context& ctx, const road::PartRec& part);
  PeerHost& host() const { return *c_.host; }
  bool builtin() const { return c_.builtin; }
  plugin::PeerSendSessionCheck* send_check() const { return send_check_; }
  // Blocks until no queue worker runs and nothing waits (tests).
  void WaitSendsIdle() EXCLUDES(queue_mu_);
  // A session of some peer became connected: wakes the jobs that wait for
  // a replacement session.
  void NoteSessionUp() EXCLUDES(up_mu_);
  // Waits until a session-up notice newer than `seen` arrives or `ctx`
  // ends; answers the newest notice number.
  uint64_t WaitSessionUp(const runtime::Context& ctx, uint64_t seen) EXCLUDES(up_mu_);
  uint64_t SessionUps() EXCLUDES(up_mu_);

  // For tests: table sizes, and a session's view.
  struct Counts {
    size_t attempts = 0, handshakes = 0, nonces = 0, sessions = 0;
  };
  Counts TableCounts() EXCLUDES(am_);
  struct SessionView {
    std::string peer_id;
    bool connected = false, ended = false, outgoing = false;
    uint64_t trust_revision = 0, network_generation = 0, peer_runtime_generation = 0;
  };
  std::optional<SessionView> Session(std::string_view connection_id) EXCLUDES(am_);

 private:
  struct Attempt {
    std::string id, address, expected;
    std::vector<uint8_t> tok;
    runtime::TimePoint expires;
    std::string conn;  // the connection that claimed it; empty until then
  };
  struct Handshake {
    std::string conn, dir;
    std::string attempt;  // id of the claimed attempt, empty for none
    std::vector<uint8_t> binding;
    identity::Hello mine;
    std::vector<uint8_t> mine_enc;
    identity::Hello peer;
    uint8_t version = 0;
    identity::Digest32 t{};
    bool proved = false;
    runtime::TimePoint started;
    uint64_t local_runtime_generation = 0;
  };
  struct Sess {
    std::string conn, peer_id, binding_id;
    int64_t binding_auth_rev = 0;
    std::string token;
    bool outgoing = false;
    uint64_t trust_rev = 0, gen = 0, seq = 0;
    std::string state;
    bool connected = false;
    // It carried sends once: only such a session's end can mean the peer
    // went away (a refused one never had it).
    bool was_connected = false;
    std::optional<runtime::TimePoint> ended;
    uint64_t local_runtime_generation = 0, peer_runtime_generation = 0;
  };

  runtime::TimePoint now() const { return c_.host->Clock().Now(); }
  void sweepLocked(runtime::TimePoint now) REQUIRES(am_);
  Result<Handshake*> liveLocked(std::string_view conn, runtime::TimePoint now) REQUIRES(am_);
  // Removes the handshake and the attempt it claimed.
  void dropHandshakeLocked(std::string_view conn) REQUIRES(am_);
  Result<rpc::IdentityHelloResult> hello(const rpc::IdentityHello& req, uint64_t generation) EXCLUDES(am_);
  Result<plugin::PeerDecisionWithRuntime> check(const rpc::CheckPeer& req) EXCLUDES(am_);
  // The live session for an operation that acts for the peer.
  Result<Sess*> authorizedLocked(std::string_view conn, std::string_view token) REQUIRES(am_);
  void announce(const std::vector<std::string>& peers);
  // The peers' paths on this instance were in contact until now (a live
  // session of theirs just ended): their last activity is now, so a peer
  // seen until a moment ago does not read as gone since its session began.
  void noteLastContact(const std::vector<std::string>& peers) EXCLUDES(am_);
  // The endpoint to record for the peer, else empty (keep the stored one):
  // for a connection this side dialled, the dialled address when it names
  // the node that answered; for an accepted one, the well-formed address
  // the proved peer announced for itself.
  std::string verifiedAddress(const rpc::CheckPeer& req, bool outgoing);

  const Config c_;
  // Set once by WireLAN during load; read-only after.
  std::shared_ptr<LANCoordinator> lan_;
  // The reason word that forbids a LAN direct transfer with `peer` now.
  std::string lanPolicy(std::string_view peer, bool inbound);
  const std::string binding_id_;
  bool supports_runtime_generation_ = false;
  bool supports_send_sequence_ = false;
  plugin::PeerSendSessionCheck* send_check_ = nullptr;

  base::Mutex push_mu_;
  uint64_t rev_ GUARDED_BY(push_mu_) = 0;
  std::optional<rpc::SyncState> last_ GUARDED_BY(push_mu_);
  std::string last_canon_ GUARDED_BY(push_mu_);  // last_'s canonical form

  base::Mutex am_ ACQUIRED_AFTER(push_mu_);
  std::map<std::string, Handshake, std::less<>> hs_ GUARDED_BY(am_);
  std::map<std::string, Attempt, std::less<>> att_ GUARDED_BY(am_);
  std::map<std::string, runtime::TimePoint, std::less<>> nonces_ GUARDED_BY(am_);
  std::map<std::string, Sess, std::less<>> sess_ GUARDED_BY(am_);
  uint64_t state_rev_ GUARDED_BY(am_) = 0;
  std::map<std::string, uint64_t, std::less<>> peer_runtime_generations_ GUARDED_BY(am_);

  // ---- send queues (send_queue.cc) ---- queue_mu_ comes before the
  // engine's main mutex (the start of a worker is counted under it);
  // up_mu_ is a leaf. No callback, plug-in or store call is made while
  // either is held.
  struct PeerJob;
  struct PeerQueue {
    std::shared_ptr<PeerJob> active;
    runtime::CancelCauseFunc cancel;
    std::shared_ptr<PeerJob> pending;
  };
  // False only when the engine is not running and the job was not taken.
  bool enqueue(const runtime::Context& ctx, const std::string& peer, std::shared_ptr<PeerJob> job)
      EXCLUDES(queue_mu_);
  void runQueue(std::string peer, std::shared_ptr<PeerJob> job, runtime::Context job_ctx) EXCLUDES(queue_mu_);
  void watchPending(const std::string& peer, const std::shared_ptr<PeerJob>& job) EXCLUDES(queue_mu_);
  void unwatch(const std::shared_ptr<PeerJob>& job);
  void replaced(const std::shared_ptr<PeerJob>& job);
  void workDone() EXCLUDES(queue_mu_);

  base::Mutex queue_mu_;
  base::CondVar idle_cv_;
  std::map<std::string, PeerQueue, std::less<>> q_ GUARDED_BY(queue_mu_);
  int busy_ GUARDED_BY(queue_mu_) = 0;  // workers and pending watches
  base::Mutex up_mu_;
  base::CondVar up_cv_;
  uint64_t ups_ GUARDED_BY(up_mu_) = 0;

  relaysend::P2PSlowMarks p2p_slow_{c_.host != nullptr ? c_.host->Clock() : runtime::SystemClock()};
  HedgeSends hedge_sends_;
  const std::shared_ptr<std::atomic<int>> online_relay_sends_ =
      c_.online_relay_sends ? c_.online_relay_sends : std::make_shared<std::atomic<int>>(0);
};

// What the plug-in holds as its peer authority: forwards to the backend
// while it lives, "unavailable" after.
std::shared_ptr<plugin::PeerAuthority> NewAuthorityHandle(const std::shared_ptr<PeerProcBackend>& b);
// The peer receiver of a backend without a road: it refuses every receive
// with "unavailable".
std::shared_ptr<plugin::PeerReceiver> NewUnavailableReceiver();

}  // namespace kivo::engine::peer
