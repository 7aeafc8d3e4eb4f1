// The peer receive: grants (checks, limits, admission, expiry), the reading
// of the parts into the staging directory and memory, and the mapping of
// every ending onto the admission and the receive operation.
#include "engine/peer/receive.h"

#include <algorithm>
#include <utility>

#include "engine/errors.h"
#include "engine/peer/clip_limits.h"
#include "engine/peer/hedge_claims.h"
#include "engine/peer/peer_backend.h"
#include "engine/road/content.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/directory/manifest.h"
#include "internal/store/store.h"
#include "internal/wire/clip_header.h"
#include "internal/wire/conn.h"
#include "internal/wire/image.h"
#include "plugin/hedge_context.h"
#include "plugin/records.h"
#include "plugin/rpc/errors.h"

namespace kivo::engine::peer {

bool ReceiveMemory::Take(int64_t held, int64_t n) {
  base::MutexLock l(mu_);
  if (n < 0 || held + n > per_receive_ || used_ + n > total_) return false;
  used_ += n;
  return true;
}

void ReceiveMemory::Give(int64_t n) {
  base::MutexLock l(mu_);
  used_ -= n;
}

int64_t ReceiveMemory::InUse() {
  base::MutexLock l(mu_);
  return used_;
}

Result<PeerProcBackend::ReceiveSession> PeerProcBackend::ReceiveSessionOf(std::string_view conn,
                                                                          std::string_view token) {
  base::MutexLock l(am_);
  sweepLocked(now());
  auto it = sess_.find(conn);
  if (it == sess_.end()) return Fail(rpc::RpcError("not_found"));
  if (!cryptoutil::ConstantTimeEqual(token, it->second.token)) return Fail(rpc::RpcError("permission_denied"));
  return ReceiveSession{it->second.peer_id, it->second.trust_rev, it->second.ended.has_value()};
}

struct PeerReceive::Pending {
  std::shared_ptr<road::Admission> adm;
  std::string peer;
  std::vector<rpc::ClipPart> parts;
  int64_t total = 0;
  std::string kind;  // as its operation shows it
  int file_count = 0;
  std::string hash;
  std::shared_ptr<runtime::Timer> timer;
};

namespace {

rpc::ReceiveGrant Discard(std::string_view reason) { return rpc::ReceiveGrant{"discard", std::nullopt, std::string(reason)}; }

// The transport path as the audit record names it.
std::string AuditPath(std::string path) {
  return path == "direct" || path == "derp" || path == "peer_relay" ? path : "unknown";
}

// What representations of one receive hold in the shared allowance; all
// given back when the receive ends.
class MemoryHold {
 public:
  explicit MemoryHold(std::shared_ptr<ReceiveMemory> m) : m_(std::move(m)) {}
  MemoryHold(const MemoryHold&) = delete;
  MemoryHold& operator=(const MemoryHold&) = delete;
  ~MemoryHold() {
    if (m_ && held_ > 0) m_->Give(held_);
  }
  bool Take(int64_t n) {
    if (!m_) return true;
    if (!m_->Take(held_, n)) return false;
    held_ += n;
    return true;
  }

