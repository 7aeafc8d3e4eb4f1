// The hedge control channel: the session's side of hedged sends. The two
// engines of a hedged clip ask and tell each other its state with small
// "relay_hedge" messages. Outgoing ones ride on the session's
// acknowledgement queue, so the engine never waits for a write and they
// never wait behind a clip body; incoming ones are checked, the sender's
// queries rate-limited, and handed to the engine on the receive loop's
// task. Each call names its session by (peer, connection id), so nothing
// meant for an earlier session of a peer is ever written on its successor.
#include <string>

#include "internal/session/engine.h"
#include "internal/session/session.h"

namespace kivo::session {
namespace {

// A hedged PNG clip's receiver tells the sender how far it has read at
// most this often.
constexpr int64_t kHedgeProgressBytes = 1024;
constexpr Duration kHedgeProgressInterval = std::chrono::milliseconds(100);

}  // namespace

std::shared_ptr<Session> Backend::hedgeSessionLocked(const std::string& peer, const std::string& conn) {
  // The published session, or the one the engine has just been told is
  // connected while its publication finishes.
  auto usable = [&](const std::shared_ptr<Session>& s) { return s && s->connID == conn && s->hedgeCap && !s->Closed(); };
  if (auto it = announced_.find(peer); it != announced_.end() && usable(it->second)) return it->second;
  if (auto it = sessions_.find(peer); it != sessions_.end() && usable(it->second)) return it->second;
  return nullptr;
}

void Backend::SetHedgeHandler(HedgeHandler h) {
  base::MutexLock l(mu_);
  hedgeHandler_ = std::move(h);
}

bool Backend::HedgeAvailable(const std::string& peer, const std::string& conn) {
  base::MutexLock l(mu_);
  return hedgeSessionLocked(peer, conn) != nullptr;
}

bool Backend::SendHedgeControl(const std::string& peer, const std::string& conn, wire::HedgeControl msg) {
  std::shared_ptr<Session> s;
  {
    base::MutexLock l(mu_);
    s = hedgeSessionLocked(peer, conn);
  }
  if (!s) return false;
  msg.t = std::string(kTypeRelayHedge);
  if (!msg.Valid()) return false;
  return s->EnqueueHedge(msg);
}

bool Session::EnqueueHedge(const wire::HedgeControl& m) {
  if (!hedgeCap || Closed()) return false;
  return EnqueueControl(m.ToJson());
}

void Session::HandleHedge(const std::string& raw) {
  if (!hedgeCap || Closed() || raw.size() > kMaxHedgeFrame) return;
  auto m = wire::HedgeControl::Parse(raw);
  if (!m || !m->Valid()) return;
  if (m->state == "query") {
    // A sender asks again at most every 100 ms; faster queries would only
    // make this device answer faster than it can learn anything new.
    const TimePoint now = b->clock().Now();
    if (lastHedgeQuery && now - *lastHedgeQuery < kHedgeQueryInterval) return;
    lastHedgeQuery = now;
  }
  Backend::HedgeHandler h;
  {
    base::MutexLock l(b->mu_);
    h = b->hedgeHandler_;
  }
  if (h) h(peerID, connID, *m);
}

std::function<void(int64_t)> Session::HedgeProgress(const std::string& clip_id) {
  struct Last {
    int64_t bytes = 0;
    std::optional<TimePoint> at;
  };
  return [this, clip_id, last = Last{}](int64_t read) mutable {
    const TimePoint now = b->clock().Now();
    if (read - last.bytes < kHedgeProgressBytes) return;
    if (last.at && now - *last.at < kHedgeProgressInterval) return;
    wire::HedgeControl m;
    m.id = clip_id;
    m.state = "progress";
    m.consumed = read;
    if (!m.Valid() || !EnqueueHedge(m)) return;
    last.bytes = read;
    last.at = now;
  };
}

}  // namespace kivo::session
