/*
 * Adapts a peer plug-in's hand-off bridge to the queues and contexts that the relay send works
 * with. Registering an acknowledgement waiter does two things: it remembers the session the waiter
 * is on, and it starts a thread that moves acknowledgements into the send's queue. Offers and
 * chunks sent afterwards carry that session in their context, so a waiter has to be registered
 * before the sending it is meant to cover. Peer-up signals are pumped into a queue in the same
 * way, but end just with their release.
 */
#include "engine/relay/plugin_handoff.h"

#include <thread>

#include "engine/relay/coordinator.h"
#include "internal/base/thread_name.h"

namespace kivo::engine::relay {
namespace {

// Moves what a session waiter receives into the send's queue, and marks
// the queue's session end, on a task of its own that ends with the
// session or the waiter's release.
template <class T>
relaysend::AckWaiter<T> Pumped(plugin::RelayAckWaiter<T> w) {
  relaysend::AckWaiter<T> out;
  out.q = std::make_shared<relaysend::AckQueue<T>>();
  // A refused registration is cancelled at once and no thread starts. The caller still gets a
  // queue, but without `registered` set here or a release function.
  if (!w.ok || !w.acks) {
    w.cancel();
    return out;
  }
  // Derived from the session's context, so the pump's wait ends with the session or with the
  // release, whichever comes first.
  auto [stop, stop_now] = runtime::Context::WithCancel(w.session_done);
  // Detached: it holds only the two shared queues and ends with the session or the release.
  std::thread([acks = w.acks, q = out.q, stop = stop, session = w.session_done] {
    base::NameThread("plugin-ack-pump");
    for (;;) {
      auto v = acks->Pop(stop);
      if (!v) break;
      q->Push(std::move(*v));
    }
    // Whatever arrived before the end still counts.
    while (auto v = acks->TryPop()) q->Push(std::move(*v));
    // A release also ends the loop, but the session may live on; marking its end then would report
    // a lost session that is still up.
    if (session.Done()) q->EndSession();
  }).detach();
  out.registered = true;
  out.session = w.session;
  // The plug-in's waiter is cancelled before the pump is stopped, so the pump's last drain comes
  // after the cancellation. Without this call the thread stays until the session ends.
  out.release = [cancel = w.cancel, stop_now = stop_now] {
    cancel();
    stop_now();
  };
  return out;
}

}  // namespace

plugin::HandoffCaps PluginHandoff::PeerHandoffCaps(const std::string& peer) { return b_.PeerHandoffCaps(peer); }

bool PluginHandoff::SupportsLargeFiles(const std::string& peer) {
  // A plug-in that does not offer this interface counts as not supporting large files.
  auto* caps = dynamic_cast<plugin::PeerReceiveCapabilities*>(p_.get());
  return caps != nullptr && caps->SupportsLargeFiles(peer);
}

Result<plugin::RelayHandoffAck> PluginHandoff::SendRelayHandoffOffer(const runtime::Context& ctx,
                                                                     const std::string& peer,
                                                                     const plugin::RelayHandoffOffer& offer) {
  return b_.SendRelayHandoffOffer(bound(ctx, peer, offer.transfer_id), peer, offer);
}

Status PluginHandoff::SendRelayChunk(const runtime::Context& ctx, const std::string& peer,
                                     const std::string& transfer, int64_t index, std::span<const uint8_t> chunk) {
  return b_.SendRelayChunk(bound(ctx, peer, transfer), peer, transfer, index, chunk);
}

relaysend::AckWaiter<std::string> PluginHandoff::RegisterRelayClipAckWaiter(const std::string& peer,
                                                                            const std::string& transfer) {
  auto w = b_.RegisterRelayClipAckWaiter(peer, transfer);
  // Stored before the waiter is returned, so whatever the caller sends next for this transfer is
  // already bound to the session its acknowledgements are awaited on.
  remember(peer, transfer, w.ok ? w.session : "");
  return Pumped(std::move(w));
}

relaysend::AckWaiter<plugin::RelayChunkAck> PluginHandoff::RegisterRelayChunkAckWaiter(const std::string& peer,
                                                                                       const std::string& transfer) {
  auto w = b_.RegisterRelayChunkAckWaiter(peer, transfer);
  remember(peer, transfer, w.ok ? w.session : "");
  return Pumped(std::move(w));
}

std::pair<std::shared_ptr<relaysend::AckQueue<char>>, std::function<void()>> PluginHandoff::WatchPeerUp(
    const std::string& peer) {
  auto [wake, unwatch] = c_.WatchPeerUp(peer);
  auto q = std::make_shared<relaysend::AckQueue<char>>(1);
  // Built on the background context: no session or send ends this watch, so the caller must call
  // the returned function or the thread waits on.
  auto [stop, stop_now] = runtime::Context::WithCancel(runtime::Context::Background());
  // Detached: it holds only the shared wake and queue; the returned release ends it.
  std::thread([wake = wake, q, stop = stop] {
    base::NameThread("peer-up-pump");
    runtime::Clock& clock = runtime::SystemClock();
    while (wake->Wait(stop, clock, std::nullopt).by == runtime::Wake::Ended::kPosted) q->Push('u');
  }).detach();
  return {q, [unwatch = unwatch, stop_now = stop_now] {
            unwatch();
            stop_now();
          }};
}

void PluginHandoff::remember(const std::string& peer, const std::string& transfer, const std::string& session) {
  base::MutexLock l(mu_);
  // A refused registration leaves an earlier entry alone: if the clip waiter gave session A and
  // the chunk waiter is refused, the transfer stays bound to A. A later successful one replaces
  // it.
  if (session.empty()) return;
  sessions_[peer + ":" + transfer] = session;
}

runtime::Context PluginHandoff::bound(const runtime::Context& ctx, const std::string& peer,
                                      const std::string& transfer) {
  base::MutexLock l(mu_);
  auto it = sessions_.find(peer + ":" + transfer);
  // With no waiter registered for this peer and transfer, the context passes through unchanged and
  // names no session.
  if (it == sessions_.end()) return ctx;
  return plugin::kRelaySessionKey.With(ctx, std::make_shared<const std::string>(it->second));
}

}  // namespace kivo::engine::relay
