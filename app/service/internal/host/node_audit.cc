// The node's audit operations: straight through to the engine's audit
// trail, each inside the engine's call gate (so the trail cannot close
// under a call). The trail's own failures become the engine's codes:
// an absent trail is "unavailable" "audit collection is unavailable", a
// retention outside 7, 30 and 90 days "invalid_argument", a failed store
// operation "unavailable" "audit operation failed".
#include "app/service/internal/host/node.h"

#include "internal/audit/recorder.h"

namespace kivo::host {
namespace {

Error AuditErr(const Error& e) {
  if (e.code().empty() && e.Is(audit::kInvalidRetention)) {
    return engine::NewErr(engine::kInvalidArgument, "audit retention must be 7, 30, or 90 days");
  }
  if (!e.code().empty()) return e;
  if (e.Is(runtime::kCanceled) || e.Is(runtime::kDeadlineExceeded)) return engine::CtxErr(e);
  return engine::NewErr(engine::kUnavailable, "audit operation failed").WithCause(e);
}

Error Unavailable() { return engine::NewErr(engine::kUnavailable, "audit collection is unavailable"); }

}  // namespace

Result<audit::ListResult> Node::ListAuditTraces(const runtime::Context& ctx, const audit::ListQuery& q) {
  auto hold = e_->historyGate(ctx, false, false);
  if (!hold) return Fail(hold.error());
  auto [res, st] = e_->audit().ListTraces(ctx, q);
  if (!st) return Fail(AuditErr(st.error()));
  return res;
}

Result<std::optional<audit::TraceDetail>> Node::AuditTrace(const runtime::Context& ctx, const std::string& id) {
  auto hold = e_->historyGate(ctx, false, false);
  if (!hold) return Fail(hold.error());
  auto r = e_->audit().GetTrace(ctx, id);
  if (!r) return Fail(AuditErr(r.error()));
  return r;
}

Result<audit::TraceDetail> Node::ClearAuditTrail(const runtime::Context& ctx) {
  auto hold = e_->historyGate(ctx, false, false);
  if (!hold) return Fail(hold.error());
  if (!e_->audit().present()) return Fail(Unavailable());
  auto r = e_->audit().Clear(ctx);
  if (!r) return Fail(AuditErr(r.error()));
  return r;
}

kivo::Status Node::SetAuditRetention(const runtime::Context& ctx, int64_t days) {
  auto hold = e_->historyGate(ctx, false, false);
  if (!hold) return Fail(hold.error());
  if (days != 7 && days != 30 && days != 90) {
    return Fail(engine::NewErr(engine::kInvalidArgument, "audit retention must be 7, 30, or 90 days"));
  }
  if (!e_->audit().present()) return Fail(Unavailable());
  auto st = e_->audit().SetRetention(ctx, days);
  if (!st) return Fail(AuditErr(st.error()));
  return st;
}

}  // namespace kivo::host
