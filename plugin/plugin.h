// The plug-in contract: the interfaces through which the engine reaches
// every plug-in kind (built in, Lua, external process) and through which
// plug-ins reach the engine.
//
// A plug-in object implements Plugin and the capability interfaces its Spec
// declares; the host discovers the optional interfaces (peer transport,
// external channels, bridges, setters) by asking the object with
// dynamic_cast, never from the declaration alone. Operations that take a
// Context return promptly with the context's error once it ends.
//
// Order of calls at load: Spec (then validation), then for a plug-in that
// is not a sync backend Init and Start; for a sync backend SetDir (in-
// service plug-ins), Init, SetReceiver (external channels), the peer
// setters and bridges for a peer transport, Bind and the first ApplyState,
// then Start. Close at unload or engine close.
//
// Thread-safety: the engine calls a plug-in from several threads; each
// implementation says what it serialises. Callbacks handed to bridges may
// be called from any plug-in thread at any time after they were set.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/runtime/bounded_queue.h"
#include "internal/runtime/context.h"
#include "plugin/records.h"
#include "plugin/rpc/sync_records.h"

namespace kivo::plugin {

using runtime::Context;

class Host;

// ---- group 1: base and capabilities ----------------------------------------------

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual Status Close(const Context& ctx) = 0;
  virtual Status Init(const Context& ctx, Host& host, const Config& config) = 0;
  virtual Spec GetSpec() const = 0;
  virtual Status Start(const Context& ctx) = 0;
};

class ProcessContext;
class ActionContext;
class EnrichContext;
class SyncHost;

class Processor : public virtual Plugin {
 public:
  virtual Status Process(const Context& ctx, ProcessContext& pc) = 0;
};
class Actor : public virtual Plugin {
 public:
  virtual Status Run(const Context& ctx, ActionContext& ac) = 0;
};
class Observer : public virtual Plugin {
 public:
  virtual Status OnEvent(const Context& ctx, const Event& ev) = 0;
};
class Enricher : public virtual Plugin {
 public:
  virtual Status Enrich(const Context& ctx, EnrichContext& ec) = 0;
};
class SyncBackend : public virtual Plugin {
 public:
  // True: targets are still being worked on and their outcomes follow
  // through SyncHost::Report; false: nothing more will be reported.
  virtual Result<bool> Submit(const Context& ctx, const SyncView& view, std::shared_ptr<SyncHost> host) = 0;
};

// ---- group 2: optional interfaces a plug-in may implement ------------------------

class SendSource;
class PeerAuthority;
class PeerReceiver;
class Receiver;

class PeerBackend {
 public:
  virtual ~PeerBackend() = default;
  virtual Status ApplyState(const Context& ctx, const rpc::SyncState& state) = 0;
  virtual Status Bind(const Context& ctx, const rpc::Bind& bind) = 0;
};
class PeerPairing {
 public:
  virtual ~PeerPairing() = default;
  virtual Result<rpc::ConnectResult> Connect(const Context& ctx, const rpc::Connect& c) = 0;
  virtual Result<std::string> PairingAddress(const Context& ctx, const std::string& purpose) = 0;
};
class PeerDispatcher {
 public:
  virtual ~PeerDispatcher() = default;
  virtual Result<rpc::SendResult> Send(const Context& ctx, const rpc::Send& send, SendSource& source) = 0;
};
class PeerLinkInspector {
 public:
  virtual ~PeerLinkInspector() = default;
  virtual std::map<std::string, rpc::PeerLinkStatus> LinkSnapshots() = 0;
  virtual Result<std::vector<rpc::PeerLinkStatus>> ProbePeers(const Context& ctx,
                                                              const std::vector<std::string>& peers) = 0;
};
struct PairedChannel {
  std::vector<uint8_t> remote_context;  // 1 to 256 bytes
  std::string reported_name;
};
class ChannelPairer {
 public:
  virtual ~ChannelPairer() = default;
  virtual Result<PairedChannel> PairChannel(const Context& ctx, const std::string& code) = 0;
};
class ChannelLeaver {
 public:
  virtual ~ChannelLeaver() = default;
  virtual Status LeaveChannel(const Context& ctx, const std::string& channel_id) = 0;
};

