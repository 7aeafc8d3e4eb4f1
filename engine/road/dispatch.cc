// Dispatch: a processed clip offered to every selected sync backend under
// its policy and size limits, folded into one disposition; the first target
// registration makes the send operation.
#include <algorithm>

#include <fmt/format.h>

#include "engine/events.h"
#include "engine/road/content_key.h"
#include "engine/road/file_image.h"
#include "engine/road/send_set.h"
#include "engine/road/road_internal.h"

namespace kivo::engine::road {
namespace {

// Content with more parts than this is not given to submitToBackend.
constexpr size_t kMaxParts = 4096;
// Bounds the keys of one Register call, not the targets of the whole operation.
constexpr size_t kMaxTargets = 1024;

bool IsFilePart(const PartRec& p) { return p.desc.kind == kKindFile; }

constexpr int64_t kProgressEventGapMs = 200;

// The last target of `targets` with the key's backend, kind and id.
TargetStatus* FindTarget(std::vector<TargetStatus>& targets, const TargetKey& k) {
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
    if (it->backend == k.backend && it->kind == k.kind && it->id == k.id) return &*it;
  }
  return nullptr;
}

}  // namespace

// The error a target shows for a backend's failure.
Error SendFailure(const Error& err, const RoadView& v) {
  // The sync switch and the suspension are read from the view at the moment of the report, not
  // from when the dispatch began.
  return SendFailureOf(err, v.settings->sync.enabled, v.runtime == kRuntimeSuspended);
}

RouteInput ItemRoute(const SubmitRequest& req, const SyncSettings& sync) {
  RouteInput in;
  // A restored item or an action's send is not treated as an explicit one here, even with that
  // origin.
  in.explicit_send = req.origin == "explicit" && !req.restored && !req.action;
  in.names_devices = req.device_ids && !req.device_ids->empty();
  in.lan_direct = sync.lan_direct.enabled;
  return in;
}

// Empty while a target is still under way. Two targets, sent and failed, give partial; superseded
// and failed give failed, since none was sent; sent and superseded give partial. An empty list
// would give success, but an operation gets at least one target when it is made.
std::string OutcomeOf(const std::vector<TargetStatus>& targets) {
  size_t sent = 0;
  size_t superseded = 0;
  for (const auto& t : targets) {
    if (!TerminalTargetState(t.state)) return "";
    if (SentTargetState(t.state)) ++sent;
    if (t.state == kTargetSuperseded) ++superseded;
  }
  if (sent == targets.size()) return "success";
  if (superseded == targets.size()) return "superseded";
  return sent == 0 ? "failed" : "partial";
}

namespace {

// Fails when the files of `parts` may not cross networks under `limit`.
bool CrossNetworkTooLarge(std::span<const PartRec> parts, int64_t limit) {
  // A limit of zero forbids files altogether, even empty ones, and a manifest too, since it would
  // describe files that cannot follow.
  if (limit == 0) {
    return std::any_of(parts.begin(), parts.end(),
                       [](const PartRec& p) { return IsFilePart(p) || p.desc.mime == kMimeDirectoryManifest; });
  }
  int64_t sum = 0;
  for (const auto& p : parts) {
    if (!IsFilePart(p)) continue;
    sum += p.desc.size;
    // The sum of the files counts, and reaching the limit is allowed: with a limit of 10, files of
    // 6 and 5 are too large, 6 and 4 pass.
    if (sum > limit) return true;
  }
  return false;
}


}  // namespace

// The host of one dispatch: registrations make and fill its operation.
class Road::DispatchHost final : public BackendHost {
 public:
  DispatchHost(Road* r, Engine* e, const SubmitRequest& req, cryptoutil::Digest hash, ContentPtr c,
               AuditTrail::Start trace)
      : r_(r),
        e_(e),
        alive_(r->alive_),
        req_(req),
        hash_(hash),
        c_(std::move(c)),
        trace_(std::move(trace)),
        audit_(r->auditTrail(*e)) {}

