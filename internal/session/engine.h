// Backend: the session protocol of the built-in sync plug-in. It keeps at
// most one authenticated session per paired device over a Transport: it
// starts and stops its run on the engine's state pushes, accepts and dials
// connections, runs the symmetric handshake (hello, proof, verdict) with the
// engine's proofs and decisions, publishes one session per peer (the
// connection dialled by the smaller device id survives a simultaneous dial,
// a dial that finds a session published meanwhile is declined, a restarted
// peer's newer runtime generation replaces its old session),
// probes sessions with ping and pong, reports link states, sends device
// information and introductions, and carries clips both ways: Send writes
// one clip for the engine's send source and waits for the peer's
// acknowledgement; a received clip goes to the engine's peer receiver and
// is acknowledged "received" or "discarded".
//
// Ownership: the Backend borrows its Transport, observer and clock (all must
// outlive it); it owns every thread it starts, and Close (or the destructor)
// waits for all of them.
//
// Locks: life_ before mu_; publication_ before mu_. mu_ is never held while
// the transport, the engine port, a callback or the observer is called, nor
// while a session is closed.
//
// Thread-safety: every public method may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/runtime/signal.h"
#include "internal/runtime/wait_group.h"
#include "internal/session/port.h"
#include "internal/session/transport.h"
#include "internal/syncdiag/record.h"
#include "internal/wire/control_records.h"
#include "internal/runtime/bounded_queue.h"
#include "plugin/plugin.h"
#include "plugin/rpc/sync_records.h"

namespace kivo::wire {
struct OutPart;
struct ClipAck;
struct Hello;
struct Proof;
}  // namespace kivo::wire

namespace kivo::session {

using runtime::Context;
using runtime::Duration;
using runtime::TimePoint;

inline constexpr Duration kHandshakeTimeout = std::chrono::seconds(15);
inline constexpr Duration kDefaultProbeTimeout = std::chrono::seconds(4);
inline constexpr Duration kConnectingWindow = std::chrono::seconds(35);
inline constexpr Duration kDialTimeout = std::chrono::seconds(30);
inline constexpr size_t kMaxPeerAddr = 8192;
inline constexpr Duration kDefaultAckTimeout = std::chrono::seconds(30);
// File parts above this need the peer's "large_files".
inline constexpr uint64_t kLargeFileBytes = uint64_t{2} << 30;
// The capability word of the LAN direct control channel, and the largest
// LAN control frame taken.
inline constexpr std::string_view kLANDirectCap = "lan_direct_v1";
inline constexpr size_t kMaxLANControlFrame = 4096;
inline constexpr Duration kLANControlWriteLimit = std::chrono::seconds(5);
// The capability word of the hedge control channel, the largest hedge
// frame taken, and the least time between two accepted hedge queries of
// one session.
inline constexpr std::string_view kRelayHedgeCap = "relay_hedge_v1";
inline constexpr std::string_view kTypeRelayHedge = "relay_hedge";
inline constexpr size_t kMaxHedgeFrame = 512;
inline constexpr Duration kHedgeQueryInterval = std::chrono::milliseconds(100);
// The capability words of relay profiles, and of signed profiles for a
// fleet of relay origins.
inline constexpr std::string_view kRelayProfileCap = "relay_profile";
inline constexpr std::string_view kRelayMultiOriginCap = "relay_multi_origin";
// The capability words of the relay hand-off over a session, of its chunk
// acknowledgements and of progress while a chunk arrives.
inline constexpr std::string_view kRelayHandoffCap = "relay_handoff";
inline constexpr std::string_view kRelayChunkAckCap = "relay_chunk_ack";
inline constexpr std::string_view kRelayChunkProgressCap = "relay_chunk_progress";

struct Config {
  syncdiag::Observer* Observer = nullptr;
  Transport* transport = nullptr;
  std::function<void(const std::string&)> Logf;
  Duration ProbeTimeout{0};
  Duration AckTimeout{0};
  bool DisableClipAck = false;
  bool DisableRelayChunkAck = false;
  runtime::Clock* clock = nullptr;  // the system clock when empty
};

struct DeviceInfo {
  std::string Kind, OS;
};

struct Session;
struct RunState;
template <class T>
class Mailbox;

struct Dialer;

struct DialStatus {
  std::shared_ptr<Dialer> owner;
  bool inFlight = false;
  int attempts = 0;
  TimePoint activeUntil{};
  bool visibleConnecting = false;
};

struct RecoveryObservation {
  uint64_t epoch = 0;
  TimePoint started{};
  uint64_t trustRev = 0;
};

class Backend {
 public:
  explicit Backend(Config cfg);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  void SetPeerAuthority(std::shared_ptr<EnginePort> port);
  // The engine's receiver of clips; without one every clip is discarded.
  void SetPeerReceiver(std::shared_ptr<plugin::PeerReceiver> r);

