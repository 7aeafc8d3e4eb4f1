/*
 * Adapts the coordinator, its host and the store to the ports that relay planning and sending work
 * over, and counts the calls that use the coordinator so that it cannot go away under them. Plans,
 * sends and plug-in bindings take a lease under mu_, work with mu_ released and then give the
 * lease back; detaching clears the pointer and blocks until the count is zero. A null lease was
 * not counted and must not be given back. The part opener and the budget are copied when a send
 * starts, so setting a new one affects later sends only.
 */
#include "engine/relay/fallback.h"

#include "engine/peer/send_job.h"
#include "engine/relay/coordinator.h"
#include "engine/relay/plugin_handoff.h"
#include "engine/relaysend/plan.h"
#include "engine/relaysend/send.h"
#include "internal/store/store.h"

namespace kivo::engine::relay {

namespace {

// Planning over the coordinator and the store, for one backend.
class Planning final : public relaysend::PlanningPort {
public:
  Planning(Coordinator &c, Host &h, std::string backend)
      : c_(c), h_(h), backend_(std::move(backend)) {}

  std::optional<Snapshot> SnapshotClient() override {
    auto s = c_.Snapshot();
    if (!s)
      return std::nullopt;
    return Snapshot{s->client, s->max_bytes};
  }
  // An absent directory becomes nullopt, which keeps it apart from a present one whose trusted
  // list is empty. The read runs on the background context, so cancelling a job does not reach it.
  std::optional<Directory> RelayDirectory() override {
    const relay::Directory d =
        c_.ReadDirectory(runtime::Context::Background(), false);
    if (!d.present)
      return std::nullopt;
    return Directory{d.trusted, true};
  }
  Result<std::vector<store::Device>> Devices() override {
    return h_.DB().devices().Devices();
  }
  // Any failed lookup comes out as nullopt, while Devices() passes its error on to the planner.
  std::optional<store::Binding>
  InstanceBinding(const std::string &device_id) override {
    auto b = h_.DB().devices().InstanceBinding(device_id, backend_);
    if (!b)
      return std::nullopt;
    return *b;
  }
  std::optional<store::RelayRoute>
  RelayRoute(const std::string &device_id) override {
    auto r = h_.DB().relay().RelayRoute(device_id);
    if (!r)
      return std::nullopt;
    return *r;
  }
  // Rebuilds a Directory from the two values the planner got from RelayDirectory(); the other
  // fields keep their defaults.
  bool RelayRouteAllowed(const relayclient::Client &client,
                         const std::vector<std::string> &trusted, bool fleet,
                         const store::RelayRoute &route) override {
    relay::Directory d;
    d.trusted = trusted;
    d.present = fleet;
    return c_.RouteAllowed(client, d, route);
  }
  std::string BackendID() override { return backend_; }
  std::string DeviceID() override { return h_.Identity().DeviceID(); }

private:
  Coordinator &c_;
  Host &h_;
  const std::string backend_;
};

// What one relay job asks of the engine and the coordinator.
class Sending final : public relaysend::SendPort {
public:
  Sending(Coordinator &c, Host &h, const runtime::Context &ctx,
          std::string backend)
      : c_(c), h_(h), ctx_(ctx), backend_(std::move(backend)) {}

  // Reads the store on each call, so a binding revoked or switched off after planning is noticed.
  // A failed lookup counts as not authorized.
  bool PeerAuthorized(const std::string &peer_id) override {
    auto b = h_.DB().devices().InstanceBinding(peer_id, backend_);
    return b && b->State == "authorized" && b->SyncEnabled;
  }
  EngineState State() override {
    Host::View v = h_.Read();
    return EngineState{std::move(v.lifecycle), h_.RuntimeWord(),
                       std::move(v.settings)};
  }
  std::shared_ptr<relayclient::Client>
  OutboundClient(const store::RelayRoute &route) override {
    auto o = c_.Outbound(ctx_, true, route);
    if (!o)
      return nullptr;
    base::MutexLock l(mu_);
    // Remembered because a clean-up deletion that is handed on later needs a client for the same
    // relay.
    client_ = o->client;
    return o->client;
  }
  // The client the send went out on (null before OutboundClient).
  std::shared_ptr<relayclient::Client> client() EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return client_;
  }

private:
  Coordinator &c_;
  Host &h_;
  const runtime::Context ctx_;
  const std::string backend_;
  base::Mutex mu_;
  std::shared_ptr<relayclient::Client> client_ GUARDED_BY(mu_);
};

Error Unavailable() { return NewErr(kUnavailable, "the relay is not running"); }

} // namespace

void Fallback::attach(Coordinator *c) {
  base::MutexLock l(mu_);
  c_ = c;
}

void Fallback::detach() {
  base::MutexLock l(mu_);
  // Cleared before the wait: from here lease() returns null, so the count can only fall. A thread
  // that holds a lease must not call this, as it would wait for itself.
  c_ = nullptr;
  // With two jobs running, the first unlease() takes the count from 2 to 1 and wakes this loop,
  // which waits again; the second takes it to 0 and lets it through.
  while (running_ > 0)
    idle_.Wait(mu_);
}