  // The first call makes the operation and later calls add targets to the same one, so several
  // backends share it. Nothing is made for a dispatch in which no backend registers, and op_id_
  // stays empty.
  Status Register(const std::vector<TargetKey>& keys) override {
    if (!alive_->load()) return Fail(NewErr(kUnavailable, "the engine is closed"));
    if (keys.empty() || keys.size() > kMaxTargets) return Fail(NewErr(kInvalidArgument, "1 to 1024 targets"));
    std::string op_id;
    // WithRoad is entered first and mu_ taken inside it, here and in the reports below; taking
    // them the other way round could deadlock.
    e_->WithRoad([&](const RoadView& v) {
      base::MutexLock l(r_->mu_);
      const int64_t now = e_->clock().NowMs();
      if (op_id_.empty()) op_id_ = r_->newOpHeld(*e_, req_.request_id, hash_, req_.history, c_, now, trace_);
      auto it = r_->ops_.find(op_id_);
      if (it == r_->ops_.end()) return;
      op_id = op_id_;
      auto& targets = *it->second->op.targets;
      for (const auto& k : keys) {
        std::string key = fmt::format("{}/{}/{}", k.backend, k.kind, k.id);
        // A key already present keeps its state: backend a, kind k and id 1 give a/k/1, and
        // registering it twice leaves one target.
        if (std::any_of(targets.begin(), targets.end(), [&](const TargetStatus& t) { return t.key == key; })) continue;
        targets.push_back(TargetStatus{key, k.backend, k.kind, k.id, "queued", "", std::nullopt, std::nullopt, ""});
      }
      it->second->op.updated_at_ms = now;
      v.publishOperation(op_id_);
    });
    if (!op_id.empty()) audit_.RecordOpRegistered(trace_.ref, trace_.attempt, op_id, req_, keys);
    return Ok();
  }

  void Report(const TargetKey& k, std::string_view state, std::optional<Error> err) override {
    reportState(k, state, std::nullopt, std::move(err));
  }
  void ReportReceipt(const TargetKey& k, std::string_view state, std::string_view stage,
                     std::optional<Error> err) override {
    reportState(k, state, std::string(stage), std::move(err));
  }

  void ReportProgress(const TargetKey& k, std::string_view stage, const TransferProgress& p) override {
    if (!alive_->load()) return;
    if (p.total_bytes < 0 || p.bytes_sent < 0 || p.bytes_sent > p.total_bytes) return;
    std::optional<std::string> audit_route;
    e_->WithRoad([&](const RoadView& v) {
      base::MutexLock l(r_->mu_);
      auto it = r_->ops_.find(op_id_);
      if (op_id_.empty() || it == r_->ops_.end()) return;
      OpEntry& op = *it->second;
      TargetStatus* t = FindTarget(*op.op.targets, k);
      if (t == nullptr || TerminalTargetState(t->state)) return;
      if (t->progress && t->progress->bytes_sent > p.bytes_sent) return;  // never back
      const bool stage_changed = !stage.empty() && stage != t->receipt_stage;
      if (stage_changed) audit_route = t->transport_route;
      if (!stage.empty()) t->receipt_stage = std::string(stage);
      t->progress = TargetProgress{p.bytes_sent, p.total_bytes, p.part_index, p.part_count};
      const int64_t now = e_->clock().NowMs();
      op.op.updated_at_ms = now;
      // Progress alone publishes at most once per gap; a stage change at once.
      if (stage_changed || !op.last_progress_event_ms || now - *op.last_progress_event_ms >= kProgressEventGapMs) {
        // Progress at 1000 ms is published, at 1150 ms only stored in the target, and at 1200 ms
        // published again because the full gap has passed.
        op.last_progress_event_ms = now;
        v.publishOperation(op_id_);
      }
    });
    if (audit_route) audit_.RecordTargetProgress(trace_.ref, trace_.attempt, *audit_route, std::string(stage), k);
  }