  // Writes one clip to the peer's live session and waits for its
  // acknowledgement (see clip_send.cc for the answers).
  Result<rpc::SendResult> Send(const Context& ctx, const rpc::Send& send, plugin::SendSource& source);
  // Whether the peer's live session carries original images, the second
  // set of them, or file parts over 2 GiB.
  bool SupportsOriginalImages(const std::string& peer);
  bool SupportsOriginalImagesV2(const std::string& peer);
  bool SupportsLargeFiles(const std::string& peer);
  Status Bind(const Context& ctx, const rpc::Bind& b);
  Status ApplyState(const Context& ctx, const rpc::SyncState& st);
  void ExpectStop();
  Status Close(const Context& ctx);

  Result<rpc::ConnectResult> Connect(const Context& ctx, const rpc::Connect& c);
  Result<std::string> PairingAddress(const Context& ctx, const std::string& purpose);

  Status CheckSendSession(const Context& ctx, const std::string& peer, const std::string& conn_id);
  void SetLinkStatusChanged(std::function<void(const std::string&)> fn);
  void SetPeerPongHandler(std::function<void(const std::string&, const std::string&)> fn);
  std::map<std::string, rpc::PeerLinkStatus> LinkSnapshots();
  Result<std::vector<rpc::PeerLinkStatus>> ProbePeers(const Context& ctx, const std::vector<std::string>& peers);
  void WakePeer(const std::string& peer);

  void SetDeviceInfoCallbacks(std::function<DeviceInfo()> provide,
                              std::function<void(const std::string&, const std::string&, const DeviceInfo&)> on_peer);

  // The LAN direct control channel (lan_channel.cc). A session carries it
  // when both ends announced it, which needs a handler set before the
  // handshake. Every call names the session by (peer, connection id) and
  // refuses a session that has since been replaced, ended, or is no longer
  // authorised by the pushed state (runtime "active", the peer listed with
  // the session's trust revision).
  using LANHandler = std::function<void(const std::string& peer, const std::string& conn, const wire::LANControl&)>;
  void SetLANDirectHandler(LANHandler h);
  // (connection id, capable) of the peer's authorised session; ("", false)
  // without one.
  std::pair<std::string, bool> LANDirectSession(const std::string& peer);
  // The session's end; an ended context when it is not the peer's current
  // LAN-capable session.
  Context LANDirectSessionDone(const std::string& peer, const std::string& conn);
  // Writes one message on that session under its write turn (v set to 1):
  // "invalid_argument", "unavailable", "unsupported", "cancelled" or
  // "timeout" (rpc errors); a failed write also closes the session.
  Status SendLANDirectControl(const Context& ctx, const std::string& peer, const std::string& conn,
                              wire::LANControl msg);

  // The hedge control channel (hedge.cc): "relay_hedge" messages between
  // the two engines of a hedged send. A session carries it when both ends
  // announced it, which needs a handler set before the handshake and clip
  // acknowledgements on the session. A session is named by (peer,
  // connection id): the peer's current session, with the channel, not
  // ended. SendHedgeControl queues on the session's acknowledgement queue
  // without waiting; false when the message is not valid or was not queued.
  using HedgeHandler = std::function<void(const std::string& peer, const std::string& conn, const wire::HedgeControl&)>;
  void SetHedgeHandler(HedgeHandler h);
  bool HedgeAvailable(const std::string& peer, const std::string& conn);
  bool SendHedgeControl(const std::string& peer, const std::string& conn, wire::HedgeControl msg);

