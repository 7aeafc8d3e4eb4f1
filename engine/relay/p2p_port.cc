// The direct-first send over the coordinator: the relay, the store, the
// sealing identity and the background deletes come from here; the peer
// session (the plug-in's hand-off bridge) and the backend's own checks,
// slot and marks come with the send's arguments.
#include "engine/errors.h"
#include "engine/peer/send_job.h"
#include "engine/relay/coordinator.h"
#include "engine/relay/fallback.h"
#include "engine/relay/plugin_handoff.h"
#include "internal/store/store.h"

namespace kivo::engine::relay {
namespace {

// Made on the stack for a single send. It keeps references to the send's arguments, the
// coordinator and the host, so it must not outlive Fallback::SendP2PFirst, and neither may the
// callbacks it hands out.
class CoordinatorP2P final : public relaysend::P2PFirstPort {
 public:
  CoordinatorP2P(Fallback& f, Coordinator& c, Host& h, const relaysend::P2PFirstArgs& a,
                 std::shared_ptr<relaysend::StorageBudget> budget, relaysend::PartOpener open)
      : f_(f), c_(c), h_(h), a_(a), budget_(std::move(budget)), open_(std::move(open)) {
    // A plug-in that does not implement the hand-off bridge leaves bridge_ empty, and Bridge()
    // then returns null.
    if (auto* b = dynamic_cast<plugin::PeerRelayHandoffBridge*>(a.backend.plugin.get())) {
      bridge_.emplace(*b, a.backend.plugin, c);
    }
  }

  relaysend::HandoffPort* Bridge() override { return bridge_ ? &*bridge_ : nullptr; }
  bool DeliveryAuthorized(const relaysend::SessionRef& s) override { return a_.backend.delivery_authorized(s); }
  std::optional<store::Device> Device(const std::string& peer) override {
    // A device that is not stored and a failed read look the same to the send: no device. Route
    // below does likewise.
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
  // Checks again that the relay the send planned with is still the right one; no value means it
  // may go on. It asks for the current client and the stored route instead of relying on what was
  // read earlier, as both can change while the direct attempt runs.
  std::optional<Error> RelayPolicy(const relayclient::Client& client, const store::RelayRoute& route,
                                   int64_t ciphertext_total) override {
    auto o = c_.Outbound(runtime::Context::Background(), false, route);
    // Compared by address: a client that was rebuilt in the meantime, even for the same relay,
    // counts as a different one.
    if (!o || o->client.get() != &client) return NewErr(kUnavailable, "the relay is not running");
    auto now = h_.DB().relay().RelayRoute(route.DeviceID);
    if (!now || now->RelayOrigin != route.RelayOrigin || now->MailboxID != route.MailboxID ||
        now->DeliveryToken != route.DeliveryToken) {
      return NewErr(kUnavailable, "the peer's relay route changed");
    }
    // A limit of 0 or less means no limit. With a route limit of 0 and a client limit of 100, a
    // total of 100 passes and 101 is refused. The total is that of the ciphertext, not of the
    // plain content.
    if ((route.MaxBytes > 0 && ciphertext_total > route.MaxBytes) ||
        (o->max_bytes > 0 && ciphertext_total > o->max_bytes)) {
      return NewErr(kLimitExceeded, "the transfer is over the relay's limit");
    }
    return std::nullopt;
  }
  // The dereference relies on SendP2PFirst having turned away a backend with null marks before
  // this object is made.
  relaysend::P2PSlowMarks& SlowMarks() override { return *a_.backend.slow_marks; }
  relaysend::SendOutcome SendViaRelay(const runtime::Context& ctx, road::BackendHost& host,
                                      runtime::TimePoint queued_at, relaysend::RelayPlan plan) override {
    return f_.SendRelayCopy(ctx, host, queued_at, std::move(plan));
  }
  void WakePeer(const std::string& peer) override {
    // A plug-in without the relay bridge is passed over silently; the wake has no result to
    // report.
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
  // The trail callback holds `this`, so the returned value may be used just while the port lives.
  relaysend::DeleteRetry Deletes() override {
    relaysend::DeleteRetry d;
    d.clock = &h_.Clock();
    // A clean-up deletion the relay did not take joins the coordinator's
    // background deletes.
    d.trail = [this](const relaysend::DeleteNote& n) {
      // Notes of a deletion that worked, or of an attempt that is not the last, need nothing here;
      // acting on them would start background deletes beside the send's own tries.
      if (n.deleted || !n.final) return;
      // Read from the store when the deletion has failed, so the mailbox and token are the current
      // ones. If the route or the client is gone, the deletion is dropped.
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

// Returns a default result, with nothing sent, when the backend leaves out a callback the port
// calls without checking, or when no coordinator can be leased.
relaysend::P2PFirstResult Fallback::SendP2PFirst(const runtime::Context& ctx, const relaysend::P2PFirstArgs& a) {
  const auto& b = a.backend;
  if (!b.plugin || !b.delivery_authorized || !b.start_online_relay_send || !b.finish_online_relay_send ||
      b.slow_marks == nullptr || !b.policy) {
    return {};
  }
  // A non-null lease must be given back by exactly one unlease; the coordinator is used between
  // the two.
  Coordinator* c = lease();
  if (c == nullptr) return {};
  std::shared_ptr<relaysend::StorageBudget> budget;
  relaysend::PartOpener open;
  {
    // Copies are taken under the lock so that the send itself, which may take long, runs without
    // it. The shared pointer keeps the budget alive even if the member is replaced.
    base::MutexLock l(mu_);
    budget = budget_;
    open = open_;
  }
  relaysend::P2PFirstResult out;
  {
    // The inner scope destroys the port before the lease is returned, since the port and its
    // bridge refer to the coordinator.
    CoordinatorP2P port(*this, *c, *c->host_, a, std::move(budget), std::move(open));
    out = relaysend::SendP2PFirst(ctx, a, port);
  }
  unlease();
  return out;
}

}  // namespace kivo::engine::relay
