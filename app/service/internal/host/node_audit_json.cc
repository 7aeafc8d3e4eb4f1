#include "app/service/internal/host/node_audit.h"

namespace kivo::host {
namespace {

using J = nlohmann::ordered_json;

void Str(J& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void Int(J& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

J Strings(const std::vector<std::string>& v) {
  J out = J::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

J StepJson(const audit::StepRecord& s) {
  J j = J::object();
  j["seq"] = s.Seq;
  j["stage"] = s.Stage;
  j["type"] = s.Type;
  j["status"] = s.Status;
  j["at_ms"] = s.AtMs;
  j["duration_ms"] = s.DurationMs;
  Str(j, "actor_id", s.ActorID);
  Str(j, "attempt_id", s.AttemptID);
  Str(j, "operation_id", s.OperationID);
  Str(j, "reason_code", s.ReasonCode);
  if (s.Meta) {
    J meta = audit::StepMetaToJson(*s.Meta);
    if (!meta.empty()) j["meta"] = std::move(meta);
  }
  return j;
}

J TargetJson(const audit::TargetRecord& t) {
  J j = J::object();
  j["target_id"] = t.TargetID;
  j["target_kind"] = t.TargetKind;
  j["backend_id"] = t.BackendID;
  j["status"] = t.Status;
  Str(j, "receipt_stage", t.ReceiptStage);
  Str(j, "p2p_outcome", t.P2POutcome);
  Str(j, "relay_outcome", t.RelayOutcome);
  Str(j, "reason_code", t.ReasonCode);
  j["updated_ms"] = t.UpdatedMs;
  return j;
}

J AttemptJson(const audit::AttemptRecord& a) {
  J j = J::object();
  j["attempt_id"] = a.AttemptID;
  Str(j, "request_id", a.RequestID);
  Str(j, "operation_id", a.OperationID);
  j["trigger"] = a.Trigger;
  j["disposition"] = a.Disposition;
  Str(j, "reason_code", a.ReasonCode);
  j["started_ms"] = a.StartedMs;
  Int(j, "finished_ms", a.FinishedMs);
  if (a.InFlight) j["in_flight"] = true;
  if (!a.Targets.empty()) {
    J targets = J::array();
    for (const auto& t : a.Targets) targets.push_back(TargetJson(t));
    j["targets"] = std::move(targets);
  }
  return j;
}

J AvailabilityJson(const audit::Availability& a) {
  J j = J::object();
  j["status"] = a.Status;
  if (a.Degraded) j["degraded"] = true;
  Int(j, "dropped_count", a.DroppedCount);
  Int(j, "queue_depth", a.QueueDepth);
  Int(j, "queue_capacity", a.QueueCapacity);
  Int(j, "retention_days", a.RetentionDays);
  Int(j, "disk_bytes", a.DiskBytes);
  Int(j, "disk_limit_bytes", a.DiskLimitBytes);
  Str(j, "last_error_reason", a.LastErrorReason);
  if (!a.Gaps.empty()) {
    J gaps = J::array();
    for (const auto& g : a.Gaps) {
      J gj = J::object();
      gj["started_ms"] = g.StartedMs;
      gj["ended_ms"] = g.EndedMs;
      gj["reason"] = g.Reason;
      Int(gj, "dropped_count", g.DroppedCount);
      gaps.push_back(std::move(gj));
    }
    j["gaps"] = std::move(gaps);
  }
  return j;
}

}  // namespace

J AuditSummaryJson(const audit::TraceSummary& t) {
  J j = J::object();
  j["trace_id"] = t.TraceID;
  j["kind"] = t.Kind;
  j["origin"] = t.Origin;
  Str(j, "entry_type", t.EntryType);
  Str(j, "history_id", t.HistoryID);
  Str(j, "parent_trace_id", t.ParentTraceID);
  Str(j, "request_id", t.RequestID);
  Str(j, "source_app_id", t.SourceAppID);
  Str(j, "source_app_name", t.SourceAppName);
  Str(j, "source_app_platform", t.SourceAppPlatform);
  Str(j, "os_marker", t.OSMarker);
  Str(j, "content_type", t.ContentType);
  j["size_bytes"] = t.SizeBytes;
  Int(j, "item_count", t.ItemCount);
  j["impact"] = t.Impact;
  Str(j, "primary_reason", t.PrimaryReason);
  if (t.Incomplete) j["incomplete"] = true;
  Str(j, "incomplete_reason", t.IncompleteReason);
  j["created_ms"] = t.CreatedMs;
  j["updated_ms"] = t.UpdatedMs;
  j["stages"] = J{{"capture", t.Stages.Capture}, {"processing", t.Stages.Processing}, {"commit", t.Stages.Commit},
                  {"sync", t.Stages.Sync},       {"use", t.Stages.Use},               {"end", t.Stages.End}};
  if (!t.TargetIDs.empty()) j["target_ids"] = Strings(t.TargetIDs);
  Int(j, "attempt_count", t.AttemptCount);
  Int(j, "step_count", t.StepCount);
  return j;
}

J AuditDetailJson(const audit::TraceDetail& d) {
  J j = J::object();
  j["parent_trace_available"] = d.ParentTraceAvailable;
  j["trace"] = AuditSummaryJson(d.Trace);
  J steps = J::array();
  for (const auto& s : d.Steps) steps.push_back(StepJson(s));
  j["steps"] = std::move(steps);
  if (!d.Attempts.empty()) {
    J attempts = J::array();
    for (const auto& a : d.Attempts) attempts.push_back(AttemptJson(a));
    j["attempts"] = std::move(attempts);
  }
  if (!d.ChildTraceIDs.empty()) j["child_trace_ids"] = Strings(d.ChildTraceIDs);
  return j;
}

J AuditListJson(const audit::ListResult& r) {
  J j = J::object();
  J traces = J::array();
  for (const auto& t : r.Traces) traces.push_back(AuditSummaryJson(t));
  j["traces"] = std::move(traces);
  Str(j, "next_cursor", r.NextCursor);
  j["availability"] = AvailabilityJson(r.Availability);
  return j;
}

}  // namespace kivo::host