  // The route a target's send takes; the audit trail keeps the peer
  // transport path it learns for the target's final record.
  void ReportRoute(const TargetKey& k, std::string_view route) override {
    if (!alive_->load() || route.empty()) return;
    bool changed = false;
    e_->WithRoad([&](const RoadView& v) {
      base::MutexLock l(r_->mu_);
      auto it = r_->ops_.find(op_id_);
      if (op_id_.empty() || it == r_->ops_.end()) return;
      TargetStatus* t = FindTarget(*it->second->op.targets, k);
      if (t == nullptr || TerminalTargetState(t->state) || t->transport_route == route) return;
      t->transport_route = std::string(route);
      it->second->op.updated_at_ms = e_->clock().NowMs();
      changed = true;
      v.publishOperation(op_id_);
    });
    if (!changed) return;
    const std::string path = audit_.RecordTargetRoute(trace_.ref, trace_.attempt, std::string(route), k);
    if (path.empty()) return;
    base::MutexLock l(r_->mu_);
    // The lock was let go for the audit call, so the operation is looked up again; it may have
    // been dropped meanwhile.
    if (auto it = r_->ops_.find(op_id_); it != r_->ops_.end()) {
      // The same string as the target's key, by which reportState finds the path for the final
      // record.
      it->second->paths[fmt::format("{}/{}/{}", k.backend, k.kind, k.id)] = path;
    }
  }

  // Registration is over: the operation completes once its targets end.
  void Finish() {
    ContentPtr release;
    runtime::CancelFunc cancel;
    std::optional<Operation> finished;
    e_->WithRoad([&](const RoadView& v) {
      base::MutexLock l(r_->mu_);
      auto it = r_->ops_.find(op_id_);
      if (op_id_.empty() || it == r_->ops_.end()) return;
      // Until here open keeps the operation from completing, even if every target so far has
      // ended. Targets that finished during the submits are settled by the check that follows, as
      // no later report would do it for them.
      it->second->open = false;
      completeIfDoneHeld(*it->second, release, cancel, finished);
      v.publishOperation(op_id_);
    });
    if (finished) audit_.RecordOpFinished(trace_.ref, trace_.attempt, *finished);
    // Done outside WithRoad and mu_. release is set only by the call that completed the operation,
    // so the reference goes back once.
    if (release) r_->deps_.content->Unref(release);
    if (release || cancel) r_->opFinished(*e_, op_id_unlocked());
    if (cancel) cancel();
  }

  std::string op_id() {
    base::MutexLock l(r_->mu_);
    return op_id_;
  }

  // Set once, before any backend holds the host.
  void SetItem(std::string history_id) { item_ = std::move(history_id); }
  bool ItemExists() override {
    // Without an item or a history to ask, the send is not held back.
    if (item_.empty() || !r_->deps_.history) return true;
    auto c = r_->deps_.history->LoadHistoryContentFor(item_, /*sync_check=*/false);
    if (c) {
      if (*c) r_->deps_.content->Unref(*c);
      return true;
    }
    // Only a deleted item counts as gone; a failed read is not a verdict.
    return AsError(c.error()).code() != kNotFound;
  }
  std::string op_id_unlocked() EXCLUDES(r_->mu_) { return op_id(); }

