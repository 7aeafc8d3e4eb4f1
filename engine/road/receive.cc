// Receive admission and delivery. Admission checks the request, the
// engine's state, the sender's right to send and the policies, recognises
// duplicates and claims the transfer, and only then reserves storage (a
// refused sender never makes room by evicting anything). Delivery assembles
// the staged content, runs the pipeline for received clips, commits it and
// adds the received entry, re-checking the sender at the end so a device
// revoked meanwhile leaves nothing behind.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>

#include "engine/events.h"
#include "engine/road/transfer_inbox.h"
#include "engine/road/content_key.h"
#include "engine/road/directory_check.h"
#include "engine/road/road_internal.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/confined_root.h"

namespace kivo::engine::road {

// Everything the delivery needs of one admitted transfer.
struct RecvTicket {
  int64_t started_ms = 0;
  std::string kind;
  std::string backend, source, channel, delivery_mode, send_intent;
  uint64_t send_seq = 0;
  bool ephemeral = false;
  DedupKey key;
  int64_t reserved = 0;
  // The declared size of each original image admitted, by MIME type.
  std::map<std::string, int64_t> original_sizes;
  BackendSyncPolicy admitted;
  runtime::Context run_ctx = runtime::Context::Background();
  std::optional<runtime::Context> work_ctx;
  std::string inbox;
  // The receive span: its context (the parent of a later apply's span) and
  // its end, called once by the delivery.
  runtime::Context trace_ctx = runtime::Context::Background();
  TraceEnd end_trace;
  // Bytes admitted into the file cache for the file parts.
  int64_t cache_reserved = 0;
  int64_t audit_gen = 0;
  std::optional<audit::ReceiveTransfer> audit_transfer;
  // The relay envelope's signature, kept in the de-duplication row of a
  // relay receive that is not hedged.
  std::string relay_signature;
  // Drops the claim on the transfer (the in-flight key, or the hedge route).
  std::function<void()> release_claim;
  // A hedged receive's shared state, and a relay receive's commit record.
  std::string hedge_view;
  std::shared_ptr<base::Mutex> hedge_claim;
  std::shared_ptr<std::atomic<bool>> hedge_discarded;
  std::shared_ptr<std::atomic<bool>> hedge_is_committed;
  std::optional<runtime::Context> hedge_ctx;
  std::function<void()> hedge_committed;
  // The other route delivered this hedged clip first: the delivery only
  // drops the staged copy and reports it as the duplicate it is.
  bool delivered_elsewhere = false;
  std::shared_ptr<RelayCommit> relay;
  // Why the delivery failed, once it has (set by the delivery only).
  std::optional<Error> failure;
};

namespace {

bool IsOriginalImage(std::string_view mime) {
  return mime == "image/tiff" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/heic" ||
         mime == "image/heif" || mime == "image/webp";
}

bool ReceiveOnly(const std::string& dir) { return dir.empty() || dir == "bidirectional" || dir == "receive_only"; }

// Whether `path` resolves to a place strictly inside `root` (symbolic links
// followed), so a transport cannot make the road adopt files elsewhere.
bool Inside(const std::string& root, const std::string& path) {
  std::error_code ec;
  auto r = std::filesystem::weakly_canonical(root, ec);
  if (ec) return false;
  auto p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  std::string rs = r.string();
  std::string ps = p.string();
  if (!rs.ends_with('/')) rs.push_back('/');
  return ps.starts_with(rs) && ps.size() > rs.size();
}

// The staged file of an original image: held on disk (not in memory) with
// its size and digest, in a staging directory inside the staging root. The
// file is opened once, beneath the staging root with no link anywhere on
// its way, and every later check reads that one descriptor, so a file
// swapped after staging cannot pass for the one that was checked.
Status CheckStagedOriginal(const runtime::Context& ctx, ReceiveStorePort* store, const std::string& root,
                           const std::string& staging_dir, const clip::Part& p) {
  if (!p.data.empty() || p.size == 0 || !encoding::IsLowerHex(p.sha256, 64)) {
    return Fail(NewErr(kInvalidArgument, "invalid staged original image"));
  }
  const Error misplaced = NewErr(kInvalidArgument, "invalid received image storage");
  if (!Inside(root, staging_dir) || !Inside(staging_dir, p.path)) return Fail(misplaced);
  // The same relation by the names themselves: the confined open below
  // resolves the name, not what a link made of it.
  namespace fs = std::filesystem;
  auto rel = [](const std::string& path, const std::string& base) {
    return fs::path(path).lexically_normal().lexically_relative(fs::path(base).lexically_normal());
  };
  const fs::path dir_rel = rel(staging_dir, root);
  const fs::path file_rel = rel(p.path, staging_dir);
  auto local = [](const fs::path& r) {
    return !r.empty() && r != "." && r.is_relative() && std::none_of(r.begin(), r.end(), [](const fs::path& e) {
      return e == "..";
    });
  };
  if (!local(dir_rel) || !local(file_rel)) return Fail(misplaced);
  auto confined = fsutil::ConfinedRoot::Open(root);
  if (!confined) return Fail(NewErr(kUnavailable, "cannot open the received image"));
  auto fd = confined->OpenRead((dir_rel / file_rel).string());
  if (!fd) {
    // A link on the way is misplaced storage; a missing file is not there yet.
    if (fd.error().Is(fsutil::kEscapesRoot)) return Fail(misplaced);
    return Fail(NewErr(kUnavailable, "cannot open the received image"));
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != p.size) return Fail(misplaced);
  cryptoutil::Sha256Stream hash;
  std::vector<uint8_t> buf(64 * 1024);
  for (int64_t off = 0; off < p.size;) {
    if (auto e = ctx.Err()) return Fail(CtxErr(*e));
    const ssize_t n = ::pread(fd->get(), buf.data(), std::min<int64_t>(buf.size(), p.size - off), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(NewErr(kUnavailable, "cannot read the received image"));
    hash.Update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    off += n;
  }
  if (encoding::HexEncode(hash.Finish()) != p.sha256) {
    return Fail(NewErr(kInvalidArgument, "received image differs from its digest"));
  }
  if (store == nullptr) return Fail(NewErr(kUnavailable, "received images cannot be checked"));
  return store->CheckOriginalImage(ctx, fd->get(), p.format, p.size);
}

bool KindAdmitted(bool file, std::string_view mime, const BackendSyncPolicy& p) {
  if (file || mime == kMimeDirectoryManifest) return p.files;
  if (mime.starts_with("image/")) return p.images;
  return p.text;
}

// Ends the receive span with `outcome`; the "receive" diagnostic and, for a
// failure or refusal, the log line.
void ReportReceive(Engine& e, const TraceEnd& end_span, const std::pair<std::string, std::string>& outcome,
                   const std::string& label, const std::string& kind, int64_t started_ms) {
  if (end_span) end_span(TraceSpanFinish{outcome.first, outcome.second, label, kind, ""});
  DiagnosticRecord d;
  d.stage = "receive";
  d.result = outcome.first;
  d.code = outcome.second;
  d.backend = label;
  d.content_kind = kind;
  d.duration = std::chrono::milliseconds(e.clock().NowMs() - started_ms);
  e.hooks().Diagnostic(runtime::Context::Background(), d);
  if (d.result == "failed" || d.result == "rejected") {
    LogPipelineFailure(e.hooks(), "receive", d.result, label, kind, d.code);
  }
}

}  // namespace

class Road::AdmissionImpl final : public Admission {
 public:
  AdmissionImpl(Road* r, Engine* e, std::shared_ptr<RecvTicket> t) : r_(r), e_(e), t_(std::move(t)) {}
  const std::string& Inbox() const override { return t_->inbox; }
  ReceiveResult Done(const clip::Snapshot& snap, const std::string& staging_dir, bool ok) override {
    return finish(snap, staging_dir, ok, std::nullopt);
  }
  ReceiveResult DoneGiving(clip::Snapshot&& snap, const std::string& staging_dir, bool ok) override {
    return finish(snap, staging_dir, ok, std::nullopt, &snap);
  }
  ReceiveResult Fail(const Error& err) override { return finish({}, "", false, err); }
  std::string Complete(const clip::Snapshot& snap, const std::string& staging_dir) override {
    return Answer(finish(snap, staging_dir, true, std::nullopt));
  }
  std::string CompleteGiving(clip::Snapshot&& snap, const std::string& staging_dir) override {
    return Answer(finish(snap, staging_dir, true, std::nullopt, &snap));
  }
  static std::string Answer(ReceiveResult r) {
    switch (r) {
      case ReceiveResult::kCommitted:
      case ReceiveResult::kAlreadyCommitted:
        return "committed";
      case ReceiveResult::kDelivered:
      case ReceiveResult::kAlreadyReceived:
        return "delivered";
      case ReceiveResult::kDiscarded:
        return "discarded";
      default:
        return "failed";
    }
  }
  std::optional<Error> Failure() const override {
    // Written by the one delivery, before the call that answered it returned.
    return t_->failure;
  }
  std::optional<runtime::Context> SharedContext() const override { return t_->hedge_ctx; }
  bool MarkDiscard() override {
    if (!t_->hedge_discarded || (t_->hedge_is_committed && t_->hedge_is_committed->load())) return false;
    t_->hedge_discarded->store(true);
    return true;
  }
  void Discard() override {
    if (t_->hedge_view.empty()) return;
    r_->peers().DiscardHedgeClaim(t_->key.source, t_->key.transfer, t_->backend);
  }