  // Relay profiles (relay_bridge.cc). A session carries them when both
  // ends announced "relay_profile", which needs a provider or a receiver
  // set before the handshake; "relay_multi_origin" needs both fleet
  // callbacks too. The fleet forms, when set, are used in place of the
  // plain ones.
  using RelayProvide = std::function<std::pair<plugin::RelayProfile, bool>(const std::string& peer)>;
  using RelayAccept = std::function<void(const std::string& peer, const plugin::RelayProfile&)>;
  using RelayFleetProvide = std::function<std::pair<plugin::RelayProfile, bool>(const std::string& peer, bool multi)>;
  using RelayFleetAccept = std::function<void(const std::string& peer, const plugin::RelayProfile&, bool multi)>;
  void SetRelayCallbacks(RelayProvide provide, RelayAccept accept);
  void SetRelayFleetCallbacks(RelayFleetProvide provide, RelayFleetAccept accept);
  // Asks every live session that carries relay profiles to write this
  // device's profile again; a request still pending absorbs the next.
  void PushRelayProfiles();

  // The diagnostics observer's poll.
  std::pair<std::vector<syncdiag::Record>, bool> Collect(uint64_t epoch);

  // For tests: the published session of a peer (its connection id) and
  // whether the backend has a run.
  std::string SessionOf(const std::string& peer);
  bool SessionOutgoing(const std::string& peer);
  // (relay profiles, signed multi-origin profiles) on the peer's live
  // session; both false without one.
  std::pair<bool, bool> RelayProfileCaps(const std::string& peer);
  // The relay hand-off (relay_bridge.cc). A session carries it when both
  // ends announced "relay_handoff", which needs an offer handler or a chunk
  // receiver set before the handshake.
  using HandoffOffer = std::function<plugin::RelayHandoffAck(const std::string& peer, const plugin::RelayHandoffOffer&)>;
  using HandoffChunk = std::function<plugin::RelayChunkAck(const std::string& peer, const std::string& transfer,
                                                           int64_t index, std::span<const uint8_t> bytes,
                                                           Duration took)>;
  using HandoffPeerUp = std::function<void(const std::string& peer, bool handoff, bool clip_acks)>;
  using HandoffPeerDown = std::function<void(const std::string& peer)>;
  // A later call replaces every earlier value; a chunk receiver without a
  // time argument is wrapped to drop it, and none clears it.
  void SetRelayHandoffCallbacks(HandoffOffer offer,
                                std::function<plugin::RelayChunkAck(const std::string&, const std::string&, int64_t,
                                                                    std::span<const uint8_t>)>
                                    chunk,
                                HandoffPeerUp up, HandoffPeerDown down);
  void SetTimedRelayHandoffChunkReceiver(HandoffChunk chunk);
  // (live session, its hand-off, clip acknowledgements, chunk
  // acknowledgements); all false without a live session.
  plugin::HandoffCaps PeerHandoffCaps(const std::string& peer);
  // A sender's wait for the acknowledgements of one transfer's chunks on
  // the peer's live session: room for 64 (more are dropped), that
  // session's end signal and a cancel that removes the waiter if it is
  // still the transfer's. Not ok, with nothing registered, without a live
  // session that negotiated chunk acknowledgements.
  using ChunkAckWaiter = plugin::RelayAckWaiter<plugin::RelayChunkAck>;
  ChunkAckWaiter RegisterRelayChunkAckWaiter(const std::string& peer, const std::string& transfer);
  // The wait for the peer's clip acknowledgement of a relayed transfer:
  // its status ("received", "discarded", "failed") in a channel with room
  // for one. It takes over the waiter an offer of the same id made, and an
  // acknowledgement that arrived before it. The cancel acts once. Not ok,
  // with nothing registered, without a live session that negotiated clip
  // acknowledgements.
  using ClipAckWaiter = plugin::RelayAckWaiter<std::string>;
  ClipAckWaiter RegisterRelayClipAckWaiter(const std::string& peer, const std::string& transfer);
  // Writes one chunk of a relay transfer on the peer's live session under
  // its write turn (no limit of its own: each write of the bytes is bounded
  // to 30 s): "unavailable" without a session that has the hand-off, when
  // the context is bound (plugin::kRelaySessionKey) to another session or
  // the write fails, "cancelled" when the caller's context ends. A failed
  // write closes the session ("cancellation" when the caller cancelled).
  Status SendRelayChunk(const Context& ctx, const std::string& peer, const std::string& transfer, int64_t index,
                        std::span<const uint8_t> bytes);
  // Offers a relay transfer on the peer's live session and waits for the
  // answer, all within 5 s: the answer as it came (accepting or not), or
  // "unavailable" (no session with the hand-off, the context bound to
  // another session, a failed write, the session ended), "cancelled" (the
  // caller's context) or "timeout".
  Result<plugin::RelayHandoffAck> SendRelayHandoffOffer(const Context& ctx, const std::string& peer,
                                                        const plugin::RelayHandoffOffer& offer);
  // Queues the clip acknowledgement of a relayed transfer on the peer's
  // live session. False with an empty id, without a live session or when
  // that session did not negotiate clip acknowledgements; true otherwise,
  // even when a full queue drops it.
  bool SendRelayClipAck(const std::string& peer, const std::string& transfer, const std::string& status);
  bool Running();
  size_t Threads() const { return threads_.load(); }
  // Sends on the peer's session still waiting for their acknowledgement.
  size_t AckWaiters(const std::string& peer);
  // Back-off sleeps the dial loops have begun.
  int DialSleeps() const { return dial_sleeps_.load(); }