// Relay and device-information bridges (built-in peer plug-in only).
class PeerRelayBridge {
 public:
  virtual ~PeerRelayBridge() = default;
  virtual void PushRelayProfiles() = 0;
  virtual void SetRelayCallbacks(std::function<std::pair<RelayProfile, bool>(const std::string&)> provide,
                                 std::function<void(const std::string&, const RelayProfile&)> on_peer) = 0;
  virtual void WakePeer(const std::string& peer) = 0;
};
// LAN direct coordination over the built-in plug-in's sessions (built-in
// only). Messages are LAN control JSON objects; a session is named by
// (peer, connection id) and only the peer's current authorised session
// carries them.
class PeerLANBridge {
 public:
  virtual ~PeerLANBridge() = default;
  using Handler = std::function<void(const std::string& peer, const std::string& session, const std::string& json)>;
  // (connection id, both ends announced LAN direct); ("", false) without a
  // session.
  virtual std::pair<std::string, bool> LANDirectSession(const std::string& peer) = 0;
  // Ends with that session; already ended when it is not the current one.
  virtual Context LANDirectSessionDone(const std::string& peer, const std::string& session) = 0;
  virtual Status SendLANDirectControl(const Context& ctx, const std::string& peer, const std::string& session,
                                      const std::string& json) = 0;
  // Set before the first session so that handshakes announce the channel.
  virtual void SetLANDirectHandler(Handler h) = 0;
};
// The hedge channel of the built-in plug-in's sessions: "relay_hedge"
// control messages (JSON) between the two engines of a hedged send. A
// session is named by (peer, connection id); SendHedgeControl queues
// without waiting and answers false when the message was not queued.
class PeerHedgeBridge {
 public:
  virtual ~PeerHedgeBridge() = default;
  using Handler = std::function<void(const std::string& peer, const std::string& session, const std::string& json)>;
  virtual bool HedgeAvailable(const std::string& peer, const std::string& session) = 0;
  virtual bool SendHedgeControl(const std::string& peer, const std::string& session, const std::string& json) = 0;
  virtual void SetHedgeHandler(Handler h) = 0;
};
class PeerRelayFleetBridge {
 public:
  virtual ~PeerRelayFleetBridge() = default;
  virtual void SetRelayFleetCallbacks(
      std::function<std::pair<RelayProfile, bool>(const std::string&, bool)> provide,
      std::function<void(const std::string&, const RelayProfile&, bool)> on_peer) = 0;
};
struct HandoffCaps {
  bool live = false, relay_handoff = false, clip_acks = false, chunk_acks = false;
};
// A sender's wait on the peer's live session for the acknowledgements of
// one relayed transfer: the channel the session fills (items past its room
// are dropped), the session's end signal (after it nothing more arrives),
// the connection id of that session, and a cancel that removes the waiter
// if it is still the transfer's. Not ok, with nothing registered, without
// a live session that negotiated the acknowledgements.
template <class T>
struct RelayAckWaiter {
  std::shared_ptr<runtime::BoundedQueue<T>> acks;
  Context session_done = Context::Background();
  std::string session;
  std::function<void()> cancel = [] {};
  bool ok = false;
};
// Binds a hand-off offer or chunk to the session its waiters were
// registered on (the connection id of their RelayAckWaiter): a call whose
// context carries another session's id fails "unavailable" rather than
// reaching a session that replaced it.
inline const runtime::ContextKey<std::string> kRelaySessionKey;

