// Path probing (ping and pong on a session's own connection) and the link
// status the plug-in reports to the engine.
#include <thread>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/base/thread_name.h"
#include "internal/session/engine.h"
#include "internal/session/session.h"
#include "plugin/rpc/errors.h"

namespace kivo::session {
namespace {

constexpr Duration kSendCheckRecent = std::chrono::seconds(5);
constexpr Duration kSendCheckProbe = std::chrono::seconds(1);
constexpr Duration kIdleBeforeSendProbe = std::chrono::seconds(30);
constexpr Duration kBodyProgressWindow = std::chrono::seconds(30);
constexpr Duration kPongLimit = std::chrono::seconds(5);
constexpr Duration kPathProbeLimit = std::chrono::seconds(3);
constexpr size_t kMaxManualChecks = 8;
constexpr size_t kMaxProbeID = 64;

std::string Dir(bool outgoing) { return outgoing ? "outgoing" : "incoming"; }

std::string PathWord(const std::string& p) {
  return syncdiag::IsPath(p) ? p : std::string("unknown");
}

syncdiag::Record ProbeRecord(std::string_view phase, std::string_view dir, std::string_view result,
                             std::string_view reason, Duration d) {
  syncdiag::Record r;
  r.Phase = phase;
  r.Direction = dir;
  r.Result = result;
  r.Reason = reason;
  r.Duration = d;
  return r;
}

}  // namespace

bool Session::HasRecentBodyProgress(Duration window) {
  const int64_t cutoff = UnixNs(b->clock().Now() - window);
  return (readingBody.load() && lastRxUnixNs.load() >= cutoff) || (bodyActive.load() && lastTxUnixNs.load() >= cutoff);
}

bool Session::ProbeProtectedSince(TimePoint t) {
  return lastRxUnixNs.load() >= UnixNs(t) || HasRecentBodyProgress(kBodyProgressWindow) || sendInFlight.load() > 0;
}

void Session::LogProbeOutcome(std::string_view phase, std::string_view dir, TimePoint start,
                              const std::optional<Error>& err) {
  std::string result;
  const std::string reason = Reason(err);
  if (err && err->Is(kNetClosed)) {
    result = "closed";
  } else if (reason == "cancellation") {
    result = "cancelled";
  } else if (err) {
    result = "failed";
  } else {
    result = "succeeded";
  }
  b->logConnection(ProbeRecord(phase, dir, result, reason, b->clock().Now() - start));
}

Status Session::WriteControl(const Context& ctx, const wire::OJson& msg, Duration limit, bool* took_slot) {
  if (took_slot != nullptr) *took_slot = false;
  if (!AcquireWrite(ctx)) return Ok();
  if (took_slot != nullptr) *took_slot = true;
  body.SetWriteDeadline(b->clock().Now() + limit);
  auto st = w.WriteJSON(msg);
  body.SetWriteDeadline(std::nullopt);
  ReleaseWrite();
  if (st) MarkTx();
  return st;
}

Result<Duration> Session::Probe(const Context& ctx, Duration limit) {
  if (Closed()) return Fail(kNetClosed);
  runtime::Clock& clock = b->clock();
  const TimePoint start = clock.Now();
  const Duration full = b->cfg_.ProbeTimeout.count() > 0 ? b->cfg_.ProbeTimeout : kDefaultProbeTimeout;
  auto deadline = [&] { return limit.count() > 0 ? start + limit : clock.Now() + full; };
  auto cached = [&]() -> Duration {
    base::MutexLock l(b->mu_);
    return std::chrono::milliseconds(link.latencyMs);
  };

  bool took = false;
  {
    auto [sctx, scancel] = Context::WithDeadline(ctx, deadline(), &clock);
    took = AcquireWrite(sctx);
    if (took && (sctx.Done() || Closed())) {
      ReleaseWrite();
      took = false;
    }
    scancel();
  }
  if (!took) {
    if (Closed()) {
      LogProbeOutcome("probe_ping_send", "outgoing", start, Error::Of(kNetClosed));
      return Fail(kNetClosed);
    }
    if (ctx.Done()) {
      const Error e = *ctx.Err();
      b->logConnection(ProbeRecord("probe_ping_send", "outgoing", "cancelled", Reason(e), clock.Now() - start));
      return Fail(e);
    }
    if (ProbeProtectedSince(start)) {
      b->logConnection(ProbeRecord("probe_ping_send", "outgoing", "superseded", "timeout", clock.Now() - start));
      return cached();
    }
    LogProbeOutcome("probe_ping_send", "outgoing", start, Error::Of(runtime::kDeadlineExceeded));
    CloseWith("timeout");
    return Fail(runtime::kDeadlineExceeded);
  }

  const std::string id = cryptoutil::RandHex(8);
  auto pong = std::make_shared<detail::WaitState>();
  {
    base::MutexLock l(probeMu);
    probes[id] = pong;
  }
  struct Remove {
    Session& s;
    const std::string& id;
    ~Remove() {
      base::MutexLock l(s.probeMu);
      s.probes.erase(id);
    }
  } remove{*this, id};

  const TimePoint sent = clock.Now();
  wire::Ping ping;
  ping.id = id;
  body.SetWriteDeadline(deadline());
  auto st = w.WriteJSON(ping.ToJson());
  body.SetWriteDeadline(std::nullopt);
  ReleaseWrite();
  if (!st) {
    LogProbeOutcome("probe_ping_send", "outgoing", start, st.error());
    if (!Closed()) CloseWith(Reason(st.error()));
    return Fail(st.error());
  }
  MarkTx();
  LogProbeOutcome("probe_ping_send", "outgoing", start, std::nullopt);

  auto [wctx, wcancel] = Context::WithDeadline(ctx, deadline(), &clock);
  struct CancelOnExit {
    runtime::CancelFunc f;
    ~CancelOnExit() { f(); }
  } c{wcancel};
  bool answered = false;
  {
    std::unique_lock<std::mutex> l(pong->mu);
    answered = detail::WaitOn(pong, l, [&] { return pong->flag; }, {&wctx, &done}, nullptr, std::nullopt);
  }
  if (answered) return clock.Now() - sent;
  if (Closed()) {
    LogProbeOutcome("probe_pong_wait", "incoming", sent, Error::Of(kNetClosed));
    return Fail(kNetClosed);
  }
  if (ctx.Done()) {
    const Error e = *ctx.Err();
    b->logConnection(ProbeRecord("probe_pong_wait", "incoming", "cancelled", Reason(e), clock.Now() - sent));
    return Fail(e);
  }
  if (ProbeProtectedSince(start)) {
    b->logConnection(ProbeRecord("probe_pong_wait", "incoming", "superseded", "timeout", clock.Now() - sent));
    return cached();
  }
  LogProbeOutcome("probe_pong_wait", "incoming", sent, Error::Of(runtime::kDeadlineExceeded));
  CloseWith("timeout");
  return Fail(runtime::kDeadlineExceeded);
}

Status Session::PrepareSend(const Context& ctx) {
  const int64_t threshold =
      std::max(UnixNs(b->clock().Now() - kIdleBeforeSendProbe), sendProbeAfter.load());
  if (peerRuntimeGeneration != 0 && lastRxUnixNs.load() < threshold) {
    if (auto p = Probe(ctx, Duration(0)); !p) {
      return Fail(rpc::RpcError(ctx.Done() ? "cancelled" : "unavailable"));
    }
  }
  if (ctx.Done()) return Fail(rpc::RpcError("cancelled"));
  if (Closed()) return Fail(rpc::RpcError("not_found"));
  return Ok();
}

void Session::HandlePing(const std::string& raw) {
  auto ping = wire::Ping::Parse(raw);
  if (!ping || ping->id.empty() || ping->id.size() > kMaxProbeID) return;
  const TimePoint received = b->clock().Now();
  b->logConnection(ProbeRecord("probe_ping_receive", "incoming", "succeeded", "unknown", Duration(0)));
  if (pongBusy.exchange(true)) {
    b->logConnection(ProbeRecord("probe_pong_send", "outgoing", "superseded", "unknown", Duration(0)));
    return;
  }
  pongWG.Add();
  b->threads_++;
  // Counted in pongWG, which serve waits for before the session ends.
  std::thread([this, id = ping->id, received] {
    base::NameThread("sess-pong");
    auto [ctx, cancel] = Context::WithTimeout(r->ctx, kPongLimit, &b->clock());
    if (!AcquireWrite(ctx)) {
      LogProbeOutcome("probe_pong_send", "outgoing", received,
                      ctx.Done() ? *ctx.Err() : Error::Of(kNetClosed));
    } else {
      wire::Pong pong;
      pong.id = id;
      body.SetWriteDeadline(b->clock().Now() + kPongLimit);
      auto st = w.WriteJSON(pong.ToJson());
      body.SetWriteDeadline(std::nullopt);
      if (!st) {
        CloseWith(Reason(st.error()));
      } else {
        MarkTx();
      }
      ReleaseWrite();
      // Free for the next ping before the record of this pong: whoever saw
      // the record may send one at once.
      pongBusy.store(false);
      LogProbeOutcome("probe_pong_send", "outgoing", received, st ? std::nullopt : std::optional<Error>(st.error()));
    }
    cancel();
    pongBusy.store(false);
    b->threads_--;
    pongWG.Done();
  }).detach();
}

void Session::HandlePong(const std::string& raw) {
  auto pong = wire::Pong::Parse(raw);
  if (!pong || pong->id.empty() || pong->id.size() > kMaxProbeID) return;
  std::shared_ptr<detail::WaitState> sig;
  {
    base::MutexLock l(probeMu);
    auto it = probes.find(pong->id);
    if (it != probes.end()) {
      sig = it->second;
      probes.erase(it);
    }
  }
  if (sig) {
    std::function<void(const std::string&, const std::string&)> cb;
    {
      base::MutexLock l(b->mu_);
      cb = b->onPeerPong_;
    }
    if (cb) cb(peerID, connID);
    std::lock_guard<std::mutex> g(sig->mu);
    sig->flag = true;
    sig->cv.notify_all();
  }
  b->logConnection(ProbeRecord("probe_pong_receive", "incoming", sig ? "succeeded" : "rejected", "unknown",
                               Duration(0)));
}

// ---- the engine's checks and the link view ----

Status Backend::CheckSendSession(const Context& ctx, const std::string& peer, const std::string& conn_id) {
  if (ctx.Done()) return Fail(*ctx.Err());
  // The check never waits for a publication (one holds publication_
  // across the engine's "connected" event), yet it always looks at the
  // session: the table is read under mu_ alone. Answering success unseen
  // while any peer was being published let sends into sessions that had
  // died. A session the engine has just been told is connected has
  // finished its handshake this moment: it needs no probe.
  std::shared_ptr<Session> s;
  {
    base::MutexLock l(mu_);
    if (auto it = announced_.find(peer); it != announced_.end() && it->second->connID == conn_id) {
      if (it->second->Closed()) return Fail(kNetClosed);
      return Ok();
    }
    auto it = sessions_.find(peer);
    if (it != sessions_.end()) s = it->second;
  }
  if (!s || s->connID != conn_id || s->Closed()) return Fail(kNetClosed);
  if (s->ProbeProtectedSince(clock().Now() - kSendCheckRecent)) return Ok();
  auto p = s->Probe(ctx, kSendCheckProbe);
  if (ctx.Done()) return Fail(*ctx.Err());
  if (!p) {
    if (p.error().Is(kNetClosed)) return Fail(p.error());
    if (Reason(p.error()) == "timeout") return Fail(runtime::kDeadlineExceeded);
    return Fail(rpc::RpcError("unavailable"));
  }
  base::MutexLock l(mu_);
  auto it = sessions_.find(peer);
  if (it != sessions_.end() && it->second == s && !s->Closed()) return Ok();
  return Fail(kNetClosed);
}

void Backend::SetLinkStatusChanged(std::function<void(const std::string&)> fn) {
  base::MutexLock l(mu_);
  onLinkChange_ = std::move(fn);
}

void Backend::SetPeerPongHandler(std::function<void(const std::string&, const std::string&)> fn) {
  base::MutexLock l(mu_);
  onPeerPong_ = std::move(fn);
}

void Backend::notifyLinkChanged(const std::string& peer) {
  std::function<void(const std::string&)> cb;
  {
    base::MutexLock l(mu_);
    cb = onLinkChange_;
  }
  if (!cb || peer.empty()) return;
  try {
    cb(peer);
  } catch (...) {
  }
}

std::string Backend::classifyPath(const Context& ctx, Session& s, bool probe) {
  if (paths_ == nullptr) return "unknown";
  try {
    if (probe) {
      auto [pctx, cancel] = Context::WithTimeout(ctx, kPathProbeLimit, &clock());
      auto p = paths_->ProbePath(pctx, *s.conn, s.outgoing);
      cancel();
      return PathWord(p);
    }
    auto p = paths_->Path(*s.conn, s.outgoing);
    if (syncdiag::IsPath(p)) return p;
  } catch (...) {
  }
  return "unknown";
}

void Backend::probeAndHeal(std::shared_ptr<Session> s) {
  if (!s || s->Closed()) return;
  auto p = s->Probe(s->r->ctx, Duration(0));
  if (!p) return;
  const std::string path = classifyPath(s->r->ctx, *s, true);
  const int64_t now_ms = clock().NowMs();
  {
    base::MutexLock l(mu_);
    auto it = sessions_.find(s->peerID);
    if (it != sessions_.end() && it->second == s && !s->Closed()) {
      if (!path.empty() && path != "unknown") s->link.path = path;
      s->link.latencyMs = LatencyMs(*p);
      s->link.lastCheckedMs = now_ms;
    }
  }
  notifyLinkChanged(s->peerID);
}

bool Backend::dialConnectingLocked(const std::string& peer, TimePoint now) {
  if (!run_) return false;
  if (auto it = sessions_.find(peer); it != sessions_.end() && !it->second->Closed()) return false;
  auto it = dialing_.find(peer);
  if (it == dialing_.end()) return false;
  const DialStatus& d = it->second;
  return d.visibleConnecting && d.attempts < 2 && now < d.activeUntil;
}

std::map<std::string, rpc::PeerLinkStatus> Backend::LinkSnapshots() {
  const TimePoint now = clock().Now();
  bool any_live = false;
  {
    base::MutexLock l(mu_);
    for (auto& [_, s] : sessions_) any_live = any_live || !s->Closed();
  }
  std::function<std::string(const Conn&, bool)> snap;
  if (any_live && paths_ != nullptr) {
    try {
      snap = paths_->PathSnapshot();
    } catch (...) {
    }
  }
  std::map<std::string, rpc::PeerLinkStatus> out;
  base::MutexLock l(mu_);
  for (const auto& p : st_.peers.value_or(std::vector<rpc::StatePeer>{})) {
    rpc::PeerLinkStatus ls;
    ls.peer_id = p.id;
    auto it = sessions_.find(p.id);
    if (it != sessions_.end() && !it->second->Closed()) {
      Session& s = *it->second;
      std::string path = s.link.path;
      std::string live;
      try {
        if (snap) {
          live = snap(*s.conn, s.outgoing);
        } else if (paths_ != nullptr) {
          live = paths_->Path(*s.conn, s.outgoing);
        }
      } catch (...) {
        live.clear();
      }
      if (syncdiag::IsKnownPath(live)) path = live;
      ls.state = "connected";
      ls.path = path;
      ls.latency_ms = s.link.latencyMs;
      ls.last_checked_ms = s.link.lastCheckedMs;
    } else {
      ls.state = dialConnectingLocked(p.id, now) ? "connecting" : "disconnected";
      auto lc = lastChecked_.find(p.id);
      ls.last_checked_ms = lc == lastChecked_.end() ? 0 : lc->second;
    }
    out[p.id] = ls;
  }
  return out;
}

rpc::PeerLinkStatus Backend::peerStatus(const std::string& peer) {
  auto all = LinkSnapshots();
  auto it = all.find(peer);
  if (it != all.end()) return it->second;
  rpc::PeerLinkStatus ls;
  ls.peer_id = peer;
  ls.state = "disconnected";
  return ls;
}

void Backend::resetDialAndKick(const std::string& peer, int64_t check_ms) {
  std::optional<rpc::StatePeer> restart;
  RunPtr run;
  {
    base::MutexLock l(mu_);
    if (run_) {
      DialStatus d;
      d.activeUntil = clock().Now() + kConnectingWindow;
      d.visibleConnecting = true;
      dialing_[peer] = d;
      if (check_ms > 0) lastChecked_[peer] = check_ms;
      auto dit = dialers_.find(peer);
      if (dit != dialers_.end()) {
        for (const auto& p : st_.peers.value_or(std::vector<rpc::StatePeer>{})) {
          if (p.id == peer && !p.address.empty()) restart = p;
        }
        if (restart) {
          dit->second->cancel();
          dialers_.erase(dit);
          run = run_;
        }
      }
    }
  }
  if (restart) {
    logConnection(ProbeRecord("manual_check", "outgoing", "started", "unknown", Duration(0)));
    keepDialing(run, *restart);
  }
  notifyLinkChanged(peer);
}

rpc::PeerLinkStatus Backend::probeOnePeer(const Context& ctx, const std::string& peer) {
  const TimePoint start = clock().Now();
  std::shared_ptr<Session> s;
  {
    base::MutexLock l(mu_);
    auto it = sessions_.find(peer);
    if (it != sessions_.end()) s = it->second;
  }
  const int64_t check_ms = clock().NowMs();
  if (s && !s->Closed()) {
    const std::string dir = Dir(s->outgoing);
    auto p = s->Probe(ctx, Duration(0));
    if (p) {
      const std::string path = classifyPath(ctx, *s, true);
      const int64_t lat = LatencyMs(*p);
      {
        base::MutexLock l(mu_);
        auto it = sessions_.find(peer);
        if (it != sessions_.end() && it->second == s && !s->Closed()) s->link = PeerLinkCache{path, lat, check_ms};
      }
      auto rec = ProbeRecord("manual_check", dir, "succeeded", "unknown", clock().Now() - start);
      rec.Path = path;
      logConnection(rec);
      notifyLinkChanged(peer);
      rpc::PeerLinkStatus ls;
      ls.peer_id = peer;
      ls.state = "connected";
      ls.path = path;
      ls.latency_ms = lat;
      ls.last_checked_ms = check_ms;
      return ls;
    }
    if (p.error().Is(runtime::kCanceled) && ctx.Done()) {
      logConnection(ProbeRecord("manual_check", dir, "cancelled", "cancellation", clock().Now() - start));
      return peerStatus(peer);
    }
    logConnection(ProbeRecord("manual_check", dir, "failed", Reason(p.error()), clock().Now() - start));
  }
  resetDialAndKick(peer, check_ms);
  auto ls = peerStatus(peer);
  ls.last_checked_ms = check_ms;
  return ls;
}

Result<std::vector<rpc::PeerLinkStatus>> Backend::ProbePeers(const Context& ctx, const std::vector<std::string>& peers) {
  std::vector<rpc::StatePeer> state;
  {
    base::MutexLock l(mu_);
    if (!run_) return Fail(rpc::RpcError("unavailable"));
    state = st_.peers.value_or(std::vector<rpc::StatePeer>{});
  }
  std::set<std::string> wanted;
  for (const auto& p : peers) {
    if (!p.empty()) wanted.insert(p);
  }
  std::vector<std::string> targets;
  for (const auto& p : state) {
    if (wanted.empty() || wanted.contains(p.id)) targets.push_back(p.id);
  }
  std::vector<rpc::PeerLinkStatus> out(targets.size());
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < targets.size(); i++) {
    tasks.emplace_back([&, i] {
      base::NameThread("sess-probe");
      {
        auto reg = ctx.OnDone([&] {
          std::lock_guard<std::mutex> g(mu);
          cv.notify_all();
        });
        std::unique_lock<std::mutex> l(mu);
        while (running >= kMaxManualChecks && !ctx.Done()) cv.wait(l);
        if (running >= kMaxManualChecks) {
          l.unlock();
          out[i] = peerStatus(targets[i]);
          return;
        }
        running++;
      }
      out[i] = probeOnePeer(ctx, targets[i]);
      std::lock_guard<std::mutex> g(mu);
      running--;
      cv.notify_all();
    });
  }
  for (auto& t : tasks) t.join();
  return out;
}

void Backend::WakePeer(const std::string& peer) {
  if (!peer.empty()) kick(peer);
}

}  // namespace kivo::session