 private:
  friend struct Session;
  struct HsResult {
    std::string peerID, decision;
    bool remote = false;
    std::shared_ptr<Session> sess;
  };
  using RunPtr = std::shared_ptr<RunState>;

  runtime::Clock& clock() const { return *clock_; }
  std::shared_ptr<EnginePort> authority();
  std::string selfName();
  void Log(const std::string& line);

  std::shared_ptr<plugin::PeerReceiver> receiver();
  Duration ackBudget() const { return cfg_.AckTimeout > Duration(0) ? cfg_.AckTimeout : kDefaultAckTimeout; }
  // The live session of a peer, or null.
  std::shared_ptr<Session> liveSession(const std::string& peer);
  // The peer's session when it passes the LAN authorisation test.
  std::shared_ptr<Session> lanSessionLocked(const std::string& peer) REQUIRES(mu_);
  // The peer's current session when it is `conn`, has the hedge channel
  // and has not ended.
  std::shared_ptr<Session> hedgeSessionLocked(const std::string& peer, const std::string& conn) REQUIRES(mu_);
  // The session the engine knows the peer by: one it has just been told
  // is connected, while its publication finishes, else the published one;
  // null when that one has ended.
  std::shared_ptr<Session> engineSessionLocked(const std::string& peer) REQUIRES(mu_);
  // The session's path word for diagnostics ("unknown" when the transport
  // cannot tell).
  std::string transferPath(Session& s);

  // The steps of Send.
  struct OutgoingClip;
  struct OutgoingReaders;
  void beginOutgoing(OutgoingClip& run);
  void reportOutgoing(const OutgoingClip& run);
  Result<std::vector<wire::OutPart>> openOutgoingParts(OutgoingClip& run, OutgoingReaders& readers);
  Result<wire::OutPart> openOutgoingPart(OutgoingClip& run, OutgoingReaders& readers, size_t i);
  Result<rpc::SendResult> writeOutgoing(OutgoingClip& run, OutgoingReaders& readers,
                                        const std::vector<wire::OutPart>& parts);
  Result<rpc::SendResult> outgoingBodyFailed(OutgoingClip& run, const std::optional<Error>& src_fail, const Error& e);
  Result<rpc::SendResult> awaitReceipt(OutgoingClip& run, Mailbox<wire::ClipAck>& box);