 private:
  ReceiveResult finish(const clip::Snapshot& snap, const std::string& dir, bool ok, std::optional<Error> err,
                       clip::Snapshot* given = nullptr) {
    std::call_once(once_, [&] {
      if (t_->hedge_claim && ok) {
        base::MutexLock l(*t_->hedge_claim);
        result_ = r_->deliverHedged(*e_, t_, snap, dir, given);
      } else {
        result_ = r_->deliver(*e_, t_, snap, dir, ok, err, given);
      }
      if (t_->release_claim) t_->release_claim();
    });
    return result_;
  }
  Road* r_;
  Engine* e_;
  std::shared_ptr<RecvTicket> t_;
  std::once_flag once_;
  ReceiveResult result_ = ReceiveResult::kRefused;
};

Result<bool> Road::receiveAllowed(const RecvTicket& t) {
  if (t.ephemeral) return true;
  if (!deps_.devices) return false;
  if (!t.channel.empty()) return deps_.devices->ChannelAllowed(t.backend, t.channel);
  return deps_.devices->AllowedPeerOn(t.backend, t.source);
}

ReceiveResult Road::deliverHedged(Engine& e, const std::shared_ptr<RecvTicket>& t, const clip::Snapshot& snap,
                                  const std::string& staging_dir, clip::Snapshot* given) {
  const int64_t now = e.clock().NowMs();
  const int64_t ttl = std::chrono::duration_cast<std::chrono::milliseconds>(e.resources().sync_dedup_ttl).count();
  const DedupKey discard_key{t->key.source, t->key.transfer, "hedge-discard:" + t->hedge_view};
  Result<std::optional<bool>> row = Fail(NewErr(kUnavailable, "receipt unavailable"));
  Result<std::optional<bool>> discard_row = row;
  if (deps_.receive_store) {
    row = deps_.receive_store->LookupDedup(t->key, now, ttl);
    discard_row = deps_.receive_store->LookupDedup(discard_key, now, ttl);
  }
  // The delivery of a route that does not deliver only cleans up: it drops
  // the staged content and gives back the reservations.
  const clip::Snapshot none;
  if ((t->hedge_discarded && t->hedge_discarded->load()) || (discard_row && discard_row->has_value())) {
    (void)deliver(e, t, none, staging_dir, false, NewErr(kCancelled, "the hedged receive was discarded"));
    return ReceiveResult::kDiscarded;
  }
  if (!row || !discard_row) {
    (void)deliver(e, t, none, staging_dir, false, NewErr(kUnavailable, "receipt unavailable"));
    return ReceiveResult::kRefused;
  }
  if (row->has_value()) {
    // The other route delivered first: answer what it left, as long as the
    // sender may still send here.
    ReceiveResult r = ReceiveResult::kRefused;
    auto allowed = receiveAllowed(*t);
    auto binding = deps_.devices ? deps_.devices->InstanceBinding(t->source, t->backend)
                                 : Result<std::optional<DevicePort::Directions>>(std::nullopt);
    if (allowed && *allowed && binding && binding->has_value()) {
      r = **row ? ReceiveResult::kAlreadyCommitted : ReceiveResult::kAlreadyReceived;
      t->delivered_elsewhere = true;
    }
    (void)deliver(e, t, none, staging_dir, false, std::nullopt);
    return r;
  }
  return deliver(e, t, snap, staging_dir, true, std::nullopt, given);
}

namespace {

// The content kind the parts of a receive announce.
std::string ReceiveKind(const std::vector<ReceivePart>& parts) {
  std::string kind;
  for (const auto& p : parts) {
    std::string k = p.file ? "files" : p.mime.starts_with("image/") ? "image" : "text";
    kind = kind.empty() ? k : kind == k ? kind : "mixed";
  }
  return kind.empty() ? "unknown" : kind;
}

// The backend as the receive's span and diagnostic name it.
std::string BackendLabel(const std::string& backend) {
  return backend.empty() ? "none" : backend == "builtin.nettrell" ? "nettrell" : "external";
}

// Whether the request is well formed: sizes that add up to its total, and
// original images only through the peer transport, one per type, each
// within its limit (their declared sizes go to `originals`).
bool ReceiveShapeValid(const ReceiveRequest& req, std::map<std::string, int64_t>& originals) {
  if (req.total < 0 || req.parts.empty() || req.origin != req.source || req.transfer.empty() || req.view.empty()) {
    return false;
  }
  int64_t left = req.total;
  for (const auto& p : req.parts) {
    if (p.size < 0 || (!p.file && p.size == 0) || p.size > left) return false;
    left -= p.size;
    if (p.file || !IsOriginalImage(p.mime)) continue;
    if (req.backend != "builtin.nettrell" || !req.channel.empty() || req.ephemeral || p.size > 134217728 ||
        !originals.emplace(p.mime, p.size).second) {
      return false;
    }
  }
  return left == 0;
}

// The request's facts copied onto its ticket.
void FillTicket(Engine& e, const ReceiveRequest& req, RecvTicket& t) {
  t.backend = req.backend;
  t.source = req.source;
  t.channel = req.channel;
  t.delivery_mode = req.delivery_mode.empty() ? "live" : req.delivery_mode;
  t.send_intent = req.send_intent;
  t.send_seq = req.send_seq;
  t.ephemeral = req.ephemeral;
  t.key = DedupKey{req.channel.empty() ? req.source : "channel:" + req.channel, req.transfer, req.view};
  t.work_ctx = req.ctx;
  t.audit_transfer = req.audit_transfer;
  t.inbox = e.options().inbox_dir.empty() ? e.options().data_dir + "/inbox/kivo-recv"
                                          : e.options().inbox_dir + "/kivo-recv";
}

// The claim on a transfer and its file-cache reservation while it is being
// admitted: both let go on every refusal until the admission is handed out.
class AdmissionHold {
 public:
  AdmissionHold(RecvTicket& t, FilesPort* files) : t_(t), files_(files) {}
  AdmissionHold(const AdmissionHold&) = delete;
  AdmissionHold& operator=(const AdmissionHold&) = delete;
  ~AdmissionHold() {
    if (!armed_) return;
    if (t_.cache_reserved > 0 && files_ != nullptr) files_->CancelCachedFiles(t_.cache_reserved);
    if (t_.release_claim) std::exchange(t_.release_claim, nullptr)();
  }
  void Disarm() { armed_ = false; }