 private:
  void reportState(const TargetKey& k, std::string_view state, std::optional<std::string> stage,
                   std::optional<Error> err) {
    if (!alive_->load()) return;
    ContentPtr release;
    runtime::CancelFunc cancel;
    std::optional<Operation> finished;
    std::optional<TargetStatus> final_status;
    std::string op_id;
    std::string kept_path;
    e_->WithRoad([&](const RoadView& v) {
      base::MutexLock l(r_->mu_);
      auto it = r_->ops_.find(op_id_);
      if (op_id_.empty() || it == r_->ops_.end()) return;
      OpEntry& op = *it->second;
      TargetStatus* t = FindTarget(*op.op.targets, k);
      // A terminal state is final: later reports are dropped, so a target gets one final audit
      // record and its outcome cannot flip.
      if (t == nullptr || TerminalTargetState(t->state)) return;
      t->state = std::string(state);
      if (stage) t->receipt_stage = *stage;
      // A transfer last seen at 3 of 10 bytes shows 10 of 10 once sent or discarded; a failed one
      // keeps the last count.
      if ((SentTargetState(state) || state == kTargetDiscarded) && t->progress) {
        t->progress->bytes_sent = t->progress->total_bytes;
      }
      if (state == kTargetFailed) {
        // A failed target is given an error even when the backend sent none; a discarded or
        // cancelled one shows an error only if there was one.
        t->error = SendFailure(err.value_or(Error::New("the backend gave no reason")), v);
      } else if (err && (state == kTargetDiscarded || state == kTargetCancelled)) {
        t->error = SendFailure(*err, v);
      }
      op.op.updated_at_ms = e_->clock().NowMs();
      if (TerminalTargetState(t->state)) {
        final_status = *t;
        op_id = op.op.id;
        if (auto p = op.paths.find(t->key); p != op.paths.end()) kept_path = p->second;
      }
      // Runs after the state is set, so the last target to end completes the operation in the same
      // step and one event shows both.
      completeIfDoneHeld(op, release, cancel, finished);
      v.publishOperation(op_id_);
    });
    if (final_status) audit_.RecordTargetFinal(trace_.ref, trace_.attempt, op_id, kept_path, k, *final_status);
    if (finished) audit_.RecordOpFinished(trace_.ref, trace_.attempt, *finished);
    if (release) r_->deps_.content->Unref(release);
    if (release || cancel) r_->opFinished(*e_, op_id_unlocked());
    if (cancel) cancel();
  }

  // Hands the work that is to run without mu_ back through its three out parameters: the content
  // to unreference, the function to cancel and the copy for the audit. The caller acts on them
  // once the lock is gone. The phase check makes it take effect once per operation.
  void completeIfDoneHeld(OpEntry& op, ContentPtr& release, runtime::CancelFunc& cancel,
                          std::optional<Operation>& finished) REQUIRES(r_->mu_) {
    if (op.open || op.op.phase == "completed") return;
    const std::string outcome = OutcomeOf(*op.op.targets);
    if (outcome.empty()) return;
    op.op.phase = "completed";
    // Entries are added as operations complete, so the front is the oldest; pruning and eviction
    // rely on that.
    r_->completed_order_.emplace_back(op.op.updated_at_ms, op.op.id);
    op.op.outcome = outcome;
    release = std::move(op.content);
    cancel = op.cancel;
    finished = op.op;
  }

  Road* r_;
  Engine* e_;
  // Held by the host itself, since a backend may report after the dispatch has returned:
  // registrations and reports read it before they use r_ or e_.
  std::shared_ptr<std::atomic<bool>> alive_;
  const SubmitRequest req_;
  const cryptoutil::Digest hash_;
  // Keeps the object in memory but is no store reference; newOpHeld takes that one with Ref.
  ContentPtr c_;
  const AuditTrail::Start trace_;
  AuditTrail audit_;
  // Empty until the first registration, then never changed.
  std::string op_id_ GUARDED_BY(r_->mu_);
  std::string item_;
};

std::vector<std::shared_ptr<SyncBackend>> Road::syncBackends(Engine& e) {
  std::vector<std::shared_ptr<SyncBackend>> all = e.options().extra_backends;
  if (deps_.plugin_backends)
    for (auto& b : deps_.plugin_backends()) all.push_back(std::move(b));
  return all;
}