  // Lifecycle.
  void up();
  void down();
  void startTransport();
  Status waitTransport(const Context& ctx);
  void serveRun(RunPtr run);
  bool spawn(const RunPtr& run, std::function<void()> fn);
  // Tracks a connection in the run; false (and the connection closed) when
  // the run is over.
  bool track(const RunPtr& run, const std::shared_ptr<Conn>& c);
  void untrack(const RunPtr& run, const std::shared_ptr<Conn>& c);
  bool liveLocked(const RunPtr& run) REQUIRES(mu_);

  // Handshake and establishment.
  void acceptLoop(RunPtr run, Listener& ln);
  Result<HsResult> handshake(const Context& ctx, const RunPtr& run, std::shared_ptr<Conn> conn, bool outgoing,
                             const std::string& addr, const std::string& expected,
                             const std::optional<std::string>& attempt);
  // The steps of a handshake.
  struct Handshake;
  struct HandshakeOffer;
  // Records the outcome (once) and returns it.
  Result<HsResult> endHandshake(Handshake& hs, Result<HsResult> r);
  Error failHandshake(Handshake& hs, Error e);
  Result<HsResult> exchangeHandshake(Handshake& hs, const Context& hctx, const std::shared_ptr<Session>& s,
                                     const std::string& expected);
  HandshakeOffer handshakeOffer();
  Result<wire::Hello> exchangeHellos(Handshake& hs, const Context& hctx, Session& s, const std::string& self_addr,
                                     const std::vector<uint8_t>& binding);
  Result<wire::Proof> exchangeProofs(Handshake& hs, const Context& hctx, Session& s, const wire::Hello& peer);
  rpc::CheckPeer checkPeerRequest(const Handshake& hs, Conn& conn, const wire::Hello& peer,
                                  const wire::Proof& peer_proof);
  void adoptHandshake(const Handshake& hs, Session& s, const PeerCheck& check,
                      const std::vector<std::string>& peer_caps);
  bool establish(const RunPtr& run, const std::shared_ptr<Session>& s);
  // The steps of establishment (establish.cc).
  struct PublishCheck {
    enum Verdict { kPublish, kCancelled, kRefused, kProbe } verdict = kPublish;
    std::shared_ptr<Session> old;  // the session published for the peer, if any
  };
  struct Adopted {
    std::shared_ptr<Session> replaced;
    std::optional<RecoveryObservation> recovery;
  };
  PublishCheck checkPublicationLocked(const RunPtr& run, const std::shared_ptr<Session>& s,
                                      const std::shared_ptr<Session>& probed) REQUIRES(publication_) EXCLUDES(mu_);
  void probePublished(const RunPtr& run, const std::shared_ptr<Session>& old) EXCLUDES(publication_);
  Status announceLocked(const std::shared_ptr<Session>& s) REQUIRES(publication_) EXCLUDES(mu_);
  bool adoptLocked(const RunPtr& run, const std::shared_ptr<Session>& s, uint64_t ep, Adopted& adopted)
      REQUIRES(publication_) EXCLUDES(mu_);
  void recordRecovery(uint64_t ep, const RecoveryObservation& recovery);
  void startServingLocked(const RunPtr& run, const std::shared_ptr<Session>& s,
                          const std::shared_ptr<Session>& replaced) REQUIRES(publication_);
  void serve(std::shared_ptr<Session> s);
  void handoffPeerUp(const RunPtr& run, const std::shared_ptr<Session>& s);
  void handoffPeerDown(const std::shared_ptr<Session>& s);

  // Dialing and reconciliation.
  void reconcile();
  void keepDialing(const RunPtr& run, const rpc::StatePeer& p);
  void dialLoop(RunPtr run, std::shared_ptr<Dialer> d, std::string peer);
  bool dialOnce(const Context& ctx, const RunPtr& run, const std::shared_ptr<Dialer>& d, const std::string& peer);
  void kick(const std::string& peer);

