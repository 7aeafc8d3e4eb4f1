// The built-in sync plug-in "builtin.nettrell": a thin object that owns the
// overlay transport (unless the host hands it a ready one) and one session
// Backend, and answers the plug-in contract by forwarding to the Backend.
// Before Init has made the Backend, the link and relay operations answer
// their least forms (empty views, "unavailable").
//
// The engine reaches the plug-in through the plug-in contract and its
// optional peer interfaces; the peer authority it hands over
// (SetPeerAuthority) becomes the session protocol's EnginePort through
// AuthorityPort. The engine's send call (PeerDispatcher::Send) goes to the
// Backend's Send, and the peer receiver it hands over (SetPeerReceiver)
// takes the clips the sessions receive. An authority or receiver handed
// over before Init is kept and given to the Backend Init makes; a send
// before Init answers "unavailable".
//
// Ownership: owns its transport (when it made it) and the Backend; borrows
// the observer. Thread-safety: every method may be called from any thread
// once Init has returned; SetDir, Observe and Init come first, from one
// thread.
#pragma once

#include <memory>
#include <string>

#include "internal/ntlnet/transport.h"
#include "internal/base/mutex.h"
#include "internal/plugins/nettrell/overlay.h"
#include "internal/session/engine.h"
#include "plugin/plugin.h"

