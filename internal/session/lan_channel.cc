// The LAN direct control channel: the session's side of the engine's LAN
// direct coordination. Messages ride on the peer's one authorised session
// as ordinary frames; each call names that session by (peer, connection
// id), so nothing meant for an earlier session of a peer is ever written
// on its successor, and nothing arriving on a session the pushed state no
// longer authorises reaches the engine.
#include <string>

#include "internal/session/engine.h"
#include "internal/session/observability.h"
#include "internal/session/session.h"
#include "plugin/rpc/errors.h"

namespace kivo::session {
namespace {

Context Ended() {
  auto [c, cancel] = Context::WithCancel(Context::Background());
  cancel();
  return c;
}

// The write error code of the channel, from its time limit's context.
Error WriteError(const Context& limit) {
  if (auto e = limit.Err(); e && e->Is(runtime::kCanceled)) return rpc::RpcError("cancelled");
  if (auto e = limit.Err(); e && e->Is(runtime::kDeadlineExceeded)) return rpc::RpcError("timeout");
  return rpc::RpcError("unavailable");
}

}  // namespace

std::shared_ptr<Session> Backend::lanSessionLocked(const std::string& peer) {
  auto it = sessions_.find(peer);
  if (it == sessions_.end() || !it->second || it->second->Closed()) return nullptr;
  const auto& s = it->second;
  if (!liveLocked(s->r) || st_.runtime != "active" || !st_.peers) return nullptr;
  for (const auto& p : *st_.peers) {
    if (p.id == peer) return p.trust_revision.v == s->trustRev ? s : nullptr;
  }
  return nullptr;
}

void Backend::SetLANDirectHandler(LANHandler h) {
  base::MutexLock l(mu_);
  lanHandler_ = std::move(h);
}

std::pair<std::string, bool> Backend::LANDirectSession(const std::string& peer) {
  base::MutexLock l(mu_);
  auto s = lanSessionLocked(peer);
  if (!s) return {"", false};
  return {s->connID, s->lanDirectCap && static_cast<bool>(lanHandler_)};
}

Context Backend::LANDirectSessionDone(const std::string& peer, const std::string& conn) {
  base::MutexLock l(mu_);
  auto s = lanSessionLocked(peer);
  if (!s || s->connID != conn || !s->lanDirectCap || !lanHandler_) return Ended();
  return s->done;
}

Status Backend::SendLANDirectControl(const Context& ctx, const std::string& peer, const std::string& conn,
                                     wire::LANControl msg) {
  msg.v = 1;
  if (!msg.Valid()) return Fail(rpc::RpcError("invalid_argument"));
  auto text = msg.MarshalJSON();
  if (!text) return Fail(rpc::RpcError("invalid_argument"));
  std::shared_ptr<Session> s;
  {
    base::MutexLock l(mu_);
    s = lanSessionLocked(peer);
    if (!s || s->connID != conn) return Fail(rpc::RpcError("unavailable"));
    if (!s->lanDirectCap || !lanHandler_) return Fail(rpc::RpcError("unsupported"));
  }
  const TimePoint until = clock().Now() + kLANControlWriteLimit;
  auto [limit, cancel] = Context::WithDeadline(ctx, until, clock_);
  struct C {
    runtime::CancelFunc f;
    ~C() { f(); }
  } c{cancel};
  if (!s->AcquireWrite(limit)) return Fail(WriteError(limit));
  {
    base::MutexLock l(mu_);
    if (lanSessionLocked(peer) != s || !lanHandler_ || clock().Now() >= until || limit.Done()) {
      s->ReleaseWrite();
      return Fail(WriteError(limit));
    }
  }
  s->body.SetWriteDeadline(until);
  auto st = s->w.WriteFrame(*text);
  s->body.SetWriteDeadline(std::nullopt);
  s->ReleaseWrite();
  if (!st) {
    s->CloseWith(Reason(st.error()));
    return Fail(WriteError(limit));
  }
  s->MarkTx();
  return Ok();
}

void Session::HandleLANDirectControl(const std::string& raw) {
  if (!lanDirectCap || raw.size() > kMaxLANControlFrame || Closed()) return;
  auto m = wire::LANControl::Parse(raw);
  if (!m || !m->Valid()) return;
  Backend::LANHandler h;
  {
    base::MutexLock l(b->mu_);
    if (b->lanSessionLocked(peerID).get() != this) return;
    h = b->lanHandler_;
  }
  if (h) h(peerID, connID, *m);
}

}  // namespace kivo::session
