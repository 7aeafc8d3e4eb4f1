// The direct-first send over the coordinator: the relay, the store, the
// sealing identity and the background deletes come from here; the peer
// session (the plug-in's hand-off bridge) and the backend's own checks,
// slot and marks come with the send's arguments.
#include <thread>

#include "engine/errors.h"
#include "engine/peer/send_job.h"
#include "engine/relay/coordinator.h"
#include "engine/relay/fallback.h"
#include "internal/store/store.h"

namespace kivo::engine::relay {
namespace {

// Moves what a session waiter receives into the send's queue, and marks
// the queue's session end, on a task of its own that ends with the
// session or the waiter's release.
template <class T>
relaysend::AckWaiter<T> Pumped(plugin::RelayAckWaiter<T> w) {
  relaysend::AckWaiter<T> out;
  out.q = std::make_shared<relaysend::AckQueue<T>>();
  if (!w.ok || !w.acks) {
    w.cancel();
    return out;
  }
  auto [stop, stop_now] = runtime::Context::WithCancel(w.session_done);
  std::thread([acks = w.acks, q = out.q, stop = stop, session = w.session_done] {
    for (;;) {
      auto v = acks->Pop(stop);
      if (!v) break;
      q->Push(std::move(*v));
    }
    // Whatever arrived before the end still counts.
    while (auto v = acks->TryPop()) q->Push(std::move(*v));
    if (session.Done()) q->EndSession();
  }).detach();
  out.registered = true;
  out.session = w.session;
  out.release = [cancel = w.cancel, stop_now = stop_now] {
    cancel();
    stop_now();
  };
  return out;
}

// The plug-in's hand-off bridge as the send sees it. Offers and chunks of
// a transfer are bound to the session its waiters were registered on, so
// they never reach a session that replaced it.
class PluginHandoff final : public relaysend::HandoffPort {
 public:
  PluginHandoff(plugin::PeerRelayHandoffBridge& b, std::shared_ptr<plugin::Plugin> p, Coordinator& c)
      : b_(b), p_(std::move(p)), c_(c) {}

  plugin::HandoffCaps PeerHandoffCaps(const std::string& peer) override { return b_.PeerHandoffCaps(peer); }
  bool SupportsLargeFiles(const std::string& peer) override {
    auto* caps = dynamic_cast<plugin::PeerReceiveCapabilities*>(p_.get());
    return caps != nullptr && caps->SupportsLargeFiles(peer);
  }
  Result<plugin::RelayHandoffAck> SendRelayHandoffOffer(const runtime::Context& ctx, const std::string& peer,
                                                        const plugin::RelayHandoffOffer& offer) override {
    return b_.SendRelayHandoffOffer(bound(ctx, peer, offer.transfer_id), peer, offer);
  }
  Status SendRelayChunk(const runtime::Context& ctx, const std::string& peer, const std::string& transfer,
                        int64_t index, std::span<const uint8_t> chunk) override {
    return b_.SendRelayChunk(bound(ctx, peer, transfer), peer, transfer, index, chunk);
  }
  relaysend::AckWaiter<std::string> RegisterRelayClipAckWaiter(const std::string& peer,
                                                               const std::string& transfer) override {
    auto w = b_.RegisterRelayClipAckWaiter(peer, transfer);
    remember(peer, transfer, w.ok ? w.session : "");
    return Pumped(std::move(w));
  }
  relaysend::AckWaiter<plugin::RelayChunkAck> RegisterRelayChunkAckWaiter(const std::string& peer,
                                                                          const std::string& transfer) override {
    auto w = b_.RegisterRelayChunkAckWaiter(peer, transfer);
    remember(peer, transfer, w.ok ? w.session : "");
    return Pumped(std::move(w));
  }
  std::pair<std::shared_ptr<relaysend::AckQueue<char>>, std::function<void()>> WatchPeerUp(
      const std::string& peer) override {
    auto [wake, unwatch] = c_.WatchPeerUp(peer);
    auto q = std::make_shared<relaysend::AckQueue<char>>(1);
    auto [stop, stop_now] = runtime::Context::WithCancel(runtime::Context::Background());
    std::thread([wake = wake, q, stop = stop] {
      runtime::Clock& clock = runtime::SystemClock();
      while (wake->Wait(stop, clock, std::nullopt).by == Wake::Ended::kPosted) q->Push('u');
    }).detach();
    return {q, [unwatch = unwatch, stop_now = stop_now] {
              unwatch();
              stop_now();
            }};
  }

 private:
  void remember(const std::string& peer, const std::string& transfer, const std::string& session) {
    base::MutexLock l(mu_);
    if (session.empty()) return;
    sessions_[peer + ":" + transfer] = session;
  }
  runtime::Context bound(const runtime::Context& ctx, const std::string& peer, const std::string& transfer) {
    base::MutexLock l(mu_);
    auto it = sessions_.find(peer + ":" + transfer);
    if (it == sessions_.end()) return ctx;
    return plugin::kRelaySessionKey.With(ctx, std::make_shared<const std::string>(it->second));
  }

