// Publication of handshaken sessions and their serving.
#include <thread>

#include "internal/session/engine.h"
#include "internal/base/thread_name.h"
#include "internal/session/session.h"

namespace kivo::session {
namespace {

std::string Dir(bool outgoing) { return outgoing ? "outgoing" : "incoming"; }

}  // namespace

// Publishes a handshaken session: it is checked against the one already
// published for its peer, announced to the engine, put in sessions_ and
// served. publication_ is held from the check through the serving thread's
// start, so two sessions of one peer are never published at once; it is
// let go only to probe a published session that would win (and so cancel
// the check, which then runs again) and before each way out.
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
    PublishCheck check = checkPublicationLocked(run, s, probed);
    if (check.verdict == PublishCheck::kPublish) break;
    publication_.Unlock();
    if (check.verdict == PublishCheck::kProbe) {
      probePublished(run, check.old);
      probed = std::move(check.old);
      continue;
    }
    if (check.verdict == PublishCheck::kCancelled) {
      publish_record("cancelled", "cancellation");
    } else {
      publish_record("superseded", "state_replacement");
    }
    s->Abort();
    return false;
  }
  // Publish, still holding publication_.
  const uint64_t ep = epoch();
  if (auto st = announceLocked(s); !st) {
    publication_.Unlock();
    publish_record("failed", Reason(st.error()));
    s->CloseWith("io_failure");
    s->exited.Fire();
    return false;
  }
  Adopted adopted;
  if (!adoptLocked(run, s, ep, adopted)) {
    publication_.Unlock();
    publish_record("cancelled", "cancellation");
    s->CloseWith("io_failure");
    (void)s->Event("disconnected");
    s->exited.Fire();
    return false;
  }
  publish_record("succeeded", "unknown");
  if (adopted.recovery && ep != 0) recordRecovery(ep, *adopted.recovery);
  startServingLocked(run, s, adopted.replaced);
  publication_.Unlock();
  return true;
}

// What the session published for `s`'s peer (if any) means for `s`. The
// checks run in this order: the run still live; a newer peer runtime
// replaces an older one and an older one is refused; otherwise both ends
// keep the connection dialled by the smaller id, whichever was published
// first. A published session that would stay is probed once before `s`
// gives way to it (it may be dead already): the verdict kProbe marks it
// under probe, and a second check after the probe refuses `s` if it still
// stands.
Backend::PublishCheck Backend::checkPublicationLocked(const RunPtr& run, const std::shared_ptr<Session>& s,
                                                      const std::shared_ptr<Session>& probed) {
  PublishCheck check;
  bool live = false;
  std::string self;
  {
    base::MutexLock l(mu_);
    auto it = sessions_.find(s->peerID);
    if (it != sessions_.end()) check.old = it->second;
    live = liveLocked(run);
    self = self_;
  }
  if (!live) {
    check.verdict = PublishCheck::kCancelled;
    return check;
  }
  const std::shared_ptr<Session>& old = check.old;
  if (!old) return check;
  const uint64_t ng = s->peerRuntimeGeneration, og = old->peerRuntimeGeneration;
  if (ng != 0 && og != 0 && ng > og) return check;
  if (ng != 0 && og != 0 && ng < og) {
    check.verdict = PublishCheck::kRefused;
    return check;
  }
  // Both ends compute the same dialler id for a connection, so on a
  // simultaneous dial both keep the connection dialled by the smaller
  // id, whichever of the two was published first.
  const std::string old_dialler = old->outgoing ? self : old->peerID;
  const std::string new_dialler = s->outgoing ? self : s->peerID;
  if (old_dialler > new_dialler) return check;
  if (old->reconnectProbe || (probed == old && !old->Closed())) {
    check.verdict = PublishCheck::kRefused;
    return check;
  }
  old->reconnectProbe = true;
  check.verdict = PublishCheck::kProbe;
  return check;
}

// Probes a published session (or waits for the end of one already closed)
// with publication_ released, then clears its probe mark under it.
void Backend::probePublished(const RunPtr& run, const std::shared_ptr<Session>& old) {
  if (!old->Closed()) {
    (void)old->Probe(run->ctx, Duration(0));
  } else {
    (void)old->exited.Wait(run->ctx);
  }
  publication_.Lock();
  old->reconnectProbe = false;
  publication_.Unlock();
}

// Tells the engine the session is connected. From its "connected" event on
// the engine may ask about the session, before it is in sessions_, so it is
// announced first and taken back when the engine refuses it.
Status Backend::announceLocked(const std::shared_ptr<Session>& s) {
  {
    base::MutexLock l(mu_);
    announced_[s->peerID] = s;
  }
  if (auto st = s->Event("connected"); !st) {
    {
      base::MutexLock l(mu_);
      announced_.erase(s->peerID);
    }
    return st;
  }
  return Ok();
}

// Puts `s` in sessions_ in one hold of mu_ while the run is live: the
// session it replaces and the recovery it ends are handed back, and the
// serving thread it will get is counted in the run. False when the run
// ended meanwhile.
bool Backend::adoptLocked(const RunPtr& run, const std::shared_ptr<Session>& s, uint64_t ep, Adopted& adopted) {
  base::MutexLock l(mu_);
  announced_.erase(s->peerID);
  if (!liveLocked(run)) return false;
  const TimePoint now = clock().Now();
  auto it = sessions_.find(s->peerID);
  if (it != sessions_.end()) adopted.replaced = it->second;
  s->publishedAt = now;
  s->lastRxUnixNs.store(UnixNs(now));
  sessions_[s->peerID] = s;
  dialing_.erase(s->peerID);
  s->observation = SessionObservation{};
  s->observation.epoch = ep;
  s->observation.started = s->observation.observed = now;
  if (auto rit = recoveries_.find(s->peerID); rit != recoveries_.end()) {
    adopted.recovery = rit->second;
    recoveries_.erase(rit);
  }
  run->wg.Add();
  return true;
}

// A peer's session back after one was lost: recovered within the epoch it
// was lost in, else interrupted.
void Backend::recordRecovery(uint64_t ep, const RecoveryObservation& recovery) {
  syncdiag::Record r;
  r.Epoch = ep;
  r.Kind = "recovery";
  if (recovery.epoch == ep) {
    r.Result = "recovered";
    r.Duration = clock().Now() - recovery.started;
  } else {
    r.Result = "interrupted";
  }
  emit(r);
}

// The published session takes over from the one it replaced and is served
// on a thread of its own, still under publication_.
void Backend::startServingLocked(const RunPtr& run, const std::shared_ptr<Session>& s,
                                 const std::shared_ptr<Session>& replaced) {
  wakeObservation();
  if (replaced) replaced->CloseWith("state_replacement");
  if (s->deviceInfoCap) s->WakeDeviceInfo();
  if (s->relayProfileCap) s->WakeRelayProfile();
  handoffPeerUp(run, s);
  threads_++;
  // Counted in the run's wg (adoptLocked), which stopping the run waits for.
  std::thread([this, s, run] {
    base::NameThread("sess-serve");
    serve(s);
    threads_--;
    run->wg.Done();
  }).detach();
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
    base::NameThread("sess-peer-up");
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
    base::NameThread("sess-peer-down");
    down(peer);
    threads_--;
    run->wg.Done();
  }).detach();
}

void Backend::serve(std::shared_ptr<Session> s) {
  std::thread intro([s] { base::NameThread("sess-introduce"); s->IntroduceLoop(); });
  std::thread writer([s] { base::NameThread("sess-writer"); s->WriterLoop(); });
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
