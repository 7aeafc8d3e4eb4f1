// The node's audit port: the routes' query and the trail's records in
// their JSON form. Errors pass through as the engine made them: the audit
// routes choose their statuses from the reason codes.
#include "app/service/internal/host/node.h"
#include "internal/jsonutil/jsonutil.h"
#include "sourceapp/application.h"

namespace kivo::host {
namespace {

using server::Ctx;
using Json = nlohmann::json;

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

class NodeAuditPort final : public server::AuditPort {
 public:
  explicit NodeAuditPort(Node& n) : n_(n) {}
  bool Offers(server::OptionalSet set) const override { return n_.Offers(set); }
  Result<Json> ListAuditTraces(const Ctx& ctx, const server::AuditListQuery& q) override;
  Result<std::optional<Json>> GetAuditTrace(const Ctx& ctx, const std::string& id) override;
  Result<std::string> RecordCaptureBlock(const Ctx& ctx, const Json& report) override;
  Result<Json> ClearAudit(const Ctx& ctx) override;
  kivo::Status SetAuditRetention(const Ctx& ctx, int64_t days) override { return n_.SetAuditRetention(ctx, days); }
  // The live performance query and the role processes' registration; the
  // route has checked the caller.
  Result<Json> GetAuditPluginPerf(const Ctx& ctx, const std::string& window, const std::string& runtime,
                                  int64_t since_ms, int64_t until_ms) override;
  Result<Json> GetAuditBackgroundPerf(const Ctx& ctx, int64_t since_ms, int64_t until_ms, int64_t limit) override;
  bool RegisterAuditPerfProcess(const std::string& role, int64_t pid) override;
  bool UnregisterAuditPerfProcess(const std::string& role, int64_t expected_pid) override;
  kivo::Status ExportAudit(const Ctx& ctx, const std::string& format, const server::AuditListQuery& q,
                           const std::function<kivo::Status(std::string_view)>& sink, std::string* next) override;

 private:
  Node& n_;
};

Result<Json> NodeAuditPort::ListAuditTraces(const Ctx& ctx, const server::AuditListQuery& q) {
  auto r = n_.ListAuditTraces(ctx, ToQuery(q));
  if (!r) return Fail(r.error());
  return Json(AuditListJson(*r));
}

Result<std::optional<Json>> NodeAuditPort::GetAuditTrace(const Ctx& ctx, const std::string& id) {
  auto r = n_.AuditTrace(ctx, id);
  if (!r) return Fail(r.error());
  if (!*r) return std::optional<Json>();
  return std::optional<Json>(Json(AuditDetailJson(**r)));
}

Result<std::string> NodeAuditPort::RecordCaptureBlock(const Ctx& ctx, const Json& report) {
  // The watcher's report is outside input: a source application must be a
  // well-formed record, the other members of their types.
  const auto invalid = [] { return Fail(engine::NewErr(engine::kInvalidArgument, "invalid audit request")); };
  std::optional<sourceapp::Application> app;
  if (auto it = report.find("source_application"); it != report.end() && !it->is_null()) {
    auto a = sourceapp::FromJson(*it);
    if (!a || !sourceapp::Validate(*a)) return invalid();
    app = std::move(*a);
  }
  std::string marker, reason;
  int64_t at_ms = 0;
  if (!jsonutil::OptionalString(report, "os_marker", marker) ||
      !jsonutil::OptionalString(report, "reason_code", reason) || !jsonutil::OptionalInt(report, "at_ms", at_ms)) {
    return invalid();
  }
  return n_.Engine().RecordCaptureBlock(ctx, app, marker, reason, at_ms);
}

Result<Json> NodeAuditPort::ClearAudit(const Ctx& ctx) {
  auto r = n_.ClearAuditTrail(ctx);
  if (!r) return Fail(r.error());
  return Json(AuditDetailJson(*r));
}

Result<Json> NodeAuditPort::GetAuditPluginPerf(const Ctx& ctx, const std::string& window, const std::string& runtime,
                                               int64_t since_ms, int64_t until_ms) {
  auto r = n_.Engine().GetAuditPluginPerf(ctx, {window, runtime, since_ms, until_ms});
  if (!r) return Fail(r.error());
  return Json(AuditPluginPerfJson(r->perf, r->availability));
}

Result<Json> NodeAuditPort::GetAuditBackgroundPerf(const Ctx& ctx, int64_t since_ms, int64_t until_ms, int64_t limit) {
  // The route keeps the limit within 0…100; anything else is refused here
  // as the engine would.
  const int l = limit < 0 || limit > 100 ? -1 : static_cast<int>(limit);
  auto r = n_.Engine().GetAuditBackgroundPerf(ctx, {since_ms, until_ms, l});
  if (!r) return Fail(r.error());
  return Json(AuditBackgroundPerfJson(*r));
}

// Process ids past what an int holds are no process: refused as no role
// would be, without wrapping into some other process's id.
bool NodeAuditPort::RegisterAuditPerfProcess(const std::string& role, int64_t pid) {
  if (pid > INT32_MAX) return false;
  return n_.Engine().RegisterHostProcess(role, static_cast<int>(pid));
}

bool NodeAuditPort::UnregisterAuditPerfProcess(const std::string& role, int64_t expected_pid) {
  if (expected_pid > INT32_MAX) return false;
  return n_.Engine().UnregisterHostProcess(role, static_cast<int>(expected_pid));
}

kivo::Status NodeAuditPort::ExportAudit(const Ctx& ctx, const std::string& format, const server::AuditListQuery& q,
                                        const std::function<kivo::Status(std::string_view)>& sink, std::string* next) {
  Node::AuditExportPart part{.from = q.export_from};
  auto st = n_.ExportAudit(ctx, format, ToQuery(q), sink, next != nullptr ? &part : nullptr);
  if (next != nullptr) *next = std::move(part.next);
  return st;
}

}  // namespace

std::unique_ptr<server::AuditPort> NewNodeAuditPort(Node& node) { return std::make_unique<NodeAuditPort>(node); }

}  // namespace kivo::host
