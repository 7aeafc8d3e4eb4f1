// The direct-first send: content for a peer with a live session is sealed
// once as a relay transfer into a spool file, offered to the peer's session
// as a relay hand-off and sent chunk by chunk over it under the chunk
// window; when the session stalls or breaks, the chunks the peer has not
// confirmed go to its relay mailbox (the relay copy), and the receiver
// completes the one transfer from both. The send ends with the receiver's
// clip acknowledgement, with the relay holding the whole transfer, or with
// an error.
//
// SendP2PFirst declines (handled false, no error) whatever it cannot take:
// original images, one small part (the hedged send's), no hand-off bridge
// or a peer without all four hand-off answers, no relay route or client,
// content at or over the relay's payload limit, a fifth online relay send,
// no room in the storage budget, a spool that cannot be made or written,
// and an offer refused "unavailable", "unsupported" or "resource_exhausted".
// The caller then sends over the plain peer-session stream.
//
// What it needs of the engine, the coordinator and the peer plug-in comes
// through P2PFirstPort.
//
// Thread-safety: one call runs on the send job's task, plus one chunk
// writer task at a time and the relay copy's task and workers, all joined
// before it returns. The port is called from those tasks too.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/relaysend/continuation_policy.h"
#include "engine/relaysend/handoff_port.h"
#include "engine/relaysend/payload.h"
#include "engine/relaysend/send.h"
#include "engine/relaysend/sender_delete.h"
#include "engine/relaysend/slow_marks.h"

namespace kivo::engine::relaysend {

inline constexpr int64_t kSmallTextMax = 4096;
inline constexpr int64_t kSmallPNGMax = 32768;
inline constexpr runtime::Duration kP2PFirstDeadline = std::chrono::seconds(600);
inline constexpr runtime::Duration kReceiptWait = std::chrono::seconds(3);
inline constexpr runtime::Duration kRelayPolicyTick = std::chrono::milliseconds(250);
inline constexpr runtime::Duration kReconnectWait = std::chrono::seconds(5);
inline constexpr runtime::Duration kRecoveryStep = std::chrono::milliseconds(500);
inline constexpr int kRecoveryPasses = 3;

// The live session the send began on.
struct SessionRef {
  std::string peer_id, conn;
  uint64_t trust_rev = 0;
};

class P2PFirstPort {
 public:
  virtual ~P2PFirstPort() = default;
  // The peer plug-in's hand-off bridge; null: none (the send declines).
  virtual HandoffPort* Bridge() = 0;
  // The peer may still receive over `s` (trust, engine, binding).
  virtual bool DeliveryAuthorized(const SessionRef& s) = 0;
  virtual std::optional<store::Device> Device(const std::string& peer) = 0;
  virtual std::optional<store::RelayRoute> Route(const std::string& peer) = 0;
  struct Outbound {
    std::shared_ptr<relayclient::Client> client;
    int64_t max_bytes = 0;  // the relay's largest payload
  };
  // The client that carries deliveries to `route` (not strict).
  virtual std::optional<Outbound> OutboundClient(const store::RelayRoute& route) = 0;
  // The engine-wide slot of an online relay send (at most 4), with its
  // hold on the content; Finish gives both back.
  virtual bool StartOnlineRelaySend() = 0;
  virtual void FinishOnlineRelaySend() = 0;
  virtual StorageBudget* Budget() = 0;
  // The snapshot ContinuationPolicy checks, for the session `s`.
  virtual PolicySnapshot Policy(const SessionRef& s) = 0;
  // The relay copy's own checks: the coordinator active with `client`
  // still its own, the peer's stored route unchanged, the ciphertext
  // within the route's and the relay's limit.
  virtual std::optional<Error> RelayPolicy(const relayclient::Client& client, const store::RelayRoute& route,
                                           int64_t ciphertext_total) = 0;
  virtual P2PSlowMarks& SlowMarks() = 0;
  // The relay send alone (a peer marked slow on this connection).
  virtual SendOutcome SendViaRelay(const runtime::Context& ctx, road::BackendHost& host, runtime::TimePoint queued_at,
                                   RelayPlan plan) = 0;
  // Asks the peer plug-in to wake the peer's session.
  virtual void WakePeer(const std::string& peer) = 0;
  // The inbox's "kivo-recv".
  virtual std::string StagingDir() = 0;
  virtual SealDeps Seal() = 0;
  virtual DeleteRetry Deletes() = 0;
  virtual runtime::Clock& Clock() = 0;
  virtual std::string DeviceID() = 0;
};

// The send job's step log.
struct P2PSendLog {
  std::function<void(std::string_view route, std::string_view reason)> route;
  std::function<void(std::string_view route, std::string_view reason)> first_progress;
};

// What a port built outside the peer backend (the relay coordinator's)
// needs of the backend that runs the send: its plug-in (the hand-off and
// relay bridges), its delivery check, its slot of online relay sends, its
// slow marks and its policy snapshot. Unset: the port declines.
struct P2PBackendPieces {
  std::shared_ptr<plugin::Plugin> plugin;
  std::function<bool(const SessionRef&)> delivery_authorized;
  std::function<bool()> start_online_relay_send;
  std::function<void()> finish_online_relay_send;
  P2PSlowMarks* slow_marks = nullptr;
  std::function<PolicySnapshot(const SessionRef&)> policy;
};
struct P2PFirstArgs {
  std::string traceparent;
  P2PBackendPieces backend;
  road::BackendHost* host = nullptr;
  P2PSendLog log;
  SessionRef session;
  road::BackendView view;
  road::TargetKey key;
  runtime::TimePoint queued_at{};
};

struct P2PFirstResult {
  SendOutcome outcome;
  bool handled = false;
};

P2PFirstResult SendP2PFirst(const runtime::Context& ctx, const P2PFirstArgs& a, P2PFirstPort& port);

}  // namespace kivo::engine::relaysend