Coordinator *Fallback::lease() {
  base::MutexLock l(mu_);
  // A coordinator without a host counts as none, so lease holders may dereference host_ unchecked.
  if (c_ == nullptr || c_->host_ == nullptr)
    return nullptr;
  ++running_;
  return c_;
}

void Fallback::unlease() {
  {
    base::MutexLock l(mu_);
    --running_;
  }
  idle_.SignalAll();
}

void Fallback::BindPeerPlugin(const std::shared_ptr<plugin::Plugin> &p) {
  Coordinator *c = lease();
  if (c == nullptr)
    return;
  c->bindBridges(p);
  unlease();
}

void Fallback::SetPartOpener(relaysend::PartOpener open) {
  base::MutexLock l(mu_);
  open_ = std::move(open);
}

void Fallback::SetBudget(std::shared_ptr<relaysend::StorageBudget> budget) {
  base::MutexLock l(mu_);
  budget_ = std::move(budget);
}

Result<std::vector<relaysend::RelayPlan>>
Fallback::Plan(const std::string &backend_id,
               const std::map<std::string, bool> &leave_out,
               const road::BackendView &view) {
  Coordinator *c = lease();
  if (c == nullptr)
    return std::vector<relaysend::RelayPlan>{};
  // No return may come between lease() and unlease(): a lease that is never given back keeps
  // detach() waiting forever.
  Planning port(*c, *c->host_, backend_id);
  auto plans = relaysend::PlanRelayFallbacks(port, &leave_out, view);
  unlease();
  return plans;
}

void Fallback::Run(const runtime::Context &ctx, road::BackendHost &host,
                   runtime::TimePoint queued_at, relaysend::RelayPlan plan) {
  (void)send(ctx, host, queued_at, std::move(plan), true);
}

relaysend::SendOutcome
Fallback::SendRelayCopy(const runtime::Context &ctx, road::BackendHost &host,
                        runtime::TimePoint queued_at,
                        relaysend::RelayPlan plan) {
  return send(ctx, host, queued_at, std::move(plan), false);
}

relaysend::SendOutcome Fallback::send(const runtime::Context &ctx,
                                      road::BackendHost &host,
                                      runtime::TimePoint queued_at,
                                      relaysend::RelayPlan plan, bool report) {
  Coordinator *c = lease();
  if (c == nullptr) {
    // No job runs that could report the failure, so it is reported here; a hedge gets it from the
    // returned outcome alone.
    if (report)
      host.Report(plan.key, road::kTargetFailed, Unavailable());
    return relaysend::SendOutcome{"", "", "", false, Unavailable()};
  }
  Host &h = *c->host_;
  Sending port(*c, h, ctx, plan.key.backend);
  relaysend::SendDeps deps;
  // Keeps the budget alive for the whole send: `deps` holds only a raw pointer, and SetBudget may
  // replace the shared one meanwhile.
  std::shared_ptr<relaysend::StorageBudget> budget;
  deps.seal.signer = &c->Signer();
  deps.seal.clock = &h.Clock();
  deps.staging_dir =
      h.InboxDir() + "/" + std::string(relaysend::kStagingDirName);
  {
    base::MutexLock l(mu_);
    deps.seal.open = open_;
    budget = budget_;
  }
  deps.budget = budget.get();
  deps.superseded = [](const Error &cause) {
    return cause.Is(peer::kPeerSendSuperseded);
  };
  // A clean-up deletion the relay did not take joins the coordinator's
  // background deletes, which outlive a relay restart.
  deps.delete_retry.clock = &h.Clock();
  // Copied first, because `plan` is moved into the send below while the trail still needs its
  // route.
  const store::RelayRoute route = plan.route;
  deps.delete_retry.trail = [c, &port, route](const relaysend::DeleteNote &n) {
    // Only a final note without a deletion is handed on; with `deleted` and `final` both false
    // nothing happens yet.
    if (n.deleted || !n.final)
      return;
    // The client is null when no outbound client was ever obtained; then nothing is handed on.
    if (auto client = port.client())
      c->RetryDeleteAsSender(client, route.MailboxID, route.DeliveryToken,
                             n.transfer_id);
  };
  // The peer plug-in's hand-off bridge, so that a recipient coming online
  // while a large transfer uploads can take the rest over its session.
  std::optional<PluginHandoff> handoff;
  for (auto &p : h.PeerPlugins()) {
    if (auto *b = dynamic_cast<plugin::PeerRelayHandoffBridge *>(p.get())) {
      handoff.emplace(*b, p, *c);
      break;
    }
  }
  if (handoff)
    deps.handoff = &*handoff;
  relaysend::SendOutcome out =
      report ? relaysend::RunRelayJob(ctx, host, queued_at, std::move(plan),
                                      port, deps)
             : relaysend::SendViaRelay(ctx, host, queued_at, std::move(plan),
                                       port, deps);
  // The lease covers the whole send, since `port`, the trail and the hand-off all refer to the
  // coordinator. After this line `c` and `h` may no longer be used.
  unlease();
  return out;
}

} // namespace kivo::engine::relay
