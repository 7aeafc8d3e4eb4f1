/*
 * Turns the audit trail's records and the process performance results into JSON objects for the
 * node's audit port. Small converters for a step, target, attempt or process feed the larger
 * answers, and two of them are shared: the trace summary serves both list and detail, the
 * background window serves both performance answers. Nothing here keeps state or can refuse a
 * record. Keys come out in the order they are assigned, since the JSON type is the ordered one, so
 * moving a line changes the dumped text. A conditional key that is absent stands for empty, zero
 * or false.
 */
#include "app/service/internal/host/node_audit.h"
#include "internal/jsonutil/jsonutil.h"

namespace kivo::host {
namespace {

using J = nlohmann::ordered_json;

// Starts from an explicit array because a default J is null: with no strings the result is [] and
// not null.
J Strings(const std::vector<std::string>& v) {
  J out = J::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// Sequence, status and times are written even at 0, so a step that took no time shows
// "duration_ms":0 and not a missing key.
J StepJson(const audit::StepRecord& s) {
  J j = J::object();
  j["seq"] = s.Seq;
  j["stage"] = s.Stage;
  j["type"] = s.Type;
  j["status"] = s.Status;
  j["at_ms"] = s.AtMs;
  j["duration_ms"] = s.DurationMs;
  jsonutil::PutIfNotEmpty(j, "actor_id", s.ActorID);
  jsonutil::PutIfNotEmpty(j, "attempt_id", s.AttemptID);
  jsonutil::PutIfNotEmpty(j, "operation_id", s.OperationID);
  jsonutil::PutIfNotEmpty(j, "reason_code", s.ReasonCode);
  // Two checks keep "meta":{} out of the output: the step may carry no meta, or a meta that
  // converts to nothing.
  if (s.Meta) {
    J meta = audit::StepMetaToJson(*s.Meta);
    if (!meta.empty()) j["meta"] = std::move(meta);
  }
  return j;
}

// The p2p and relay outcomes are tested separately, so a target can show either, both or neither.
J TargetJson(const audit::TargetRecord& t) {
  J j = J::object();
  j["target_id"] = t.TargetID;
  j["target_kind"] = t.TargetKind;
  j["backend_id"] = t.BackendID;
  j["status"] = t.Status;
  jsonutil::PutIfNotEmpty(j, "receipt_stage", t.ReceiptStage);
  jsonutil::PutIfNotEmpty(j, "p2p_outcome", t.P2POutcome);
  jsonutil::PutIfNotEmpty(j, "relay_outcome", t.RelayOutcome);
  jsonutil::PutIfNotEmpty(j, "reason_code", t.ReasonCode);
  j["updated_ms"] = t.UpdatedMs;
  return j;
}

J AttemptJson(const audit::AttemptRecord& a) {
  J j = J::object();
  j["attempt_id"] = a.AttemptID;
  jsonutil::PutIfNotEmpty(j, "request_id", a.RequestID);
  jsonutil::PutIfNotEmpty(j, "operation_id", a.OperationID);
  j["trigger"] = a.Trigger;
  j["disposition"] = a.Disposition;
  jsonutil::PutIfNotEmpty(j, "reason_code", a.ReasonCode);
  j["started_ms"] = a.StartedMs;
  // An attempt without a finish time has no "finished_ms"; "in_flight" comes from its own flag and
  // is not derived from that time.
  jsonutil::PutIfNotZero(j, "finished_ms", a.FinishedMs);
  if (a.InFlight) j["in_flight"] = true;
  if (!a.Targets.empty()) {
    J targets = J::array();
    for (const auto& t : a.Targets) targets.push_back(TargetJson(t));
    j["targets"] = std::move(targets);
  }
  return j;
}

// Only the status is certain to be there. A record with a status of "unavailable" and every other
// field zero or empty becomes {"status":"unavailable"}, so a reader must take a missing count as
// 0.
J AvailabilityJson(const audit::Availability& a) {
  J j = J::object();
  j["status"] = a.Status;
  if (a.Degraded) j["degraded"] = true;
  jsonutil::PutIfNotZero(j, "dropped_count", a.DroppedCount);
  jsonutil::PutIfNotZero(j, "queue_depth", a.QueueDepth);
  jsonutil::PutIfNotZero(j, "queue_capacity", a.QueueCapacity);
  jsonutil::PutIfNotZero(j, "retention_days", a.RetentionDays);
  jsonutil::PutIfNotZero(j, "disk_bytes", a.DiskBytes);
  jsonutil::PutIfNotZero(j, "disk_limit_bytes", a.DiskLimitBytes);
  jsonutil::PutIfNotEmpty(j, "last_error_reason", a.LastErrorReason);
  if (!a.Gaps.empty()) {
    J gaps = J::array();
    for (const auto& g : a.Gaps) {
      // A gap's two times are written even when 0; its dropped count is per gap, apart from the
      // total above.
      J gj = J::object();
      gj["started_ms"] = g.StartedMs;
      gj["ended_ms"] = g.EndedMs;
      gj["reason"] = g.Reason;
      jsonutil::PutIfNotZero(gj, "dropped_count", g.DroppedCount);
      gaps.push_back(std::move(gj));
    }
    j["gaps"] = std::move(gaps);
  }
  return j;
}

}  // namespace

// A key added or renamed here changes the rows of a list and the "trace" member of a detail alike.
// Note that "size_bytes" stays at 0 while "item_count" disappears.
J AuditSummaryJson(const audit::TraceSummary& t) {
  J j = J::object();
  j["trace_id"] = t.TraceID;
  j["kind"] = t.Kind;
  j["origin"] = t.Origin;
  jsonutil::PutIfNotEmpty(j, "entry_type", t.EntryType);
  jsonutil::PutIfNotEmpty(j, "history_id", t.HistoryID);
  jsonutil::PutIfNotEmpty(j, "parent_trace_id", t.ParentTraceID);
  jsonutil::PutIfNotEmpty(j, "request_id", t.RequestID);
  jsonutil::PutIfNotEmpty(j, "source_app_id", t.SourceAppID);
  jsonutil::PutIfNotEmpty(j, "source_app_name", t.SourceAppName);
  jsonutil::PutIfNotEmpty(j, "source_app_platform", t.SourceAppPlatform);
  jsonutil::PutIfNotEmpty(j, "os_marker", t.OSMarker);
  jsonutil::PutIfNotEmpty(j, "content_type", t.ContentType);
  j["size_bytes"] = t.SizeBytes;
  jsonutil::PutIfNotZero(j, "item_count", t.ItemCount);
  j["impact"] = t.Impact;
  jsonutil::PutIfNotEmpty(j, "primary_reason", t.PrimaryReason);
  // The flag and its reason are written independently, so one can appear without the other.
  if (t.Incomplete) j["incomplete"] = true;
  jsonutil::PutIfNotEmpty(j, "incomplete_reason", t.IncompleteReason);
  j["created_ms"] = t.CreatedMs;
  j["updated_ms"] = t.UpdatedMs;
  // The list becomes an object because each entry is a pair that starts with a string; one entry
  // of another shape would make the whole an array. All six stages are present whatever their
  // values, and the tests count them.
  j["stages"] = J{{"capture", t.Stages.Capture}, {"processing", t.Stages.Processing}, {"commit", t.Stages.Commit},
                  {"sync", t.Stages.Sync},       {"use", t.Stages.Use},               {"end", t.Stages.End}};
  if (!t.TargetIDs.empty()) j["target_ids"] = Strings(t.TargetIDs);
  jsonutil::PutIfNotZero(j, "attempt_count", t.AttemptCount);
  jsonutil::PutIfNotZero(j, "step_count", t.StepCount);
  return j;
}

// The tests expect "parent_trace_available" as the first key, so it must be assigned before the
// trace. "steps" is an array even when there are none, whereas attempts and child ids are left out
// when empty.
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

namespace {

// "memory_supported" is written in both cases because zero memory figures are dropped: with it
// true, a missing figure is a 0; with it false, there was no support to measure by. The CPU
// figures stay even at 0.
J PerfSeriesJson(const procmetrics::PerfSeries& s) {
  J j = J::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["runtime"] = s.runtime;
  jsonutil::PutIfNotZero(j, "pid", s.pid);
  j["running"] = s.running;
  j["current_cpu_percent"] = s.current_cpu_percent;
  j["avg_cpu_percent"] = s.avg_cpu_percent;
  j["peak_cpu_percent"] = s.peak_cpu_percent;
  j["cpu_share_percent"] = s.cpu_share_percent;
  j["memory_supported"] = s.memory_supported;
  jsonutil::PutIfNotZero(j, "current_memory_bytes", s.current_memory_bytes);
  jsonutil::PutIfNotZero(j, "avg_memory_bytes", s.avg_memory_bytes);
  jsonutil::PutIfNotZero(j, "peak_memory_bytes", s.peak_memory_bytes);
  jsonutil::PutIfNotZero(j, "memory_share_percent", s.memory_share_percent);
  j["calls"] = s.calls;
  j["cpu_series"] = s.cpu_series;
  if (!s.memory_series.empty()) j["memory_series"] = s.memory_series;
  return j;
}

// A process with no activations and no memory figures ends at "memory_supported", while an average
// CPU of 0 still appears as 0.0.
J BackgroundProcessJson(const procmetrics::BackgroundPerfProcess& p) {
  J j = J::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["runtime"] = p.runtime;
  j["sample_count"] = p.sample_count;
  jsonutil::PutIfNotZero(j, "activations", p.activations);
  j["avg_cpu_percent"] = p.avg_cpu_percent;
  j["peak_cpu_percent"] = p.peak_cpu_percent;
  j["memory_supported"] = p.memory_supported;
  jsonutil::PutIfNotZero(j, "avg_memory_bytes", p.avg_memory_bytes);
  jsonutil::PutIfNotZero(j, "peak_memory_bytes", p.peak_memory_bytes);
  return j;
}

J BackgroundProcessesJson(const std::vector<procmetrics::BackgroundPerfProcess>& ps) {
  J out = J::array();
  for (const auto& p : ps) out.push_back(BackgroundProcessJson(p));
  return out;
}

}  // namespace

// Unlike the figures of a single process, the memory totals are kept at 0. The tests compare this
// object's dumped text, so both key order and the choice of optional keys matter.
J BackgroundPerfWindowJson(const procmetrics::BackgroundPerfWindow& w) {
  J j = J::object();
  j["status"] = w.status;
  j["started_at_ms"] = w.started_at_ms;
  j["ended_at_ms"] = w.ended_at_ms;
  j["duration_ms"] = w.duration_ms;
  j["sample_count"] = w.sample_count;
  j["total_avg_cpu_percent"] = w.total_avg_cpu_percent;
  j["total_peak_cpu_percent"] = w.total_peak_cpu_percent;
  j["total_avg_memory_bytes"] = w.total_avg_memory_bytes;
  j["total_peak_memory_bytes"] = w.total_peak_memory_bytes;
  j["memory_supported"] = w.memory_supported;
  j["processes"] = BackgroundProcessesJson(w.processes);
  // "processes" is [] when empty, but this second list, of the same form, is dropped.
  if (!w.on_demand.empty()) j["on_demand"] = BackgroundProcessesJson(w.on_demand);
  return j;
}

// A history with nothing in it gives {"sessions":[]}. The summary, when present, has the same
// shape as a session.
J AuditBackgroundPerfJson(const procmetrics::BackgroundPerfHistory& h) {
  J j = J::object();
  if (h.summary) j["summary"] = BackgroundPerfWindowJson(*h.summary);
  J sessions = J::array();
  for (const auto& w : h.sessions) sessions.push_back(BackgroundPerfWindowJson(w));
  j["sessions"] = std::move(sessions);
  return j;
}

// Joins two sources: the performance result and, when the caller has one, the trail's
// availability. With nullopt the "availability" key is absent, not null.
J AuditPluginPerfJson(const procmetrics::PerfResult& r, const std::optional<audit::Availability>& availability) {
  J j = J::object();
  j["window"] = r.window;
  j["sample_interval_ms"] = r.sample_interval_ms;
  jsonutil::PutIfNotZero(j, "chart_resolution_ms", r.chart_resolution_ms);
  j["generated_ms"] = r.generated_ms;
  j["timestamps_ms"] = r.timestamps_ms;
  if (!r.chart_gaps.empty()) j["chart_gaps"] = r.chart_gaps;
  if (!r.memory_chart_gaps.empty()) j["memory_chart_gaps"] = r.memory_chart_gaps;
  j["total_cpu_percent"] = r.total_cpu_percent;
  j["peak_cpu_percent"] = r.peak_cpu_percent;
  j["total_memory_bytes"] = r.total_memory_bytes;
  j["peak_memory_bytes"] = r.peak_memory_bytes;
  j["total_cpu_series"] = r.total_cpu_series;
  j["total_memory_series"] = r.total_memory_series;
  J plugins = J::array();
  for (const auto& s : r.plugins) plugins.push_back(PerfSeriesJson(s));
  j["plugins"] = std::move(plugins);
  if (r.background_window) j["background_window"] = BackgroundPerfWindowJson(*r.background_window);
  if (availability) j["availability"] = AvailabilityJson(*availability);
  return j;
}

// Availability goes with every list, which lets a reader tell an empty trail from a disabled one:
// the latter also lists no traces, but its status is "unavailable".
J AuditListJson(const audit::ListResult& r) {
  J j = J::object();
  J traces = J::array();
  for (const auto& t : r.Traces) traces.push_back(AuditSummaryJson(t));
  j["traces"] = std::move(traces);
  jsonutil::PutIfNotEmpty(j, "next_cursor", r.NextCursor);
  j["availability"] = AvailabilityJson(r.Availability);
  return j;
}

}  // namespace kivo::host
