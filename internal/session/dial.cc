// Dialing and reconciliation: one dial loop per wanted peer with an
// address, redialling with back-off, and the state pushes that close the
// sessions of peers that left the state or whose trust changed.
#include "internal/session/engine.h"
#include "internal/session/session.h"

namespace kivo::session {
namespace {

// Delays between failed dials run 1, 2, 4, 8, 16, 32 and 64 seconds and then stay at 64, since
// doubling stops once the delay is no longer below 60.
constexpr Duration kFirstDelay = std::chrono::seconds(1);
constexpr Duration kDoublingBelow = std::chrono::seconds(60);

// A closed session can still be in the map, so finding an entry is not enough. The caller holds
// the mutex that guards the map.
bool LiveIn(const std::map<std::string, std::shared_ptr<Session>>& m, const std::string& peer) {
  auto it = m.find(peer);
  return it != m.end() && !it->second->Closed();
}

}  // namespace

// Plans under mu_ and acts after releasing it, since spawn and keepDialing take mu_ themselves.
// With no run there is nothing to do, which is the case right after down().
void Backend::reconcile() {
  const uint64_t ep = epoch();
  std::vector<RecoveryObservation> removed;
  std::vector<std::string> changed;
  std::vector<std::shared_ptr<Session>> to_close, to_heal;
  std::vector<rpc::StatePeer> to_start;
  RunPtr run;
  bool net_changed = false;
  {
    base::MutexLock l(mu_);
    if (!run_) return;
    run = run_;
    const auto peers = st_.peers.value_or(std::vector<rpc::StatePeer>{});
    std::map<std::string, rpc::StatePeer> wanted;
    for (const auto& p : peers) wanted[p.id] = p;
    for (auto it = recoveries_.begin(); it != recoveries_.end();) {
      auto w = wanted.find(it->first);
      // A recovery belongs to one trust revision; a peer that left or was trusted anew cannot
      // complete it, so it is reported as abandoned below.
      if (w == wanted.end() || w->second.trust_revision.v != it->second.trustRev) {
        removed.push_back(it->second);
        it = recoveries_.erase(it);
      } else {
        ++it;
      }
    }
    const uint64_t old = gen_;
    gen_ = st_.network_generation.v;
    net_changed = old != gen_;
    const TimePoint now = clock().Now();
    for (auto& [peer, s] : sessions_) {
      auto w = wanted.find(peer);
      if (w != wanted.end() && w->second.trust_revision.v == s->trustRev) {
        // A network change does not end a session whose trust still holds. It is probed on its own
        // task instead.
        if (net_changed && !s->Closed()) {
          s->sendProbeAfter.store(UnixNs(now));
          to_heal.push_back(s);
        }
      } else {
        to_close.push_back(s);
      }
    }
    for (auto it = dialers_.begin(); it != dialers_.end();) {
      auto w = wanted.find(it->first);
      // After a network change a dialer without a live session is replaced even if its address is
      // the same, so the peer is dialled at once instead of waiting out a back-off of up to 64
      // seconds.
      const bool stop = w == wanted.end() || w->second.address != it->second->addr ||
                        (net_changed && !LiveIn(sessions_, it->first));
      if (!stop) {
        ++it;
        continue;
      }
      it->second->cancel();
      // With the same address the status survives, so the attempts and the visible state carry
      // over to the next dialer; only the old dialer's claim is released. A new address starts
      // from a fresh status.
      if (w != wanted.end() && w->second.address == it->second->addr) {
        auto d = dialing_.find(it->first);
        if (d != dialing_.end() && d->second.owner == it->second) {
          d->second.owner.reset();
          d->second.inFlight = false;
        }
      } else {
        dialing_.erase(it->first);
      }
      it = dialers_.erase(it);
    }
    std::erase_if(dialing_, [&](const auto& e) { return !wanted.contains(e.first); });
    std::erase_if(lastChecked_, [&](const auto& e) { return !wanted.contains(e.first); });
    for (const auto& p : peers) {
      // A peer without an address is not dialled, though it may still connect to this side.
      if (p.address.empty() || dialers_.contains(p.id)) continue;
      to_start.push_back(p);
      if (LiveIn(sessions_, p.id)) continue;
      auto d = dialing_.find(p.id);
      if (d != dialing_.end()) {
        // A status carried over past its window stops showing as connecting. At least 2 attempts
        // are noted, the same mark dialLoop uses for a hidden status.
        if (d->second.visibleConnecting && now >= d->second.activeUntil) {
          d->second.visibleConnecting = false;
          d->second.attempts = std::max(d->second.attempts, 2);
          d->second.activeUntil = TimePoint{};
          changed.push_back(p.id);
        }
      } else {
        DialStatus st;
        st.activeUntil = now + kConnectingWindow;
        st.visibleConnecting = true;
        dialing_[p.id] = st;
      }
    }
  }
  if (net_changed) {
    syncdiag::Record r;
    r.Phase = "network_changed";
    r.Direction = "none";
    r.Result = "started";
    r.Reason = "unknown";
    logConnection(r);
  }
  for (const auto& p : changed) notifyLinkChanged(p);
  for (const auto& rec : removed) {
    if (ep != 0 && rec.epoch == ep) {
      syncdiag::Record r;
      r.Epoch = ep;
      r.Kind = "recovery";
      r.Result = "abandoned";
      emit(r);
    }
  }
  // Each old session is waited for before any new dialer starts, so a peer whose trust changed is
  // not dialled while its former session is still ending.
  for (auto& s : to_close) {
    s->CloseWith("revocation");
    s->exited.Wait();
  }
  for (auto& s : to_heal) spawn(run, [this, s] { probeAndHeal(s); });
  for (const auto& p : to_start) keepDialing(run, p);
}

void Backend::keepDialing(const RunPtr& run, const rpc::StatePeer& p) {
  auto [ctx, cancel] = Context::WithCancel(run->ctx);
  auto d = std::make_shared<Dialer>(p.address, ctx, cancel);
  {
    base::MutexLock l(mu_);
    // The decision to start was made before mu_ was released, so the run and the peer's slot are
    // checked again. The dialer's context is a child of the run's and ends with it.
    if (run != run_ || dialers_.contains(p.id)) {
      cancel();
      return;
    }
    dialers_[p.id] = d;
  }
  if (!spawn(run, [this, run, d, peer = p.id] { dialLoop(run, d, peer); })) {
    cancel();
    base::MutexLock l(mu_);
    // Removes only its own entry; by now another dialer may hold the slot.
    auto it = dialers_.find(p.id);
    if (it != dialers_.end() && it->second == d) dialers_.erase(it);
  }
}

void Backend::dialLoop(RunPtr run, std::shared_ptr<Dialer> d, std::string peer) {
  Duration delay = kFirstDelay;
  for (;;) {
    if (d->ctx.Done()) return;
    bool live = false;
    {
      base::MutexLock l(mu_);
      live = LiveIn(sessions_, peer);
    }
    if (live) {
      // Nothing to do until the session ends, and its end kicks this
      // loop (serve), as a reset or a changed address does: a recheck on
      // a timer would find the session live and wake an idle service for
      // nothing.
      if (d->wake.Wait({&d->ctx}, clock(), std::nullopt).by == runtime::Wake::Ended::kDone) return;
      delay = kFirstDelay;
      continue;
    }
    // After success the next pass finds the live session and waits for it to end, so there is no
    // sleep here.
    if (dialOnce(d->ctx, run, d, peer)) {
      delay = kFirstDelay;
      continue;
    }
    bool hidden = false;
    {
      base::MutexLock l(mu_);
      auto it = dialers_.find(peer);
      // A dialer that was replaced, or overtaken by an incoming session, must not count its
      // failure against the peer.
      if (it != dialers_.end() && it->second == d && !LiveIn(sessions_, peer)) {
        DialStatus& st = dialing_[peer];
        const bool was_visible = st.visibleConnecting;
        if (st.owner == d) {
          st.owner.reset();
          st.inFlight = false;
        }
        st.attempts++;
        // The first failure inside the window leaves the peer showing as connecting with 1
        // attempt. A second failure, or a first one after the window, hides it.
        if (st.attempts >= 2 || clock().Now() >= st.activeUntil) {
          st.attempts = std::max(st.attempts, 2);
          st.activeUntil = TimePoint{};
          st.visibleConnecting = false;
        }
        hidden = was_visible && !st.visibleConnecting;
      }
    }
    if (hidden) notifyLinkChanged(peer);
    dial_sleeps_++;
    // Cancellation ends the loop; a kick or the end of the delay leads to the next dial.
    if (d->wake.Wait({&d->ctx}, clock(), clock().Now() + delay) .by == runtime::Wake::Ended::kDone) return;
    if (delay < kDoublingBelow) delay *= 2;
  }
}

bool Backend::dialOnce(const Context& ctx, const RunPtr& run, const std::shared_ptr<Dialer>& d,
                       const std::string& peer) {
  if (!waitTransport(ctx)) return false;
  {
    base::MutexLock l(mu_);
    auto it = dialers_.find(peer);
    // A dialer stopped during the wait must not claim the peer's status from its successor.
    if (it == dialers_.end() || it->second != d) return false;
    DialStatus& st = dialing_[peer];
    st.owner = d;
    st.inFlight = true;
  }
  // Releases the claim on every return path, but only while this dialer still owns it.
  struct Clear {
    Backend* b;
    const std::shared_ptr<Dialer>& d;
    const std::string& peer;
    ~Clear() {
      base::MutexLock l(b->mu_);
      auto it = b->dialing_.find(peer);
      if (it != b->dialing_.end() && it->second.owner == d) {
        it->second.owner.reset();
        it->second.inFlight = false;
      }
    }
  } clear{this, d, peer};
  // The time limit covers the dial alone; the handshake sets its own.
  auto [dctx, dcancel] = Context::WithTimeout(ctx, kDialTimeout, &clock());
  auto c = dial(dctx, d->addr);
  dcancel();
  if (!c) return false;
  std::shared_ptr<Conn> conn(std::move(*c));
  // On failure track has already closed the connection.
  if (!track(run, conn)) return false;
  auto hs = handshake(ctx, run, conn, true, d->addr, peer, std::nullopt);
  bool ok = false;
  if (hs && hs->sess) {
    ok = establish(run, hs->sess);
  } else {
    (void)conn->Close();
  }
  // Tracked until establish has returned, so that down() can close the connection throughout the
  // handshake.
  untrack(run, conn);
  return ok;
}

void Backend::kick(const std::string& peer) {
  std::shared_ptr<Dialer> d;
  {
    base::MutexLock l(mu_);
    auto it = dialers_.find(peer);
    if (it != dialers_.end()) d = it->second;
  }
  // Posted after the lock is released; the shared pointer keeps the dialer alive if it is removed
  // meanwhile.
  if (d) d->wake.Post();
}

}  // namespace kivo::session