 private:
  RecvTicket& t_;
  FilesPort* files_;
  bool armed_ = true;
};

}  // namespace

Admitted Road::AdmitReceive(Engine& e, const ReceiveRequest& req) {
  Attach(e);
  auto t = std::make_shared<RecvTicket>();
  t->started_ms = e.clock().NowMs();
  t->kind = ReceiveKind(req.parts);
  const std::string label = BackendLabel(req.backend);
  std::tie(t->trace_ctx, t->end_trace) = e.hooks().StartSpan(runtime::Context::Background(), kSpanSyncReceive,
                                                             kSpanKindServer, req.trace_parent, label, t->kind);
  std::pair<std::string, std::string> outcome{"rejected", std::string(kInvalidArgument)};
  const ReceiveResult r = admitSteps(e, req, *t, outcome);
  if (r == ReceiveResult::kAdmitted) return Admitted{r, std::make_shared<AdmissionImpl>(this, &e, t)};
  ReportReceive(e, t->end_trace, outcome, label, t->kind, t->started_ms);
  return Admitted{r, nullptr};
}

ReceiveResult Road::admitSteps(Engine& e, const ReceiveRequest& req, RecvTicket& t,
                               std::pair<std::string, std::string>& outcome) {
  if (req.ctx && req.ctx->Done()) {
    outcome = {"cancelled", "cancelled"};
    return ReceiveResult::kRefused;
  }
  if (!ReceiveShapeValid(req, t.original_sizes)) return ReceiveResult::kRefused;
  FillTicket(e, req, t);
  if (!admitPolicyStep(e, req, t, outcome)) return ReceiveResult::kRefused;
  if (const ReceiveResult dup = claimTransferStep(e, req, t, outcome); dup != ReceiveResult::kAdmitted) return dup;
  if (!reserveReceiveStep(e, req, t)) {
    e.WithRoad([&](const RoadView& v) { v.publish({kEventResourceWarning}); });
    outcome = {"rejected", std::string(kResourceExhausted)};
    return ReceiveResult::kRefused;
  }
  return ReceiveResult::kAdmitted;
}

bool Road::admitPolicyStep(Engine& e, const ReceiveRequest& req, RecvTicket& t,
                           std::pair<std::string, std::string>& outcome) {
  const bool device = req.channel.empty() && !req.ephemeral && !req.source.empty();
  // The sender must be allowed to send at all before anything is claimed
  // or reserved for it.
  auto allowed = receiveAllowed(t);
  if (!allowed || !*allowed) {
    outcome = {"rejected", std::string(kPermissionDenied)};
    return false;
  }
  DevicePort::Directions dirs;
  if (device && deps_.devices) {
    auto b = deps_.devices->InstanceBinding(req.source, req.backend);
    if (b && *b) dirs = **b;
  }
  bool admissible = false;
  BackendSyncPolicy policy{true, true, true, 0};
  e.WithRoad([&](const RoadView& v) {
    admissible = v.lifecycle == kLifecycleRunning && v.runtime == kRuntimeActive && v.settings->sync.enabled;
    policy.files = v.settings->sync.files;
    if (auto it = v.settings->backend_policies.find(req.backend); it != v.settings->backend_policies.end()) {
      policy = it->second;
      policy.files = policy.files && v.settings->sync.files;
    }
    t.run_ctx = v.run_context;
  });
  if (device) {
    policy.text = policy.text && ReceiveOnly(dirs.text);
    policy.images = policy.images && ReceiveOnly(dirs.images);
    policy.files = policy.files && ReceiveOnly(dirs.files);
  }
  t.admitted = policy;
  const bool has_files = std::any_of(req.parts.begin(), req.parts.end(),
                                     [](const ReceivePart& p) { return p.file || p.mime == kMimeDirectoryManifest; });
  if (!admissible || (has_files && !policy.files) ||
      std::none_of(req.parts.begin(), req.parts.end(),
                   [&](const ReceivePart& p) { return KindAdmitted(p.file, p.mime, policy); })) {
    outcome = {"policy_filtered", ""};
    return false;
  }
  return true;
}

ReceiveResult Road::claimTransferStep(Engine& e, const ReceiveRequest& req, RecvTicket& t,
                                      std::pair<std::string, std::string>& outcome) {
  // Claim the transfer: a hedged receive's route through the peer
  // transport, an ordinary one by its in-flight key.
  t.audit_gen = auditTrail(e).Generation();
  t.relay = req.relay;
  if (!req.hedge_view.empty()) {
    auto claim = peers().ClaimHedge(t.key.source, req.transfer, req.hedge_view, req.route);
    // The route's own copy again is a duplicate, as an ordinary transfer
    // in flight is; the other refusals keep the rejection.
    if (claim.result == ReceiveResult::kInFlight) outcome = {"duplicate", ""};
    if (claim.result != ReceiveResult::kAdmitted) return claim.result;
    t.key.view = "hedge:" + req.hedge_view;
    t.audit_gen = claim.audit_gen;
    t.release_claim = std::move(claim.release);
    t.hedge_view = req.hedge_view;
    t.hedge_claim = std::move(claim.claim);
    t.hedge_discarded = std::move(claim.discarded);
    t.hedge_is_committed = std::move(claim.committed);
    t.hedge_ctx = std::move(claim.ctx);
    t.hedge_committed = std::move(claim.mark_committed);
  }
  if (t.relay) {
    t.audit_gen = std::min(t.audit_gen, t.relay->audit_gen);
    if (req.hedge_view.empty()) t.relay_signature = t.relay->signature;
  }
  if (!req.hedge_view.empty()) return ReceiveResult::kAdmitted;
  ReceiveResult dup = ReceiveResult::kAdmitted;
  base::MutexLock l(mu_);
  if (dedup_inflight_.count(t.key) != 0) {
    outcome = {"duplicate", ""};
    return ReceiveResult::kInFlight;
  }
  if (deps_.receive_store) {
    const int64_t ttl = std::chrono::duration_cast<std::chrono::milliseconds>(e.resources().sync_dedup_ttl).count();
    auto flags = deps_.receive_store->LookupOrdinaryReceiveDedup(t.key, t.started_ms, ttl);
    if (!flags) {
      dup = ReceiveResult::kRefused;
      outcome = {"failed", std::string(kInternal)};
    } else if (flags->committed) {
      dup = ReceiveResult::kAlreadyCommitted;
    } else if (flags->seen) {
      dup = ReceiveResult::kAlreadyReceived;
    } else if (flags->hedge_only) {
      dup = ReceiveResult::kRefused;
    }
    if (flags && dup != ReceiveResult::kAdmitted) outcome = {"duplicate", ""};
  }
  if (dup == ReceiveResult::kAdmitted) {
    dedup_inflight_.insert(t.key);
    t.release_claim = [this, key = t.key] {
      base::MutexLock l(mu_);
      dedup_inflight_.erase(key);
    };
  }
  return dup;
}

bool Road::reserveReceiveStep(Engine& e, const ReceiveRequest& req, RecvTicket& t) {
  AdmissionHold hold(t, deps_.files.get());
  // The file cache must take the files before they are staged.
  int64_t file_bytes = 0;
  for (const auto& p : req.parts) file_bytes += p.file ? p.size : 0;
  if (deps_.files && file_bytes > 0) {
    if (!deps_.files->ReserveCachedFiles(file_bytes)) return false;
    t.cache_reserved = file_bytes;
  }
  // Storage, evicting received entries that nobody else uses as needed;
  // then older history gives way, through the delivery's commit.
  t.reserved = req.total;
  bool reserved = !deps_.receive_store || deps_.receive_store->ReserveStored(t.reserved);
  while (!reserved) {
    std::vector<ContentPtr> released;
    e.WithRoad([&](const RoadView& v) {
      base::MutexLock l(mu_);
      auto it = std::find_if(received_.begin(), received_.end(), [](const auto& r) { return !r->locked; });
      if (it == received_.end()) return;
      released.push_back(std::move((*it)->content));
      received_.erase(it);
      v.publish({kEventReceived});
    });
    if (released.empty()) break;
    for (auto& c : released) deps_.content->Unref(c);
    reserved = deps_.receive_store->ReserveStored(t.reserved);
  }
  if (!reserved) reserved = deps_.receive_store->ReserveForCommit(t.reserved);
  if (!reserved) return false;
  hold.Disarm();
  return true;
}

namespace {

// Whether the road may still take what `t` brings.
bool StillAdmissible(const RecvTicket& t, const RoadView& v) {
  return v.lifecycle == kLifecycleRunning && v.runtime == kRuntimeActive && v.settings->sync.enabled &&
         !v.run_context.Done() && !(t.work_ctx && t.work_ctx->Done()) &&
         !(t.hedge_discarded && t.hedge_discarded->load()) && !(t.relay && t.relay->discarded.load());
}

// The storage reservation and the staging directory of a delivery: given
// back on every way out until the registered content takes them over.
class StagingHold {
 public:
  StagingHold(ReceiveStorePort* store, int64_t reserved, const std::string& inbox, const std::string& dir)
      : store_(store), reserved_(reserved), inbox_(inbox), dir_(dir) {}
  StagingHold(const StagingHold&) = delete;
  StagingHold& operator=(const StagingHold&) = delete;
  ~StagingHold() {
    if (!armed_) return;
    if (store_ && reserved_ > 0) store_->ReleaseStored(reserved_);
    if (!dir_.empty() && Inside(inbox_, dir_)) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  // Gives back what the reservation holds beyond `total`.
  void ShrinkTo(int64_t total) {
    if (store_ && reserved_ > total) {
      store_->ReleaseStored(reserved_ - total);
      reserved_ = total;
    }
  }
  // The content now owns the reserved bytes and the staged files.
  void Disarm() { armed_ = false; }

 private:
  ReceiveStorePort* store_;
  int64_t reserved_;
  const std::string& inbox_;
  const std::string& dir_;
  bool armed_ = true;
};

// A reference on the delivered content, let go on every way out until the
// received entry takes it over.
class ContentHold {
 public:
  ContentHold(ContentPort& port, ContentPtr c) : port_(port), c_(std::move(c)) {}
  ContentHold(const ContentHold&) = delete;
  ContentHold& operator=(const ContentHold&) = delete;
  ~ContentHold() {
    if (c_) port_.Unref(c_);
  }
  void Disarm() { c_.reset(); }