std::string Road::newOpHeld(Engine& e, const std::string& request_id, const cryptoutil::Digest& hash,
                            const std::string& history, ContentPtr c, int64_t now_ms, const AuditTrail::Start& trace) {
  pruneOpsHeld(now_ms, e.resources().operation_ttl);
  pruneSubmissionsHeld(now_ms, e.resources().submission_ttl);
  auto op = std::make_shared<OpEntry>();
  op->op.id = NewInstanceID(e);
  op->op.request_id = request_id;
  op->op.kind = "send";
  op->op.history_id = history;
  op->op.created_at_ms = op->op.updated_at_ms = now_ms;
  op->op.phase = "sending";
  op->op.targets = std::vector<TargetStatus>{};
  op->hash = hash;
  op->trace = trace;
  deps_.content->Ref(c);  // the operation's own, given back when it completes
  op->content = c;
  // Carries the submission's cancel function over, so that it is called when the operation
  // completes.
  if (auto it = submissions_.find(request_id); it != submissions_.end()) op->cancel = it->second->cancel;
  ops_[op->op.id] = op;
  op_by_request_[request_id] = op->op.id;
  // Room: the oldest completed operations go first.
  while (ops_.size() > static_cast<size_t>(e.resources().max_operations) && !completed_order_.empty()) {
    // Erased before the pop, because the id is a reference into the front entry. Running
    // operations are not evicted, so the map may exceed the maximum while nothing has completed.
    eraseOpHeld(completed_order_.front().second);
    completed_order_.pop_front();
  }
  return op->op.id;
}

void Road::eraseOpHeld(const std::string& id) {
  auto it = ops_.find(id);
  if (it == ops_.end()) return;
  // The request may by now point to a newer operation; that link must stay.
  if (auto by = op_by_request_.find(it->second->op.request_id); by != op_by_request_.end() && by->second == id) {
    op_by_request_.erase(by);
  }
  ops_.erase(it);
}

void Road::pruneOpsHeld(int64_t now_ms, runtime::Duration ttl) {
  const int64_t ttl_ms = std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count();
  while (!completed_order_.empty()) {
    const auto& [at, id] = completed_order_.front();
    auto it = ops_.find(id);
    // Stops at the first entry still young enough. With a lifetime of 1000 ms, an operation
    // completed at 5000 stays until 5999 and goes at 6000. An entry whose operation is already
    // gone is simply removed.
    if (it != ops_.end() && now_ms - it->second->op.updated_at_ms < ttl_ms) break;
    eraseOpHeld(id);
    completed_order_.pop_front();
  }
}

std::vector<Operation> Road::OperationsLocked(int64_t now_ms, runtime::Duration ttl) {
  // Takes mu_ itself, so the caller must not hold it; the copies can be used after it returns.
  base::MutexLock l(mu_);
  pruneOpsHeld(now_ms, ttl);
  std::vector<Operation> out;
  for (const auto& [id, op] : ops_) out.push_back(op->op);
  return out;
}

namespace {

// The backends a send may use, in a stable order.
std::vector<std::shared_ptr<SyncBackend>> ChosenBackends(const std::vector<std::shared_ptr<SyncBackend>>& all,
                                                         const SubmitRequest& req) {
  std::vector<std::shared_ptr<SyncBackend>> backends;
  for (const auto& b : all) {
    if (!b) continue;
    // No list means every backend; a list that is present but empty selects none.
    if (req.backend_ids && std::find(req.backend_ids->begin(), req.backend_ids->end(), b->ID()) ==
                               req.backend_ids->end()) {
      continue;
    }
    backends.push_back(b);
  }
  // The order decides which error foldResults shows and which LAN backend dispatchLAN picks.
  std::sort(backends.begin(), backends.end(), [](const auto& a, const auto& b) { return a->ID() < b->ID(); });
  return backends;
}

}  // namespace

