// Engine lifecycle: the call gate, Start, the run, Stop and Close.
//
// Lifecycle: created -> starting -> running -> stopping -> stopped -> closed
// (created -> stopped directly when stopped before starting). teardown and
// finalize run on tasks of their own; Stop and Close only wait for the
// signals they fire, so any number of callers may wait at once.
#include <filesystem>
#include <system_error>

#include "engine/device_meta.h"
#include "engine/engine.h"
#include "internal/base/thread_name.h"
#include "internal/store/store.h"

namespace kivo::engine {
namespace {

std::optional<Error> JoinErr(std::optional<Error> a, const Error& b) {
  if (!a) return b;
  return Error::New(a->Text() + "; " + b.Text()).WithCause(*a);
}

}  // namespace

uint64_t Engine::commitKindsLocked(std::span<const ObjectRef> objects, std::span<const std::string_view> kinds) {
  // Before the event goes out: a subscriber that reads the state on hearing
  // of it must not be handed the snapshot from before it.
  stateChangedLocked();
  return hub_->Publish(objects, kinds);
}

std::string Engine::lifecycle() { return std::string(lifeNow()); }

uint64_t Engine::network_generation() {
  base::MutexLock l(mu_);
  return net_gen_;
}

runtime::Context Engine::send_context() {
  base::MutexLock l(mu_);
  if (send_ctx_) return *send_ctx_;
  // No run: sends end at once.
  auto [c, cancel] = runtime::Context::WithCancel(runtime::Context::BackgroundWithClock(clock_));
  cancel();
  return c;
}

void Engine::notifyAuditChanged() {
  base::MutexLock l(mu_);
  if (life_ != kLifecycleClosed) commitLocked({}, {kEventAudit});
}

// The analysis cannot follow a shared hold handed to the caller in a
// CallHold; the hold is released by CallHold's destructor.
Result<CallHold> Engine::enter(const runtime::Context& ctx) NO_THREAD_SAFETY_ANALYSIS {
  if (auto err = ctx.Err()) return Fail(CtxErr(*err));
  // closing_ is set under mu_ before finalize takes the gate exclusively,
  // and read here without mu_: entering never waits for a writer.
  // Fast refusal: do not queue behind a finalize that holds the gate.
  if (closing_.load()) return Fail(ErrClosed());
  use_.LockShared();
  if (closing_.load()) {
    use_.UnlockShared();
    return Fail(ErrClosed());
  }
  return CallHold(&use_);
}

Status Engine::Start(const runtime::Context& ctx) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  if (opts_.migration_mode) return Fail(NewErr(kInvalidState, "an offline migration session cannot start"));

  runtime::Context start_ctx = runtime::Context::Background();
  runtime::CancelFunc cancel;
  std::shared_ptr<runtime::Signal> done;
  bool active = false;
  {
    base::MutexLock l(mu_);
    if (life_ != kLifecycleCreated) return Fail(NewErr(kInvalidState, "the engine was already started"));
    auto [c, cf] = runtime::Context::WithCancel(ctx);
    start_ctx = c;
    cancel = cf;
    done = std::make_shared<runtime::Signal>();
    start_done_ = done;
    start_cancel_ = cancel;
    setLifeLocked(kLifecycleStarting);
    commitLocked({}, {kEventLifecycle});
    active = runtime_ == kRuntimeActive;
  }

  Status result = Ok();
  if (active) result = startRun(start_ctx);
  if (result) {
    base::MutexLock l(mu_);
    if (stop_req_) {
      result = Fail(NewErr(kCancelled, "the engine was stopped while starting"));
    } else {
      setLifeLocked(kLifecycleRunning);
      commitLocked({}, {kEventLifecycle});
      scheduleHistorySweepLocked();
    }
  }
  done->Fire();

  if (!result) {
    Error err = AsError(result.error());
    beginStop();
    hooks_.Logf(LogLevel::kWarn, "start failed", {{"code", err.code()}});
    if (err.code() != kCancelled && err.code() != kTimeout) {
      auto [wctx, wcancel] = runtime::Context::WithTimeout(ctx, std::chrono::seconds(10));
      (void)stopped_.Wait(wctx);
      wcancel();
    }
    cancel();
    return Fail(err);
  }
  slots_.plugins->NotifyObservers("app.started");
  hooks_.Logf(LogLevel::kInfo, "engine started");
  cancel();
  return Ok();
}

