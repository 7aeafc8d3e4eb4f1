// Fleet mode: relay clients and mailboxes per official origin, and the
// fleet runner that keeps them in line with the trusted directory.
#include <algorithm>

#include "engine/relay/coordinator.h"
#include "internal/relaycrypto/ids.h"
#include "internal/store/store.h"

namespace kivo::engine::relay {

namespace {

constexpr auto kDirectoryTimeout = std::chrono::seconds(8);

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::shared_ptr<relayclient::Client> Coordinator::ClientForOrigin(const std::string& origin) {
  base::MutexLock l(mu_);
  if (!active_) return nullptr;
  if (auto it = clients_.find(origin); it != clients_.end()) return it->second;
  // Building a client does no input or output, so it may run under mu_.
  auto made = makeClient(origin, "", auth_);
  if (!made) return nullptr;
  clients_[origin] = *made;
  return *made;
}

std::shared_ptr<Mailbox> Coordinator::EnsureMailbox(const std::shared_ptr<relayclient::Client>& client) {
  if (!client) return nullptr;
  auto id = relaycrypto::DeriveMailboxID(client->Origin(), host_->Identity().Public());
  if (!id) return nullptr;
  base::MutexLock l(mu_);
  if (!active_ || !run_ctx_) return nullptr;
  auto c = clients_.find(client->Origin());
  if (c == clients_.end() || c->second != client) return nullptr;
  if (auto it = mailboxes_.find(client->Origin()); it != mailboxes_.end()) return it->second;
  return startMailboxLocked(client, *id);
}

void Coordinator::runRelayFleet(const runtime::Context& ctx) {
  auto& clock = host_->Clock();
  std::string pushed_preferred;
  std::vector<std::string> pushed_trusted;
  auto next_tick = clock.Now() + opts_.fleet_tick;
  while (!ctx.Done()) {
    std::string preferred;
    std::vector<std::string> trusted;
    {
      auto [pass, cancel] = runtime::Context::WithTimeout(ctx, kDirectoryTimeout, &clock);
      const uint64_t parked_before = parkedSeq();
      const Directory dir = ReadDirectory(pass, true);
      std::map<std::string, runtime::TimePoint, std::less<>> unhealthy;
      std::shared_ptr<relayclient::Client> primary;
      {
        base::MutexLock l(mu_);
        unhealthy = unhealthy_;
        primary = client_;
      }
      if (primary) preferred = PreferredOrigin(*primary, dir, unhealthy, clock.Now());
      trusted = dir.trusted;
      if (dir.present) reconcileFleetMailboxes(pass, preferred, trusted);
      if (!trusted.empty()) applyPendingProfiles(trusted, parked_before);
      cancel();
    }
    if (ctx.Done()) break;
    // Peers learn of a new preferred origin or trusted list by a push.
    if (preferred != pushed_preferred || trusted != pushed_trusted) {
      pushProfiles();
      pushed_preferred = preferred;
      pushed_trusted = trusted;
    }
    // A ticker: passes start every fleet_tick, whatever a pass took; a
    // tick missed during a long pass is dropped, not caught up.
    const auto now = clock.Now();
    while (next_tick <= now) next_tick += opts_.fleet_tick;
    auto w = fleet_wake_.Wait(ctx, clock, next_tick - now);
    if (w.by == runtime::Wake::Ended::kDone) break;
  }
}

void Coordinator::reconcileFleetMailboxes(const runtime::Context& ctx, const std::string& preferred,
                                          const std::vector<std::string>& trusted) {
  auto stored = host_->DB().relay().OfficialRelayMailboxes();
  if (!stored) return;
  // The preferred origin is in use even before a profile named it. It is
  // kept in the store as such too: otherwise a preferred origin that no
  // profile named yet would never be drained and dropped once it leaves
  // the directory, and one with an old stop time would keep that time.
  if (!preferred.empty()) {
    if (auto it = stored->find(preferred); it == stored->end() || it->second != 0) {
      if (!host_->DB().relay().RememberOfficialRelayMailbox(preferred)) return;
    }
    (*stored)[preferred] = 0;
  }
  for (const auto& [origin, stop_after] : *stored) {
    if (ctx.Done()) return;
    reconcileFleetMailbox(ctx, origin, stop_after, trusted);
  }
}

void Coordinator::reconcileFleetMailbox(const runtime::Context& ctx, const std::string& origin,
                                        int64_t stop_after_ms, const std::vector<std::string>& trusted) {
  auto fleet = fleetAuth();
  if (!fleet) return;
  auto& db = host_->DB();
  const bool official = relayclient::CanonicalOfficialOrigin(origin);
  // Listens on `origin` when a key can be had for it.
  auto listen = [&] {
    if (!fleet->AccessKey(origin).has_value()) return;
    if (auto c = ClientForOrigin(origin)) (void)EnsureMailbox(c);
  };
  if (official && Contains(trusted, origin)) {
    if (stop_after_ms != 0) (void)db.relay().RememberOfficialRelayMailbox(origin);
    (void)fleet->EnsureRelayOrigin(ctx, origin);
    listen();
    return;
  }
  // With the trusted list unknown nothing is decided about leaving.
  if (trusted.empty()) return;
  const int64_t now = host_->Clock().NowMs();
  if (stop_after_ms == 0) {
    auto set = db.relay().RelayMailboxDrain(
        origin, now + std::chrono::duration_cast<std::chrono::milliseconds>(kFleetDrain).count());
    if (!set) return;
    stop_after_ms = *set;
  }
  if (now < stop_after_ms) {
    // Peers holding the old profile may still deposit here: keep
    // listening (again after a restart) until the stop time.
    fleet->EnsureDrainingRelayOrigin(ctx, origin);
    if (official) listen();
    return;
  }
  base::MutexLock l(mu_);
  if (auto it = mailboxes_.find(origin); it != mailboxes_.end() && it->second->client != client_) {
    it->second->cancel();
    mailboxes_.erase(it);
  }
  if (origin != origin_) clients_.erase(origin);
}

uint64_t Coordinator::parkedSeq() {
  base::MutexLock l(mu_);
  return parked_seq_;
}

void Coordinator::applyPendingProfiles(const std::vector<std::string>& trusted, uint64_t parked_before) {
  std::shared_ptr<relayclient::Client> client;
  std::vector<store::RelayRoute> due;
  {
    base::MutexLock l(mu_);
    if (!active_ || !client_) return;
    client = client_;
    // Routes parked after the list was read wait for the next pass (their
    // parking woke it).
    for (auto it = pending_profiles_.begin(); it != pending_profiles_.end();) {
      if (it->second.seq > parked_before) {
        ++it;
        continue;
      }
      due.push_back(std::move(it->second.route));
      it = pending_profiles_.erase(it);
    }
  }
  const Directory dir{"", trusted, true};
  for (const auto& route : due) {
    if (relay::RouteAllowed(*client, dir, route)) savePeerRoute(route);
  }
}

}  // namespace kivo::engine::relay
