// Peer sends and receives of a peer-transport plug-in.
#include "internal/pluginproc/peer_transfer.h"

#include <thread>

#include "internal/base/thread_name.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/pluginproc/bridge_util.h"

namespace kivo::pluginproc {
namespace {

constexpr size_t kCopyChunk = 64 << 10;

bool SameSecret(std::string_view a, std::string_view b) { return cryptoutil::ConstantTimeEqual(a, b); }

// A received part's stream as the engine reads it.
class StreamBody final : public plugin::PartReader {
 public:
  StreamBody(std::shared_ptr<Session> s, std::unique_ptr<rpc::RecvStream> r) : s_(std::move(s)), r_(std::move(r)) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    auto n = r_->Read(p);
    if (!n && n.error().Is(rpc::kEOF)) return Fail(plugin::kEndOfPart);
    return n;
  }
  Status Close() override {
    r_->Close();
    return Ok();
  }

 private:
  std::shared_ptr<Session> s_;  // keeps the connection alive for the stream
  std::unique_ptr<rpc::RecvStream> r_;
};

class EmptyBody final : public plugin::PartReader {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return Fail(plugin::kEndOfPart); }
  Status Close() override { return Ok(); }
};

class RecvParts final : public plugin::ReceiveParts {
 public:
  explicit RecvParts(std::shared_ptr<ActiveRecv> r) : r_(std::move(r)) {}
  Result<std::pair<int64_t, std::unique_ptr<plugin::PartReader>>> Next(const runtime::Context& ctx) override {
    size_t index;
    {
      base::MutexLock l(r_->mu);
      if (r_->taken >= r_->sizes.size()) return Fail(plugin::kEndOfPart);
      index = r_->taken;
    }
    auto body = r_->ch.Pop(ctx);
    if (!body) return Fail(body.error());
    base::MutexLock l(r_->mu);
    ++r_->taken;
    return std::make_pair(static_cast<int64_t>(index), std::move(*body));
  }

 private:
  std::shared_ptr<ActiveRecv> r_;
};

}  // namespace

bool ActiveSend::Use() {
  base::MutexLock l(mu);
  if (ended) return false;
  ++using_src;
  return true;
}

void ActiveSend::Done() {
  base::MutexLock l(mu);
  --using_src;
  idle.SignalAll();
}

void ActiveSend::End() {
  base::MutexLock l(mu);
  ended = true;
  while (using_src > 0) idle.Wait(mu);
}

void Proxy::SetPeerReceiver(std::shared_ptr<plugin::PeerReceiver> r) {
  base::MutexLock l(bmu_);
  precv_ = std::move(r);
}

std::shared_ptr<ActiveSend> Proxy::SendFor(uint64_t parent) {
  base::MutexLock l(bmu_);
  auto it = sends_.find(parent);
  return it == sends_.end() ? nullptr : it->second;
}

Result<rpc::SendResult> Proxy::Send(const runtime::Context& ctx, const rpc::Send& send, plugin::SendSource& source) {
  auto as = std::make_shared<ActiveSend>();
  as->in = send;
  if (auto st = as->in.Validate(); !st) return Fail(st.error());
  auto s = Current();
  if (!s) return Fail(UnavailableError());
  as->src = &source;
  for (const auto& p : as->in.clip.parts) as->total_bytes += p.size.v;
  uint64_t id = 0;
  struct Unregister {
    Proxy* p;
    uint64_t* id;
    ActiveSend* as;
    ~Unregister() {
      if (*id != 0) {
        base::MutexLock l(p->bmu_);
        p->sends_.erase(*id);
      }
      as->End();  // the source is not touched after Send returns
    }
  } unregister{this, &id, as.get()};
  rpc::CallOptions o{"backend.send"};
  o.timeout = CallTimeout(ctx, opts_.send_timeout);
  o.build = [&](uint64_t rid) -> Result<std::string> {
    id = rid;
    {
      base::MutexLock l(bmu_);
      sends_[rid] = as;
    }
    return rpc::Encode(as->in);
  };
  rpc::SendResult res;
  if (auto st = s->conn->CallInto(ctx, o, &res); !st) return Fail(st.error());
  s->conn->ReleaseRoot(id);
  if (!res.Validate()) return Fail(rpc::RpcError("invalid_argument"));
  return res;
}

Result<std::string> Proxy::AuthorizeSend(const runtime::Context& ctx, const rpc::Call& call) {
  rpc::Authorize req;
  if (!rpc::DecodeValue(call.params, req) || !req.Validate()) return Fail(rpc::RpcError("invalid_argument"));
  auto as = SendFor(call.parent);
  if (!as || req.dispatch_id != as->in.dispatch_id || req.connection_id != as->in.connection_id ||
      !SameSecret(req.content_handle, as->in.content_handle) || !SameSecret(req.session_token, as->in.session_token))
    return Fail(rpc::RpcError("permission_denied"));
  {
    base::MutexLock l(as->mu);
    if (!as->grant.empty()) return Fail(rpc::RpcError("conflict"));
    as->grant = "pending";
  }
  Result<rpc::SendGrant> g = Fail(rpc::RpcError("permission_denied"));
  if (as->Use()) {
    g = as->src->Authorize(ctx, req);
    as->Done();
  }
  if (g && !g->Validate()) g = Fail(rpc::RpcError("internal"));
  base::MutexLock l(as->mu);
  if (!g) {
    as->grant.clear();  // a later authorization may be tried
    return Fail(g.error());
  }
  as->grant = g->grant_id;
  return rpc::Encode(*g);
}

