// PluginHandoff: a peer plug-in's hand-off bridge as the relay send side
// sees it (relaysend::HandoffPort), for the direct-first send and for a
// relay send that hands its upload over to the recipient's session.
// What a session waiter receives is moved into the send's own queues on a
// task per waiter, which ends with the session or the waiter's release;
// offers and chunks of a transfer are bound to the session its waiters
// were registered on, so they never reach a session that replaced it.
// Peer-up watches are the coordinator's.
//
// Owned by the send that made it; the bridge, the plug-in and the
// coordinator outlive it. Thread-safety: any method from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "engine/relaysend/handoff_port.h"
#include "internal/base/mutex.h"
#include "plugin/plugin.h"

namespace kivo::engine::relay {

class Coordinator;

class PluginHandoff final : public relaysend::HandoffPort {
 public:
  PluginHandoff(plugin::PeerRelayHandoffBridge& b, std::shared_ptr<plugin::Plugin> p, Coordinator& c)
      : b_(b), p_(std::move(p)), c_(c) {}

  plugin::HandoffCaps PeerHandoffCaps(const std::string& peer) override;
  bool SupportsLargeFiles(const std::string& peer) override;
  Result<plugin::RelayHandoffAck> SendRelayHandoffOffer(const runtime::Context& ctx, const std::string& peer,
                                                        const plugin::RelayHandoffOffer& offer) override;
  Status SendRelayChunk(const runtime::Context& ctx, const std::string& peer, const std::string& transfer,
                        int64_t index, std::span<const uint8_t> chunk) override;
  relaysend::AckWaiter<std::string> RegisterRelayClipAckWaiter(const std::string& peer,
                                                               const std::string& transfer) override;
  relaysend::AckWaiter<plugin::RelayChunkAck> RegisterRelayChunkAckWaiter(const std::string& peer,
                                                                          const std::string& transfer) override;
  std::pair<std::shared_ptr<relaysend::AckQueue<char>>, std::function<void()>> WatchPeerUp(
      const std::string& peer) override;

 private:
  void remember(const std::string& peer, const std::string& transfer, const std::string& session) EXCLUDES(mu_);
  runtime::Context bound(const runtime::Context& ctx, const std::string& peer, const std::string& transfer)
      EXCLUDES(mu_);

  plugin::PeerRelayHandoffBridge& b_;
  std::shared_ptr<plugin::Plugin> p_;
  Coordinator& c_;
  base::Mutex mu_;
  std::map<std::string, std::string> sessions_ GUARDED_BY(mu_);
};

}  // namespace kivo::engine::relay