  // Observations.
  uint64_t epoch();
  void emit(const syncdiag::Record& r);
  void wakeObservation();
  void logConnection(const syncdiag::Record& r);
  void attempt(uint64_t epoch, std::string_view phase, std::string_view dir, TimePoint start,
               const std::optional<Error>& err, std::string_view result = {});
  Result<std::unique_ptr<Conn>> dial(const Context& ctx, const std::string& addr);
  void endObservation(const std::shared_ptr<Session>& s);

  // Link status.
  void notifyLinkChanged(const std::string& peer);
  bool dialConnectingLocked(const std::string& peer, TimePoint now) REQUIRES(mu_);
  rpc::PeerLinkStatus peerStatus(const std::string& peer);
  rpc::PeerLinkStatus probeOnePeer(const Context& ctx, const std::string& peer);
  void resetDialAndKick(const std::string& peer, int64_t check_ms);
  void probeAndHeal(std::shared_ptr<Session> s);
  std::string classifyPath(const Context& ctx, Session& s, bool probe);

  Config cfg_;
  runtime::Clock* clock_;
  PathReporter* paths_;
  std::atomic<size_t> threads_{0};
  std::atomic<int> dial_sleeps_{0};

  base::Mutex life_ ACQUIRED_BEFORE(mu_);
  base::SharedMutex publication_ ACQUIRED_BEFORE(mu_);
  base::Mutex mu_;
  bool closing_ GUARDED_BY(mu_) = false;
  std::shared_ptr<EnginePort> auth_ GUARDED_BY(mu_);
  std::shared_ptr<plugin::PeerReceiver> receiver_ GUARDED_BY(mu_);
  bool bound_ GUARDED_BY(mu_) = false;
  std::string self_ GUARDED_BY(mu_);
  rpc::SyncState st_ GUARDED_BY(mu_);
  bool trTried_ GUARDED_BY(mu_) = false, trUsed_ GUARDED_BY(mu_) = false, trReady_ GUARDED_BY(mu_) = false;
  std::shared_ptr<runtime::Signal> trDone_ GUARDED_BY(mu_);
  RunPtr run_ GUARDED_BY(mu_);
  std::map<std::string, RecoveryObservation> recoveries_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Session>> sessions_ GUARDED_BY(mu_);
  // Sessions whose "connected" event the engine has been sent but which
  // are not in sessions_ yet: the engine may ask about them at once.
  std::map<std::string, std::shared_ptr<Session>> announced_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Dialer>> dialers_ GUARDED_BY(mu_);
  std::map<std::string, DialStatus> dialing_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> lastChecked_ GUARDED_BY(mu_);
  std::function<void(const std::string&)> onLinkChange_ GUARDED_BY(mu_);
  std::function<void(const std::string&, const std::string&)> onPeerPong_ GUARDED_BY(mu_);
  std::function<DeviceInfo()> deviceInfoProvide_ GUARDED_BY(mu_);
  std::function<void(const std::string&, const std::string&, const DeviceInfo&)> onPeerDeviceInfo_ GUARDED_BY(mu_);
  LANHandler lanHandler_ GUARDED_BY(mu_);
  HedgeHandler hedgeHandler_ GUARDED_BY(mu_);
  RelayProvide relayProvide_ GUARDED_BY(mu_);
  RelayAccept onRelayPeer_ GUARDED_BY(mu_);
  RelayFleetProvide relayFleetProvide_ GUARDED_BY(mu_);
  RelayFleetAccept onRelayFleetPeer_ GUARDED_BY(mu_);
  HandoffOffer onHandoffOffer_ GUARDED_BY(mu_);
  HandoffChunk onHandoffChunk_ GUARDED_BY(mu_);
  HandoffPeerUp onHandoffPeerUp_ GUARDED_BY(mu_);
  HandoffPeerDown onHandoffPeerDown_ GUARDED_BY(mu_);
  uint64_t gen_ GUARDED_BY(mu_) = 0;
  runtime::WaitGroup transport_wg_;  // the transport start threads
};

}  // namespace kivo::session