class PeerRelayHandoffBridge {
 public:
  virtual ~PeerRelayHandoffBridge() = default;
  virtual HandoffCaps PeerHandoffCaps(const std::string& peer) = 0;
  virtual Status SendRelayChunk(const Context& ctx, const std::string& peer, const std::string& transfer,
                                int64_t index, std::span<const uint8_t> chunk) = 0;
  virtual bool SendRelayClipAck(const std::string& peer, const std::string& transfer, const std::string& third) = 0;
  virtual Result<RelayHandoffAck> SendRelayHandoffOffer(const Context& ctx, const std::string& peer,
                                                        const RelayHandoffOffer& offer) = 0;
  // Chunk acknowledgements (room for 64) and the clip acknowledgement's
  // status (room for one) of one transfer on the peer's live session.
  virtual RelayAckWaiter<RelayChunkAck> RegisterRelayChunkAckWaiter(const std::string& peer,
                                                                    const std::string& transfer) = 0;
  virtual RelayAckWaiter<std::string> RegisterRelayClipAckWaiter(const std::string& peer,
                                                                 const std::string& transfer) = 0;
  struct HandoffCallbacks {
    std::function<RelayHandoffAck(const std::string&, const RelayHandoffOffer&)> on_offer;
    std::function<RelayChunkAck(const std::string&, const std::string&, int64_t, std::span<const uint8_t>)> on_chunk;
    std::function<void(const std::string&, bool, bool)> on_peer_up;
    std::function<void(const std::string&)> on_peer_down;  // may be null
  };
  virtual void SetRelayHandoffCallbacks(HandoffCallbacks callbacks) = 0;
};
// A built-in transport that measures how long each hand-off chunk took to
// arrive; its receiver replaces the untimed one of SetRelayHandoffCallbacks.
class PeerTimedRelayChunkReceiver {
 public:
  virtual ~PeerTimedRelayChunkReceiver() = default;
  using Receiver = std::function<RelayChunkAck(const std::string& peer, const std::string& transfer, int64_t index,
                                               std::span<const uint8_t> chunk, runtime::Duration took)>;
  virtual void SetTimedRelayHandoffChunkReceiver(Receiver r) = 0;
};
class PeerDeviceInfoBridge {
 public:
  virtual ~PeerDeviceInfoBridge() = default;
  virtual void SetDeviceInfoCallbacks(
      std::function<DeviceInfo()> provide,
      std::function<void(const std::string& peer, const std::string& token, const DeviceInfo&)> on_peer) = 0;
};

// What a built-in peer transport tells the engine about itself, each asked
// once at load: its peer checks report the peer's runtime generation; its
// sends carry this device's send sequence numbers.
class PeerRuntimeGenerationSupport {
 public:
  virtual ~PeerRuntimeGenerationSupport() = default;
  virtual bool SupportsPeerRuntimeGeneration() = 0;
};
class PeerSendSequenceSupport {
 public:
  virtual ~PeerSendSequenceSupport() = default;
  virtual bool SupportsSendSequence() = 0;
};
// The engine's check, before a send, that the session it picked still
// works, and the handler the transport calls with (peer id, connection id)
// for every pong a session receives.
class PeerSendSessionCheck {
 public:
  virtual ~PeerSendSessionCheck() = default;
  virtual Status CheckSendSession(const Context& ctx, const std::string& peer, const std::string& connection_id) = 0;
  virtual void SetPeerPongHandler(std::function<void(const std::string& peer, const std::string& connection_id)> h) = 0;
};

// What the peer's session says it can receive, asked by the engine before
// a send: files over 2 GiB, original image formats (TIFF, JPEG, GIF, HEIC,
// HEIF, WebP), and the second set of them (GIF, HEIC, HEIF, WebP). A
// transport that does not offer this is taken to support none of them.
class PeerReceiveCapabilities {
 public:
  virtual ~PeerReceiveCapabilities() = default;
  virtual bool SupportsLargeFiles(const std::string& peer) = 0;
  virtual bool SupportsOriginalImages(const std::string& peer) = 0;
  virtual bool SupportsOriginalImagesV2(const std::string& peer) = 0;
};

// The node key (32 bytes) that a transport address names; the engine
// compares it with the node a connection came from before it takes a
// peer's self-reported address as the peer's dial endpoint.
class PeerAddressNodeKey {
 public:
  virtual ~PeerAddressNodeKey() = default;
  virtual Result<std::vector<uint8_t>> NodeKeyOf(const std::string& address) = 0;
};