// One queued backend makes the whole send queued, and the failures of others stay in their own
// results. Next come failed, with the first error in backend order, then disabled and no_targets.
// Anything else, such as auto_file_too_large, folds into policy_filtered.
void Road::foldResults(DispatchOut& out) {
  auto has = [&](std::string_view d) {
    return std::find_if(out.results.begin(), out.results.end(),
                        [&](const BackendSubmissionResult& r) { return r.disposition == d; });
  };
  if (has("queued") != out.results.end()) {
    out.disp = "queued";
  } else if (auto f = has("failed"); f != out.results.end()) {
    out.disp = "failed";
    out.sync_err = f->error;
  } else if (has("disabled") != out.results.end()) {
    out.disp = "disabled";
  } else if (has("no_targets") != out.results.end()) {
    out.disp = "no_targets";
  } else {
    out.disp = "policy_filtered";
  }
  // Unless something was queued the caller gets no operation to follow, even if a target had been
  // registered.
  if (out.disp != "queued") out.op_id.clear();
}

Result<Road::DispatchOut> Road::dispatchProcessed(Engine& e, const runtime::Context& ctx, Processed& p,
                                                  const SubmitRequest& req, const cryptoutil::Digest& hash,
                                                  const AuditTrail::Start& trace) {
  Status checks = Ok();
  SyncSettings sync;
  Limits limits;
  std::map<std::string, BackendSyncPolicy> policies;
  // Copies the settings in one go, so all backends of this dispatch see the same policies and
  // limits even if they are changed meanwhile.
  e.WithRoad([&](const RoadView& v) {
    if (auto err = ctx.Err()) {
      checks = Fail(CtxErr(*err));
    } else if (v.lifecycle != kLifecycleRunning) {
      checks = Fail(NewErr(kInvalidState, std::string(kMsgNotRunning)));
    } else if (v.runtime == kRuntimeSuspended) {
      checks = Fail(NewErr(kSuspended, std::string(kMsgSuspended)));
    }
    sync = v.settings->sync;
    limits = v.settings->limits;
    policies = v.settings->backend_policies;
  });
  if (!checks) return Fail(checks.error());
  DispatchOut out;
  // Comes after the state checks, so a local-only request also fails when the engine is suspended
  // or not running.
  if (req.local_only) {
    out.disp = "not_requested";
    return out;
  }
  const std::vector<std::shared_ptr<SyncBackend>> backends = ChosenBackends(syncBackends(e), req);
  // Gives every chosen backend the same answer without asking it. With no backends the results
  // stay empty but the overall answer is still set.
  auto every = [&](std::string_view disp, std::string_view overall) {
    for (const auto& b : backends) out.results.push_back({b->ID(), std::string(disp), std::nullopt});
    out.disp = std::string(overall);
    return out;
  };
  const auto& parts = p.c->parts;
  const bool automatic = req.origin == "clipboard" || req.origin == "automatic";
  if (!sync.enabled) return every("disabled", "disabled");
  if (automatic && !sync.automatic) return every("not_requested", "not_requested");
  if (!p.policy.sync) return every("not_requested", "not_requested");
  RouteInput route = ItemRoute(req, sync);
  route.cross_network = !p.directory_preparation_err && parts.size() <= kMaxParts &&
                        !CrossNetworkTooLarge(parts, sync.cross_network_file_max_bytes);
  // Decided before the directory and size checks below, so content barred from crossing networks
  // can still go by LAN Direct.
  if (PlanRoute(route).route == Route::kLANDirect) return dispatchLAN(e, ctx, p, req, hash, trace, backends);
  if (std::any_of(parts.begin(), parts.end(), [](const PartRec& r) { return r.desc.mime == kMimeDirectoryReference; }) &&
      !p.cross_network_file_blocked && !p.directory_preparation_err) {
    return every("not_requested", "not_requested");
  }
  if (req.origin != "explicit" &&
      (p.cross_network_file_blocked || CrossNetworkTooLarge(parts, sync.cross_network_file_max_bytes))) {
    // Also tells the caller through p. An explicit send is not stopped here: submitToBackend
    // measures it again for a peer backend and answers with an error.
    p.cross_network_file_blocked = true;
    return every("auto_file_too_large", "policy_filtered");
  }
  if (p.directory_preparation_err) {
    for (const auto& b : backends) out.results.push_back({b->ID(), "failed", p.directory_preparation_err});
    out.disp = "failed";
    out.sync_err = p.directory_preparation_err;
    return out;
  }
  if (parts.size() > kMaxParts) return every("policy_filtered", "policy_filtered");
  if (backends.empty()) {
    out.disp = "no_backend";
    return out;
  }
  // Peers order one device's sends by this number.
  uint64_t send_seq = 0;
  // Drawn once for the round and only when a peer backend takes part, so no number is used up
  // otherwise. A failed draw ends the dispatch before any backend is asked.
  if (std::any_of(backends.begin(), backends.end(), [](const auto& b) { return b->Kind() == kPeerSessionsKind; })) {
    auto seq = deps_.receive_store->NextSendSequence(ctx);
    if (!seq) {
      const Error err = AsError(seq.error());
      for (const auto& b : backends) out.results.push_back({b->ID(), "failed", err});
      out.disp = "failed";
      out.sync_err = err;
      return out;
    }
    send_seq = *seq;
  }
  // The operation holds its own reference while it lives.
  auto host = std::make_shared<DispatchHost>(this, &e, req, hash, p.c, trace);
  const DispatchRound round{cryptoutil::RandHex(16), e.clock().NowMs(), send_seq,
                            std::any_of(parts.begin(), parts.end(),
                                        [](const PartRec& r) {
                                          return IsFilePart(r) || r.desc.mime == kMimeDirectoryManifest;
                                        }),
                            req.device_ids && !req.device_ids->empty()};
  for (const auto& b : backends) {
    BackendSyncPolicy pol = DefaultBackendPolicy();
    if (auto it = policies.find(b->ID()); it != policies.end()) pol = it->second;
    out.results.push_back(submitToBackend(ctx, *b, host, p, req, pol, sync, limits, round));
  }
  // Must follow the last submit: closing earlier could complete the operation before the remaining
  // backends have registered their targets.
  host->Finish();
  out.op_id = host->op_id();
  foldResults(out);
  return out;
}