Result<std::string> Proxy::OpenSendPart(const std::shared_ptr<Session>& s, const runtime::Context& ctx,
                                        const rpc::Call& call) {
  rpc::OpenSendPart req;
  if (!rpc::DecodeValue(call.params, req) || !req.Validate()) return Fail(rpc::RpcError("invalid_argument"));
  auto as = SendFor(call.parent);
  if (!as) return Fail(rpc::RpcError("permission_denied"));
  uint64_t size;
  {
    base::MutexLock l(as->mu);
    if (as->grant.empty() || as->grant == "pending" || !SameSecret(as->grant, req.grant_id))
      return Fail(rpc::RpcError("permission_denied"));
    if (req.index < 0 || req.index >= static_cast<int64_t>(as->in.clip.parts.size()))
      return Fail(rpc::RpcError("invalid_argument"));
    if (as->opened.contains(req.index)) return Fail(rpc::RpcError("conflict"));
    if (as->live >= kMaxLiveSendParts) return Fail(rpc::RpcError("resource_exhausted"));
    as->opened.insert(req.index);
    ++as->live;
    size = as->in.clip.parts[static_cast<size_t>(req.index)].size.v;
  }
  auto finish = [as] {
    base::MutexLock l(as->mu);
    --as->live;
  };
  Result<std::unique_ptr<plugin::PartReader>> reader = Fail(rpc::RpcError("permission_denied"));
  if (as->Use()) {
    reader = as->src->OpenPart(ctx, req.grant_id, req.index);
    as->Done();
  }
  if (!reader) {
    finish();
    return Fail(reader.error());
  }
  if (size == 0) {
    (void)(*reader)->Close();
    finish();
    return rpc::Encode(rpc::StreamDesc{rpc::U64{0}, rpc::U64{0}, "sync_part"});
  }
  auto ns = s->conn->NewSend(s->conn->context(), call.parent, "sync_part", size);
  if (!ns) {
    (void)(*reader)->Close();
    finish();
    return Fail(ns.error());
  }
  std::string desc = rpc::Encode(ns->desc);
  // Detached: it owns both streams and holds the session; finish() marks its end for waiters.
  std::thread([s, finish, r = std::move(*reader), st = std::move(ns->stream)] {
    base::NameThread("plugin-transfer");
    std::vector<uint8_t> buf(kCopyChunk);
    bool ok = true;
    for (;;) {
      auto n = r->Read(buf);
      if (!n) {
        ok = n.error().Is(plugin::kEndOfPart);
        break;
      }
      if (*n > 0 && !st->Write({buf.data(), *n})) {
        ok = false;
        break;
      }
    }
    if (ok) (void)st->Close();
    finish();
    (void)r->Close();
  }).detach();
  return desc;
}

Result<std::string> Proxy::SendProgress(const runtime::Context& ctx, const rpc::Call& call) {
  rpc::SendProgress req;
  if (!rpc::DecodeValue(call.params, req) || !req.Validate()) return Fail(rpc::RpcError("invalid_argument"));
  auto as = SendFor(call.parent);
  if (!as) return Fail(rpc::RpcError("permission_denied"));
  {
    base::MutexLock l(as->mu);
    if (as->grant.empty() || as->grant == "pending" || !SameSecret(as->grant, req.grant_id))
      return Fail(rpc::RpcError("permission_denied"));
    if (req.total_bytes.v != as->total_bytes ||
        (req.part_index && (*req.part_index < 0 || *req.part_index >= static_cast<int64_t>(as->in.clip.parts.size()))))
      return Fail(rpc::RpcError("invalid_argument"));
    if (req.bytes_sent.v < as->last_bytes || (req.stage == "sending" && as->awaiting))
      return Fail(rpc::RpcError("conflict"));
    as->last_bytes = req.bytes_sent.v;
    if (req.stage == "awaiting_receipt") as->awaiting = true;
  }
  if (!as->Use()) return Fail(rpc::RpcError("permission_denied"));
  Status st = as->src->ReportProgress(ctx, req);
  as->Done();
  if (!st) return Fail(st.error());
  return std::string();
}