// A processing context that records the reason a processor gives for its
// decision (the reason code of its audit step; the first one given counts).
class AuditReasonSink {
 public:
  virtual ~AuditReasonSink() = default;
  virtual void SetAuditReason(const std::string& code) = 0;
};

// An enrichment context that answers whether the stored item carries a
// history tag (exactly `tag`).
class HistoryTagSource {
 public:
  virtual ~HistoryTagSource() = default;
  virtual bool HasHistoryTag(const std::string& tag) const = 0;
};

// Setters the host calls while it loads an instance.
class DirAware {
 public:
  virtual ~DirAware() = default;
  virtual void SetDir(const std::string& path) = 0;
};
class ReceiverAware {
 public:
  virtual ~ReceiverAware() = default;
  virtual void SetReceiver(std::shared_ptr<Receiver> r) = 0;
};
class PeerAuthorityAware {
 public:
  virtual ~PeerAuthorityAware() = default;
  virtual void SetPeerAuthority(std::shared_ptr<PeerAuthority> a) = 0;
};
class PeerReceiverAware {
 public:
  virtual ~PeerReceiverAware() = default;
  virtual void SetPeerReceiver(std::shared_ptr<PeerReceiver> r) = 0;
};
class PeerLinkCallbackAware {
 public:
  virtual ~PeerLinkCallbackAware() = default;
  virtual void SetLinkStatusChanged(std::function<void(const std::string& peer)> on_change) = 0;
};

// ---- group 3: what the engine implements for plug-ins -----------------------------

class Host {
 public:
  virtual ~Host() = default;
  virtual void Notify(const Context& ctx, const std::string& message) = 0;
};

class ProcessContext {
 public:
  virtual ~ProcessContext() = default;
  virtual Status AddTag(const std::string& tag) = 0;
  virtual std::string Event() const = 0;
  virtual Item GetItem() const = 0;
  virtual Policy GetPolicy() const = 0;
  virtual Status RemoveTag(const std::string& tag) = 0;
  virtual Status SetExpire(std::chrono::milliseconds after) = 0;
  virtual Status SetPersist(bool persist) = 0;
  virtual Status SetSync(bool sync) = 0;
};

class ActionSource {
 public:
  virtual ~ActionSource() = default;
  virtual Result<std::unique_ptr<PartReader>> OpenPart(const Context& ctx, int64_t index) = 0;
  virtual std::vector<ActionPart> Parts() const = 0;
};

class ActionContext {
 public:
  virtual ~ActionContext() = default;
  virtual std::string Action() const = 0;
  virtual Status ExportFile(const ExportFileSpec& spec) = 0;
  virtual Item GetItem() const = 0;
  virtual Status OpenURL(const std::string& url) = 0;
  virtual Status SetNotice(const std::string& text) = 0;
  virtual Status SetText(const std::string& text) = 0;
  // The part access of the same run (nullptr when the engine offers none).
  virtual ActionSource* Source() = 0;
};

class EnrichContext {
 public:
  virtual ~EnrichContext() = default;
  virtual Item GetItem() const = 0;
  virtual Result<std::unique_ptr<PartReader>> OpenPart(const Context& ctx, int64_t index) = 0;
  virtual std::vector<ActionPart> Parts() const = 0;
  virtual Status SetResult(const EnrichmentResult& result) = 0;
  virtual std::string Trigger() const = 0;
};

class SyncHost {
 public:
  virtual ~SyncHost() = default;
  // 1 to 1024 target ids.
  virtual Status Register(const std::vector<std::string>& targets) = 0;
  // "sent", "failed" and "superseded" end the target; `err` goes with "failed".
  virtual void Report(const std::string& target, const SyncState& state, const std::optional<Error>& err) = 0;
};

