// The engine's public history calls: the gate they pass and the call to the
// history component itself (the content slot's history_ops); and
// the engine's side of the history component's host (publication of
// history changes, the audit trail, limits).
#include <atomic>
#include <utility>

#include "engine/engine.h"

namespace kivo::engine {

// Carries the history component's questions and notices into the engine's private state. It keeps
// just a reference, so the engine must outlive it.
class EngineHistoryHost final : public HistoryHost {
 public:
  explicit EngineHistoryHost(Engine& e) : e_(e) {}
  std::string InstanceID() override { return e_.instance_; }
  // An atomic read, so the limit is available without mu_ and a change counts from the next call
  // on.
  int64_t StorageLimit() override { return e_.storage_limit_.load(); }
  int64_t MaxStoredBytes() override { return e_.res_.max_stored_bytes; }
  bool MigrationMode() override { return e_.opts_.migration_mode; }
  // The engine method takes mu_ itself, so this must be called without holding it.
  void HistoryChanged(const std::vector<std::string>& ids) override { e_.historyChanged(ids); }
  // Per-item observer notices go to the plug-in pipeline's observers.
  void NotifyObservers(std::string_view event, const std::vector<std::string>& ids) override {
    e_.slots_.plugins->NotifyItems(event, ids);
  }
  // Zero stands for "no audit trail"; AuditRemoved in turn reads a zero generation as "use the
  // current one".
  int64_t AuditGeneration() override { return e_.audit_.present() ? e_.audit_.Generation() : 0; }
  // Ends the audit trace of one removed item with a final step and a closing state. Both are
  // derived from the same flag, so they agree: "history_retention" gives end.history_expired and
  // "expired", while an empty reason gives end.history_deleted and "deleted".
  void AuditRemoved(int64_t generation, std::string_view id, std::string_view reason) override {
    if (!e_.audit_.present()) return;
    // A generation the caller noted earlier wins over the current one. With 7 current, a passed 5
    // stays 5 and a passed 0 becomes 7.
    const int64_t gen = generation != 0 ? generation : e_.audit_.Generation();
    const std::string ref = e_.audit_.HistoryRef(gen, std::string(id));
    // No reference for this item means there is no trace to end, so nothing is written.
    if (ref.empty()) return;
    audit::StepRecord step;
    step.Stage = "end";
    // Only the retention period makes an item expire; a deletion for any
    // other reason (none, the count limit) ends it as deleted.
    const bool expired = reason == "history_retention";
    step.Type = expired ? "end.history_expired" : "end.history_deleted";
    step.Status = "ok";
    // The reason is kept word for word, so a removal by the count limit can still be told from a
    // plain deletion though both have the same type.
    step.ReasonCode = std::string(reason);
    e_.audit_.AppendStep(ref, std::move(step));
    e_.audit_.UpdateTrace(ref, [expired](audit::TraceUpdate& u) { u.StageEnd = expired ? "expired" : "deleted"; });
  }
  // Writes one system record for a whole cleanup, with the number of items in RemovedCount, where
  // AuditRemoved writes for a single item. The generation is passed on as given.
  void AuditCleanup(int64_t generation, std::string_view reason, int64_t count) override {
    audit::StepMeta meta;
    meta.RemovedCount = count;
    e_.auditRecordSystem(generation, "history.cleanup", "", reason, std::move(meta));
  }
  // One warning when commits start failing for a full disk; another only
  // after a commit succeeded in between.
  void StorageFull(bool full) override {
    if (!full) {
      full_.store(false);
    } else if (!full_.exchange(true)) {
      // exchange returns the previous value, so when several commits fail at once, the one that
      // turned false into true does the logging. The sequence full, full, ok, full logs twice.
      e_.hooks_.LogNamed(LogLevel::kWarn, kLogHistoryDiskFull, {{"code", std::string(kResourceExhausted)}});
    }
  }

