// The engine's clipboard-road operations: each passes the call gate and
// hands over to the road slot.
#include "engine/engine.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/events.h"

namespace kivo::engine {

Result<ObservationResult> Engine::ObserveClipboard(const runtime::Context& ctx, const Observation& obs) {
  // The road reports a killed ticket's cancelled apply on every way out,
  // also when the gate refuses the call.
  auto hold = enter(ctx);
  if (!hold) {
    slots_.road->ReportKilledApply(ctx);
    return Fail(hold.error());
  }
  return slots_.road->ObserveClipboard(*this, ctx, obs);
}

Result<ApplyTicket> Engine::BeginApply(const runtime::Context& ctx, const ApplyRequest& req) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.road->BeginApply(*this, ctx, req);
}

Status Engine::ReportApplyResult(const runtime::Context& ctx, const ApplyResult& res) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.road->ReportApplyResult(*this, ctx, res);
}

Result<bool> Engine::WantsClipboardFileImage(const runtime::Context& ctx) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.road->WantsClipboardFileImage(*this);
}

Result<SubmissionResult> Engine::CommitContent(const runtime::Context& ctx, const CommitRequest& req) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.road->CommitContent(*this, ctx, req);
}

Result<SubmissionResult> Engine::SendHistory(const runtime::Context& ctx, const SendHistoryRequest& req) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.road->SendHistory(*this, ctx, req);
}

Result<std::string> Engine::SubmitContent(const runtime::Context& ctx, const SubmitContentRequest& req) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.road->SubmitContent(*this, ctx, req);
}

Result<SubmissionResult> Engine::CommitAutomaticText(const runtime::Context& ctx, std::string_view request_id,
                                                     std::string_view text) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.road->CommitAutomaticText(*this, ctx, request_id, text);
}

Result<SubmissionResult> Engine::GetSubmission(const runtime::Context& ctx, std::string_view request_id) {
  if (auto err = ctx.Err()) return Fail(CtxErr(*err));
  {
    base::MutexLock l(mu_);
    if (closing_) return Fail(ErrClosed());
  }
  return slots_.road->GetSubmission(*this, ctx, request_id);
}

Status Engine::CancelSubmission(const runtime::Context& ctx, std::string_view request_id) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.road->CancelSubmission(*this, ctx, request_id);
}

Status Engine::DismissReceived(const runtime::Context& ctx, std::string_view receipt_id) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.road->DismissReceived(*this, receipt_id);
}

Status Engine::DiscardReceive(const runtime::Context& ctx, std::string_view operation_id) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.road->DiscardReceive(*this, operation_id);
}

Result<RestoreSyncResult> Engine::SyncRestoredHistory(const runtime::Context& ctx, std::string_view token,
                                                      std::string_view lease_id) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.road->SyncRestoredHistory(*this, ctx, token, lease_id);
}

Result<std::vector<SyncBackendInfo>> Engine::ListSyncBackends(const runtime::Context& ctx) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.road->ListSyncBackends(*this);
}

Result<RunActionResult> Engine::SubmitAction(const runtime::Context& ctx, const SubmitActionRequest& req) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  if (!req.run) return Fail(NewErr(kInvalidArgument, "no action to run"));
  return slots_.road->SubmitAction(*this, ctx, req);
}

// The least form of the road's action submissions.
Result<RunActionResult> RoadSlot::SubmitAction(Engine&, const runtime::Context&, const SubmitActionRequest&) {
  return Fail(NewErr(kUnavailable, "the clipboard road is not installed"));
}

void Engine::AuditAfterRoad(std::function<void(audit::Recorder&)> write) {
  slots_.road->AuditAfter(audit_, std::move(write));
}

void Engine::WithRoad(const std::function<void(const RoadView&)>& fn) {
  base::MutexLock l(mu_);
  RoadView v;
  v.lifecycle = life_;
  v.runtime = runtime_;
  v.stop_requested = stop_req_;
  v.settings = &settings_.value;
  v.host = &host_;
  if (run_ctx_) {
    v.run_context = *run_ctx_;
  } else {
    auto [c, cancel] = runtime::Context::WithCancel(runtime::Context::BackgroundWithClock(clock_));
    cancel();
    v.run_context = c;
  }
  // fn publishes while it holds the road's own lock, but the hub may not be
  // entered under that lock: a new subscriber's first state is taken under
  // the hub's lock and reads the road's (hub -> road). So the events are
  // only collected here and go out once fn has let go of the road, still
  // under the main mutex and in the order fn published them.
  struct Pending {
    std::optional<ObjectRef> object;
    std::vector<std::string> kinds;
  };
  std::vector<Pending> pending;
  v.publish = [&pending](std::initializer_list<std::string_view> kinds) {
    pending.push_back(Pending{std::nullopt, std::vector<std::string>(kinds.begin(), kinds.end())});
  };
  v.publishOperation = [&pending](std::string_view id) {
    pending.push_back(Pending{ObjectRef{std::string(kObjectOperation), std::string(id)},
                              std::vector<std::string>{std::string(kEventOperations)}});
  };
  fn(v);
  // The road changes some of what a state shows without an event of its
  // own (progress between its throttled events).
  stateChangedLocked();
  for (const Pending& p : pending) {
    const std::vector<std::string_view> kinds(p.kinds.begin(), p.kinds.end());
    commitKindsLocked(p.object ? std::span<const ObjectRef>(&*p.object, 1) : std::span<const ObjectRef>(), kinds);
  }
}

void Engine::RoadPublishHeld(std::initializer_list<std::string_view> kinds) { commitLocked({}, kinds); }

}  // namespace kivo::engine