BackendSubmissionResult Road::submitToBackend(const runtime::Context& ctx, SyncBackend& b,
                                              const std::shared_ptr<DispatchHost>& host, const Processed& p,
                                              const SubmitRequest& req, const BackendSyncPolicy& pol,
                                              const SyncSettings& sync, const Limits& limits,
                                              const DispatchRound& round) {
  const std::string id = b.ID();
  BackendView view;
  view.c = p.c;
  auto result = [&](std::string_view disp, std::optional<Error> err = std::nullopt) {
    return BackendSubmissionResult{id, std::string(disp), std::move(err)};
  };
  const bool channels = b.Kind() != kPeerSessionsKind && b.ExternalChannels();
  // Content with files takes this branch only for a backend that is not channel-based and whose
  // policy allows files. A backend that fits neither branch keeps view.parts empty and ends as
  // policy_filtered.
  if (!round.has_files || (!channels && pol.files)) {
    SendSet set = BuildBackendSendSet(*p.c, pol, id == kBuiltinPeerTransport);
    view.parts = std::move(set.parts);
    view.hash = std::move(set.hash);
    view.total = set.total;
  } else if (channels && b.ImageFilesAsImages() && pol.images && !round.names_devices) {
    // A channel backend that takes a copied image file as a picture.
    if (b.EnabledChannels().empty()) {
      return result("no_targets");
    }
    auto set = ImageFileSendSet(ctx, *deps_.content, *p.c);
    if (!set) {
      return result("failed", AsError(set.error()));
    }
    view.parts = std::move(set->parts);
    view.hash = std::move(set->hash);
    view.total = set->total;
  }
  if (view.parts.empty()) {
    return result("policy_filtered");
  }
  const bool manual = req.origin == "explicit";
  bool over_cap = false;
  int64_t largest_file = 0;
  for (const auto& part : view.parts) {
    if (!IsFilePart(part)) continue;
    largest_file = std::max(largest_file, part.desc.size);
    // The cap holds for each file, not the sum, and zero means no cap: with a cap of 10, two files
    // of 6 pass. Explicit sends are exempt below.
    if (pol.auto_file_max_bytes > 0 && part.desc.size > pol.auto_file_max_bytes) over_cap = true;
  }
  if (!manual && over_cap) {
    return result("auto_file_too_large");
  }
  if (b.Kind() == kPeerSessionsKind && CrossNetworkTooLarge(view.parts, sync.cross_network_file_max_bytes)) {
    return result("failed", NewErr(kLimitExceeded, "files exceed the cross-network file limit"));
  }
  if (limits.max_total_bytes > 0 && view.total > limits.max_total_bytes) {
    return result("failed", NewErr(kLimitExceeded, "the content is over the configured size limit"));
  }
  // Without a limit of its own, a single file falls under the total limit; zero for both means
  // none.
  const int64_t file_limit = limits.max_file_bytes > 0 ? limits.max_file_bytes : limits.max_total_bytes;
  if (file_limit > 0 && largest_file > file_limit) {
    return result("failed", NewErr(kLimitExceeded, "a file is over the configured size limit"));
  }
  view.id = round.id;
  view.ts_ms = round.ts_ms;
  view.send_seq = round.send_seq;
  view.devices = req.device_ids;
  view.manual = manual;
  view.policy = pol;
  // Copied out because view is moved into Submit; the flag is read afterwards to tell filtered
  // content from a lack of targets.
  auto filtered = view.filtered;
  auto queued = b.Submit(ctx, host, std::move(view));
  if (queued && *queued) return result("queued");
  if (queued) return result(*filtered ? "policy_filtered" : "no_targets");
  if (AsError(queued.error()).code() == kSyncDisabled) return result("disabled");
  return result("failed", AsError(queued.error()));
}

