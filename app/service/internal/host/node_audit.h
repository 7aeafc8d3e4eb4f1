// The audit trail's records in their JSON form, as the audit routes send
// them: list pages (`traces` always a list), trace details (`steps` always
// a list; `attempts` and `child_trace_ids` left out when empty), summaries,
// steps, attempts with their targets, and the store's availability. Keys
// and their order follow the records; empty optional fields are left out.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

#include "internal/audit/records.h"
#include "internal/procmetrics/perf_tracker.h"

namespace kivo::host {

nlohmann::ordered_json AuditSummaryJson(const audit::TraceSummary& t);
nlohmann::ordered_json AuditDetailJson(const audit::TraceDetail& d);
nlohmann::ordered_json AuditListJson(const audit::ListResult& r);
// The live performance answer: `timestamps_ms`, the total series and
// `plugins` always lists; `availability` only with an audit store.
nlohmann::ordered_json AuditPluginPerfJson(const procmetrics::PerfResult& r,
                                           const std::optional<audit::Availability>& availability);
// A background period; `processes` always a list, `on_demand` left out
// when empty.
nlohmann::ordered_json BackgroundPerfWindowJson(const procmetrics::BackgroundPerfWindow& w);
// The background answer: `summary` left out when none, `sessions` a list.
nlohmann::ordered_json AuditBackgroundPerfJson(const procmetrics::BackgroundPerfHistory& h);

}  // namespace kivo::host