  plugin::PeerRelayHandoffBridge& b_;
  std::shared_ptr<plugin::Plugin> p_;
  Coordinator& c_;
  base::Mutex mu_;
  std::map<std::string, std::string> sessions_ GUARDED_BY(mu_);
};

class CoordinatorP2P final : public relaysend::P2PFirstPort {
 public:
  CoordinatorP2P(Fallback& f, Coordinator& c, Host& h, const relaysend::P2PFirstArgs& a,
                 std::shared_ptr<relaysend::StorageBudget> budget, relaysend::PartOpener open)
      : f_(f), c_(c), h_(h), a_(a), budget_(std::move(budget)), open_(std::move(open)) {
    if (auto* b = dynamic_cast<plugin::PeerRelayHandoffBridge*>(a.backend.plugin.get())) {
      bridge_.emplace(*b, a.backend.plugin, c);
    }
  }

  relaysend::HandoffPort* Bridge() override { return bridge_ ? &*bridge_ : nullptr; }
  bool DeliveryAuthorized(const relaysend::SessionRef& s) override { return a_.backend.delivery_authorized(s); }
  std::optional<store::Device> Device(const std::string& peer) override {
    auto d = h_.DB().devices().Device(peer);
    if (!d) return std::nullopt;
    return *d;
  }
  std::optional<store::RelayRoute> Route(const std::string& peer) override {
    auto r = h_.DB().relay().RelayRoute(peer);
    if (!r) return std::nullopt;
    return *r;
  }
  std::optional<Outbound> OutboundClient(const store::RelayRoute& route) override {
    auto o = c_.Outbound(runtime::Context::Background(), false, route);
    if (!o) return std::nullopt;
    return Outbound{o->client, o->max_bytes};
  }
  bool StartOnlineRelaySend() override { return a_.backend.start_online_relay_send(); }
  void FinishOnlineRelaySend() override { a_.backend.finish_online_relay_send(); }
  relaysend::StorageBudget* Budget() override { return budget_.get(); }
  relaysend::PolicySnapshot Policy(const relaysend::SessionRef& s) override { return a_.backend.policy(s); }
  std::optional<Error> RelayPolicy(const relayclient::Client& client, const store::RelayRoute& route,
                                   int64_t ciphertext_total) override {
    auto o = c_.Outbound(runtime::Context::Background(), false, route);
    if (!o || o->client.get() != &client) return NewErr(kUnavailable, "the relay is not running");
    auto now = h_.DB().relay().RelayRoute(route.DeviceID);
    if (!now || now->RelayOrigin != route.RelayOrigin || now->MailboxID != route.MailboxID ||
        now->DeliveryToken != route.DeliveryToken) {
      return NewErr(kUnavailable, "the peer's relay route changed");
    }
    if ((route.MaxBytes > 0 && ciphertext_total > route.MaxBytes) ||
        (o->max_bytes > 0 && ciphertext_total > o->max_bytes)) {
      return NewErr(kLimitExceeded, "the transfer is over the relay's limit");
    }
    return std::nullopt;
  }
  relaysend::P2PSlowMarks& SlowMarks() override { return *a_.backend.slow_marks; }
  relaysend::SendOutcome SendViaRelay(const runtime::Context& ctx, road::BackendHost& host,
                                      runtime::TimePoint queued_at, relaysend::RelayPlan plan) override {
    return f_.SendRelayCopy(ctx, host, queued_at, std::move(plan));
  }
  void WakePeer(const std::string& peer) override {
    if (auto* b = dynamic_cast<plugin::PeerRelayBridge*>(a_.backend.plugin.get())) b->WakePeer(peer);
  }
  std::string StagingDir() override { return h_.InboxDir() + "/" + std::string(relaysend::kStagingDirName); }
  relaysend::SealDeps Seal() override {
    relaysend::SealDeps d;
    d.signer = &c_.Signer();
    d.clock = &h_.Clock();
    d.open = open_;
    return d;
  }
  relaysend::DeleteRetry Deletes() override {
    relaysend::DeleteRetry d;
    d.clock = &h_.Clock();
    // A clean-up deletion the relay did not take joins the coordinator's
    // background deletes.
    d.trail = [this](const relaysend::DeleteNote& n) {
      if (n.deleted || !n.final) return;
      auto route = Route(a_.session.peer_id);
      if (!route) return;
      if (auto o = OutboundClient(*route)) {
        c_.RetryDeleteAsSender(o->client, route->MailboxID, route->DeliveryToken, n.transfer_id);
      }
    };
    return d;
  }
  runtime::Clock& Clock() override { return h_.Clock(); }
  std::string DeviceID() override { return h_.Identity().DeviceID(); }

 private:
  Fallback& f_;
  Coordinator& c_;
  Host& h_;
  const relaysend::P2PFirstArgs& a_;
  std::shared_ptr<relaysend::StorageBudget> budget_;
  relaysend::PartOpener open_;
  std::optional<PluginHandoff> bridge_;
};

}  // namespace

relaysend::P2PFirstResult Fallback::SendP2PFirst(const runtime::Context& ctx, const relaysend::P2PFirstArgs& a) {
  const auto& b = a.backend;
  if (!b.plugin || !b.delivery_authorized || !b.start_online_relay_send || !b.finish_online_relay_send ||
      b.slow_marks == nullptr || !b.policy) {
    return {};
  }
  Coordinator* c = lease();
  if (c == nullptr) return {};
  std::shared_ptr<relaysend::StorageBudget> budget;
  relaysend::PartOpener open;
  {
    base::MutexLock l(mu_);
    budget = budget_;
    open = open_;
  }
  relaysend::P2PFirstResult out;
  {
    CoordinatorP2P port(*this, *c, *c->host_, a, std::move(budget), std::move(open));
    out = relaysend::SendP2PFirst(ctx, a, port);
  }
  unlease();
  return out;
}

}  // namespace kivo::engine::relay
