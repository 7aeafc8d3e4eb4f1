// The commit of a complete relay assembly: the staged plaintext (the
// sender's clip header, then the part bodies in the peer wire's body
// format) checked against the signed envelope and delivered through the
// engine's receive road exactly as a peer receive is.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "engine/errors.h"
#include "engine/peer/clip_limits.h"
#include "engine/peer/receive.h"
#include "engine/peer/receive_road.h"
#include "engine/relay/coordinator.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/wire/conn.h"

namespace kivo::engine::relay {

namespace {

constexpr int64_t kHedgeTextMax = 4096;
constexpr int64_t kHedgePNGMax = 32768;

// The staged plaintext from its start, at most `left` bytes; reads stop
// once the context ends or the receive is discarded.
class StagedReader final : public wire::Reader {
 public:
  StagedReader(int fd, std::span<const uint8_t> mem, int64_t left, const runtime::Context& ctx,
               const std::atomic<bool>& discarded)
      : fd_(fd), mem_(mem), left_(left), ctx_(ctx), discarded_(discarded) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (discarded_.load()) return Fail(peer::DiscardError());
    if (auto err = ctx_.Err()) return Fail(*err);
    if (left_ <= 0) return Fail(Error::Of(wire::kEOF));
    if (p.empty()) return size_t{0};
    const size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(p.size())));
    size_t n = 0;
    if (fd_ < 0) {
      std::copy_n(mem_.begin() + static_cast<std::ptrdiff_t>(pos_), want, p.begin());
      n = want;
    } else {
      ssize_t got = -1;
      do {
        got = ::pread(fd_, p.data(), want, static_cast<off_t>(pos_));
      } while (got < 0 && errno == EINTR);
      if (got < 0) return Fail(fsutil::ErrnoError("read relay staging", errno));
      if (got == 0) return Fail(Error::Of(wire::kUnexpectedEOF));
      n = static_cast<size_t>(got);
    }
    pos_ += n;
    left_ -= static_cast<int64_t>(n);
    return n;
  }
  // Bytes not read yet.
  int64_t left() const { return left_; }

 private:
  int fd_;
  std::span<const uint8_t> mem_;
  int64_t left_;
  size_t pos_ = 0;
  const runtime::Context& ctx_;
  const std::atomic<bool>& discarded_;
};

bool HedgeShapeOK(const wire::Clip& h, int64_t chunks) {
  if (h.parts.size() != 1 || chunks != 1) return false;
  const auto& p = h.parts[0];
  if (p.kind != wire::kKindFmt || p.size <= 0) return false;
  return (p.name == "text/plain" && p.size <= kHedgeTextMax) || (p.name == "image/png" && p.size <= kHedgePNGMax);
}

}  // namespace

std::optional<audit::ReceiveTransfer> Assembly::auditTransfer() {
  auto path = [](const PathEvidence& e) -> std::optional<audit::ReceivePath> {
    if (e.chunks == 0) return std::nullopt;
    audit::ReceivePath p;
    p.Chunks = e.chunks;
    p.Bytes = e.bytes;
    p.TransportPath = e.transport_path;
    if (e.duration_ns >= 0) p.DurationMs = e.duration_ns / 1'000'000;
    return p;
  };
  auto p2p = path(p2p_evidence);
  auto rel = path(relay_evidence);
  if (!p2p && !rel) return std::nullopt;
  audit::ReceiveTransfer t;
  t.Route = p2p && rel ? "hybrid" : p2p ? "p2p" : "relay";
  t.DeliveryMode = delivery_mode;
  t.P2P = p2p;
  t.Relay = rel;
  return t;
}