Status Engine::startRun(const runtime::Context& ctx) {
  std::shared_ptr<runtime::Signal> prev;
  {
    base::MutexLock l(mu_);
    prev = run_done_;
  }
  if (prev) {
    if (auto s = prev->Wait(ctx); !s) return Fail(CtxErr(s.error()));
  }

  std::shared_ptr<runtime::Signal> done;
  runtime::Context run_ctx = runtime::Context::Background();
  std::optional<Error> gen_err;
  {
    base::MutexLock l(mu_);
    if (stop_req_ || runtime_ != kRuntimeActive) return Fail(NewErr(kInvalidState, "the engine cannot run now"));
    if (run_cancel_) return Ok();  // a run exists already
    uint64_t gen = 0;
    if (slots_.peers->SupportsRuntimeGenerations()) {
      auto g = AdvancePeerRuntimeGeneration(ctx, *st_);
      if (g) {
        gen = *g;
      } else {
        gen_err = g.error();
      }
    }
    auto [rc, rcancel] = runtime::Context::WithCancel(runtime::Context::BackgroundWithClock(clock_));
    run_ctx_ = rc;
    run_cancel_ = rcancel;
    run_ctx = rc;
    done = std::make_shared<runtime::Signal>();
    run_done_ = done;
    resetSendCtxLocked();
    runtime_generation_.store(gen);
    net_up_ = true;
  }
  if (gen_err) hooks_.Logf(LogLevel::kWarn, "peer runtime generation unavailable");
  slots_.plugins->StartEnrichment(run_ctx);
  done->Fire();
  slots_.peers->PushState();
  slots_.relay->Reconcile();
  return Ok();
}

Status Engine::stopRun(const runtime::Context& ctx) {
  runtime::CancelFunc cancel;
  runtime::CancelFunc send_cancel;
  std::shared_ptr<runtime::Signal> done;
  {
    base::MutexLock l(mu_);
    cancel = std::exchange(run_cancel_, nullptr);
    send_cancel = std::exchange(send_cancel_, nullptr);
    send_ctx_.reset();
    done = run_done_;
    runtime_generation_.store(0);
    net_up_ = false;
  }
  if (cancel) {
    cancel();
    if (send_cancel) send_cancel();
    // Waits for every commit that holds the gate; later ones see the
    // cancelled run.
    base::WriterLock gate(commit_gate_);
  }
  slots_.relay->Stop();
  slots_.plugins->StopEnrichment();
  if (done) {
    if (auto s = done->Wait(ctx); !s) return Fail(CtxErr(s.error()));
  }
  return Ok();
}

void Engine::beginStop() {
  bool killed = false;
  {
    base::MutexLock l(mu_);
    if (life_ == kLifecycleCreated) {
      setLifeLocked(kLifecycleStopped);
      stop_req_ = true;
      commitLocked({}, {kEventLifecycle});
      stopped_.Fire();
    } else if (life_ == kLifecycleStarting || life_ == kLifecycleRunning) {
      setLifeLocked(kLifecycleStopping);
      stop_req_ = true;
      killed = slots_.road->KillApplyTicketLocked(/*keep_history=*/false);
      commitLocked({}, {kEventLifecycle});
      teardown_thread_ = std::thread([this] { base::NameThread("engine-teardown"); teardown(); });
    }
  }
  if (killed) slots_.road->ReportKilledApply(runtime::Context::Background());
}

void Engine::teardown() {
  runtime::CancelFunc start_cancel;
  std::shared_ptr<runtime::Signal> start_done;
  {
    base::MutexLock l(mu_);
    start_cancel = start_cancel_;
    start_done = start_done_;
  }
  // Cancelled outside mu_: cancelling runs context callbacks on this thread.
  if (start_cancel) start_cancel();
  if (start_done) start_done->Wait();
  (void)stopRun(runtime::Context::Background());
  op_wg_.Wait();
  {
    base::MutexLock l(mu_);
    slots_.devices->StopPairingTimerLocked();
    slots_.road->StopTimersLocked();
    stopHistorySweepLocked();
  }
  slots_.peers->PushState();
  {
    base::MutexLock l(mu_);
    setLifeLocked(kLifecycleStopped);
    commitLocked({}, {kEventLifecycle});
    stopped_.Fire();
  }
  hooks_.Logf(LogLevel::kInfo, "engine stopped");
}

Status Engine::Stop(const runtime::Context& ctx) {
  beginStop();
  if (auto s = stopped_.Wait(ctx); !s) return Fail(CtxErr(s.error()));
  return Ok();
}