 private:
  std::shared_ptr<ReceiveMemory> m_;
  int64_t held_ = 0;
};

struct ReadState {
  const runtime::Context& ctx;
  const std::vector<rpc::ClipPart>& parts;
  plugin::ReceiveParts& next;
  const std::atomic<bool>& discarded;
  std::function<void(int64_t, int)> on_read;
  ReceiveDir& dir;
  MemoryHold& memory;
};

Error InvalidState() { return rpc::RpcError("invalid_state"); }

// Reads one announced part from `r` into the snapshot.
Status ReadPart(ReadState& st, const rpc::ClipPart& m, BodyReader& r, clip::Snapshot& snap) {
  const auto size = static_cast<int64_t>(m.size.v);
  if (m.kind == "representation" && clip::IsOriginalImage(m.mime)) {
    auto d = st.dir.Path();
    if (!d) return Fail(d.error());
    auto part = wire::StageOriginalImage(*d, m.mime, size, r);
    if (!part) return Fail(part.error());
    snap.parts.push_back(std::move(*part));
    return Ok();
  }
  if (m.kind == "file") {
    // The name is the sender's: only its last element, made safe, is used
    // for the file and for the name the content keeps.
    const std::string name = wire::SafeName(m.name);
    auto path = st.dir.NewFilePath(name);
    if (!path) return Fail(path.error());
    if (auto w = WriteBody(*path, r, size); !w) return w;
    snap.files.push_back(clip::File{name, *path, size, false});
    return Ok();
  }
  // A directory manifest is held whole to be decoded (512 KiB at most, by
  // the limits); another representation is held while the allowances let
  // it, and streams to a private file in the staging directory otherwise.
  const bool manifest = m.mime == road::kMimeDirectoryManifest;
  if (!manifest && !st.memory.Take(size)) {
    auto path = st.dir.NewPartPath();
    if (!path) return Fail(path.error());
    std::string sha;
    if (auto w = WriteBody(*path, r, size, &sha); !w) return w;
    snap.parts.push_back(clip::Part{m.mime, {}, *path, size, sha});
    return Ok();
  }
  auto data = ReadUpTo(r, size + 1);
  if (!data) return Fail(data.error());
  if (static_cast<int64_t>(data->size()) != size) return Fail(InvalidState());
  if (manifest) {
    std::vector<int64_t> sizes;
    for (const auto& p : st.parts)
      if (p.kind == "file") sizes.push_back(static_cast<int64_t>(p.size.v));
    if (!directory::Decode(*data, sizes)) return Fail(rpc::RpcError("invalid_argument"));
  }
  // Read into the buffer the received content keeps, so the delivery
  // takes it over instead of copying it.
  clip::Part part{m.mime, {}, "", 0, ""};
  if (!data->empty()) part.held = std::make_shared<const std::string>(std::move(*data));
  snap.parts.push_back(std::move(part));
  return Ok();
}

// The announced parts in order, then the end of the stream.
Result<clip::Snapshot> ReadClip(ReadState& st) {
  clip::Snapshot snap;
  for (size_t i = 0; i < st.parts.size(); ++i) {
    if (st.discarded.load()) return Fail(DiscardError());
    auto nx = st.next.Next(st.ctx);
    if (!nx) {
      if (st.discarded.load()) return Fail(DiscardError());
      if (nx.error().Is(plugin::kEndOfPart)) return Fail(InvalidState());
      return Fail(nx.error());
    }
    auto& [index, body] = *nx;
    if (index != static_cast<int64_t>(i) || !body) {
      if (body) (void)body->Close();
      return Fail(InvalidState());
    }
    BodyReader r(*body, st.discarded, static_cast<int>(index), st.on_read);
    auto read = ReadPart(st, st.parts[i], r, snap);
    (void)body->Close();
    if (!read) return Fail(read.error());
  }
  if (st.discarded.load()) return Fail(DiscardError());
  auto extra = st.next.Next(st.ctx);
  if (extra) {
    if (extra->second) (void)extra->second->Close();
  } else if (extra.error().Is(plugin::kEndOfPart)) {
    return snap;
  }
  if (st.discarded.load()) return Fail(DiscardError());
  return Fail(InvalidState());
}

}  // namespace

PeerReceive::PeerReceive(Config c) : c_(std::move(c)) {}

PeerReceive::~PeerReceive() {
  // Grants nobody took end at the admission, so no transfer stays open.
  std::map<std::string, std::shared_ptr<Pending>, std::less<>> left;
  {
    base::MutexLock l(mu_);
    left.swap(m_);
  }
  for (auto& [id, p] : left) {
    if (p->timer) p->timer->Stop();
    (void)p->adm->Fail(NewErr(kUnavailable, "the peer receiver is gone"));
  }
}

std::shared_ptr<PeerReceive> NewPeerReceive(PeerReceive::Config c) { return std::make_shared<PeerReceive>(std::move(c)); }

size_t PeerReceive::OpenGrants() {
  base::MutexLock l(mu_);
  return m_.size();
}

std::shared_ptr<PeerReceive::Pending> PeerReceive::take(const std::string& id) {
  base::MutexLock l(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return nullptr;
  auto p = std::move(it->second);
  m_.erase(it);
  return p;
}

void PeerReceive::refused(const std::string& peer, const rpc::ReceiveOpen& req, std::string_view code,
                          std::string_view audit_reason, bool operation) {
  ReceiveRoad::Refusal r;
  r.peer = peer;
  r.backend = c_.backend_id;
  r.kind = AnnouncedKind(req.clip.parts);
  r.trace_parent = req.clip.traceparent;
  r.result = "rejected";
  r.code = std::string(code);
  r.audit_reason = std::string(audit_reason);
  for (const auto& p : req.clip.parts) {
    r.total += static_cast<int64_t>(std::min<uint64_t>(p.size.v, INT64_MAX));
    r.file_count += p.kind == "file" ? 1 : 0;
  }
  c_.road->Refused(r);
  if (!operation) return;
  // The receive shows as a failed operation, so the user sees that a
  // device tried to send and why it did not arrive.
  const std::string op_kind = ReceiveOperationKind(req.clip.parts);
  ReceiveOperation init{c_.backend_id, peer, "receiving", op_kind, r.file_count, "", {0, r.total, 0, 0}};
  init.progress.part_count = static_cast<int>(req.clip.parts.size());
  const std::string op = c_.road->StartOp(nullptr, init);
  c_.road->Finish(op, "failed", rpc::RpcError(code));
}

std::string PeerReceive::refusalReason(const std::string& peer, const std::vector<road::ReceivePart>& parts,
                                       road::ReceiveResult result) {
  using road::ReceiveResult;
  // "duplicate" tells the sender that this device holds the transfer, so
  // the sender counts it received; a copy still being received here may yet
  // fail, so that refusal gives no reason.
  if (result == ReceiveResult::kAlreadyReceived || result == ReceiveResult::kAlreadyCommitted) {
    return std::string(rpc::kReceiveReasonDuplicate);
  }
  if (result != ReceiveResult::kRefused) return "";
  if (!c_.host->View().settings.sync.enabled) return std::string(rpc::kReceiveReasonPaused);
  auto b = c_.backend.lock();
  if (!b) return "";
  // The binding's directions, as the admission applies them: files need a
  // receiving file direction, and some part must be of a received kind.
  const auto dirs = b->BindingPolicy(peer);
  auto receives = [](const std::string& d) { return d == "bidirectional" || d == "receive_only"; };
  bool files = false, any = false;
  for (const auto& p : parts) {
    const bool file = p.file || p.mime == road::kMimeDirectoryManifest;
    files = files || file;
    any = any || (file                           ? receives(dirs.files)
                  : p.mime.starts_with("image/") ? receives(dirs.images)
                                                 : receives(dirs.text));
  }
  if ((files && !receives(dirs.files)) || !any) return std::string(rpc::kReceiveReasonDirection);
  return "";
}

Result<rpc::ReceiveGrant> PeerReceive::OpenReceive(const plugin::Context& ctx, const rpc::ReceiveOpen& req) {
  auto b = c_.backend.lock();
  if (!c_.road || !b) return Fail(rpc::RpcError("unavailable"));
  auto s = b->ReceiveSessionOf(req.connection_id, req.session_token);
  if (!s) {
    const std::string code = rpc::CodeOf(s.error());
    refused("", req, code, code == "not_found" ? "peer_disconnected" : "peer_rejected", true);
    return Fail(s.error());
  }
  const std::string& peer = s->peer_id;
  auto [trust, trusted] = b->TrustRevision(peer);
  auto binding = c_.host->DB().devices().InstanceBinding(peer, c_.backend_id);
  if (s->ended || !trusted || trust != s->trust_rev || !binding || !binding->SyncEnabled) {
    const char* why = s->ended ? "peer_disconnected" : trusted && binding && !binding->SyncEnabled ? "sync_disabled"
                                                                                                    : "peer_rejected";
    refused(peer, req, "permission_denied", why, true);
    return Discard("");
  }

  std::vector<road::ReceivePart> parts;
  int64_t total = 0;
  int file_count = 0;
  for (const auto& p : req.clip.parts) {
    const bool file = p.kind == "file";
    const auto size = static_cast<int64_t>(std::min<uint64_t>(p.size.v, INT64_MAX));
    parts.push_back(road::ReceivePart{file, size, file ? "" : p.mime});
    total = size > INT64_MAX - total ? INT64_MAX : total + size;
    file_count += file ? 1 : 0;
  }
  if (auto lim = CheckClipLimits(req.clip.parts, c_.host->View().settings); !lim) {
    const std::string code = rpc::CodeOf(lim.error());
    const bool over = code == rpc::kReceiveReasonLimit;
    refused(peer, req, code, over ? "size_limit" : "", false);
    return Discard(over ? rpc::kReceiveReasonLimit : "");
  }

  road::ReceiveRequest rq;
  if (c_.road->AuditKept()) {
    audit::ReceiveTransfer t;
    t.Route = "p2p";
    t.DeliveryMode = "live";
    t.P2P = audit::ReceivePath{std::nullopt, total, std::nullopt, AuditPath(b->PeerTransportPath(peer))};
    rq.audit_transfer = std::move(t);
  }
  // A copy the session says is hedged is claimed under its hedge view; the
  // relay's copy of the same clip claims the other route.
  rq.hedge_view = plugin::HedgeViewOf(ctx);
  rq.route = kHedgeRouteDirect;
  rq.send_seq = req.clip.send_seq.v;
  rq.send_intent = req.clip.send_intent;
  rq.trace_parent = req.clip.traceparent;
  rq.backend = c_.backend_id;
  rq.source = peer;
  rq.origin = req.clip.origin;
  rq.transfer = req.clip.wire_id;
  rq.view = req.clip.hash;
  rq.total = total;
  rq.parts = parts;
  auto adm = c_.road->Admit(rq);
  if (adm.result != road::ReceiveResult::kAdmitted || !adm.admission) {
    return Discard(refusalReason(peer, parts, adm.result));
  }

  auto p = std::make_shared<Pending>();
  p->adm = std::move(adm.admission);
  p->peer = peer;
  p->parts = req.clip.parts;
  p->total = total;
  p->kind = ReceiveOperationKind(req.clip.parts);
  p->file_count = file_count;
  p->hash = req.clip.hash;
  std::string id = cryptoutil::RandHex(32);
  {
    base::MutexLock l(mu_);
    m_[id] = p;
    // The timer never runs inline, so arming it under the lock is safe;
    // whichever of it and Receive takes the grant first ends it.
    p->timer = c_.host->Clock().AfterFunc(kReceiveGrantTTL, [weak = weak_from_this(), id] {
      auto me = weak.lock();
      if (!me) return;
      if (auto got = me->take(id)) (void)got->adm->Fail(NewErr(kTimeout, "receive grant expired"));
    });
  }
  return rpc::ReceiveGrant{"accept", std::move(id), ""};
}

Result<std::string> PeerReceive::Receive(const plugin::Context& ctx, const std::string& receive_id,
                                         plugin::ReceiveParts& parts) {
  auto p = take(receive_id);
  if (!p) return Fail(rpc::RpcError("not_found"));
  if (p->timer) (void)p->timer->Stop();
  auto adm = p->adm;
  auto [rctx, cancel] = runtime::Context::WithCancel(ctx);
  runtime::Context::Registration shared;
  const auto shared_ctx = adm->SharedContext();
  if (shared_ctx) shared = shared_ctx->OnDone(cancel);

  auto discarded = std::make_shared<std::atomic<bool>>(false);
  ReceiveOperation init{c_.backend_id, p->peer, "receiving", p->kind, p->file_count, "",
                        {0, p->total, 0, static_cast<int>(p->parts.size())}};
  const std::string op = c_.road->StartOp(
      [discarded, cancel, adm] {
        discarded->store(true);
        cancel();
        adm->Discard();
      },
      init);
  // Only a hedged receive has a copy the other route may already have
  // committed; an ordinary receive's discard is never refused.
  if (shared_ctx) c_.road->DiscardGuard(op, [adm] { return adm->MarkDiscard(); });

  int64_t got = 0;
  auto on_read = [&](int64_t n, int part) {
    got += n;
    c_.road->Progress(op, got, part);
  };
  ReceiveDir dir(adm->Inbox());
  MemoryHold memory(c_.memory);
  ReadState st{rctx, p->parts, parts, *discarded, on_read, dir, memory};
  auto snap = ReadClip(st);
  shared = {};

  auto end_discarded = [&]() -> Result<std::string> {
    (void)adm->Fail(DiscardError());
    dir.Remove();
    c_.road->Finish(op, "discarded", std::nullopt);
    cancel();
    return std::string("discarded");
  };
  if (discarded->load()) return end_discarded();
  std::optional<Error> err;
  if (snap) {
    // The sender hashed the names it announced; the snapshot keeps their
    // safe forms. The check puts the announced ones back for a moment.
    std::vector<std::string> safe;
    for (size_t i = 0, k = 0; i < p->parts.size() && k < snap->files.size(); ++i) {
      if (p->parts[i].kind != "file") continue;
      safe.push_back(std::exchange(snap->files[k++].name, p->parts[i].name));
    }
    auto h = ReceivedHash(*snap);
    for (size_t k = 0; k < safe.size(); ++k) snap->files[k].name = std::move(safe[k]);
    if (!h) {
      err = h.error();
    } else if (*h != p->hash) {
      err = InvalidState();
    }
  } else {
    err = snap.error();
  }
  if (err) {
    if (err->Is(wire::kClipCancelled)) err = NewErr(kCancelled, "cancelled by sender");
    (void)adm->Fail(*err);
    dir.Remove();
    c_.road->Finish(op, "failed", err);
    cancel();
    return Fail(*err);
  }
  if (discarded->load()) return end_discarded();
  // The staging directory is the admission's from here on.
  // Given up: the delivery lets go of a received text's bytes once its
  // content holds them, so they are not held twice while committed.
  const std::string answer = adm->CompleteGiving(std::move(*snap), dir.made());
  cancel();
  // "delivered": received without a history item (the pipeline kept it
  // out of history) - still taken in, so the sender hears "committed".
  if (answer == "committed" || answer == "delivered") {
    c_.road->Finish(op, "committed", std::nullopt);
    return std::string("committed");
  }
  if (answer == "discarded") {
    c_.road->Finish(op, "discarded", std::nullopt);
    return std::string("discarded");
  }
  // The sender hears only "unavailable"; this device's operation keeps why
  // the delivery failed (a received file that could not be placed, say).
  const Error unavailable = rpc::RpcError("unavailable");
  c_.road->Finish(op, "failed", adm->Failure().value_or(unavailable));
  return Fail(unavailable);
}

}  // namespace kivo::engine::peer