namespace {

// The parts the staged header announces, as the engine's limits check
// them; their sizes and kinds go into the receive request too.
std::vector<rpc::ClipPart> DescribeParts(const wire::Clip& header, road::ReceiveRequest& rq) {
  std::vector<rpc::ClipPart> described;
  int64_t total = 0;
  for (size_t i = 0; i < header.parts.size(); ++i) {
    const auto& p = header.parts[i];
    const bool file = p.kind == wire::kKindFile;
    rpc::ClipPart cp;
    cp.index = static_cast<int64_t>(i);
    cp.kind = file ? "file" : "representation";
    if (file) {
      cp.name = p.name;
    } else {
      cp.mime = p.name;
    }
    cp.size.v = static_cast<uint64_t>(std::max<int64_t>(0, p.size));
    described.push_back(cp);
    rq.parts.push_back(road::ReceivePart{file, p.size, file ? "" : p.name});
    total = p.size > INT64_MAX - total ? INT64_MAX : total + std::max<int64_t>(0, p.size);
  }
  rq.total = total;
  return described;
}

// The sender hashed the names it announced; the snapshot keeps their
// safe forms. The check puts the announced ones back for a moment.
std::optional<Error> CheckReceivedHash(const wire::Clip& header, clip::Snapshot& snap, bool& mismatch) {
  std::vector<std::string> safe;
  for (size_t i = 0, k = 0; i < header.parts.size() && k < snap.files.size(); ++i) {
    if (header.parts[i].kind != wire::kKindFile) continue;
    safe.push_back(std::exchange(snap.files[k++].name, header.parts[i].name));
  }
  auto h = peer::ReceivedHash(snap);
  for (size_t k = 0; k < safe.size(); ++k) snap.files[k].name = std::move(safe[k]);
  if (!h) return h.error();
  if (*h != header.hash) {
    mismatch = true;
    return NewErr(kInvalidState, "relay clip hash mismatch");
  }
  return std::nullopt;
}

void RemoveBodyDir(const Result<wire::ReceivedClip>& body) {
  if (body && !body->dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(body->dir, ec);
  }
}

}  // namespace

// What commitStaged takes from the assembly when it closes it.
struct Assembly::Staged {
  std::optional<audit::ReceiveTransfer> audit_rec;
  int64_t plain = 0;
  int fd = -1;
  std::vector<uint8_t> single;
  std::string op;
};

AssemblyResult Assembly::commitStaged() {
  if (discarded()) return discardEnd();
  r.host_->WaitStarted(ctx);
  if (auto err = ctx.Err()) return abort(*err);
  auto* road = r.host_->Road();
  if (road == nullptr) return abort(NewErr(kUnavailable, "relay receive admission did not complete"));
  const auto& env = ve.envelope;
  const Staged staged = closeForCommit();
  StagedReader reader(staged.fd, staged.single, staged.plain, ctx, commit->discarded);
  auto header = relaycrypto::ReadPlaintextHeader(reader);
  if (!header || header->id != env.transfer_id || header->origin != env.sender_id) {
    finish("failed", NewErr(kInvalidArgument, "malformed relay clip header"));
    return AssemblyResult::kMalformed;
  }
  road::ReceiveRequest rq;
  if (auto end = requestFor(*header, staged, rq)) return *end;
  auto adm = road->Admit(rq);
  if (auto end = settleAdmission(adm.result)) return *end;
  return deliverStaged(*road, adm.admission, staged.op, reader, reader.left(), *header, rq);
}

Assembly::Staged Assembly::closeForCommit() {
  Staged st;
  base::MutexLock l(mu);
  closed = true;
  download_grant.reset();
  st.audit_rec = auditTransfer();
  st.plain = plain_bytes;
  st.fd = stage_fd.get();
  st.single = mem_single;
  st.op = op_id;
  return st;
}

std::optional<AssemblyResult> Assembly::requestFor(const wire::Clip& header, const Staged& staged,
                                                   road::ReceiveRequest& rq) {
  const auto& env = ve.envelope;
  const std::vector<rpc::ClipPart> described = DescribeParts(header, rq);
  // The operation was started on the sealed envelope, of unknown kind; its
  // content is readable now, so the transfer centre can show a folder as a
  // folder and files as files.
  if (auto* road = r.host_->Road(); road != nullptr) {
    const auto files = std::count_if(described.begin(), described.end(),
                                     [](const rpc::ClipPart& p) { return p.kind == "file"; });
    road->Describe(staged.op, peer::ReceiveOperationKind(described), static_cast<int>(files));
  }
  const auto view = r.host_->Read();
  if (!peer::CheckClipLimits(described, view.settings) || r.host_->AuthorizedPeerBackend(sender_id).empty()) {
    return discardEnd();
  }
  if (header.hedged) {
    if (!HedgeShapeOK(header, env.total_chunks)) {
      finish("failed", NewErr(kInvalidArgument, "invalid hedged delivery"));
      return AssemblyResult::kMalformed;
    }
    rq.hedge_view = header.HedgeView();
  }
  rq.ctx = ctx;
  rq.route = 2;
  rq.relay = commit;
  rq.delivery_mode = delivery_mode;
  rq.audit_transfer = staged.audit_rec;
  rq.send_seq = header.send_seq;
  rq.send_intent = header.send_intent;
  rq.trace_parent = header.traceparent;
  rq.backend = backend_id;
  rq.source = env.sender_id;
  rq.origin = header.origin;
  rq.transfer = header.id;
  rq.view = header.hash;
  return std::nullopt;
}

