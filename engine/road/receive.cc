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
  std::shared_ptr<RelayCommit> relay;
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

}  // namespace

class Road::AdmissionImpl final : public Admission {
 public:
  AdmissionImpl(Road* r, Engine* e, std::shared_ptr<RecvTicket> t) : r_(r), e_(e), t_(std::move(t)) {}
  const std::string& Inbox() const override { return t_->inbox; }
  ReceiveResult Done(const clip::Snapshot& snap, const std::string& staging_dir, bool ok) override {
    return finish(snap, staging_dir, ok, std::nullopt);
  }
  ReceiveResult Fail(const Error& err) override { return finish({}, "", false, err); }
  std::string Complete(const clip::Snapshot& snap, const std::string& staging_dir) override {
    switch (finish(snap, staging_dir, true, std::nullopt)) {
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
  ReceiveResult finish(const clip::Snapshot& snap, const std::string& dir, bool ok, std::optional<Error> err) {
    std::call_once(once_, [&] {
      if (t_->hedge_claim && ok) {
        base::MutexLock l(*t_->hedge_claim);
        result_ = r_->deliverHedged(*e_, t_, snap, dir);
      } else {
        result_ = r_->deliver(*e_, t_, snap, dir, ok, err);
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
                                  const std::string& staging_dir) {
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
    }
    (void)deliver(e, t, none, staging_dir, false, std::nullopt);
    return r;
  }
  return deliver(e, t, snap, staging_dir, true, std::nullopt);
}

Admitted Road::AdmitReceive(Engine& e, const ReceiveRequest& req) {
  Attach(e);
  const int64_t started = e.clock().NowMs();
  std::string kind;
  for (const auto& p : req.parts) {
    std::string k = p.file ? "files" : p.mime.starts_with("image/") ? "image" : "text";
    kind = kind.empty() ? k : kind == k ? kind : "mixed";
  }
  if (kind.empty()) kind = "unknown";
  const std::string label = req.backend.empty() ? "none" : req.backend == "builtin.nettrell" ? "nettrell" : "external";
  std::pair<std::string, std::string> outcome{"rejected", std::string(kInvalidArgument)};
  auto [span_ctx, end_span] = e.hooks().StartSpan(runtime::Context::Background(), kSpanSyncReceive,
                                                  kSpanKindServer, req.trace_parent, label, kind);
  auto refuse = [&](ReceiveResult r) {
    if (end_span) end_span(TraceSpanFinish{outcome.first, outcome.second, label, kind, ""});
    DiagnosticRecord d;
    d.stage = "receive";
    d.result = outcome.first;
    d.code = outcome.second;
    d.backend = label;
    d.content_kind = kind;
    d.duration = std::chrono::milliseconds(e.clock().NowMs() - started);
    e.hooks().Diagnostic(runtime::Context::Background(), d);
    if (d.result == "failed" || d.result == "rejected") {
      LogPipelineFailure(e.hooks(), "receive", d.result, label, kind, d.code);
    }
    return Admitted{r, nullptr};
  };
  if (req.ctx && req.ctx->Done()) {
    outcome = {"cancelled", "cancelled"};
    return refuse(ReceiveResult::kRefused);
  }
  if (req.total < 0 || req.parts.empty() || req.origin != req.source || req.transfer.empty() || req.view.empty()) {
    return refuse(ReceiveResult::kRefused);
  }
  int64_t left = req.total;
  std::map<std::string, int64_t> originals;
  for (const auto& p : req.parts) {
    if (p.size < 0 || (!p.file && p.size == 0) || p.size > left) return refuse(ReceiveResult::kRefused);
    left -= p.size;
    if (p.file || !IsOriginalImage(p.mime)) continue;
    if (req.backend != "builtin.nettrell" || !req.channel.empty() || req.ephemeral || p.size > 134217728 ||
        !originals.emplace(p.mime, p.size).second) {
      return refuse(ReceiveResult::kRefused);
    }
  }
  if (left != 0) return refuse(ReceiveResult::kRefused);

  auto t = std::make_shared<RecvTicket>();
  t->original_sizes = std::move(originals);
  t->started_ms = started;
  t->trace_ctx = span_ctx;
  t->end_trace = end_span;
  t->kind = kind;
  t->backend = req.backend;
  t->source = req.source;
  t->channel = req.channel;
  t->delivery_mode = req.delivery_mode.empty() ? "live" : req.delivery_mode;
  t->send_intent = req.send_intent;
  t->send_seq = req.send_seq;
  t->ephemeral = req.ephemeral;
  t->key = DedupKey{req.channel.empty() ? req.source : "channel:" + req.channel, req.transfer, req.view};
  t->work_ctx = req.ctx;
  t->audit_transfer = req.audit_transfer;
  t->inbox = e.options().inbox_dir.empty() ? e.options().data_dir + "/inbox/kivo-recv"
                                           : e.options().inbox_dir + "/kivo-recv";
  const bool device = req.channel.empty() && !req.ephemeral && !req.source.empty();

  // The sender must be allowed to send at all before anything is claimed
  // or reserved for it.
  auto allowed = receiveAllowed(*t);
  if (!allowed || !*allowed) {
    outcome = {"rejected", std::string(kPermissionDenied)};
    return refuse(ReceiveResult::kRefused);
  }
  DevicePort::Directions dirs;
  if (device && deps_.devices) {
    auto b = deps_.devices->InstanceBinding(req.source, req.backend);
    if (b && *b) dirs = **b;
  }
  bool admissible = false;
  BackendSyncPolicy policy{true, true, true, 0};
  e.RoadLocked([&](const RoadView& v) {
    admissible = v.lifecycle == kLifecycleRunning && v.runtime == kRuntimeActive && v.settings->sync.enabled;
    policy.files = v.settings->sync.files;
    if (auto it = v.settings->backend_policies.find(req.backend); it != v.settings->backend_policies.end()) {
      policy = it->second;
      policy.files = policy.files && v.settings->sync.files;
    }
    t->run_ctx = v.run_context;
  });
  if (device) {
    policy.text = policy.text && ReceiveOnly(dirs.text);
    policy.images = policy.images && ReceiveOnly(dirs.images);
    policy.files = policy.files && ReceiveOnly(dirs.files);
  }
  t->admitted = policy;
  const bool has_files = std::any_of(req.parts.begin(), req.parts.end(),
                                     [](const ReceivePart& p) { return p.file || p.mime == kMimeDirectoryManifest; });
  if (!admissible || (has_files && !policy.files) ||
      std::none_of(req.parts.begin(), req.parts.end(),
                   [&](const ReceivePart& p) { return KindAdmitted(p.file, p.mime, policy); })) {
    outcome = {"policy_filtered", ""};
    return refuse(ReceiveResult::kRefused);
  }
  // Claim the transfer: a hedged receive's route through the peer
  // transport, an ordinary one by its in-flight key.
  AuditTrail audit = auditTrail(e);
  t->audit_gen = audit.Generation();
  t->relay = req.relay;
  if (!req.hedge_view.empty()) {
    auto claim = peers().ClaimHedge(t->key.source, req.transfer, req.hedge_view, req.route);
    if (claim.result != ReceiveResult::kAdmitted) return refuse(claim.result);
    t->key.view = "hedge:" + req.hedge_view;
    t->audit_gen = claim.audit_gen;
    t->release_claim = std::move(claim.release);
    t->hedge_view = req.hedge_view;
    t->hedge_claim = std::move(claim.claim);
    t->hedge_discarded = std::move(claim.discarded);
    t->hedge_is_committed = std::move(claim.committed);
    t->hedge_ctx = std::move(claim.ctx);
    t->hedge_committed = std::move(claim.mark_committed);
  }
  if (t->relay) {
    t->audit_gen = std::min(t->audit_gen, t->relay->audit_gen);
    if (req.hedge_view.empty()) t->relay_signature = t->relay->signature;
  }
  ReceiveResult dup = ReceiveResult::kAdmitted;
  if (req.hedge_view.empty()) {
    base::MutexLock l(mu_);
    if (dedup_inflight_.count(t->key) != 0) {
      dup = ReceiveResult::kInFlight;
    } else if (deps_.receive_store) {
      const int64_t ttl = std::chrono::duration_cast<std::chrono::milliseconds>(e.resources().sync_dedup_ttl).count();
      auto flags = deps_.receive_store->LookupOrdinaryReceiveDedup(t->key, started, ttl);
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
      dedup_inflight_.insert(t->key);
      t->release_claim = [this, key = t->key] {
        base::MutexLock l(mu_);
        dedup_inflight_.erase(key);
      };
    }
  }
  if (dup == ReceiveResult::kInFlight) outcome = {"duplicate", ""};
  if (dup != ReceiveResult::kAdmitted) return refuse(dup);
  auto unclaim = [&] {
    if (t->release_claim) std::exchange(t->release_claim, nullptr)();
  };
  // The file cache must take the files before they are staged.
  int64_t file_bytes = 0;
  for (const auto& p : req.parts) file_bytes += p.file ? p.size : 0;
  if (deps_.files && file_bytes > 0) {
    if (!deps_.files->ReserveCachedFiles(file_bytes)) {
      unclaim();
      e.RoadLocked([&](const RoadView& v) { v.publish({kEventResourceWarning}); });
      outcome = {"rejected", std::string(kResourceExhausted)};
      return refuse(ReceiveResult::kRefused);
    }
    t->cache_reserved = file_bytes;
  }
  // Storage, evicting received entries that nobody else uses as needed;
  // then older history gives way, through the delivery's commit.
  t->reserved = req.total;
  bool reserved = !deps_.receive_store || deps_.receive_store->ReserveStored(t->reserved);
  while (!reserved) {
    std::vector<ContentPtr> released;
    e.RoadLocked([&](const RoadView& v) {
      base::MutexLock l(mu_);
      auto it = std::find_if(received_.begin(), received_.end(), [](const auto& r) { return !r->locked; });
      if (it == received_.end()) return;
      released.push_back(std::move((*it)->content));
      received_.erase(it);
      v.publish({kEventReceived});
    });
    if (released.empty()) break;
    for (auto& c : released) deps_.content->Unref(c);
    reserved = deps_.receive_store->ReserveStored(t->reserved);
  }
  if (!reserved) reserved = deps_.receive_store->ReserveForCommit(t->reserved);
  if (!reserved) {
    if (t->cache_reserved > 0) deps_.files->CancelCachedFiles(t->cache_reserved);
    unclaim();
    e.RoadLocked([&](const RoadView& v) { v.publish({kEventResourceWarning}); });
    outcome = {"rejected", std::string(kResourceExhausted)};
    return refuse(ReceiveResult::kRefused);
  }
  return Admitted{ReceiveResult::kAdmitted, std::make_shared<AdmissionImpl>(this, &e, t)};
}

ReceiveResult Road::deliver(Engine& e, const std::shared_ptr<RecvTicket>& tp, const clip::Snapshot& snap,
                            const std::string& staging_dir, bool ok, const std::optional<Error>& err) {
  const RecvTicket& t = *tp;
  std::pair<std::string, std::string> outcome{"succeeded", ""};
  int64_t reserved = t.reserved;
  // The file-cache reservation not used by promoted files is cancelled on
  // every way out.
  int64_t cache_left = t.cache_reserved;
  AuditTrail audit = auditTrail(e);
  AuditTrail::ReceiveFacts facts{t.audit_gen, t.ephemeral, t.channel, t.channel.empty() ? t.source : "",
                                 t.backend,   t.started_ms, true,     true};
  facts.transfer = t.audit_transfer;
  const std::string label = t.backend.empty() ? "none" : t.backend == "builtin.nettrell" ? "nettrell" : "external";
  auto give_back = [&] {
    if (deps_.receive_store && reserved > 0) deps_.receive_store->ReleaseStored(reserved);
    reserved = 0;
    if (!staging_dir.empty() && Inside(t.inbox, staging_dir)) {
      std::error_code ec;
      std::filesystem::remove_all(staging_dir, ec);
    }
  };
  auto end = [&](ReceiveResult r) {
    if (cache_left > 0 && deps_.files) deps_.files->CancelCachedFiles(cache_left);
    cache_left = 0;
    if (t.end_trace) t.end_trace(TraceSpanFinish{outcome.first, outcome.second, label, t.kind, ""});
    DiagnosticRecord d;
    d.stage = "receive";
    d.result = outcome.first;
    d.code = outcome.second;
    d.backend = label;
    d.content_kind = t.kind;
    d.duration = std::chrono::milliseconds(e.clock().NowMs() - t.started_ms);
    e.hooks().Diagnostic(runtime::Context::Background(), d);
    if (d.result == "failed" || d.result == "rejected") {
      LogPipelineFailure(e.hooks(), "receive", d.result, label, t.kind, d.code);
    }
    return r;
  };
  auto still_admissible = [&](const RoadView& v) {
    return v.lifecycle == kLifecycleRunning && v.runtime == kRuntimeActive && v.settings->sync.enabled &&
           !v.run_context.Done() && !(t.work_ctx && t.work_ctx->Done()) &&
           !(t.hedge_discarded && t.hedge_discarded->load()) && !(t.relay && t.relay->discarded.load());
  };
  bool valid = false;
  bool sync_on = false;
  e.RoadLocked([&](const RoadView& v) {
    sync_on = v.settings->sync.enabled;
    valid = still_admissible(v) || (!v.settings->sync.enabled && v.lifecycle == kLifecycleRunning);
  });
  if (!ok || !valid || !sync_on) {
    if (!valid) {
      outcome = {"cancelled", "cancelled"};
    } else if (!sync_on) {
      outcome = {"policy_filtered", ""};
    } else {
      outcome = ReceiveFailureOutcome(err.value_or(NewErr(kUnavailable, "transfer failed")));
    }
    give_back();
    return end(ReceiveResult::kRefused);
  }
  // Assemble: every staged path must lie inside the staging root.
  ContentObj obj;
  obj.copy_id = snap.copy_id;
  auto confined = [&](const std::string& path) { return path.empty() || Inside(t.inbox, path); };
  auto refuse_with = [&](const Error& why) {
    outcome = DiagnosticOutcome(why);
    give_back();
    return end(ReceiveResult::kRefused);
  };
  // Each original image arrives exactly as admitted, staged as a file.
  std::map<std::string, int64_t> originals = t.original_sizes;
  for (const auto& p : snap.parts) {
    if (!confined(p.path)) {
      outcome = {"rejected", std::string(kPermissionDenied)};
      give_back();
      return end(ReceiveResult::kRefused);
    }
    if (IsOriginalImage(p.format)) {
      auto it = originals.find(p.format);
      if (it == originals.end() || it->second == 0 || it->second != p.size) {
        return refuse_with(NewErr(kInvalidArgument, "received image size differs from admission"));
      }
      originals.erase(it);
      if (auto v = CheckStagedOriginal(t.work_ctx.value_or(t.run_ctx), deps_.receive_store.get(), t.inbox, staging_dir, p);
          !v) {
        return refuse_with(v.error());
      }
    }
    if (!KindAdmitted(false, p.format, t.admitted)) continue;
    PartRec r;
    r.desc = PartDescriptor{std::string(kKindRepresentation), p.format, "",
                            p.path.empty() ? static_cast<int64_t>(p.data.size()) : p.size};
    if (p.path.empty()) r.data = std::string(p.data.begin(), p.data.end());
    r.path = p.path;
    r.sha256 = p.sha256;
    obj.total += r.desc.size;
    obj.parts.push_back(std::move(r));
  }
  for (const auto& f : snap.files) {
    if (!confined(f.path)) {
      outcome = {"rejected", std::string(kPermissionDenied)};
      give_back();
      return end(ReceiveResult::kRefused);
    }
    if (!t.admitted.files) continue;
    PartRec r;
    r.desc = PartDescriptor{std::string(kKindFile), "", f.name, f.size};
    r.path = f.path;
    obj.total += f.size;
    obj.parts.push_back(std::move(r));
  }
  if (!originals.empty()) return refuse_with(NewErr(kInvalidArgument, "an admitted original image is missing"));
  // The transport may not stage more than admission reserved room for.
  if (obj.total > t.reserved) {
    return refuse_with(NewErr(kLimitExceeded, "received content exceeds its storage reservation"));
  }
  // A received directory snapshot must carry exactly the files its
  // manifest names.
  if (auto v = VerifyDirectory(t.work_ctx.value_or(t.run_ctx), *deps_.content, obj); !v) {
    outcome = DiagnosticOutcome(v.error());
    give_back();
    return end(ReceiveResult::kRefused);
  }
  if (obj.parts.empty()) {
    outcome = {"policy_filtered", ""};
    give_back();
    return end(ReceiveResult::kRefused);
  }
  if (deps_.receive_store && reserved > obj.total) {
    deps_.receive_store->ReleaseStored(reserved - obj.total);
    reserved = obj.total;
  }
  ContentPtr c = deps_.receive_store ? deps_.receive_store->Register(std::move(obj))
                                     : std::make_shared<const ContentObj>(std::move(obj));
  // From here the content object owns the reserved bytes.
  reserved = 0;
  runtime::Context work = t.work_ctx.value_or(t.run_ctx);
  // A device transfer is the sender's; a channel transfer the backend's.
  // Processors see the same origin the history item keeps.
  const HistoryOrigin origin = t.channel.empty() ? HistoryOrigin{"remote_device", t.source, ""}
                                                 : HistoryOrigin{"external", "", t.backend};
  auto processed = deps_.pipeline->ProcessContent(work, "clipboard.received", c,
                                                  ClipSource{origin.kind, origin.device_id, origin.plugin_id});
  if (!processed) {
    outcome = DiagnosticOutcome(processed.error());
    return end(ReceiveResult::kRefused);
  }
  facts.persist = processed->policy.persist;
  facts.sync = processed->policy.sync;
  facts.processors = processed->audit_recs;
  // Received files outlive the content that brought them: into the file cache.
  if (deps_.files && cache_left > 0) {
    int64_t promoted = 0;
    auto kept = deps_.files->KeepReceivedFiles(work, processed->c, promoted);
    cache_left = std::max<int64_t>(0, cache_left - promoted);
    if (!kept) {
      const Error err = AsError(kept.error());
      outcome = DiagnosticOutcome(err);
      (void)audit.RecordReceive(facts, processed->c.get(), "", err);
      deps_.content->Unref(processed->c);
      return end(ReceiveResult::kRefused);
    }
  }
  base::ReaderLock gate(e.commit_gate());
  // Reserve a slot while the sender may still send.
  auto allowed = receiveAllowed(t);
  bool slot = false;
  std::vector<ContentPtr> released;
  e.RoadLocked([&](const RoadView& v) {
    base::MutexLock l(mu_);
    if (!allowed || !*allowed || !still_admissible(v)) return;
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
    slot = true;
  });
  for (auto& r : released) deps_.content->Unref(r);
  released.clear();
  auto release_slot = [&] {
    base::MutexLock l(mu_);
    --recv_reserved_;
  };
  if (!slot) {
    deps_.content->Unref(processed->c);
    outcome = {"rejected", std::string(kResourceExhausted)};
    return end(ReceiveResult::kRefused);
  }
  std::string history;
  if (processed->policy.persist) {
    processed->received_origin = origin;
    const int64_t ttl = std::chrono::duration_cast<std::chrono::milliseconds>(e.resources().sync_dedup_ttl).count();
    processed->received_dedup = DedupRecord{t.key.source, t.key.transfer, t.key.view, t.relay_signature, ttl,
                                            static_cast<int>(e.resources().max_sync_dedup_entries)};
    auto h = deps_.history->PersistHistory(work, *processed, /*received=*/true);
    if (!h) {
      (void)audit.RecordReceive(facts, processed->c.get(), "", AsError(h.error()));
      deps_.content->Unref(processed->c);
      release_slot();
      outcome = DiagnosticOutcome(h.error());
      return end(ReceiveResult::kRefused);
    }
    history = *h;
  } else if (deps_.receive_store) {
    if (auto s = deps_.receive_store->PutDedup(t.key, t.relay_signature, e.clock().NowMs()); !s) {
      deps_.content->Unref(processed->c);
      release_slot();
      outcome = {"failed", std::string(kInternal)};
      return end(ReceiveResult::kRefused);
    }
  }
  auto entry = std::make_shared<RecvEntry>();
  entry->rc.receipt_id = NewInstanceID(e);
  entry->rc.peer_id = t.channel.empty() ? t.source : "";
  entry->rc.channel_id = t.channel;
  entry->rc.send_seq = t.send_seq;
  entry->rc.send_intent = t.send_intent;
  entry->rc.delivery_mode = t.delivery_mode;
  entry->rc.apply_state = "available";
  entry->rc.history_id = history;
  entry->rc.content.id = processed->c->id;
  entry->rc.content.total_size = processed->c->total;
  for (const auto& p : processed->c->parts) entry->rc.content.parts.push_back(p.desc);
  entry->backend = t.backend;
  entry->trace_ctx = t.trace_ctx;
  entry->content = processed->c;  // the delivery's reference passes to the entry
  // The sender may have been revoked while the content was processed.
  allowed = receiveAllowed(t);
  bool added = false;
  e.RoadLocked([&](const RoadView& v) {
    base::MutexLock l(mu_);
    --recv_reserved_;
    if (!allowed || !*allowed || !still_admissible(v)) return;
    const int64_t now = e.clock().NowMs();
    entry->rc.received_at_ms = now;
    entry->rc.expires_at_ms = now + std::chrono::duration_cast<std::chrono::milliseconds>(e.resources().received_ttl).count();
    received_.push_back(entry);
    added = true;
    v.publish({kEventReceived});
  });
  if (added) {
    if (t.hedge_committed) t.hedge_committed();
    if (t.relay) t.relay->committed.store(true);
    const std::string ref = audit.RecordReceive(facts, entry->content.get(), history, std::nullopt);
    base::MutexLock l(mu_);
    entry->audit_ref = ref;
    entry->audit_gen = t.audit_gen;
  }
  if (!added) {
    if (!history.empty()) {
      deps_.history->RollbackReceivedHistory(history, t.key);
    } else if (deps_.receive_store) {
      (void)deps_.receive_store->DeleteDedup(t.key);
    }
    (void)audit.RecordReceive(facts, entry->content.get(), "",
                              NewErr(kPermissionDenied, "receive authorization changed"));
    deps_.content->Unref(entry->content);
    outcome = {"rejected", std::string(kPermissionDenied)};
    return end(ReceiveResult::kRefused);
  }
  if (!history.empty()) {
    const std::string& type = processed->item_type;
    const bool own_kind = type == "files" || type == "image" || type == "directory" || type == "directory_reference";
    deps_.pipeline->EnqueueCommitEnrichment(t.audit_gen, history, own_kind ? type : "text", processed->policy.tags);
    deps_.pipeline->NotifyObservers("clipboard.committed", {history});
    deps_.pipeline->PublishCue(history, *processed);
  }
  return end(history.empty() ? ReceiveResult::kDelivered : ReceiveResult::kCommitted);
}

}  // namespace kivo::engine::road
