// The engine's relay profile callbacks, handed to the sessions as they are:
// the session protocol speaks the plug-in contract's profile record.
#include "internal/plugins/nettrell/plugin.h"
#include "plugin/rpc/errors.h"

namespace kivo::plugins::nettrell {

// Does nothing without a Backend, and the push is not remembered for later.
void Plugin::PushRelayProfiles() {
  if (b_) b_->PushRelayProfiles();
}

// Callbacks given while there is no Backend are dropped, not stored, so a caller must set them
// once Init has made one.
void Plugin::SetRelayCallbacks(std::function<std::pair<plugin::RelayProfile, bool>(const std::string&)> provide,
                               std::function<void(const std::string&, const plugin::RelayProfile&)> on_peer) {
  if (b_) b_->SetRelayCallbacks(std::move(provide), std::move(on_peer));
}

// Follows the same rule as SetRelayCallbacks; here both callbacks also take a bool, which is
// passed through untouched.
void Plugin::SetRelayFleetCallbacks(
    std::function<std::pair<plugin::RelayProfile, bool>(const std::string&, bool)> provide,
    std::function<void(const std::string&, const plugin::RelayProfile&, bool)> on_peer) {
  if (b_) b_->SetRelayFleetCallbacks(std::move(provide), std::move(on_peer));
}

// Without a Backend the answer is a default record, whose live flag reads false, so callers need
// no separate error path.
plugin::HandoffCaps Plugin::PeerHandoffCaps(const std::string& peer) {
  if (!b_) return {};
  return b_->PeerHandoffCaps(peer);
}

// The span is passed on without a copy, so the caller's bytes must stay valid during the call.
Status Plugin::SendRelayChunk(const Context& ctx, const std::string& peer, const std::string& transfer,
                              int64_t index, std::span<const uint8_t> chunk) {
  if (!b_) return Fail(rpc::RpcError("unavailable"));
  return b_->SendRelayChunk(ctx, peer, transfer, index, chunk);
}

// Without a Backend the caller gets a default-constructed waiter and nothing is registered.
plugin::RelayAckWaiter<plugin::RelayChunkAck> Plugin::RegisterRelayChunkAckWaiter(const std::string& peer,
                                                                                  const std::string& transfer) {
  if (!b_) return {};
  return b_->RegisterRelayChunkAckWaiter(peer, transfer);
}

plugin::RelayAckWaiter<std::string> Plugin::RegisterRelayClipAckWaiter(const std::string& peer,
                                                                       const std::string& transfer) {
  if (!b_) return {};
  return b_->RegisterRelayClipAckWaiter(peer, transfer);
}

// Set before there is a Backend, the receiver is lost without any sign to the caller.
void Plugin::SetTimedRelayHandoffChunkReceiver(plugin::PeerTimedRelayChunkReceiver::Receiver r) {
  if (b_) b_->SetTimedRelayHandoffChunkReceiver(std::move(r));
}

// False covers both a missing Backend and a refusal by it; the caller cannot tell them apart.
bool Plugin::SendRelayClipAck(const std::string& peer, const std::string& transfer, const std::string& status) {
  if (!b_) return false;
  return b_->SendRelayClipAck(peer, transfer, status);
}

Result<plugin::RelayHandoffAck> Plugin::SendRelayHandoffOffer(const Context& ctx, const std::string& peer,
                                                              const plugin::RelayHandoffOffer& offer) {
  if (!b_) return Fail(rpc::RpcError("unavailable"));
  return b_->SendRelayHandoffOffer(ctx, peer, offer);
}

// The record is taken by value so that its four members can be moved out one by one. Null members
// are passed on as null.
void Plugin::SetRelayHandoffCallbacks(plugin::PeerRelayHandoffBridge::HandoffCallbacks callbacks) {
  if (b_) {
    b_->SetRelayHandoffCallbacks(std::move(callbacks.on_offer), std::move(callbacks.on_chunk),
                                 std::move(callbacks.on_peer_up), std::move(callbacks.on_peer_down));
  }
}

}  // namespace kivo::plugins::nettrell