 private:
  Engine& e_;
  // Atomic because CommitHistory holds the commit gate shared, so reports may arrive from several
  // threads.
  std::atomic<bool> full_{false};
};

std::unique_ptr<HistoryHost> NewEngineHistoryHost(Engine& e) { return std::make_unique<EngineHistoryHost>(e); }

// Admits a history call and then applies up to two lifecycle rules. The first flag limits the call
// to created and running, as the writing calls need; the second refuses just starting and
// stopping, so a stopped engine still passes it. With both false, enter alone decides. The caller
// must keep the returned hold in a local until its work is done.
Result<CallHold> Engine::historyGate(const runtime::Context& ctx, bool created_or_running, bool refuse_transitions) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  // The lifecycle without mu_: history reads must not wait for a writer.
  const std::string_view life = lifeNow();
  const bool ok_first = !created_or_running || life == kLifecycleCreated || life == kLifecycleRunning;
  const bool ok_second = !refuse_transitions || (life != kLifecycleStarting && life != kLifecycleStopping);
  if (!ok_first || !ok_second) {
    return Fail(NewErr(kInvalidState, "the engine is not in a state that allows this"));
  }
  return hold;
}

void Engine::historyChanged(const std::vector<std::string>& ids) {
  // An empty batch must not use up a revision or publish an event.
  if (ids.empty()) return;
  std::vector<ObjectRef> refs;
  refs.reserve(ids.size());
  for (const auto& id : ids) refs.push_back(ObjectRef{std::string(kObjectHistory), id});
  // The subscribers are woken once mu_ is released: a commit's wake must
  // not keep the next writer waiting for mu_ while this thread waits for a
  // core (event_hub.h).
  DeferredWakes wakes;
  // Has to stay below wakes: locals are destroyed in reverse order, so mu_ is released first and
  // the wakes run after it.
  base::MutexLock l(mu_);
  // One call covers the whole batch, however many ids it has.
  commitRevisionOnlyLocked(refs, kEventHistory);
}

// A plain read sets neither flag, so it is not refused for being made while the engine starts or
// stops.
Result<HistoryItem> Engine::GetItem(const runtime::Context& ctx, std::string_view id) {
  auto hold = historyGate(ctx, false, false);
  if (!hold) return Fail(hold.error());
  return slots_.content->history_ops().GetItem(id);
}

Result<HistoryPage> Engine::ListHistory(const runtime::Context& ctx, const ListHistoryRequest& req) {
  auto hold = historyGate(ctx, false, false);
  if (!hold) return Fail(hold.error());
  return slots_.content->history_ops().List(req);
}

// Changes to stored items are accepted while the engine is created or running, and refused in the
// other states.
Result<HistoryItem> Engine::UpdateItem(const runtime::Context& ctx, const UpdateItemRequest& req) {
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  return slots_.content->history_ops().Update(req);
}

Status Engine::DeleteItem(const runtime::Context& ctx, const DeleteItemRequest& req) {
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  return slots_.content->history_ops().Delete(req);
}

// Refused during starting and stopping, unlike GetItem. The same Retain call serves
// RetainHistoryForSend, and for_send tells the component which use is meant.
Result<ContentHandle> Engine::RetainHistoryContent(const runtime::Context& ctx, std::string_view id) {
  auto hold = historyGate(ctx, false, true);
  if (!hold) return Fail(hold.error());
  return slots_.content->history_ops().Retain(id, /*for_send=*/false);
}

// Obtains the handle and the item in one call to the component, so they need not be matched up
// from two separate lookups. If the gate refuses, item is left as the caller passed it.
Result<ContentHandle> Engine::RetainHistoryItemContent(const runtime::Context& ctx, std::string_view id,
                                                       HistoryItem& item) {
  auto hold = historyGate(ctx, false, true);
  if (!hold) return Fail(hold.error());
  return slots_.content->history_ops().RetainWithItem(id, item);
}

Result<ContentHandle> Engine::RetainHistoryForSend(const runtime::Context& ctx, std::string_view id) {
  auto hold = historyGate(ctx, false, true);
  if (!hold) return Fail(hold.error());
  return slots_.content->history_ops().Retain(id, /*for_send=*/true);
}

