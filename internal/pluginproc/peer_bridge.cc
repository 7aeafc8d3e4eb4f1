// The peer-transport bridge: the binding and sync state pushed to the
// plug-in (remembered, compared, rolled back or enforced, and replayed
// into every restarted process), pairing and connect calls, and the
// plug-in's identity and session calls into the engine's PeerAuthority.
//
// A state the plug-in could not take for a reason other than refusing it
// (a time-out, a broken connection, a wrong revision) restarts the process
// so that the state is replayed before it serves again, and the failure is
// reported to the caller: answering success there would tell the engine a
// state is in force that no process has.
#include "internal/pluginproc/bridge_util.h"

namespace kivo::pluginproc {
namespace {

bool IsRejection(const Error& e) {
  std::string c = rpc::CodeOf(e);
  return c == "conflict" || c == "invalid_state" || c == "limit_exceeded" || c == "invalid_argument" ||
         c == "resource_exhausted";
}

bool SamePeers(const rpc::SyncState& o, const rpc::SyncState& n) {
  if (!o.peers) return true;
  for (const auto& op : *o.peers) {
    const rpc::StatePeer* np = nullptr;
    if (n.peers)
      for (const auto& p : *n.peers)
        if (p.id == op.id) np = &p;
    if (!np || np->address != op.address || np->trust_revision.v != op.trust_revision.v) return false;
  }
  return true;
}

// Whether the new state takes anything away that the old one granted.
bool Revokes(const rpc::SyncState& o, const rpc::SyncState& n) {
  if (!SamePeers(o, n)) return true;
  if (n.rejected)
    for (const auto& r : *n.rejected) {
      bool known = false;
      if (o.rejected)
        for (const auto& q : *o.rejected) known = known || q.id == r.id;
      if (!known) return true;
    }
  if (o.runtime == "active" && n.runtime != "active") return true;
  if (o.sync_enabled && !n.sync_enabled) return true;
  if ((o.policy.text && !n.policy.text) || (o.policy.images && !n.policy.images) ||
      (o.policy.files && !n.policy.files))
    return true;
  if (n.policy.auto_file_max_bytes.v < o.policy.auto_file_max_bytes.v) return true;
  if (n.limits.max_file_bytes.v < o.limits.max_file_bytes.v || n.limits.max_total_bytes.v < o.limits.max_total_bytes.v)
    return true;
  return n.network_generation.v != o.network_generation.v;
}

// An engine answer as a call result: the RPC error in its chain, or
// "internal" for anything else.
Error ForPlugin(const Error& e) {
  std::string c = rpc::CodeOf(e);
  return c.empty() ? rpc::RpcError("internal") : rpc::RpcError(c);
}

}  // namespace

Proxy::Noted Proxy::WantsLocked() const {
  return Noted{want_bind_.has_value(), want_state_ ? want_state_->revision.v : 0};
}

void Proxy::SetPeerAuthority(std::shared_ptr<plugin::PeerAuthority> a) {
  base::MutexLock l(bmu_);
  pauth_ = std::move(a);
}

Status Proxy::Bind(const runtime::Context& ctx, const rpc::Bind& bind) {
  if (auto st = bind.Validate(); !st) return st;
  {
    base::MutexLock l(mu_);
    if (want_bind_) {
      if (rpc::Encode(*want_bind_) == rpc::Encode(bind)) return Ok();
      return Fail(rpc::RpcError("conflict"));
    }
    want_bind_ = bind;
  }
  auto s = Current();
  if (!s) return Ok();  // sent by the next launch
  return s->conn->CallInto<rpc::Empty>(
      ctx, rpc::CallOptions{"backend.bind", 0, CallTimeout(ctx, opts_.process_timeout), rpc::Encode(bind)}, nullptr);
}

Status Proxy::SendState(Session& s, const rpc::SyncState& state, runtime::Duration timeout,
                        const runtime::Context& ctx) {
  std::string enc = rpc::Encode(state);
  if (enc.empty() || enc.size() > rpc::kMaxStateBytes) return Fail(rpc::RpcError("limit_exceeded"));
  std::unique_ptr<rpc::SendStream> stream;
  rpc::CallOptions o{"backend.apply_state"};
  o.timeout = timeout;
  o.build = [&](uint64_t id) -> Result<std::string> {
    auto ns = s.conn->NewSend(s.conn->context(), id, "sync_state", enc.size());
    if (!ns) return Fail(ns.error());
    stream = std::move(ns->stream);
    return rpc::Encode(rpc::ApplyState{state.revision, ns->desc});
  };
  o.written = [&](uint64_t, const runtime::Context& cctx, runtime::TimePoint dl) {
    std::span<const uint8_t> b{reinterpret_cast<const uint8_t*>(enc.data()), enc.size()};
    (void)stream->WriteAndClose(cctx, b, dl);
  };
  rpc::Revision rev;
  uint64_t id = 0;
  if (auto st = s.conn->CallInto(ctx, o, &rev, &id); !st) return st;
  s.conn->ReleaseRoot(id);
  if (rev.revision.v != state.revision.v) return Fail(rpc::RpcError("internal"));
  return Ok();
}

Status Proxy::ApplyState(const runtime::Context& ctx, const rpc::SyncState& in) {
  auto state = std::make_shared<const rpc::SyncState>(in);
  if (auto st = state->Validate(); !st) return st;
  if (auto st = apply_gate_.Push(ctx, 0); !st) return st;
  struct Leave {
    runtime::BoundedQueue<char>& g;
    ~Leave() { (void)g.TryPop(); }
  } leave{apply_gate_};
  std::shared_ptr<const rpc::SyncState> old;
  {
    base::MutexLock l(mu_);
    if (!want_bind_ || want_bind_->binding_id != state->binding_id || want_bind_->backend_id != state->backend_id)
      return Fail(rpc::RpcError("invalid_state"));
    if (want_state_) {
      if (state->revision.v < want_state_->revision.v) return Fail(rpc::RpcError("conflict"));
      if (state->revision.v == want_state_->revision.v && state->Canonical() != want_state_->Canonical())
        return Fail(rpc::RpcError("conflict"));
    }
    old = want_state_;
    want_state_ = state;
  }
  auto s = Current();
  if (!s) return Ok();  // the next launch sends it before the plug-in starts
  Status sent = SendState(*s, *state, CallTimeout(ctx, opts_.process_timeout), ctx);
  if (sent) return Ok();
  if (IsRejection(sent.error()) && (!old || !Revokes(*old, *state))) {
    base::MutexLock l(mu_);
    if (want_state_ == state) want_state_ = old;
    return sent;
  }
  // The plug-in may be running on an older state than the engine's: end
  // the process; its restart replays the wanted state before it starts.
  (void)Terminate(s);
  // A refused revocation is enforced by that restart; any other failure
  // (a time-out, a broken connection) is reported as what it is.
  if (IsRejection(sent.error())) return Ok();
  return sent;
}

Result<Proxy::Noted> Proxy::Replay(Session& s, const runtime::Context& ctx) {
  std::optional<rpc::Bind> bind;
  std::shared_ptr<const rpc::SyncState> state;
  Noted noted;
  {
    base::MutexLock l(mu_);
    bind = want_bind_;
    state = want_state_;
    noted = WantsLocked();
  }
  if (bind)
    if (auto st = s.conn->CallInto<rpc::Empty>(
            ctx, rpc::CallOptions{"backend.bind", 0, opts_.start_timeout, rpc::Encode(*bind)}, nullptr);
        !st)
      return Fail(st.error());
  if (state)
    if (auto st = SendState(s, *state, opts_.start_timeout, ctx); !st) return Fail(st.error());
  return noted;
}

Result<std::string> Proxy::PairingAddress(const runtime::Context& ctx, const std::string& purpose) {
  if (purpose != "export" && purpose != "pairing_code") return Fail(rpc::RpcError("invalid_argument"));
  auto s = Current();
  if (!s) return Fail(UnavailableError());
  rpc::PairingAddress res;
  if (auto st = s->conn->CallInto(ctx,
                                  rpc::CallOptions{"backend.pairing_address", 0, CallTimeout(ctx, opts_.process_timeout),
                                                   rpc::Encode(rpc::PairingAddressRequest{purpose})},
                                  &res);
      !st)
    return Fail(st.error());
  if (!res.Validate()) return Fail(rpc::RpcError("internal"));
  return res.address;
}

Result<rpc::ConnectResult> Proxy::Connect(const runtime::Context& ctx, const rpc::Connect& c) {
  if (auto st = c.Validate(); !st) return Fail(st.error());
  auto s = Current();
  if (!s) return Fail(UnavailableError());
  rpc::ConnectResult res;
  if (auto st = s->conn->CallInto(
          ctx, rpc::CallOptions{"backend.connect", 0, CallTimeout(ctx, opts_.send_timeout), rpc::Encode(c)}, &res);
      !st)
    return Fail(st.error());
  if (!res.Validate()) return Fail(rpc::RpcError("internal"));
  return res;
}

Result<std::string> Proxy::PeerCall(const std::shared_ptr<Session>& s, const runtime::Context& ctx,
                                    const rpc::Call& call) {
  std::shared_ptr<plugin::PeerAuthority> auth;
  {
    base::MutexLock l(bmu_);
    auth = pauth_;
  }
  const std::string& m = call.method;
  if (m == "sync_host.authorize_send") return AuthorizeSend(ctx, call);
  if (m == "sync_host.open_send_part") return OpenSendPart(s, ctx, call);
  if (m == "sync_host.send_progress") return SendProgress(ctx, call);
  if (m == "sync_host.receive_open") return ReceiveOpen(ctx, call);
  if (m == "sync_host.receive") return ReceiveRoot(ctx, call);
  if (m == "sync_host.receive_part") return ReceivePart(s, ctx, call);
  auto serve = [&]<class Req>(Req req, auto&& fn, const char* missing) -> Result<std::string> {
    if (!auth) return Fail(rpc::RpcError(missing));
    if (!rpc::DecodeValue(call.params, req) || !req.Validate()) return Fail(rpc::RpcError("invalid_argument"));
    return fn(req);
  };
  auto answer = [](auto r) -> Result<std::string> {
    if (!r) return Fail(ForPlugin(r.error()));
    return rpc::Encode(*r);
  };
  auto empty = [](Status st) -> Result<std::string> {
    if (!st) return Fail(ForPlugin(st.error()));
    return std::string();
  };
  if (m == "sync_host.identity_hello")
    return serve(rpc::IdentityHello{}, [&](auto& r) { return answer(auth->IdentityHello(ctx, r)); }, "unsupported");
  if (m == "sync_host.identity_prove")
    return serve(rpc::IdentityProve{}, [&](auto& r) { return answer(auth->IdentityProve(ctx, r)); }, "unsupported");
  if (m == "sync_host.check_peer")
    return serve(rpc::CheckPeer{}, [&](auto& r) { return answer(auth->CheckPeer(ctx, r)); }, "unsupported");
  if (m == "sync_host.peer_event")
    return serve(rpc::PeerEvent{}, [&](auto& r) { return empty(auth->PeerEvent(ctx, r)); }, "invalid_argument");
  if (m == "sync_host.introduce")
    return serve(rpc::Introduce{}, [&](auto& r) { return empty(auth->Introduce(ctx, r)); }, "invalid_argument");
  return Fail(rpc::RpcError("unsupported"));
}

}  // namespace kivo::pluginproc
