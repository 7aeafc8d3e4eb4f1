// AuditPort: what the audit routes (routes_audit.cc) need, records in
// their JSON form and errors the engine's. See port_types.h for the rules
// every port keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/service/internal/server/port_types.h"

namespace kivo::server {

// The audit listing's filter, from the URL query.
struct AuditListQuery {
  int64_t since_ms = 0, until_ms = 0;  // 0: unbounded
  std::string kind, trace_id, history_id, origin, content_type, target_id, impact, reason_code,
      search, cursor;
  int64_t limit = 0;  // 0: the store's default
  // An export's part after the first: the token the previous part ended with.
  std::string export_from;
};

class AuditPort {
 public:
  virtual ~AuditPort() = default;

  // Every operation is optional: kAudit (listing, traces, capture blocks),
  // kAuditManagement (clear, export, retention), kAuditPerf.
  virtual bool Offers(OptionalSet) const { return false; }
  // Nothing when there is no such trace.
  virtual Result<std::optional<nlohmann::json>> GetAuditTrace(const Ctx& ctx, const std::string& id);
  virtual Result<nlohmann::json> ListAuditTraces(const Ctx& ctx, const AuditListQuery& q);
  virtual Result<std::string> RecordCaptureBlock(const Ctx& ctx, const nlohmann::json& report);
  virtual Result<nlohmann::json> ClearAudit(const Ctx& ctx);
  // Writes the export through `sink` batch by batch, from q.export_from on;
  // at the size limit it stops after whole pages and succeeds with `*next`
  // the token of the next part ("" when the export is whole).
  virtual kivo::Status ExportAudit(const Ctx& ctx, const std::string& format, const AuditListQuery& q,
                                   const std::function<kivo::Status(std::string_view)>& sink, std::string* next);
  virtual kivo::Status SetAuditRetention(const Ctx& ctx, int64_t days);
  virtual Result<nlohmann::json> GetAuditBackgroundPerf(const Ctx& ctx, int64_t since_ms, int64_t until_ms,
                                                        int64_t limit);
  virtual Result<nlohmann::json> GetAuditPluginPerf(const Ctx& ctx, const std::string& window,
                                                    const std::string& runtime, int64_t since_ms, int64_t until_ms);
  virtual bool RegisterAuditPerfProcess(const std::string& role, int64_t pid);
  virtual bool UnregisterAuditPerfProcess(const std::string& role, int64_t expected_pid);
};

}  // namespace kivo::server