 private:
  ContentPort& port_;
  ContentPtr c_;
};

}  // namespace

// What one delivery carries from step to step, and its outcome.
struct Road::Delivery {
  Delivery(Engine& engine, const RecvTicket& ticket, AuditTrail trail)
      : e(engine),
        t(ticket),
        cache_left(t.cache_reserved),
        audit(std::move(trail)),
        facts{t.audit_gen, t.ephemeral, t.channel, t.channel.empty() ? t.source : "", t.backend, t.started_ms, true,
              true},
        label(t.backend.empty() ? "none" : t.backend == "builtin.nettrell" ? "nettrell" : "external") {
    facts.transfer = t.audit_transfer;
  }

  Engine& e;
  const RecvTicket& t;
  std::pair<std::string, std::string> outcome{"succeeded", ""};
  // The file-cache reservation not used by promoted files, cancelled when
  // the delivery is reported.
  int64_t cache_left;
  AuditTrail audit;
  AuditTrail::ReceiveFacts facts;
  const std::string label;
  // The snapshot, when its caller gave it up: its in-memory parts are let
  // go as soon as the content holds their bytes.
  clip::Snapshot* given = nullptr;
  // Why an admitted transfer failed to be delivered, for its transport to
  // report (a receive operation says why, not only that it failed).
  std::optional<Error> failure;
  void Failed(const Error& err) {
    outcome = DiagnosticOutcome(err);
    failure = AsError(err);
  }
};

// A place among the received entries, held from before the commit until
// the entry is added; given back on every way out.
class Road::ReceivedSlot {
 public:
  explicit ReceivedSlot(Road& road) : road_(road) {}
  ReceivedSlot(const ReceivedSlot&) = delete;
  ReceivedSlot& operator=(const ReceivedSlot&) = delete;
  ~ReceivedSlot() {
    if (!held) return;
    base::MutexLock l(road_.mu_);
    --road_.recv_reserved_;
  }
  // Set and cleared under mu_ together with recv_reserved_.
  bool held = false;

