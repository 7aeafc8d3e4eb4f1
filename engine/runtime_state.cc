// Runtime state and connectivity: the host's "active"/"suspended" switch,
// its two network hints, and the send context.
//
// The runtime state is independent of the lifecycle: it may be set in any
// state that passes the call gate, and it decides whether a started engine
// has a run. ctl_ serialises the switches without holding mu_ while a run
// starts or stops.
#include <atomic>
#include <thread>

#include "engine/engine.h"

namespace kivo::engine {

void Engine::resetSendCtxLocked() {
  if (send_cancel_) std::exchange(send_cancel_, nullptr)();
  send_ctx_.reset();
  if (!run_cancel_ || !run_ctx_) return;
  auto [c, cancel] = runtime::Context::WithCancel(*run_ctx_);
  send_ctx_ = c;
  send_cancel_ = cancel;
  // While syncing is off every send started under this context ends at once.
  if (!settings_.value.sync.enabled) cancel();
}

Status Engine::SetRuntimeState(const runtime::Context& ctx, std::string_view state) {
  bool killed = false;
  // Whatever the outcome, a killed ticket's pending apply is reported after
  // the call has done its work.
  struct ReportKilled {
    Engine* e;
    const runtime::Context& ctx;
    bool& killed;
    ~ReportKilled() {
      if (killed) e->slots_.road->ReportKilledApply(ctx);
    }
  } report{this, ctx, killed};

  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  if (state != kRuntimeActive && state != kRuntimeSuspended) {
    return Fail(NewErr(kInvalidArgument, "unknown runtime state"));
  }
  if (!ctl_.Acquire(ctx)) return Fail(CtxErr(ctx.Err().value_or(Error::Of(runtime::kCanceled))));

  Status result = setRuntimeStateHeld(ctx, state, killed);
  ctl_.Release();
  return result;
}

Status Engine::setRuntimeStateHeld(const runtime::Context& ctx, std::string_view state, bool& killed) {
  bool running = false;
  {
    base::MutexLock l(mu_);
    if (runtime_ == state) return Ok();
    runtime_ = std::string(state);
    if (state == kRuntimeSuspended) {
      killed = slots_.road->KillApplyTicketLocked(/*keep_history=*/false);
      slots_.road->ResetObservationLocked();
    }
    commitLocked({}, {kEventRuntime, kEventCapabilities});
    running = life_ == kLifecycleRunning;
  }
  Status step = Ok();
  if (running) step = state == kRuntimeSuspended ? stopRun(ctx) : startRun(ctx);
  // The new state stays set and peers hear of it even when the run step failed.
  slots_.peers->PushState();
  if (!step) {
    bool stopping = false;
    {
      base::MutexLock l(mu_);
      stopping = stop_req_;
    }
    // A Stop or Close that began meanwhile ends the run anyway: the new
    // state is recorded and takes effect at the next start, so the caller
    // has nothing to retry.
    if (stopping) return Ok();
    return Fail(AsError(step.error()));
  }
  return Ok();
}

Status Engine::networkChecksLocked() {
  if (life_ != kLifecycleRunning) return Fail(NewErr(kInvalidState, "the engine is not running"));
  if (runtime_ == kRuntimeSuspended) return Fail(NewErr(kSuspended, "the host suspended networking"));
  if (!slots_.peers->HasPeerProcessBackend()) {
    return Fail(NewErr(kUnsupported, "no peer-to-peer backend is installed"));
  }
  return Ok();
}

Status Engine::NotifyNetworkChanged(const runtime::Context& ctx) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  {
    base::MutexLock l(mu_);
    if (auto s = networkChecksLocked(); !s) return s;
    ++net_gen_;
  }
  slots_.peers->PushState();
  return Ok();
}

Result<std::vector<Device>> Engine::RefreshConnections(const runtime::Context& ctx, std::string_view device_id) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  {
    base::MutexLock l(mu_);
    if (auto s = networkChecksLocked(); !s) return Fail(s.error());
  }
  if (!device_id.empty()) {
    // A revoked device reads as unknown (the device slot's not-found error).
    auto d = slots_.devices->Get(device_id);
    if (!d) return Fail(d.error());
  }
  bool bump = false;
  {
    auto [pctx, pcancel] = runtime::Context::WithTimeout(ctx, std::chrono::seconds(8));
    bump = slots_.peers->Probe(pctx, device_id);
    pcancel();
  }
  if (bump) {
    {
      base::MutexLock l(mu_);
      ++net_gen_;
    }
    slots_.peers->PushState();
  }
  std::vector<Device> list;
  {
    base::MutexLock l(mu_);
    auto got = slots_.devices->ListLocked();
    if (!got) return Fail(got.error());
    list = std::move(*got);
  }
  std::vector<std::string> ids;
  if (!device_id.empty()) {
    ids.emplace_back(device_id);
  } else {
    for (const auto& d : list) ids.push_back(d.id);
  }
  slots_.devices->AnnounceChanged(ids);
  return list;
}

}  // namespace kivo::engine