class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual Status Receive(const Context& ctx, const std::string& channel_id, const Received& content) = 0;
};
class ChannelResolver {
 public:
  virtual ~ChannelResolver() = default;
  virtual Result<std::string> ResolveChannel(const Context& ctx, std::span<const uint8_t> remote_context) = 0;
};
class ChannelAuthorizer {
 public:
  virtual ~ChannelAuthorizer() = default;
  virtual Result<bool> AuthorizeChannel(const Context& ctx, const std::string& channel_id,
                                        const std::string& mime) = 0;
};

class PeerAuthority {
 public:
  virtual ~PeerAuthority() = default;
  virtual Result<rpc::PeerDecision> CheckPeer(const Context& ctx, const rpc::CheckPeer& req) = 0;
  virtual Result<rpc::IdentityHelloResult> IdentityHello(const Context& ctx, const rpc::IdentityHello& req) = 0;
  virtual Result<rpc::IdentityProveResult> IdentityProve(const Context& ctx, const rpc::IdentityProve& req) = 0;
  virtual Status Introduce(const Context& ctx, const rpc::Introduce& req) = 0;
  virtual Status PeerEvent(const Context& ctx, const rpc::PeerEvent& ev) = 0;
};
// Offered by a peer authority that knows runtime generations (the
// engine's does): a transport that finds it on the authority it was given
// uses these in place of IdentityHello and CheckPeer. The check answers
// the peer's runtime generation of an allowed session (0 otherwise).
struct PeerDecisionWithRuntime {
  rpc::PeerDecision decision;
  uint64_t peer_runtime_generation = 0;
};
class PeerRuntimeAuthority {
 public:
  virtual ~PeerRuntimeAuthority() = default;
  virtual Result<PeerDecisionWithRuntime> CheckPeerWithRuntime(const Context& ctx, const rpc::CheckPeer& req) = 0;
  virtual Result<rpc::IdentityHelloResult> IdentityHelloWithRuntime(const Context& ctx,
                                                                    const rpc::IdentityHello& req) = 0;
};
// Offered by the engine's peer authority: the transport tells it that
// the handshake on `connection_id` is over, whatever its outcome (a closed
// connection, a time-out, a refusal), so the handshake's record goes at
// once rather than holding one of the few handshake places until it ages
// out. Harmless for a connection whose handshake the check consumed.
class PeerHandshakeTracker {
 public:
  virtual ~PeerHandshakeTracker() = default;
  virtual void HandshakeEnded(const std::string& connection_id) = 0;
};
class ProcessEndAware {
 public:
  virtual ~ProcessEndAware() = default;
  virtual void ProcessEnded() = 0;
};

// ---- group 4: what a peer transport hands back -------------------------------------

class ReceiveParts {
 public:
  virtual ~ReceiveParts() = default;
  // The next part in order; after the last one an error of kind kEndOfPart.
  virtual Result<std::pair<int64_t, std::unique_ptr<PartReader>>> Next(const Context& ctx) = 0;
};

class PeerReceiver {
 public:
  virtual ~PeerReceiver() = default;
  virtual Result<rpc::ReceiveGrant> OpenReceive(const Context& ctx, const rpc::ReceiveOpen& req) = 0;
  // "committed" or "discarded".
  virtual Result<std::string> Receive(const Context& ctx, const std::string& receive_id, ReceiveParts& parts) = 0;
};

class SendSource {
 public:
  virtual ~SendSource() = default;
  virtual Result<rpc::SendGrant> Authorize(const Context& ctx, const rpc::Authorize& req) = 0;
  virtual Result<std::unique_ptr<PartReader>> OpenPart(const Context& ctx, const std::string& grant_id,
                                                       int64_t index) = 0;
  virtual Status ReportProgress(const Context& ctx, const rpc::SendProgress& p) = 0;
};

// A sync backend is a peer transport when it implements PeerBackend and
// declares "peer_sessions" without external channels.
bool IsPeerTransport(Plugin& p, const Spec& spec);
// A declaration with remote revocation needs ChannelLeaver.
Status CheckRemoteRevocation(Plugin& p, const Spec& spec);

}  // namespace kivo::plugin
