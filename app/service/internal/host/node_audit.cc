// The node's audit operations: straight through to the engine's audit
// front door, which holds the call gate and maps the trail's failures.
#include "app/service/internal/host/node.h"

namespace kivo::host {

Result<audit::ListResult> Node::ListAuditTraces(const runtime::Context& ctx, const audit::ListQuery& q) {
  return e_->ListAuditTraces(ctx, q);
}

Result<std::optional<audit::TraceDetail>> Node::AuditTrace(const runtime::Context& ctx, const std::string& id) {
  return e_->GetAuditTrace(ctx, id);
}

Result<audit::TraceDetail> Node::ClearAuditTrail(const runtime::Context& ctx) { return e_->ClearAudit(ctx); }

kivo::Status Node::SetAuditRetention(const runtime::Context& ctx, int64_t days) {
  return e_->SetAuditRetention(ctx, days);
}

}  // namespace kivo::host