 private:
  Road& road_;
};

ReceiveResult Road::deliver(Engine& e, const std::shared_ptr<RecvTicket>& tp, const clip::Snapshot& snap,
                            const std::string& staging_dir, bool ok, const std::optional<Error>& err,
                            clip::Snapshot* given) {
  Delivery run(e, *tp, auditTrail(e));
  run.given = given;
  // Taken by the commit step; the report is made before it is let go.
  GateHold gate;
  ContentPtr c = stageDeliveryStep(run, snap, staging_dir, ok, err);
  const ReceiveResult r = c ? commitDeliveryStep(run, std::move(c), gate) : ReceiveResult::kRefused;
  reportDeliveryStep(run);
  tp->failure = std::move(run.failure);
  return r;
}

ContentPtr Road::stageDeliveryStep(Delivery& run, const clip::Snapshot& snap, const std::string& staging_dir,
                                   bool ok, const std::optional<Error>& err) {
  const RecvTicket& t = run.t;
  StagingHold staging(deps_.receive_store.get(), t.reserved, t.inbox, staging_dir);
  bool valid = false;
  bool sync_on = false;
  run.e.WithRoad([&](const RoadView& v) {
    sync_on = v.settings->sync.enabled;
    valid = StillAdmissible(t, v) || (!v.settings->sync.enabled && v.lifecycle == kLifecycleRunning);
  });
  if (!ok || !valid || !sync_on) {
    if (t.delivered_elsewhere) {
      run.outcome = {"duplicate", ""};
    } else if (!valid) {
      run.outcome = {"cancelled", "cancelled"};
    } else if (!sync_on) {
      run.outcome = {"policy_filtered", ""};
    } else {
      run.outcome = ReceiveFailureOutcome(err.value_or(NewErr(kUnavailable, "transfer failed")));
    }
    return nullptr;
  }
  auto obj = assembleDelivery(run, snap, staging_dir);
  if (!obj) return nullptr;
  if (obj->parts.empty()) {
    run.outcome = {"policy_filtered", ""};
    return nullptr;
  }
  staging.ShrinkTo(obj->total);
  if (!staging_dir.empty() && Inside(t.inbox, staging_dir)) obj->staging_dir = staging_dir;
  ContentPtr c = deps_.receive_store ? deps_.receive_store->Register(std::move(*obj))
                                     : std::make_shared<const ContentObj>(std::move(*obj));
  staging.Disarm();
  return c;
}

std::optional<ContentObj> Road::assembleDelivery(Delivery& run, const clip::Snapshot& snap,
                                                 const std::string& staging_dir) {
  const RecvTicket& t = run.t;
  // An admitted transfer whose content fails these checks is a failed
  // receive on the trail, as one failing its commit is.
  auto refuse = [&](const Error& why) {
    run.Failed(why);
    (void)run.audit.RecordReceive(run.facts, nullptr, "", why);
    return std::nullopt;
  };
  auto escaped = [&] {
    run.outcome = {"rejected", std::string(kPermissionDenied)};
    (void)run.audit.RecordReceive(run.facts, nullptr, "",
                                  NewErr(kPermissionDenied, "a received file lies outside its staging folder"));
    return std::nullopt;
  };
  ContentObj obj;
  obj.copy_id = snap.copy_id;
  // Every staged path must lie inside the staging root.
  auto confined = [&](const std::string& path) { return path.empty() || Inside(t.inbox, path); };
  // Each original image arrives exactly as admitted, staged as a file.
  std::map<std::string, int64_t> originals = t.original_sizes;
  for (size_t i = 0; i < snap.parts.size(); ++i) {
    const clip::Part& p = snap.parts[i];
    if (!confined(p.path)) return escaped();
    if (IsOriginalImage(p.format)) {
      auto it = originals.find(p.format);
      if (it == originals.end() || it->second == 0 || it->second != p.size) {
        return refuse(NewErr(kInvalidArgument, "received image size differs from admission"));
      }
      originals.erase(it);
      if (auto v = CheckStagedOriginal(t.work_ctx.value_or(t.run_ctx), deps_.receive_store.get(), t.inbox, staging_dir, p);
          !v) {
        return refuse(v.error());
      }
    }
    if (!KindAdmitted(false, p.format, t.admitted)) continue;
    PartRec r;
    r.desc = PartDescriptor{std::string(kKindRepresentation), p.format, "",
                            p.path.empty() ? static_cast<int64_t>(p.Bytes().size()) : p.size};
    if (p.path.empty()) {
      // A buffer the transport gave up is the content's as it is.
      r.data = p.held ? p.held : std::make_shared<const std::string>(p.data.begin(), p.data.end());
      // The content now holds the bytes; a given-up snapshot's copy goes
      // (a received text would otherwise be held twice until committed).
      if (run.given == &snap) {
        std::vector<uint8_t>().swap(run.given->parts[i].data);
        run.given->parts[i].held.reset();
      }
    }
    r.path = p.path;
    r.sha256 = p.sha256;
    obj.total += r.desc.size;
    obj.parts.push_back(std::move(r));
  }
  for (const auto& f : snap.files) {
    if (!confined(f.path)) return escaped();
    if (!t.admitted.files) continue;
    PartRec r;
    r.desc = PartDescriptor{std::string(kKindFile), "", f.name, f.size};
    r.path = f.path;
    obj.total += f.size;
    obj.parts.push_back(std::move(r));
  }
  if (!originals.empty()) return refuse(NewErr(kInvalidArgument, "an admitted original image is missing"));
  // The transport may not stage more than admission reserved room for.
  if (obj.total > t.reserved) {
    return refuse(NewErr(kLimitExceeded, "received content exceeds its storage reservation"));
  }
  // A received directory snapshot must carry exactly the files its
  // manifest names.
  if (auto v = VerifyDirectory(t.work_ctx.value_or(t.run_ctx), *deps_.content, obj); !v) return refuse(v.error());
  return obj;
}

// A device transfer is the sender's; a channel transfer the backend's.
// Processors see the same origin the history item keeps.
HistoryOrigin Road::deliveryOrigin(const RecvTicket& t) {
  return t.channel.empty() ? HistoryOrigin{"remote_device", t.source, ""} : HistoryOrigin{"external", "", t.backend};
}

std::optional<Processed> Road::processDeliveryStep(Delivery& run, ContentPtr c) {
  const RecvTicket& t = run.t;
  const runtime::Context work = t.work_ctx.value_or(t.run_ctx);
  const HistoryOrigin origin = deliveryOrigin(t);
  auto processed = deps_.pipeline->ProcessContent(work, "clipboard.received", c,
                                                  ClipSource{origin.kind, origin.device_id, origin.plugin_id});
  if (!processed) {
    run.Failed(processed.error());
    return std::nullopt;
  }
  run.facts.persist = processed->policy.persist;
  run.facts.sync = processed->policy.sync;
  run.facts.processors = processed->audit_recs;
  // Received files outlive the content that brought them: into the file cache.
  if (deps_.files && run.cache_left > 0) {
    int64_t promoted = 0;
    auto kept = deps_.files->KeepReceivedFiles(work, processed->c, promoted);
    run.cache_left = std::max<int64_t>(0, run.cache_left - promoted);
    if (!kept) {
      const Error err = AsError(kept.error());
      run.Failed(err);
      (void)run.audit.RecordReceive(run.facts, processed->c.get(), "", err);
      deps_.content->Unref(processed->c);
      return std::nullopt;
    }
  }
  return std::move(*processed);
}

namespace {

// One received entry for `processed`, its content reference the caller's.
std::shared_ptr<RecvEntry> NewReceivedEntry(Engine& e, const RecvTicket& t, const Processed& processed,
                                            const std::string& history) {
  auto entry = std::make_shared<RecvEntry>();
  entry->rc.receipt_id = NewInstanceID(e);
  entry->rc.peer_id = t.channel.empty() ? t.source : "";
  entry->rc.channel_id = t.channel;
  entry->rc.send_seq = t.send_seq;
  entry->rc.send_intent = t.send_intent;
  entry->rc.delivery_mode = t.delivery_mode;
  entry->rc.apply_state = "available";
  entry->rc.history_id = history;
  entry->rc.content.id = processed.c->id;
  entry->rc.content.total_size = processed.c->total;
  for (const auto& p : processed.c->parts) entry->rc.content.parts.push_back(p.desc);
  entry->backend = t.backend;
  entry->trace_ctx = t.trace_ctx;
  entry->content = processed.c;
  return entry;
}

}  // namespace

ReceiveResult Road::commitDeliveryStep(Delivery& run, ContentPtr c, GateHold& gate) {
  Engine& e = run.e;
  const RecvTicket& t = run.t;
  auto processed = processDeliveryStep(run, std::move(c));
  if (!processed) return ReceiveResult::kRefused;
  ContentHold content(*deps_.content, processed->c);
  const runtime::Context work = t.work_ctx.value_or(t.run_ctx);
  gate.Take(e.commit_gate());
  ReceivedSlot slot(*this);
  if (!reserveReceivedSlot(run, slot)) {
    run.outcome = {"rejected", std::string(kResourceExhausted)};
    return ReceiveResult::kRefused;
  }
  std::string history;
  if (processed->policy.persist) {
    processed->received_origin = deliveryOrigin(t);
    const int64_t ttl = std::chrono::duration_cast<std::chrono::milliseconds>(e.resources().sync_dedup_ttl).count();
    processed->received_dedup = DedupRecord{t.key.source, t.key.transfer, t.key.view, t.relay_signature, ttl,
                                            static_cast<int>(e.resources().max_sync_dedup_entries)};
    auto h = deps_.history->PersistHistory(work, *processed, /*received=*/true);
    if (!h) {
      (void)run.audit.RecordReceive(run.facts, processed->c.get(), "", AsError(h.error()));
      run.Failed(h.error());
      return ReceiveResult::kRefused;
    }
    history = *h;
  } else if (deps_.receive_store) {
    if (auto s = deps_.receive_store->PutDedup(t.key, t.relay_signature, e.clock().NowMs()); !s) {
      run.outcome = {"failed", std::string(kInternal)};
      return ReceiveResult::kRefused;
    }
  }
  auto entry = NewReceivedEntry(e, t, *processed, history);
  if (!addReceivedEntry(run, slot, entry)) {
    if (!history.empty()) {
      deps_.history->RollbackReceivedHistory(history, t.key);
    } else if (deps_.receive_store) {
      (void)deps_.receive_store->DeleteDedup(t.key);
    }
    (void)run.audit.RecordReceive(run.facts, entry->content.get(), "",
                                  NewErr(kPermissionDenied, "receive authorization changed"));
    run.outcome = {"rejected", std::string(kPermissionDenied)};
    return ReceiveResult::kRefused;
  }
  content.Disarm();  // the delivery's reference passed to the entry
  if (t.hedge_committed) t.hedge_committed();
  if (t.relay) t.relay->committed.store(true);
  const std::string ref = run.audit.RecordReceive(run.facts, entry->content.get(), history, std::nullopt);
  {
    base::MutexLock l(mu_);
    entry->audit_ref = ref;
    entry->audit_gen = t.audit_gen;
  }
  if (!history.empty()) {
    const std::string& type = processed->item_type;
    const bool own_kind = type == "files" || type == "image" || type == "directory" || type == "directory_reference";
    deps_.pipeline->EnqueueCommitEnrichment(t.audit_gen, history, own_kind ? type : "text", processed->policy.tags);
    deps_.pipeline->NotifyObservers("clipboard.committed", {history});
    deps_.pipeline->PublishCue(history, *processed);
  }
  return history.empty() ? ReceiveResult::kDelivered : ReceiveResult::kCommitted;
}

bool Road::reserveReceivedSlot(Delivery& run, ReceivedSlot& slot) {
  Engine& e = run.e;
  // Reserve a slot while the sender may still send.
  auto allowed = receiveAllowed(run.t);
  std::vector<ContentPtr> released;
  bool taken = false;
  e.WithRoad([&](const RoadView& v) {
    base::MutexLock l(mu_);
    if (!allowed || !*allowed || !StillAdmissible(run.t, v)) return;
    expireHeld(e.clock().NowMs(), released);
    const size_t max = static_cast<size_t>(e.resources().max_received);
    while (received_.size() + static_cast<size_t>(recv_reserved_) >= max) {
      auto it = std::find_if(received_.begin(), received_.end(), [](const auto& r) { return !r->locked; });
      if (it == received_.end()) break;
      released.push_back(std::move((*it)->content));
      received_.erase(it);
      v.publish({kEventReceived});
    }
    if (received_.size() + static_cast<size_t>(recv_reserved_) >= max) return;
    ++recv_reserved_;
    slot.held = true;
    taken = true;
  });
  for (auto& r : released) deps_.content->Unref(r);
  return taken;
}

bool Road::addReceivedEntry(Delivery& run, ReceivedSlot& slot, const std::shared_ptr<RecvEntry>& entry) {
  Engine& e = run.e;
  // The sender may have been revoked while the content was processed.
  auto allowed = receiveAllowed(run.t);
  bool added = false;
  e.WithRoad([&](const RoadView& v) {
    base::MutexLock l(mu_);
    --recv_reserved_;
    slot.held = false;
    if (!allowed || !*allowed || !StillAdmissible(run.t, v)) return;
    const int64_t now = e.clock().NowMs();
    entry->rc.received_at_ms = now;
    entry->rc.expires_at_ms = now + std::chrono::duration_cast<std::chrono::milliseconds>(e.resources().received_ttl).count();
    received_.push_back(entry);
    added = true;
    v.publish({kEventReceived});
  });
  return added;
}

void Road::reportDeliveryStep(Delivery& run) {
  const RecvTicket& t = run.t;
  if (run.cache_left > 0 && deps_.files) deps_.files->CancelCachedFiles(run.cache_left);
  run.cache_left = 0;
  ReportReceive(run.e, t.end_trace, run.outcome, run.label, t.kind, t.started_ms);
}

}  // namespace kivo::engine::road