Status Engine::Close(const runtime::Context& ctx) {
  bool first = false;
  {
    base::MutexLock l(mu_);
    closing_ = true;
    first = !close_begun_;
    close_begun_ = true;
  }
  if (first) {
    beginStop();
    base::MutexLock l(mu_);
    finalize_thread_ = std::thread([this] { base::NameThread("engine-finalize"); finalize(); });
  }
  if (auto s = closed_.Wait(ctx); !s) return Fail(CtxErr(s.error()));
  if (!close_failure_.empty()) return Fail(NewErr(kUnavailable, close_failure_));
  return Ok();
}

void Engine::finalize() {
  stopped_.Wait();
  plugin_start_mu_.Lock();
  slots_.plugins->NotifyObservers("app.shutdown");
  // Waits for every operation that passed the gate; none can pass any more.
  use_.Lock();
  {
    base::MutexLock l(mu_);
    setLifeLocked(kLifecycleClosed);
    slots_.road->DropReceivedLocked();
    slots_.road->StopTimersLocked();
    stopHistorySweepLocked();
  }
  {
    // A sweep timer that fired as it was stopped finds no engine.
    base::MutexLock h(sweep_hook_->mu);
    sweep_hook_->engine = nullptr;
  }
  // Subscriptions end outside mu_ (each takes its own stream lock).
  hub_->CloseAll();
  {
    base::MutexLock l(audit_notifier_->mu);
    audit_notifier_->engine = nullptr;
  }
  // The road's lane keeps the recorder's queue full while it catches up,
  // and the tracker's last sample is queued without waiting: written
  // behind a full queue it would be dropped, a gap in the trail.
  slots_.road->DrainAudit();
  perf_->Stop();
  slots_.plugins->Close(runtime::Context::Background());
  slots_.content->DropAll();
  {
    std::error_code ec;
    std::filesystem::remove_all(opts_.inbox_dir + "/kivo-recv", ec);
  }
  std::optional<Error> storage_err;
  slots_.road->CloseAudit();
  // The store and the audit trail are files of their own, and closing each
  // writes back and removes its write-ahead logs: closed side by side, the
  // service's stop waits for the longer of the two instead of their sum.
  // Nothing uses the store any more (the gate is locked, the lane closed),
  // and the audit writer never touches it.
  std::optional<Error> store_err;
  std::thread store_close;
  if (st_) {
    store_close = std::thread([this, &store_err] {
      base::NameThread("store-close");
      if (auto s = st_->Close(); !s) store_err = s.error();
    });
  }
  if (auto s = audit_.Close(); !s) storage_err = JoinErr(storage_err, s.error());
  if (store_close.joinable()) store_close.join();
  if (store_err) storage_err = JoinErr(storage_err, *store_err);
  if (fault_) {
    if (auto s = fault_("storage_close"); !s) storage_err = JoinErr(storage_err, s.error());
  }
  std::optional<Error> lock_err;
  if (lock_.held()) {
    if (auto s = lock_.Release(); !s) lock_err = s.error();
  }
  if (fault_) {
    if (auto s = fault_("lock_release"); !s) lock_err = JoinErr(lock_err, s.error());
  }
  use_.Unlock();
  if (storage_err && lock_err) {
    close_failure_ = "cannot confirm engine storage closure and lock release";
  } else if (storage_err) {
    close_failure_ = "cannot confirm engine storage closure";
  } else if (lock_err) {
    close_failure_ = "cannot confirm engine lock release";
  } else {
    hooks_.Logf(LogLevel::kInfo, "engine closed");
  }
  closed_.Fire();
  plugin_start_mu_.Unlock();
}

Engine::~Engine() {
  // Closing waits for the work in flight (a sweep tick ends after its
  // current content-slot call); while that takes long, say so every
  // kCloseWaitWarning rather than wait silently.
  for (;;) {
    auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), kCloseWaitWarning);
    auto s = Close(ctx);
    cancel();
    if (s || s.error().code() != kTimeout) break;
    hooks_.Logf(LogLevel::kWarn, "engine close is waiting for work in progress");
  }
  std::thread teardown_task;
  std::thread finalize_task;
  std::thread sweep_task;
  {
    base::MutexLock l(mu_);
    teardown_task = std::move(teardown_thread_);
    finalize_task = std::move(finalize_thread_);
    sweep_task = std::move(sweep_thread_);
  }
  if (teardown_task.joinable()) teardown_task.join();
  if (finalize_task.joinable()) finalize_task.join();
  if (sweep_task.joinable()) sweep_task.join();
}

}  // namespace kivo::engine
