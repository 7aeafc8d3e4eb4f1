// The periodic history sweep and the audit records of expired items.
//
// While the engine runs, a one-shot timer fires every kHistorySweepInterval.
// Its callback only checks that the engine still runs and registers the
// tick in op_wg_ (so stopping waits for it); the tick itself runs on a
// thread of its own, because the clock's timer thread is shared with every
// other deadline of the process: a slow database must not hold up the
// timeouts that callers such as Close rely on. The tick re-arms the timer
// only when it ends with the engine still running; teardown and finalize
// stop it.
//
// A tick that finds a stop or close asked skips what is left of its work
// (the expired items it removed are still published, audited and told to
// the plug-in observers), so stopping, closing and the destructor wait for
// at most the one content-slot call in flight: that call works on the
// engine's database and blob directory, which must outlive it.
#include <algorithm>
#include <utility>

#include "engine/engine.h"
#include "internal/base/thread_name.h"

namespace kivo::engine {

void Engine::scheduleHistorySweepLocked() {
  stopHistorySweepLocked();
  // The callback takes the hook's lock before mu_; the hook is filled once
  // by the constructor and emptied by finalize, never under mu_.
  hist_timer_ = clock_.AfterFunc(kHistorySweepInterval, [hook = sweep_hook_] {
    base::MutexLock h(hook->mu);
    if (hook->engine != nullptr) hook->engine->onHistorySweepTimer();
  });
}

void Engine::stopHistorySweepLocked() {
  if (hist_timer_) hist_timer_->Stop();
  hist_timer_.reset();
}

void Engine::onHistorySweepTimer() {
  base::MutexLock l(mu_);
  // A tick that finds the engine in any other state ends without re-arming;
  // the next Start arms the timer again.
  if (life_ != kLifecycleRunning) return;
  op_wg_.Add();
  const int64_t gen = audit_.Generation();
  std::thread prev = std::move(sweep_thread_);
  sweep_thread_ = std::thread([this, gen, prev = std::move(prev)]() mutable {
    base::NameThread("history-sweep");
    if (prev.joinable()) prev.join();
    sweepTick(gen);
  });
}

void Engine::sweepTick(int64_t audit_generation) {
  std::vector<std::string> expired;
  runtime::Context run_ctx = runtime::Context::Background();
  {
    base::MutexLock l(mu_);
    if (run_ctx_) run_ctx = *run_ctx_;
  }
  {
    // The sweep runs under the history lock alone, so commits and other
    // history changes interleave with it.
    base::MutexLock h(hist_mu_);
    if (sweepWanted()) expired = slots_.content->SweepExpired(clock_.NowMs());
  }
  auditExpiredHistory(run_ctx, audit_generation, expired);
  if (!expired.empty()) slots_.plugins->NotifyItems("clipboard.expired", expired);
  if (sweepWanted()) slots_.content->ReapFileCache();
  if (sweepWanted()) slots_.content->CleanupHistory();
  if (sweepWanted()) sweepLANResume();
  if (sweepWanted()) slots_.devices->RetryCandidates(runtime::Context::Background());
  {
    base::MutexLock l(mu_);
    if (!expired.empty()) {
      std::vector<ObjectRef> refs;
      refs.reserve(expired.size());
      for (const auto& id : expired) refs.push_back(ObjectRef{std::string(kObjectHistory), id});
      commitLocked(refs, {kEventHistory});
    }
    if (life_ == kLifecycleRunning) scheduleHistorySweepLocked();
  }
  op_wg_.Done();
}

void Engine::sweepLANResume() {
  // Only LAN direct transfers write resume state; the peer sync backend
  // that runs them knows whether the host gave them a destination.
  if (opts_.migration_mode) return;
  slots_.peers->SweepLANResume(opts_.inbox_dir + "/lan-resume");
}

bool Engine::sweepWanted() {
  base::MutexLock l(mu_);
  return life_ == kLifecycleRunning && !stop_req_ && !closing_;
}

void Engine::auditExpiredHistory(const runtime::Context& ctx, int64_t generation,
                                 const std::vector<std::string>& ids) {
  if (generation == 0 || !audit_.present()) return;
  // The recorder never makes a producer wait: a record that finds its queue
  // full is lost. A backlog queues two records per item, more than the queue
  // holds, and the system record that counts them all would be among the
  // last and so the first to be lost under a slow writer. The callers can
  // afford to wait, so after each chunk the writer is asked to catch up with
  // it while the next one is queued: at most two chunks (half the queue)
  // are ever waiting. A stop (the end of `ctx`) or a closed recorder ends
  // the wait.
  const size_t chunk =
      ids.empty() ? 1 : static_cast<size_t>(std::max<int64_t>(1, audit_.QueueCapacity() / 8));
  audit::Recorder::FlushTicket pending;
  size_t queued = 0;
  for (const auto& id : ids) {
    if (queued == chunk) {
      auto next = audit_.FlushStart(ctx);
      (void)audit_.FlushWait(ctx, pending);
      pending = std::move(next);
      queued = 0;
    }
    ++queued;
    // A reference to an item without a trace resolves to nothing and the
    // trail drops the writes.
    const std::string ref = audit_.HistoryRef(generation, id);
    if (ref.empty()) continue;
    audit::StepRecord step;
    step.Stage = "end";
    step.Type = "end.history_expired";
    step.Status = "ok";
    step.ReasonCode = "history_retention";
    audit_.AppendStep(ref, std::move(step));
    audit_.UpdateTrace(ref, [](audit::TraceUpdate& u) { u.StageEnd = "expired"; });
  }
  if (pending) (void)audit_.FlushWait(ctx, pending);
  if (ids.empty()) return;
  audit::StepMeta meta;
  meta.RemovedCount = static_cast<int64_t>(ids.size());
  auditRecordSystem(generation, "history.cleanup", "", "history_retention", std::move(meta));
}

void Engine::auditRecordSystem(int64_t generation, std::string_view type, std::string_view subject,
                               std::string_view reason, audit::StepMeta meta) {
  if (generation == 0 || !audit_.present()) return;
  audit::TraceSummary t;
  t.Generation = generation;
  t.TraceID = audit::NewID("trc_");
  t.Kind = "system";
  t.Origin = "system";
  t.EntryType = std::string(type);
  t.SizeBytes = -1;
  t.Impact = "system";
  t.PrimaryReason = std::string(reason);
  const std::string ref = audit_.TraceRef(generation, t.TraceID);
  // A generation that is no longer current makes the trail drop both writes.
  audit_.UpsertTrace(std::move(t));
  if (ref.empty()) return;
  audit::StepRecord step;
  step.Stage = "system";
  step.Type = std::string(type);
  step.Status = "ok";
  step.ActorID = std::string(subject);
  step.ReasonCode = std::string(reason);
  step.Meta = std::move(meta);
  audit_.AppendStep(ref, std::move(step));
}

}  // namespace kivo::engine
