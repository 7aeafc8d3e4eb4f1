// The sync-backend bridge of an external-channel plug-in: submissions with
// their parts on streams, registrations and reports of targets, channel
// receives, resolution, authorization, pairing and leaving.
#include "internal/pluginproc/backend_bridge.h"

#include <thread>

#include "internal/pluginproc/bridge_util.h"
#include "internal/textutil/utf8.h"
#include "plugin/rpc/sync_records.h"
#include "internal/base/thread_name.h"

namespace kivo::pluginproc {
namespace {

using std::chrono::seconds;
// Upper limit for a pairing call; CallTimeout shortens it when the caller's deadline is nearer.
constexpr auto kPairTimeout = seconds(90);
constexpr size_t kCopyChunk = 64 << 10;

// The limit counts bytes, not characters: 128 admits 128 ASCII letters but only 64 two-byte ones.
bool ValidText(const std::string& s, size_t max) { return !s.empty() && s.size() <= max && textutil::ValidUtf8(s); }

// Copies an engine part into its stream and ends the stream; the reader is
// closed in every case.
void CopyPart(std::shared_ptr<Session> s, std::unique_ptr<plugin::PartReader> r, std::unique_ptr<rpc::SendStream> st) {
  base::NameThread("plugin-part");
  std::vector<uint8_t> buf(kCopyChunk);
  bool ok = true;
  for (;;) {
    auto n = r->Read(buf);
    if (!n) {
      // The regular end of a part is reported as an error value too; any other error means that
      // data is missing.
      ok = n.error().Is(plugin::kEndOfPart);
      break;
    }
    if (*n == 0) continue;
    if (!st->Write({buf.data(), *n})) {
      ok = false;
      break;
    }
  }
  // Close marks the stream as complete. After a failed read or write it is skipped, and the stream
  // is just destroyed on return, so a cut part does not pass for a whole one.
  if (ok) (void)st->Close();
  (void)r->Close();
  (void)s;
}

}  // namespace

// Swapping the set out makes a second call find nothing, so no target is failed twice. The flag
// set in the same locked step makes later registrations fail.
void Transfer::FailAll() {
  std::set<std::string> taken;
  {
    base::MutexLock l(mu);
    closed = true;
    taken.swap(pending);
  }
  for (const auto& t : taken) host->Report(t, "failed", Proxy::UnavailableError());
}

size_t Proxy::TransfersForTest() const {
  base::MutexLock l(bmu_);
  return transfers_.size();
}

void Proxy::SetReceiver(std::shared_ptr<plugin::Receiver> r) {
  base::MutexLock l(bmu_);
  receiver_ = std::move(r);
}

// Compares the pointer as well as the id: once a transfer is dropped, a later submission may use
// the same id, and its entry must stay.
void Proxy::DropTransfer(const std::string& id, const std::shared_ptr<Transfer>& t) {
  base::MutexLock l(bmu_);
  auto it = transfers_.find(id);
  if (it != transfers_.end() && it->second == t) transfers_.erase(it);
}

// Empties the map under bmu_ and fails the transfers after releasing it, so the hosts' Report does
// not run under the proxy's lock.
void Proxy::FailPendingTransfers() {
  std::map<std::string, std::shared_ptr<Transfer>> all;
  {
    base::MutexLock l(bmu_);
    all.swap(transfers_);
  }
  for (auto& [id, t] : all) t->FailAll();
}

// Offers the parts that are not files to the plug-in and returns whether it queued them. The
// transfer enters the map before the call, because the plug-in may register and report targets
// while the call is still running.
Result<bool> Proxy::Submit(const runtime::Context& ctx, const plugin::SyncView& view,
                           std::shared_ptr<plugin::SyncHost> host) {
  auto s = Current();
  if (!s) return Fail(UnavailableError());
  std::vector<const plugin::SyncPart*> offered;
  uint64_t total = 0;
  for (const auto& p : view.parts) {
    if (p.file) continue;
    offered.push_back(&p);
    // A negative size counts as 0 here, so the cast cannot blow up the total; the loop after the
    // limit checks refuses it.
    total += static_cast<uint64_t>(std::max<int64_t>(p.size, 0));
  }
  if (offered.empty() || offered.size() > kMaxOfferedParts || total > rpc::kMaxSubmitBytes || view.targets.empty() ||
      view.targets.size() > kMaxTargets)
    return Fail(rpc::RpcError("limit_exceeded"));
  for (const auto* p : offered)
    if (p->size < 0 || !p->open) return Fail(rpc::RpcError("invalid_argument"));
  auto t = std::make_shared<Transfer>();
  t->host = std::move(host);
  t->allowed.insert(view.targets.begin(), view.targets.end());
  {
    base::MutexLock l(bmu_);
    // One entry for each transfer id: an id still in the map is refused, and with 256 transfers
    // open any new one is too.
    if (transfers_.size() >= kMaxTransfers || transfers_.contains(view.id))
      return Fail(rpc::RpcError("resource_exhausted"));
    transfers_[view.id] = t;
  }

  rpc::CallOptions o{"backend.submit"};
  o.timeout = CallTimeout(ctx, opts_.process_timeout);
  o.build = [&](uint64_t id) -> Result<std::string> {
    rpc::Submit req;
    req.source_application = view.source_application;
    req.transfer_id = view.id;
    req.timestamp_ms = rpc::U64{static_cast<uint64_t>(std::max<int64_t>(view.timestamp_ms, 0))};
    req.targets = view.targets;
    for (const auto* p : offered) {
      auto r = p->open(ctx);
      if (!r) return Fail(r.error());
      auto ns = s->conn->NewSend(s->conn->context(), id, "sync_part", static_cast<uint64_t>(p->size));
      // No copy thread owns the reader yet, so it has to be closed here.
      if (!ns) {
        (void)(*r)->Close();
        return Fail(ns.error());
      }
      req.parts.push_back(rpc::SubmitPart{p->mime, rpc::U64{static_cast<uint64_t>(p->size)}, ns->desc});
      // Detached: the copy owns both streams and holds the session; the connection's end ends it.
      std::thread(CopyPart, s, std::move(*r), std::move(ns->stream)).detach();
    }
    return rpc::Encode(req);
  };
  rpc::SubmitResult res;
  uint64_t id = 0;
  if (auto st = s->conn->CallInto(ctx, o, &res, &id); !st) {
    // Taken out of the map first, so that later calls from the plug-in no longer find it; then the
    // targets registered so far are failed.
    DropTransfer(view.id, t);
    t->FailAll();
    return Fail(st.error());
  }
  s->conn->ReleaseRoot(id);
  bool drop;
  {
    base::MutexLock l(t->mu);
    t->returned = true;
    // Final reports may arrive before or after the answer. If the last one came early, the
    // transfer is dropped here; otherwise Report drops it, once it sees returned set and nothing
    // pending. A queued submission without registered targets is dropped here too.
    drop = t->pending.empty() || !res.queued;
  }
  if (drop) {
    DropTransfer(view.id, t);
    // A plug-in that gives up on the submission leaves its registered
    // targets without an outcome: they fail here instead of staying
    // "sending".
    if (!res.queued) t->FailAll();
  }
  return res.queued;
}

Result<std::string> Proxy::Register(const rpc::Call& call) {
  rpc::Register req;
  if (!rpc::DecodeValue(call.params, req)) return Fail(rpc::RpcError("invalid_argument"));
  std::shared_ptr<Transfer> t;
  {
    base::MutexLock l(bmu_);
    auto it = transfers_.find(req.transfer_id);
    if (it == transfers_.end()) return Fail(rpc::RpcError("invalid_argument"));
    t = it->second;
  }
  if (auto st = req.Validate(); !st) return Fail(st.error());
  base::MutexLock l(t->mu);
  // The transfer may have been failed between the map lookup and this lock. Without the check its
  // targets would become pending after FailAll had already emptied the set.
  if (t->closed) return Fail(UnavailableError());
  // The whole list is checked before the engine hears of it, so one name outside the submission's
  // targets refuses the entire request.
  for (const auto& target : req.targets)
    if (!ValidText(target, 128) || !t->allowed.contains(target)) return Fail(rpc::RpcError("permission_denied"));
  if (!t->host->Register(req.targets)) return Fail(rpc::RpcError("invalid_argument"));
  // Still under the lock taken before the engine's Register, so a report on these targets cannot
  // be examined until they are pending.
  t->pending.insert(req.targets.begin(), req.targets.end());
  return std::string();
}

Result<std::string> Proxy::Report(const rpc::Call& call) {
  rpc::Report req;
  if (!rpc::DecodeValue(call.params, req) || !req.Validate() || !plugin::ValidSyncState(req.state))
    return Fail(rpc::RpcError("invalid_argument"));
  std::shared_ptr<Transfer> t;
  {
    base::MutexLock l(bmu_);
    auto it = transfers_.find(req.transfer_id);
    if (it == transfers_.end()) return Fail(rpc::RpcError("invalid_argument"));
    t = it->second;
  }
  bool finished;
  {
    base::MutexLock l(t->mu);
    // A target leaves the set with its final state, so a second final report is refused, as is one
    // for a target that was not registered.
    if (!t->pending.contains(req.target)) return Fail(rpc::RpcError("permission_denied"));
    if (plugin::FinalSyncState(req.state)) t->pending.erase(req.target);
    // An empty set alone is not the end: until the submit call has returned, the plug-in may still
    // register more targets.
    finished = t->returned && t->pending.empty();
  }
  t->host->Report(req.target, req.state, std::nullopt);
  if (finished) DropTransfer(req.transfer_id, t);
  return std::string();
}

// Collects all parts in memory and calls the receiver once, after the last stream has ended; a
// failed part means that the receiver gets nothing.
Result<std::string> Proxy::Receive(const std::shared_ptr<Session>& s, const runtime::Context& ctx,
                                   const rpc::Call& call) {
  std::shared_ptr<plugin::Receiver> recv;
  {
    base::MutexLock l(bmu_);
    // The copied pointer keeps the receiver alive for this call even if SetReceiver replaces it
    // meanwhile.
    recv = receiver_;
  }
  if (!recv) return Fail(rpc::RpcError("unsupported"));
  rpc::Receive req;
  if (!rpc::DecodeValue(call.params, req) || !req.Validate()) return Fail(rpc::RpcError("invalid_argument"));
  plugin::Received out;
  out.source_application = req.source_application;
  out.transfer = req.transfer;
  out.view = req.view;
  uint64_t used = 0;
  for (const auto& p : req.parts) {
    // The parts share one size limit: each may use what the earlier ones left. With a limit of 10
    // bytes and 4 already read, the next part may bring 6.
    auto rs = s->conn->Expect(ctx, call.id, p.stream, rpc::kMaxSubmitBytes - used);
    if (!rs) return Fail(rs.error());
    plugin::ReceivedPart part{p.mime, {}};
    part.data.reserve(p.stream.size.v);
    std::vector<uint8_t> chunk(kCopyChunk);
    for (;;) {
      auto n = (*rs)->Read(chunk);
      if (!n) {
        if (n.error().Is(rpc::kEOF)) break;
        return Fail(n.error());
      }
      part.data.insert(part.data.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(*n));
    }
    (*rs)->Close();
    used += part.data.size();
    out.parts.push_back(std::move(part));
  }
  if (!recv->Receive(ctx, req.channel_id, out)) return Fail(rpc::RpcError("invalid_state"));
  return std::string();
}

Result<std::string> Proxy::ResolveChannel(const runtime::Context& ctx, const rpc::Call& call) {
  std::shared_ptr<plugin::Receiver> recv;
  {
    base::MutexLock l(bmu_);
    recv = receiver_;
  }
  // Resolving is an optional ability of the receiver, found by the cast. Without a receiver the
  // cast gives null as well, so both cases answer unsupported.
  auto* res = dynamic_cast<plugin::ChannelResolver*>(recv.get());
  if (!res) return Fail(rpc::RpcError("unsupported"));
  rpc::ChannelContext req;
  if (!rpc::DecodeValue(call.params, req) || req.remote_context.v.empty() || req.remote_context.v.size() > 256)
    return Fail(rpc::RpcError("invalid_argument"));
  auto id = res->ResolveChannel(ctx, req.remote_context.v);
  if (!id) return Fail(rpc::RpcError("unavailable"));
  return rpc::Encode(rpc::ChannelResolution{*id});
}

Result<std::string> Proxy::AuthorizeChannel(const runtime::Context& ctx, const rpc::Call& call) {
  std::shared_ptr<plugin::Receiver> recv;
  {
    base::MutexLock l(bmu_);
    recv = receiver_;
  }
  auto* auth = dynamic_cast<plugin::ChannelAuthorizer*>(recv.get());
  if (!auth) return Fail(rpc::RpcError("unsupported"));
  rpc::AuthorizeChannel req;
  // The mime type may be empty; the channel id may not.
  if (!rpc::DecodeValue(call.params, req) || !ValidText(req.channel_id, 128) ||
      (!req.mime.empty() && !ValidText(req.mime, 128)))
    return Fail(rpc::RpcError("invalid_argument"));
  auto ok = auth->AuthorizeChannel(ctx, req.channel_id, req.mime);
  if (!ok) return Fail(rpc::RpcError("unavailable"));
  return rpc::Encode(rpc::AuthorizeChannelResult{*ok});
}

Result<plugin::PairedChannel> Proxy::PairChannel(const runtime::Context& ctx, const std::string& code) {
  auto s = Current();
  if (!s) return Fail(UnavailableError());
  rpc::ChannelPairResult res;
  if (auto st = s->conn->CallInto(
          ctx, rpc::CallOptions{"backend.pair_channel", 0, CallTimeout(ctx, kPairTimeout), rpc::Encode(rpc::ChannelPair{code})},
          &res);
      !st)
    return Fail(st.error());
  return plugin::PairedChannel{res.remote_context.v, res.reported_name};
}

Status Proxy::LeaveChannel(const runtime::Context& ctx, const std::string& channel_id) {
  auto s = Current();
  if (!s) return Fail(UnavailableError());
  return s->conn->CallInto<rpc::Empty>(ctx,
                                       rpc::CallOptions{"backend.leave_channel", 0,
                                                        CallTimeout(ctx, opts_.process_timeout),
                                                        rpc::Encode(rpc::LeaveChannel{channel_id})},
                                       nullptr);
}

// An empty optional means that the method is not one of these, which differs from a refused call:
// that is a filled optional holding an error.
std::optional<Result<std::string>> Proxy::HandleBackend(const std::shared_ptr<Session>& s,
                                                        const runtime::Context& ctx, const rpc::Call& call) {
  const std::string& m = call.method;
  if (m == "backend.register") return Register(call);
  if (m == "backend.report") return Report(call);
  if (m == "backend.receive") return Receive(s, ctx, call);
  if (m == "backend.resolve_channel") return ResolveChannel(ctx, call);
  if (m == "backend.authorize_channel") return AuthorizeChannel(ctx, call);
  return std::nullopt;
}

}  // namespace kivo::pluginproc
