// The engine's audit front door: the trace list, one trace, and the report
// of a copy the clipboard watcher refused to capture. Each call runs under
// the engine's shared call hold, so the trail cannot close beneath it; the
// trail's own failures are reported with fixed messages and no cause, since
// a store error may name paths of the data directory.
#include "engine/engine.h"

#include "internal/audit/segmented_store.h"

namespace kivo::engine {
namespace {

// The reason of a refused capture that came without one, from its marker.
std::string_view CaptureBlockReason(std::string_view marker) {
  static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
      {"concealed", "concealed_type"},    {"transient", "transient_type"},
      {"blocked_app", "blocked_app"},     {"auto_generated", "auto_generated"},
      {"password_manager", "password_manager"},
  };
  for (auto [m, reason] : kReasons) {
    if (m == marker) return reason;
  }
  return "policy_blocked";
}

Error Unavailable() { return NewErr(kUnavailable, "audit collection is unavailable"); }

}  // namespace

Error AuditManagementError(const Error& e) {
  if (e.Is(audit::kGenerationChanged)) return NewErr(kConflict, "audit log was cleared during export");
  if (e.Is(runtime::kCanceled) || e.Is(runtime::kDeadlineExceeded)) return CtxErr(e);
  return NewErr(kUnavailable, "audit operation failed");
}

Result<audit::ListResult> Engine::ListAuditTraces(const runtime::Context& ctx, const audit::ListQuery& q) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  // The list never cuts off by creation time; only an export does.
  audit::ListQuery sq = q;
  sq.ExportBeforeMs = 0;
  auto [res, st] = audit_.ListTraces(ctx, sq);
  if (!st) return Fail(NewErr(kUnavailable, "audit query failed"));
  return std::move(res);
}

Result<std::optional<audit::TraceDetail>> Engine::GetAuditTrace(const runtime::Context& ctx, const std::string& id) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  auto r = audit_.GetTrace(ctx, id);
  if (!r) return Fail(NewErr(kUnavailable, "audit detail query failed"));
  return r;
}

Result<std::string> Engine::RecordCaptureBlock(const runtime::Context& ctx,
                                               const std::optional<sourceapp::Application>& app,
                                               std::string_view os_marker, std::string_view reason_code,
                                               int64_t at_ms) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  if (!audit_.present()) return std::string();
  if (at_ms <= 0) at_ms = clock_.NowMs();
  const std::string marker = audit::NormalizeOSMarker(os_marker);
  const std::string reason(reason_code.empty() ? CaptureBlockReason(marker) : reason_code);
  const int64_t generation = audit_.Generation();
  const std::string id = audit::NewID("trc_");

  audit::TraceSummary t;
  t.Generation = generation;
  t.TraceID = id;
  t.Kind = "copy";
  t.Origin = "host_block";
  t.EntryType = "capture_block";
  t.Impact = "blocked";
  t.Stages = {"blocked", "skipped", "skipped", "skipped", "unavailable", "terminated"};
  t.SizeBytes = -1;
  // The application's name is never recorded, only what identifies it.
  if (app) {
    t.SourceAppID = app->identifier;
    t.SourceAppPlatform = app->platform;
  }
  t.OSMarker = marker;
  t.PrimaryReason = reason;
  t.CreatedMs = at_ms;
  t.UpdatedMs = at_ms;
  audit_.UpsertTrace(std::move(t));

  const std::string ref = audit_.TraceRef(generation, id);
  audit::StepRecord blocked;
  blocked.Stage = "capture";
  blocked.Type = "capture.blocked";
  blocked.Status = "blocked";
  blocked.AtMs = at_ms;
  blocked.ReasonCode = reason;
  audit::StepMeta meta;
  meta.OSMarker = marker;
  if (app) meta.SourceAppID = app->identifier;
  blocked.Meta = std::move(meta);
  audit_.AppendStep(ref, std::move(blocked));
  audit::StepRecord end;
  end.Stage = "end";
  end.Type = "end.terminated";
  end.Status = "blocked";
  end.AtMs = at_ms;
  end.ReasonCode = reason;
  audit_.AppendStep(ref, std::move(end));
  return id;
}

Result<audit::TraceDetail> Engine::ClearAudit(const runtime::Context& ctx) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  if (!audit_.present()) return Fail(Unavailable());
  auto receipt = audit_.Clear(ctx);
  if (!receipt) return Fail(AuditManagementError(receipt.error()));
  // Nothing the tracker measured before the clear is stored after it.
  perf_->ResetAfterAuditClear(audit_.Generation());
  {
    base::MutexLock l(mu_);
    commitLocked({}, {kEventAudit});
  }
  return receipt;
}

Status Engine::SetAuditRetention(const runtime::Context& ctx, int64_t days) {
  if (days != 7 && days != 30 && days != 90) {
    return Fail(NewErr(kInvalidArgument, "audit retention must be 7, 30, or 90 days"));
  }
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  if (!audit_.present()) return Fail(Unavailable());
  if (auto st = audit_.SetRetention(ctx, days); !st) return Fail(AuditManagementError(st.error()));
  base::MutexLock l(mu_);
  commitLocked({}, {kEventAudit});
  return Ok();
}

}  // namespace kivo::engine