// Checks in a fixed order and reports the first obstacle: the request, the stored item, the
// lifecycle, suspension, then the host's ability to write. It uses enter instead of historyGate
// because the stricter running check is made below under mu_.
Result<ApplyTicket> Engine::BeginApplyHistory(const runtime::Context& ctx, const ApplyHistoryRequest& req) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  if (req.history_id.empty()) return Fail(NewErr(kInvalidArgument, "HistoryID is required"));
  // The stored item must still be there and readable before anything else.
  auto item = slots_.content->history_ops().GetItem(req.history_id);
  if (!item) return Fail(item.error());
  {
    // The block ends before the road is called, so mu_ is not held across that call, nor during
    // the item lookup above.
    base::MutexLock l(mu_);
    if (life_ != kLifecycleRunning) return Fail(NewErr(kInvalidState, "the engine is not running"));
    // Comes before the host checks, so a suspended engine reports suspension even if the host is
    // also unable to write.
    if (runtime_ == kRuntimeSuspended) return Fail(NewErr(kSuspended, "the host suspended the engine"));
    // Of the host's refusals this one alone is marked as worth retrying.
    if (host_.apply == "unavailable") {
      return Fail(NewErr(kUnavailable, "the host cannot write the clipboard now").WithRetry(true));
    }
    if (host_.apply == "permission_required") {
      return Fail(NewErr(kPermissionDenied, "the system denies writing the clipboard"));
    }
    // Whatever value is left, an empty or unknown one included, counts as unsupported.
    if (host_.apply != "available") return Fail(NewErr(kUnsupported, "the host cannot write the clipboard"));
  }
  // The apply ticket, the observation it is checked against and the lease
  // it carries belong to the clipboard road.
  return slots_.road->BeginApplyHistory(*this, ctx, req, item->origin.kind);
}

Result<CommitResult> Engine::CommitHistory(const runtime::Context& ctx, const HistoryCommit& commit) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  // Taken shared, so commits do not exclude one another, while a stop waits for those in flight.
  // It is held until the component's Commit has returned.
  base::ReaderLock gate(commit_gate_);
  return slots_.content->history_ops().Commit(ctx, commit);
}

// Passes no admission at all, so neither an ended context nor a stopping engine makes this call
// refuse the undo. It returns nothing, so a caller learns no outcome.
void Engine::RollbackReceivedHistory(std::string_view id, const DedupRecord& key) {
  slots_.content->history_ops().RollbackReceived(id, key);
}

Result<HistoryImportResult> Engine::ImportHistory(const runtime::Context& ctx, const HistoryImportRequest& req) {
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  // Migration mode is asked for on top of the gate. Such an engine cannot be started and therefore
  // imports while still created, which the gate's first flag permits.
  if (!opts_.migration_mode) {
    return Fail(NewErr(kInvalidState, "history import requires an offline migration session"));
  }
  return slots_.content->history_ops().Import(ctx, req);
}

// The first half of a two-step import: records are staged here and stored later by
// StoreStagedHistoryImports.
Result<HistoryImportResult> Engine::StageHistoryImport(const runtime::Context& ctx, const HistoryImportRequest& req) {
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  if (!opts_.migration_mode) {
    return Fail(NewErr(kInvalidState, "history import requires an offline migration session"));
  }
  return slots_.content->history_ops().StageImport(ctx, req);
}

// There are two levels of failure: the outer result says whether the call as a whole went through,
// the inner statuses report on the stored imports.
Result<std::vector<Status>> Engine::StoreStagedHistoryImports(const runtime::Context& ctx) {
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  return slots_.content->history_ops().StoreStagedImports();
}

// The setter reports nothing back, so success here means that the call was admitted and the mode
// handed over.
Status Engine::SetHistoryImportIndexing(const runtime::Context& ctx, HistoryOps::ImportIndexing mode) {
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  if (!opts_.migration_mode) {
    return Fail(NewErr(kInvalidState, "history import requires an offline migration session"));
  }
  slots_.content->history_ops().SetImportIndexing(mode);
  return Ok();
}

// The optional keeps "nothing found" apart from a failed lookup. As a read it needs no migration
// session.
Result<std::optional<std::string>> Engine::LookupHistoryImport(const runtime::Context& ctx, std::string_view source,
                                                                std::string_view record_id) {
  auto hold = historyGate(ctx, false, false);
  if (!hold) return Fail(hold.error());
  return slots_.content->history_ops().LookupImport(source, record_id);
}

// Bound to migration mode like the item import, though with its own message.
Status Engine::ImportHistoryTags(const runtime::Context& ctx, const std::vector<std::string>& tags) {
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  if (!opts_.migration_mode) return Fail(NewErr(kInvalidState, "tag import requires an offline migration session"));
  return slots_.content->history_ops().ImportTags(tags);
}

Result<std::vector<std::string>> Engine::ListHistoryTags(const runtime::Context& ctx) {
  auto hold = historyGate(ctx, false, false);
  if (!hold) return Fail(hold.error());
  return slots_.content->history_ops().ListTags();
}

}  // namespace kivo::engine