void Assembly::rememberOutcome(AssemblyResult res) {
  base::MutexLock l(r.mu_);
  r.recordOutcomeLocked(res, ve.envelope);
}

std::optional<AssemblyResult> Assembly::settleAdmission(road::ReceiveResult admitted) {
  switch (admitted) {
    case road::ReceiveResult::kAdmitted:
      return std::nullopt;
    case road::ReceiveResult::kAlreadyReceived:
      rememberOutcome(AssemblyResult::kReceived);
      finish("discarded", std::nullopt);
      return AssemblyResult::kReceived;
    case road::ReceiveResult::kAlreadyCommitted:
      rememberOutcome(AssemblyResult::kCommitted);
      finish("committed", std::nullopt);
      return AssemblyResult::kCommitted;
    case road::ReceiveResult::kDiscarded:
    case road::ReceiveResult::kViewConflict:
      return discardEnd();
    default:
      return abort(NewErr(kUnavailable, "relay receive admission did not complete"));
  }
}

AssemblyResult Assembly::deliverStaged(peer::ReceiveRoad& road, const std::shared_ptr<road::Admission>& a,
                                       const std::string& op, wire::Reader& reader, int64_t left,
                                       const wire::Clip& header, const road::ReceiveRequest& rq) {
  road.DiscardGuard(op, [a, commit = commit] {
    if (!a->MarkDiscard() && a->SharedContext()) return false;
    if (commit->committed.load()) return false;
    commit->discarded.store(true);
    return true;
  });
  const std::string inbox = a->Inbox();
  (void)::mkdir(inbox.c_str(), 0700);
  // The staged plaintext is this device's own, its length checked against
  // the signed envelope, so each text part is read at its whole size. The
  // representations hold in memory what a peer receive may hold; a larger
  // one (a long text) goes to a file of the clip's directory, which its
  // content then keeps and its search document reads a piece at a time.
  auto body = wire::ReadClipBody(reader, header, inbox, left, peer::kReceiveMemoryPerReceive);
  if (discarded() || (!body && body.error().code() == kCancelled)) {
    (void)a->Fail(peer::DiscardError());
    RemoveBodyDir(body);
    return discardEnd();
  }
  std::optional<Error> err;
  bool mismatch = false;
  if (body) {
    err = CheckReceivedHash(header, body->snapshot, mismatch);
  } else {
    err = body.error();
  }
  if (err) {
    (void)a->Fail(*err);
    RemoveBodyDir(body);
    finish("failed", err);
    return mismatch ? AssemblyResult::kMalformed : AssemblyResult::kFailed;
  }
  return settleDelivery(a->DoneGiving(std::move(body->snapshot), body->dir, true), header, rq);
}

AssemblyResult Assembly::settleDelivery(road::ReceiveResult res, const wire::Clip& header,
                                        const road::ReceiveRequest& rq) {
  switch (res) {
    case road::ReceiveResult::kAlreadyReceived:
    case road::ReceiveResult::kAlreadyCommitted:
    case road::ReceiveResult::kDelivered:
    case road::ReceiveResult::kCommitted: {
      // The sender's hedge would otherwise wait for its window (or a query
      // answer) to learn that this copy settled it.
      if (!rq.hedge_view.empty()) {
        r.host_->HedgeNotice(backend_id, ve.envelope.sender_id, header.id, rq.hedge_view, "committed");
      }
      const bool stored = res == road::ReceiveResult::kAlreadyCommitted || res == road::ReceiveResult::kCommitted;
      const auto out = stored ? AssemblyResult::kCommitted : AssemblyResult::kReceived;
      rememberOutcome(out);
      finish("committed", std::nullopt);
      return out;
    }
    case road::ReceiveResult::kDiscarded:
      return discardEnd();
    default:
      if (discarded()) return discardEnd();
      return abort(NewErr(kUnavailable, "relay receive did not commit"));
  }
}

}  // namespace kivo::engine::relay
