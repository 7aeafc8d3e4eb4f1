// Publication of handshaken sessions and their serving.
#include <thread>

#include "internal/session/engine.h"
#include "internal/session/session.h"

namespace kivo::session {
namespace {

std::string Dir(bool outgoing) { return outgoing ? "outgoing" : "incoming"; }

}  // namespace

bool Backend::establish(const RunPtr& run, const std::shared_ptr<Session>& s) {
  const TimePoint start = clock().Now();
  const std::string dir = Dir(s->outgoing);
  auto publish_record = [&](std::string_view result, std::string_view reason) {
    syncdiag::Record r;
    r.Phase = "session_publish";
    r.Direction = dir;
    r.Result = result;
    r.Reason = reason;
    r.Duration = clock().Now() - start;
    logConnection(r);
  };
  std::shared_ptr<Session> probed;
  for (;;) {
    publication_.Lock();
    std::shared_ptr<Session> old;
    bool live = false;
    std::string self;
    {
      base::MutexLock l(mu_);
      auto it = sessions_.find(s->peerID);
      if (it != sessions_.end()) old = it->second;
      live = liveLocked(run);
      self = self_;
    }
    if (!live) {
      publication_.Unlock();
      publish_record("cancelled", "cancellation");
      s->Abort();
      return false;
    }
    if (old) {
      const uint64_t ng = s->peerRuntimeGeneration, og = old->peerRuntimeGeneration;
      bool replace = false, refuse = false;
      if (ng != 0 && og != 0 && ng > og) {
        replace = true;
      } else if (ng != 0 && og != 0 && ng < og) {
        refuse = true;
      } else {
        // Both ends compute the same dialler id for a connection, so on a
        // simultaneous dial both keep the connection dialled by the smaller
        // id, whichever of the two was published first.
        const std::string old_dialler = old->outgoing ? self : old->peerID;
        const std::string new_dialler = s->outgoing ? self : s->peerID;
        replace = old_dialler > new_dialler;
        if (!replace) {
          if (old->reconnectProbe || (probed == old && !old->Closed())) {
            refuse = true;
          } else {
            old->reconnectProbe = true;
            publication_.Unlock();
            if (!old->Closed()) {
              (void)old->Probe(run->ctx, Duration(0));
            } else {
              (void)old->exited.Wait(run->ctx);
            }
            publication_.Lock();
            old->reconnectProbe = false;
            publication_.Unlock();
            probed = old;
            continue;
          }
        }
      }
      if (refuse) {
        publication_.Unlock();
        publish_record("superseded", "state_replacement");
        s->Abort();
        return false;
      }
    }
    break;
  }
  // Publish, still holding publication_.
  const uint64_t ep = epoch();
  {
    base::MutexLock l(mu_);
    announced_[s->peerID] = s;
  }
  if (auto st = s->Event("connected"); !st) {
    {
      base::MutexLock l(mu_);
      announced_.erase(s->peerID);
    }
    publication_.Unlock();
    publish_record("failed", Reason(st.error()));
    s->CloseWith("io_failure");
    s->exited.Fire();
    return false;
  }
  std::shared_ptr<Session> replaced;
  std::optional<RecoveryObservation> recovery;
  bool live_now = false;
  {
    base::MutexLock l(mu_);
    announced_.erase(s->peerID);
    live_now = liveLocked(run);
    if (live_now) {
      const TimePoint now = clock().Now();
      auto it = sessions_.find(s->peerID);
      if (it != sessions_.end()) replaced = it->second;
      s->publishedAt = now;
      s->lastRxUnixNs.store(UnixNs(now));
      sessions_[s->peerID] = s;
      dialing_.erase(s->peerID);
      s->observation = SessionObservation{};
      s->observation.epoch = ep;
      s->observation.started = s->observation.observed = now;
      if (auto rit = recoveries_.find(s->peerID); rit != recoveries_.end()) {
        recovery = rit->second;
        recoveries_.erase(rit);
      }
      run->wg.Add();
    }
  }
  if (!live_now) {
    publication_.Unlock();
    publish_record("cancelled", "cancellation");
    s->CloseWith("io_failure");
    (void)s->Event("disconnected");
    s->exited.Fire();
    return false;
  }
  publish_record("succeeded", "unknown");
  if (recovery && ep != 0) {
    syncdiag::Record r;
    r.Epoch = ep;
    r.Kind = "recovery";
    if (recovery->epoch == ep) {
      r.Result = "recovered";
      r.Duration = clock().Now() - recovery->started;
    } else {
      r.Result = "interrupted";
    }
    emit(r);
  }
  wakeObservation();
  if (replaced) replaced->CloseWith("state_replacement");
  if (s->deviceInfoCap) s->WakeDeviceInfo();
  if (s->relayProfileCap) s->WakeRelayProfile();
  handoffPeerUp(run, s);
  threads_++;
  // Counted in the run's wg, which stopping the run waits for.
  std::thread([this, s, run] {
    serve(s);
    threads_--;
    run->wg.Done();
  }).detach();
  publication_.Unlock();
  return true;
}

// The engine hears of a peer's session coming up and of its last one
// ending on tasks of their own, so a slow callback holds up neither the
// publication nor the tear-down. Both count in the session's run, which
// the backend's stop waits for.
void Backend::handoffPeerUp(const RunPtr& run, const std::shared_ptr<Session>& s) {
  HandoffPeerUp up;
  {
    base::MutexLock l(mu_);
    up = onHandoffPeerUp_;
  }
  if (!up) return;
  run->wg.Add();
  threads_++;
  // Counted in the run's wg (added above).
  std::thread([this, run, up = std::move(up), peer = s->peerID, handoff = s->relayHandoffCap,
               clip = s->clipAckCap] {
    up(peer, handoff, clip);
    threads_--;
    run->wg.Done();
  }).detach();
}

void Backend::handoffPeerDown(const std::shared_ptr<Session>& s) {
  HandoffPeerDown down;
  {
    base::MutexLock l(mu_);
    down = onHandoffPeerDown_;
  }
  if (!down) return;
  // The serve task that calls this still counts in the run.
  s->r->wg.Add();
  threads_++;
  // Counted in the run's wg (added above).
  std::thread([this, run = s->r, down = std::move(down), peer = s->peerID] {
    down(peer);
    threads_--;
    run->wg.Done();
  }).detach();
}

void Backend::serve(std::shared_ptr<Session> s) {
  std::thread intro([s] { s->IntroduceLoop(); });
  std::thread writer([s] { s->WriterLoop(); });
  threads_ += 2;
  auto st = s->ReceiveLoop();
  s->CloseWith(Reason(st));
  intro.join();
  writer.join();
  threads_ -= 2;
  s->pongWG.Wait();
  s->handoffWG.Wait();
  endObservation(s);
  bool gone = false;
  {
    base::MutexLock l(mu_);
    auto it = sessions_.find(s->peerID);
    const bool none = it == sessions_.end();
    gone = none;
    if (s->r == run_ && none) {
      DialStatus d = dialing_[s->peerID];
      d.attempts = 0;
      d.activeUntil = clock().Now() + kConnectingWindow;
      d.visibleConnecting = true;
      dialing_[s->peerID] = d;
    }
  }
  (void)s->Event("disconnected");
  s->exited.Fire();
  if (gone) handoffPeerDown(s);
  if (!st && !st.error().Is(wire::kEOF) && !st.error().Is(kNetClosed)) Log("session ended: " + st.error().Text());
  kick(s->peerID);
}

void Backend::endObservation(const std::shared_ptr<Session>& s) {
  const uint64_t cur = epoch();
  const auto end = s->end.Get();
  const bool expected = syncdiag::IsExpectedReason(end.reason);
  std::optional<syncdiag::Record> recovered;
  SessionObservation obs;
  Duration exposure{0};
  {
    base::MutexLock l(mu_);
    obs = s->observation;
    auto it = sessions_.find(s->peerID);
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
    if (obs.epoch == end.epoch && obs.observed != TimePoint{}) exposure = end.ended - obs.observed;
    bool found = false;
    for (const auto& p : st_.peers.value_or(std::vector<rpc::StatePeer>{})) {
      if (p.id == s->peerID && p.trust_revision.v == s->trustRev) found = true;
    }
    if (end.epoch != 0 && end.epoch == cur && !expected && s->r == run_ && found) {
      auto rep = sessions_.find(s->peerID);
      if (rep != sessions_.end()) {
        syncdiag::Record r;
        r.Epoch = end.epoch;
        r.Kind = "recovery";
        r.Result = "recovered";
        const Duration d = rep->second->observation.started - end.ended;
        r.Duration = d.count() < 0 ? Duration(0) : d;
        recovered = r;
      } else if (!recoveries_.contains(s->peerID)) {
        recoveries_[s->peerID] = RecoveryObservation{end.epoch, end.ended, s->trustRev};
      }
    }
  }
  syncdiag::Record log;
  log.Phase = "session_end";
  log.Direction = Dir(s->outgoing);
  log.Result = "closed";
  log.Reason = end.reason;
  log.Duration = end.ended - s->publishedAt;
  logConnection(log);
  if (end.epoch == 0 || end.epoch != cur) return;
  if (recovered) emit(*recovered);
  syncdiag::Record r;
  r.Epoch = end.epoch;
  r.Kind = "session";
  r.Reason = end.reason;
  r.Expected = expected;
  if (obs.epoch == end.epoch && obs.started != TimePoint{}) r.Duration = end.ended - obs.started;
  emit(r);
  if (exposure.count() > 0) {
    syncdiag::Record x;
    x.Epoch = end.epoch;
    x.Kind = "exposure";
    x.Duration = exposure;
    emit(x);
  }
  wakeObservation();
}

}  // namespace kivo::session
