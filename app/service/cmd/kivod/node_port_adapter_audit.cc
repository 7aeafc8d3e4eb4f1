// NodeAdapter's audit group. Errors pass through as the engine made them:
// the audit routes choose their statuses from the reason codes.
#include "app/service/cmd/kivod/node_port_adapter.h"

namespace kivo::kivod {
namespace {

using server::Ctx;
using Json = nlohmann::json;

// Copies the filter field by field between two separate types, so a field added to the server's
// query has no effect until it is copied here too. Listing and export both use this, which keeps
// their filters the same.
audit::ListQuery ToQuery(const server::AuditListQuery& q) {
  audit::ListQuery out;
  out.SinceMs = q.since_ms;
  out.UntilMs = q.until_ms;
  out.Kind = q.kind;
  out.TraceID = q.trace_id;
  out.HistoryID = q.history_id;
  out.Origin = q.origin;
  out.ContentType = q.content_type;
  out.TargetID = q.target_id;
  out.Impact = q.impact;
  out.ReasonCode = q.reason_code;
  out.Search = q.search;
  out.Cursor = q.cursor;
  out.Limit = q.limit;
  return out;
}

}  // namespace

Result<Json> NodeAdapter::ListAuditTraces(const Ctx& ctx, const server::AuditListQuery& q) {
  auto r = node_.ListAuditTraces(ctx, ToQuery(q));
  if (!r) return Fail(r.error());
  return Json(host::AuditListJson(*r));
}

Result<std::optional<Json>> NodeAdapter::GetAuditTrace(const Ctx& ctx, const std::string& id) {
  auto r = node_.GetAuditTrace(ctx, id);
  if (!r) return Fail(r.error());
  // Two layers: r says whether the lookup worked, *r whether a trace was found. An unknown id is
  // thus a success holding an empty optional, not an error.
  if (!*r) return std::optional<Json>();
  return std::optional<Json>(Json(host::AuditDetailJson(**r)));
}

Result<Json> NodeAdapter::ClearAudit(const Ctx& ctx) {
  auto r = node_.ClearAudit(ctx);
  if (!r) return Fail(r.error());
  // Clearing answers with a record of its own, rendered in the same detail form as GetAuditTrace.
  return Json(host::AuditDetailJson(*r));
}

kivo::Status NodeAdapter::SetAuditRetention(const Ctx& ctx, int64_t days) {
  return node_.SetAuditRetention(ctx, days);
}

kivo::Status NodeAdapter::ExportAudit(const Ctx& ctx, const std::string& format, const server::AuditListQuery& q,
                                      const std::function<kivo::Status(std::string_view)>& sink) {
  // The sink is handed on as it is; no output is gathered here.
  return node_.ExportAudit(ctx, format, ToQuery(q), sink);
}

}  // namespace kivo::kivod