Road::DispatchOut Road::dispatchLAN(Engine& e, const runtime::Context& ctx, Processed& p, const SubmitRequest& req,
                                    const cryptoutil::Digest& hash, const AuditTrail::Start& trace,
                                    const std::vector<std::shared_ptr<SyncBackend>>& backends) {
  DispatchOut out;
  out.disp = "failed";
  std::shared_ptr<SyncBackend> lan;
  for (const auto& b : backends) {
    if (b->Kind() == kPeerSessionsKind && peers().HasLANCoordinator(b->ID())) {
      lan = b;
      break;
    }
  }
  if (!lan) {
    out.sync_err = NewErr(kUnsupported, "no LAN Direct backend is available");
    return out;
  }
  auto host = std::make_shared<DispatchHost>(this, &e, req, hash, p.c, trace);
  // The processed item's id is preferred to the one the request names. It must be set before
  // SubmitLAN hands the host on, since item_ has no lock.
  host->SetItem(!p.history_id.empty() ? p.history_id : req.history);
  // device_ids is dereferenced, so this route is only for requests that name devices.
  auto sent = peers().SubmitLAN(ctx, lan->ID(), host, p.c, *req.device_ids);
  if (sent) {
    out.results.push_back({lan->ID(), "queued", std::nullopt});
  } else {
    out.results.push_back({lan->ID(), "failed", AsError(sent.error())});
  }
  host->Finish();
  out.op_id = host->op_id();
  // Queued needs both a successful submit and an operation, which exists only if a target was
  // registered.
  if (sent && !out.op_id.empty()) {
    out.disp = "queued";
  } else {
    out.op_id.clear();
    if (!sent) out.sync_err = AsError(sent.error());
  }
  return out;
}

PeerPort& Road::peers() {
  // One default port shared by callers when none is configured, so they need no null check.
  static PeerPort least;
  return deps_.peers ? *deps_.peers : least;
}

}  // namespace kivo::engine::road