namespace kivo::plugins::nettrell {

using runtime::Context;

inline constexpr std::string_view kPluginID = "builtin.nettrell";

class Plugin final : public plugin::Plugin,
                     public plugin::PeerBackend,
                     public plugin::PeerPairing,
                     public plugin::PeerLinkInspector,
                     public plugin::PeerDispatcher,
                     public plugin::PeerAuthorityAware,
                     public plugin::PeerReceiverAware,
                     public plugin::PeerReceiveCapabilities,
                     public plugin::PeerLinkCallbackAware,
                     public plugin::PeerRuntimeGenerationSupport,
                     public plugin::PeerSendSequenceSupport,
                     public plugin::PeerSendSessionCheck,
                     public plugin::PeerDeviceInfoBridge,
                     public plugin::DirAware,
                     public plugin::PeerLANBridge,
                     public plugin::PeerHedgeBridge,
                     public plugin::PeerRelayBridge,
                     public plugin::PeerRelayFleetBridge,
                     public plugin::PeerRelayHandoffBridge,
                     public plugin::PeerTimedRelayChunkReceiver,
                     public plugin::PeerAddressNodeKey {
 public:
  // With `ready` the plug-in uses that transport and creates none.
  explicit Plugin(ntlnet::Options opts, session::Transport* ready = nullptr)
      : opts_(std::move(opts)), ready_(ready) {}
  ~Plugin() override;

  // The directory of the overlay's credentials; the registry sets it.
  void SetDir(const std::string& dir) override { dir_ = dir; }
  void Observe(syncdiag::Observer* o) { observer_ = o; }
  // The same, for an observer the plug-in keeps alive as long as itself.
  void Observe(std::shared_ptr<syncdiag::Observer> o) {
    held_observer_ = std::move(o);
    observer_ = held_observer_.get();
  }

  plugin::Spec GetSpec() const override;
  Status Init(const Context& ctx, plugin::Host& host, const plugin::Config& config) override;
  Status Start(const Context&) override { return Ok(); }
  Status Close(const Context& ctx) override;
  void ExpectStop();
  std::pair<std::vector<syncdiag::Record>, bool> Collect(uint64_t epoch);
  bool SupportsPeerRuntimeGeneration() override { return true; }
  bool SupportsSendSequence() override { return true; }

  void SetPeerAuthority(std::shared_ptr<plugin::PeerAuthority> a) override;
  void SetEnginePort(std::shared_ptr<session::EnginePort> port);
  void SetPeerReceiver(std::shared_ptr<plugin::PeerReceiver> r) override;
  Result<rpc::SendResult> Send(const Context& ctx, const rpc::Send& send, plugin::SendSource& source) override;
  // What the peer's live session carries (false before Init or without one).
  bool SupportsOriginalImages(const std::string& peer) override { return b_ && b_->SupportsOriginalImages(peer); }
  bool SupportsOriginalImagesV2(const std::string& peer) override { return b_ && b_->SupportsOriginalImagesV2(peer); }
  bool SupportsLargeFiles(const std::string& peer) override { return b_ && b_->SupportsLargeFiles(peer); }
  Status Bind(const Context& ctx, const rpc::Bind& bind) override { return b_->Bind(ctx, bind); }
  Status ApplyState(const Context& ctx, const rpc::SyncState& st) override { return b_->ApplyState(ctx, st); }
  Result<rpc::ConnectResult> Connect(const Context& ctx, const rpc::Connect& c) override { return b_->Connect(ctx, c); }
  Result<std::string> PairingAddress(const Context& ctx, const std::string& purpose) override {
    return b_->PairingAddress(ctx, purpose);
  }

  // Least forms before Init.
  Status CheckSendSession(const Context& ctx, const std::string& peer, const std::string& conn) override;
  void SetLinkStatusChanged(std::function<void(const std::string&)> fn) override;
  void SetPeerPongHandler(std::function<void(const std::string&, const std::string&)> fn) override;
  std::map<std::string, rpc::PeerLinkStatus> LinkSnapshots() override;
  // The node key an address names, as the transport knows it
  // ("unavailable" before Init or from a transport that cannot tell).
  Result<std::vector<uint8_t>> NodeKeyOf(const std::string& address) override;
  Result<std::vector<rpc::PeerLinkStatus>> ProbePeers(const Context& ctx, const std::vector<std::string>& peers) override;
  void WakePeer(const std::string& peer) override;
  void SetDeviceInfoCallbacks(std::function<session::DeviceInfo()> provide,
                              std::function<void(const std::string&, const std::string&, const session::DeviceInfo&)> on);
  // The engine's form of the same callbacks.
  void SetDeviceInfoCallbacks(
      std::function<plugin::DeviceInfo()> provide,
      std::function<void(const std::string&, const std::string&, const plugin::DeviceInfo&)> on) override;

  // The LAN direct control channel of the sessions (lan_bridge.cc); least
  // forms before Init: no session, an ended signal, "unavailable".
  std::pair<std::string, bool> LANDirectSession(const std::string& peer) override;
  Context LANDirectSessionDone(const std::string& peer, const std::string& session) override;
  Status SendLANDirectControl(const Context& ctx, const std::string& peer, const std::string& session,
                              const std::string& json) override;
  void SetLANDirectHandler(plugin::PeerLANBridge::Handler h) override;

  // The hedge control channel of the sessions (hedge_bridge.cc); before
  // Init no session carries it.
  bool HedgeAvailable(const std::string& peer, const std::string& session) override;
  bool SendHedgeControl(const std::string& peer, const std::string& session, const std::string& json) override;
  void SetHedgeHandler(plugin::PeerHedgeBridge::Handler h) override;

  // The relay profiles the sessions carry (relay_bridge.cc); before Init
  // there are no sessions and nothing to keep.
  void PushRelayProfiles() override;
  void SetRelayCallbacks(std::function<std::pair<plugin::RelayProfile, bool>(const std::string&)> provide,
                         std::function<void(const std::string&, const plugin::RelayProfile&)> on_peer) override;
  void SetRelayFleetCallbacks(
      std::function<std::pair<plugin::RelayProfile, bool>(const std::string&, bool)> provide,
      std::function<void(const std::string&, const plugin::RelayProfile&, bool)> on_peer) override;
  // The relay hand-off over the sessions (relay_bridge.cc). Before Init:
  // no capabilities, no waiter registered, no clip acknowledgement or
  // chunk sent ("unavailable"), callbacks not kept.
  plugin::HandoffCaps PeerHandoffCaps(const std::string& peer) override;
  plugin::RelayAckWaiter<plugin::RelayChunkAck> RegisterRelayChunkAckWaiter(const std::string& peer,
                                                                            const std::string& transfer) override;
  plugin::RelayAckWaiter<std::string> RegisterRelayClipAckWaiter(const std::string& peer,
                                                                 const std::string& transfer) override;
  void SetTimedRelayHandoffChunkReceiver(plugin::PeerTimedRelayChunkReceiver::Receiver r) override;
  Status SendRelayChunk(const Context& ctx, const std::string& peer, const std::string& transfer, int64_t index,
                        std::span<const uint8_t> chunk) override;
  bool SendRelayClipAck(const std::string& peer, const std::string& transfer, const std::string& status) override;
  Result<plugin::RelayHandoffAck> SendRelayHandoffOffer(const Context& ctx, const std::string& peer,
                                                        const plugin::RelayHandoffOffer& offer) override;
  void SetRelayHandoffCallbacks(plugin::PeerRelayHandoffBridge::HandoffCallbacks callbacks) override;

 private:
  std::shared_ptr<syncdiag::Observer> held_observer_;
  syncdiag::Observer* observer_ = nullptr;
  ntlnet::Options opts_;
  session::Transport* ready_;
  std::string dir_;
  std::unique_ptr<ntlnet::Transport> owned_;
  std::unique_ptr<OverlayTransport> overlay_;
  std::unique_ptr<session::Backend> b_;
  session::Transport* tr_ = nullptr;  // the transport Init chose
  base::Mutex port_mu_;
  std::shared_ptr<session::EnginePort> pending_port_ GUARDED_BY(port_mu_);
  std::shared_ptr<plugin::PeerReceiver> pending_receiver_ GUARDED_BY(port_mu_);
};

}  // namespace kivo::plugins::nettrell