Result<std::string> Proxy::ReceiveOpen(const runtime::Context& ctx, const rpc::Call& call) {
  std::shared_ptr<plugin::PeerReceiver> recv;
  {
    base::MutexLock l(bmu_);
    recv = precv_;
  }
  rpc::ReceiveOpen req;
  if (!recv || !rpc::DecodeValue(call.params, req) || !req.Validate()) return Fail(rpc::RpcError("invalid_argument"));
  {
    base::MutexLock l(bmu_);
    auto now = opts_.clock->Now();
    for (auto it = rgrants_.begin(); it != rgrants_.end();) {
      if (it->second->deadline <= now) {
        it->second->ready.Fire();
        it = rgrants_.erase(it);
      } else {
        ++it;
      }
    }
    if (rgrants_.size() >= kMaxReceiveGrants) return rpc::Encode(rpc::ReceiveGrant{"discard", std::nullopt, ""});
  }
  auto g = recv->OpenReceive(ctx, req);
  if (!g) return Fail(g.error());
  if (auto st = g->Validate(); !st) return Fail(st.error());
  if (g->receive_id) {
    auto grant = std::make_shared<RecvGrant>();
    for (const auto& p : req.clip.parts) grant->sizes.push_back(p.size.v);
    grant->deadline = opts_.clock->Now() + kReceiveGrantLife;
    base::MutexLock l(bmu_);
    if (auto it = rgrants_.find(*g->receive_id); it != rgrants_.end()) it->second->ready.Fire();
    rgrants_[*g->receive_id] = grant;
  }
  return rpc::Encode(*g);
}

Result<std::string> Proxy::ReceiveRoot(const runtime::Context& ctx, const rpc::Call& call) {
  std::shared_ptr<plugin::PeerReceiver> recv;
  {
    base::MutexLock l(bmu_);
    recv = precv_;
  }
  rpc::PeerReceive req;
  if (!recv || !rpc::DecodeValue(call.params, req) || !req.Validate()) return Fail(rpc::RpcError("invalid_argument"));
  auto ar = std::make_shared<ActiveRecv>();
  ar->id = req.receive_id;
  {
    base::MutexLock l(bmu_);
    auto it = rgrants_.find(req.receive_id);
    if (it == rgrants_.end() || it->second->claimed) return Fail(rpc::RpcError("permission_denied"));
    auto grant = it->second;
    grant->claimed = true;
    rgrants_.erase(it);
    grant->ready.Fire();
    if (grant->deadline <= opts_.clock->Now()) return Fail(rpc::RpcError("resource_expired"));
    ar->sizes = grant->sizes;
    recvs_[call.id] = ar;
  }
  RecvParts parts(ar);
  auto outcome = recv->Receive(ctx, req.receive_id, parts);
  {
    base::MutexLock l(bmu_);
    recvs_.erase(call.id);
  }
  ar->ch.Close();
  while (auto body = ar->ch.TryPop()) (void)(*body)->Close();
  if (!outcome) return Fail(outcome.error());
  if (*outcome != "committed" && *outcome != "discarded") return Fail(rpc::RpcError("invalid_argument"));
  return rpc::Encode(rpc::PeerReceiveResult{*outcome});
}

Result<std::string> Proxy::ReceivePart(const std::shared_ptr<Session>& s, const runtime::Context& ctx,
                                       const rpc::Call& call) {
  rpc::PeerReceivePart req;
  if (!rpc::DecodeValue(call.params, req) || !req.Validate()) return Fail(rpc::RpcError("invalid_argument"));
  std::shared_ptr<ActiveRecv> ar;
  std::shared_ptr<RecvGrant> grant;
  {
    base::MutexLock l(bmu_);
    if (auto it = recvs_.find(call.parent); it != recvs_.end()) ar = it->second;
    if (auto it = rgrants_.find(req.receive_id); it != rgrants_.end()) grant = it->second;
  }
  if (!ar && grant && !grant->ready.Fired()) {
    // The root call has not taken its grant yet: wait for it, at most
    // until the grant expires.
    auto [wctx, cancel] = runtime::Context::WithDeadline(ctx, grant->deadline, opts_.clock);
    Status w = grant->ready.Wait(wctx);
    cancel();
    if (!w) {
      if (ctx.Done()) return Fail(rpc::RpcError("cancelled"));
      return Fail(rpc::RpcError("resource_expired"));
    }
    base::MutexLock l(bmu_);
    if (auto it = recvs_.find(call.parent); it != recvs_.end()) ar = it->second;
  }
  if (!ar || !SameSecret(ar->id, req.receive_id)) return Fail(rpc::RpcError("permission_denied"));
  uint64_t size;
  {
    base::MutexLock l(ar->mu);
    if (req.index < 0 || static_cast<size_t>(req.index) != ar->next || ar->next >= ar->sizes.size())
      return Fail(rpc::RpcError("conflict"));
    size = ar->sizes[ar->next];
    ++ar->next;  // used up even if a later step fails
  }
  if (req.stream.size.v != size) return Fail(rpc::RpcError("invalid_argument"));
  std::unique_ptr<plugin::PartReader> body;
  if (size > 0) {
    auto rs = s->conn->Expect(s->conn->context(), call.parent, req.stream, size);
    if (!rs) return Fail(rs.error());
    body = std::make_unique<StreamBody>(s, std::move(*rs));
  } else {
    if (req.stream.stream_id.v != 0) return Fail(rpc::RpcError("invalid_argument"));
    body = std::make_unique<EmptyBody>();
  }
  // A refused push drops the body, which closes its stream.
  if (auto pushed = ar->ch.Push(ctx, std::move(body)); !pushed) {
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(pushed.error());
  }
  return std::string();
}

}  // namespace kivo::pluginproc
