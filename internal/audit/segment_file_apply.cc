// Operation application: one write operation into one audit file, inside a
// transaction its caller opened and will commit or roll back.
//
// Late or repeated writes never erase what an earlier write established:
// upserts only fill or raise, receipt stages and route outcomes only move up
// their ranks, the step count is capped, and records whose parent row is
// missing are dropped without an error.
//
// An attempt or target whose parent is missing is dropped by its insert
// itself: its trace id becomes NULL, and the NOT NULL check, which SQLite
// makes before it looks for a conflicting row, skips the row under OR
// IGNORE, so neither the insert nor the update happens. A one-row VALUES
// insert needs no statement journal; the INSERT ... SELECT ... WHERE EXISTS
// form opened one on every run (it may insert several rows), which made
// these two upserts cost about twice what their rows do.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/audit/perf_rollup_rows.h"
#include "internal/audit/segment_file.h"

namespace kivo::audit {

namespace {

// The ranks receipt stages and route outcomes move up through. A stored
// value is replaced only by a value of the same or a higher rank, so a late
// or repeated write never moves a target back. The merge runs inside the
// upsert (one statement per target, no read first).
constexpr const char* kReceiptRank =
    "CASE {} WHEN 'local_written' THEN 1 WHEN 'relay_stored' THEN 2 "
    "WHEN 'remote_received' THEN 3 WHEN 'remote_discarded' THEN 3 ELSE 0 END";
constexpr const char* kOutcomeRank =
    "CASE {} WHEN 'attempted' THEN 0 WHEN 'failed' THEN 1 WHEN 'timeout' THEN 1 "
    "WHEN 'cancelled' THEN 1 WHEN 'unavailable' THEN 1 WHEN 'local_written' THEN 2 "
    "WHEN 'relay_stored' THEN 3 WHEN 'remote_received' THEN 4 WHEN 'remote_discarded' THEN 4 "
    "ELSE -1 END";

// "col = <incoming when not empty and ranked at least as high, else stored>".
std::string MergeColumn(const char* col, const char* rank) {
  const std::string in = fmt::format("excluded.{}", col);
  return fmt::format("{0} = CASE WHEN {1} <> '' AND {2} >= {3} THEN {1} ELSE {0} END", col, in,
                     fmt::format(fmt::runtime(rank), in), fmt::format(fmt::runtime(rank), col));
}

const std::string& UpsertTargetSql() {
  static const std::string sql = fmt::format(R"sql(
INSERT OR IGNORE INTO audit_targets (attempt_id, trace_id, target_id, target_kind, backend_id,
  status, receipt_stage, p2p_outcome, relay_outcome, reason_code, updated_ms)
VALUES (?1, CASE WHEN EXISTS (SELECT 1 FROM audit_attempts WHERE attempt_id = ?1 AND trace_id = ?2)
  THEN ?2 END, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)
ON CONFLICT(attempt_id, target_id, backend_id) DO UPDATE SET
  status = CASE WHEN excluded.status <> '' THEN excluded.status ELSE status END,
  {}, {}, {},
  reason_code = CASE WHEN excluded.reason_code <> '' THEN excluded.reason_code ELSE reason_code END,
  updated_ms = MAX(updated_ms, excluded.updated_ms))sql",
                                             MergeColumn("receipt_stage", kReceiptRank),
                                             MergeColumn("p2p_outcome", kOutcomeRank),
                                             MergeColumn("relay_outcome", kOutcomeRank));
  return sql;
}

constexpr std::array<std::string_view, 6> kClosingStepTypes = {
    "use.applied",         "use.apply_failed",      "use.apply_deferred",
    "use.action_finished", "sync.attempt_finished", "use.apply_invalidated"};

std::string_view StageOrUnavailable(const std::string& s) {
  return s.empty() ? std::string_view("unavailable") : std::string_view(s);
}

constexpr const char* kUpsertTrace = R"sql(
INSERT INTO audit_traces (trace_id, generation, kind, origin, entry_type, history_id,
  parent_trace_id, source_app_id, source_app_platform, os_marker, content_type, size_bytes,
  item_count, impact, primary_reason, incomplete, incomplete_reason, created_ms, updated_ms,
  stage_capture, stage_processing, stage_commit, stage_sync, stage_use, stage_end, step_count)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19,
  ?20, ?21, ?22, ?23, ?24, ?25, 0)
ON CONFLICT(trace_id) DO UPDATE SET
  history_id = CASE WHEN excluded.history_id <> '' THEN excluded.history_id ELSE history_id END,
  parent_trace_id = CASE WHEN excluded.parent_trace_id <> '' THEN excluded.parent_trace_id ELSE parent_trace_id END,
  content_type = CASE WHEN excluded.content_type <> '' THEN excluded.content_type ELSE content_type END,
  impact = CASE WHEN excluded.impact <> '' THEN excluded.impact ELSE impact END,
  primary_reason = CASE WHEN excluded.primary_reason <> '' THEN excluded.primary_reason ELSE primary_reason END,
  size_bytes = CASE WHEN excluded.size_bytes >= 0 THEN excluded.size_bytes ELSE size_bytes END,
  item_count = CASE WHEN excluded.item_count > 0 THEN excluded.item_count ELSE item_count END,
  updated_ms = MAX(updated_ms, excluded.updated_ms),
  stage_capture = CASE WHEN excluded.stage_capture NOT IN ('', 'unavailable') THEN excluded.stage_capture ELSE stage_capture END,
  stage_processing = CASE WHEN excluded.stage_processing NOT IN ('', 'unavailable') THEN excluded.stage_processing ELSE stage_processing END,
  stage_commit = CASE WHEN excluded.stage_commit NOT IN ('', 'unavailable') THEN excluded.stage_commit ELSE stage_commit END,
  stage_sync = CASE WHEN excluded.stage_sync NOT IN ('', 'unavailable') THEN excluded.stage_sync ELSE stage_sync END,
  stage_use = CASE WHEN excluded.stage_use NOT IN ('', 'unavailable') THEN excluded.stage_use ELSE stage_use END,
  stage_end = CASE WHEN excluded.stage_end NOT IN ('', 'unavailable') THEN excluded.stage_end ELSE stage_end END)sql";

// A trace update (?2 to ?14: each field set only to a non-empty value, the
// incomplete flag only raised, the first incomplete reason kept, the later
// update time) and, when ?15 is set, the step count ?16. A batch writes a
// trace's merged changes with it once (PendingTraceRows).
constexpr const char* kUpdateTraceRow = R"sql(
UPDATE audit_traces SET
  history_id = CASE WHEN ?2 <> '' THEN ?2 ELSE history_id END,
  parent_trace_id = CASE WHEN ?3 <> '' THEN ?3 ELSE parent_trace_id END,
  impact = CASE WHEN ?4 <> '' THEN ?4 ELSE impact END,
  primary_reason = CASE WHEN ?5 <> '' THEN ?5 ELSE primary_reason END,
  incomplete = CASE WHEN ?6 <> 0 THEN 1 ELSE incomplete END,
  incomplete_reason = CASE WHEN ?7 <> '' AND incomplete_reason = '' THEN ?7 ELSE incomplete_reason END,
  stage_capture = CASE WHEN ?8 <> '' THEN ?8 ELSE stage_capture END,
  stage_processing = CASE WHEN ?9 <> '' THEN ?9 ELSE stage_processing END,
  stage_commit = CASE WHEN ?10 <> '' THEN ?10 ELSE stage_commit END,
  stage_sync = CASE WHEN ?11 <> '' THEN ?11 ELSE stage_sync END,
  stage_use = CASE WHEN ?12 <> '' THEN ?12 ELSE stage_use END,
  stage_end = CASE WHEN ?13 <> '' THEN ?13 ELSE stage_end END,
  step_count = CASE WHEN ?15 <> 0 THEN ?16 ELSE step_count END,
  updated_ms = MAX(updated_ms, ?14)
WHERE trace_id = ?1)sql";

constexpr const char* kMarkIncomplete = R"sql(
UPDATE audit_traces SET
  incomplete = 1,
  incomplete_reason = CASE WHEN incomplete_reason = '' THEN ?2 ELSE incomplete_reason END,
  updated_ms = MAX(updated_ms, ?3)
WHERE trace_id = ?1)sql";

constexpr const char* kInsertStep = R"sql(
INSERT INTO audit_steps (trace_id, seq, stage, step_type, status, at_ms, duration_ms, actor_id,
  attempt_id, operation_id, reason_code, meta_json)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12))sql";

constexpr const char* kCloseInFlightSteps = R"sql(
UPDATE audit_steps SET status = 'ok'
WHERE trace_id = ?1 AND attempt_id = ?2 AND stage = ?3 AND status = 'in_flight' AND seq < ?4)sql";

constexpr const char* kStepCountUpdate = R"sql(
UPDATE audit_traces SET
  step_count = ?2,
  incomplete = CASE WHEN ?3 <> 0 THEN 1 ELSE incomplete END,
  incomplete_reason = CASE WHEN ?3 <> 0 AND incomplete_reason = '' THEN 'metadata_limit' ELSE incomplete_reason END,
  updated_ms = MAX(updated_ms, ?4)
WHERE trace_id = ?1)sql";

constexpr const char* kUpsertAttempt = R"sql(
INSERT OR IGNORE INTO audit_attempts (attempt_id, trace_id, operation_id, trigger, disposition,
  reason_code, started_ms, finished_ms, in_flight)
VALUES (?1, CASE WHEN EXISTS (SELECT 1 FROM audit_traces WHERE trace_id = ?2) THEN ?2 END,
  ?3, ?4, ?5, ?6, ?7, ?8, ?9)
ON CONFLICT(attempt_id) DO UPDATE SET
  operation_id = CASE WHEN excluded.operation_id <> '' THEN excluded.operation_id ELSE operation_id END,
  disposition = CASE WHEN excluded.disposition <> '' THEN excluded.disposition ELSE disposition END,
  reason_code = CASE WHEN excluded.reason_code <> '' THEN excluded.reason_code ELSE reason_code END,
  finished_ms = CASE WHEN excluded.finished_ms > 0 THEN excluded.finished_ms ELSE finished_ms END,
  in_flight = excluded.in_flight)sql";

// Folds `u` into the updates waiting before it, as applying both in order
// would leave the row (see PendingTraceRows).
void MergeUpdate(TraceUpdate& into, const TraceUpdate& u) {
  for (auto [to, from] : {std::pair{&into.HistoryID, &u.HistoryID}, {&into.ParentTraceID, &u.ParentTraceID},
                          {&into.Impact, &u.Impact}, {&into.PrimaryReason, &u.PrimaryReason},
                          {&into.StageCapture, &u.StageCapture}, {&into.StageProcessing, &u.StageProcessing},
                          {&into.StageCommit, &u.StageCommit}, {&into.StageSync, &u.StageSync},
                          {&into.StageUse, &u.StageUse}, {&into.StageEnd, &u.StageEnd}}) {
    if (!from->empty()) *to = *from;
  }
  into.Incomplete = into.Incomplete || u.Incomplete;
  if (into.IncompleteReason.empty()) into.IncompleteReason = u.IncompleteReason;
  into.UpdatedMs = std::max(into.UpdatedMs, u.UpdatedMs);
}

}  // namespace

// Every value bound below lives in `op` (or in a local of the function)
// until the statement has run, so texts are bound in place, not copied.
Status SegmentFile::Apply(sqlite::Conn& tx, const WriteOp& op, PendingTraceRows* rows) {
  switch (op.kind) {
    case OpKind::kUpsertTrace: return ApplyUpsertTrace(tx, op, rows);
    case OpKind::kUpdateTrace: return ApplyUpdateTrace(tx, op, rows);
    case OpKind::kAppendStep: return ApplyAppendStep(tx, op, rows);
    case OpKind::kUpsertAttempt: return ApplyUpsertAttempt(tx, op);
    case OpKind::kUpsertTarget: return ApplyUpsertTarget(tx, op);
    case OpKind::kIncompleteMark: return ApplyIncompleteMark(tx, op, rows);
    case OpKind::kGapRecord: return ApplyGap(tx, op);
    case OpKind::kPerfSample: return ApplyPerfSample(tx, op);
    case OpKind::kPerfSession: return ApplyPerfSession(tx, op);
    case OpKind::kFlush: return Ok();
  }
  return Ok();
}

Status SegmentFile::ApplyUpsertTrace(sqlite::Conn& tx, const WriteOp& op, PendingTraceRows* rows) {
  const TraceSummary& t = op.trace;
  if (t.TraceID.empty()) return Ok();
  if (auto w = WriteWaitingUpdate(tx, rows, t.TraceID); !w) return w;
  auto st = tx.Prepare(kUpsertTrace);
  if (!st) return Fail(st.error());
  st->BindAllInPlace(t.TraceID, op.generation, t.Kind, t.Origin, t.EntryType, t.HistoryID,
              t.ParentTraceID, t.SourceAppID, t.SourceAppPlatform, t.OSMarker, t.ContentType,
              t.SizeBytes, t.ItemCount, t.Impact, t.PrimaryReason, t.Incomplete,
              t.IncompleteReason, t.CreatedMs, t.UpdatedMs, StageOrUnavailable(t.Stages.Capture),
              StageOrUnavailable(t.Stages.Processing), StageOrUnavailable(t.Stages.Commit),
              StageOrUnavailable(t.Stages.Sync), StageOrUnavailable(t.Stages.Use),
              StageOrUnavailable(t.Stages.End));
  return st->Run();
}

Status SegmentFile::ApplyUpdateTrace(sqlite::Conn& tx, const WriteOp& op, PendingTraceRows* rows) {
  const auto& id = op.trace_update.trace_ref;
  const TraceUpdate& u = op.trace_update.update;
  if (id.empty()) return Ok();
  if (rows == nullptr) {
    PendingTraceRows::Row now;
    now.has_update = true;
    now.update = u;
    return WriteRow(tx, id, now, /*count=*/false);
  }
  auto it = rows->pending_.find(std::string_view(id));
  if (it == rows->pending_.end()) it = rows->pending_.try_emplace(id).first;
  PendingTraceRows::Row& row = it->second;
  if (row.has_update) {
    MergeUpdate(row.update, u);
  } else {
    row.update = u;
    row.has_update = true;
  }
  return Ok();
}

Status SegmentFile::ApplyAppendStep(sqlite::Conn& tx, const WriteOp& op, PendingTraceRows* rows) {
  const auto& id = op.step.trace_ref;
  const StepRecord& s = op.step.record;
  if (id.empty()) return Ok();
  PendingTraceRows::Row* pending = nullptr;
  if (rows != nullptr) {
    if (auto it = rows->pending_.find(std::string_view(id)); it != rows->pending_.end()) {
      pending = &it->second;
    }
  }
  int64_t count = 0;
  if (pending != nullptr && pending->counted) {
    count = pending->steps;
  } else {
    auto q = tx.Prepare("SELECT step_count FROM audit_traces WHERE trace_id = ?1");
    if (!q) return Fail(q.error());
    q->BindAllInPlace(id);
    auto row = q->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Ok();
    count = q->Int(0);
  }
  if (count >= max_steps_) {
    if (auto w = WriteWaitingUpdate(tx, rows, id); !w) return w;
    auto st = tx.Prepare(kMarkIncomplete);
    if (!st) return Fail(st.error());
    st->BindAllInPlace(id, "step_limit", s.AtMs);
    return st->Run();
  }
  std::string meta = "{}";
  bool limited = false;
  if (s.Meta) std::tie(meta, limited) = s.Meta->Encode(max_meta_bytes_);
  const int64_t seq = count + 1;
  {
    auto st = tx.Prepare(kInsertStep);
    if (!st) return Fail(st.error());
    st->BindAllInPlace(id, seq, s.Stage, s.Type, s.Status, s.AtMs, s.DurationMs, s.ActorID, s.AttemptID,
                s.OperationID, s.ReasonCode, meta);
    if (auto r = st->Run(); !r) return r;
  }
  if (!s.AttemptID.empty() &&
      std::find(kClosingStepTypes.begin(), kClosingStepTypes.end(), s.Type) !=
          kClosingStepTypes.end()) {
    auto st = tx.Prepare(kCloseInFlightSteps);
    if (!st) return Fail(st.error());
    st->BindAllInPlace(id, s.AttemptID, s.Stage, seq);
    if (auto r = st->Run(); !r) return r;
  }
  if (rows != nullptr) {
    if (pending == nullptr) pending = &rows->pending_.try_emplace(id).first->second;
    pending->counted = true;
    pending->steps = seq;
    pending->updated_ms = std::max(pending->updated_ms, s.AtMs);
    // The metadata-limit mark is written at once, after the updates
    // before it: which incomplete reason a trace keeps depends on the order
    // of the writes that set one.
    if (!limited) return Ok();
    if (auto w = WriteWaitingUpdate(tx, rows, id); !w) return w;
  }
  auto st = tx.Prepare(kStepCountUpdate);
  if (!st) return Fail(st.error());
  st->BindAllInPlace(id, seq, limited, s.AtMs);
  return st->Run();
}

Status SegmentFile::WriteRow(sqlite::Conn& tx, std::string_view id, const PendingTraceRows::Row& row, bool count) {
  static const TraceUpdate kNone;
  const TraceUpdate& u = row.has_update ? row.update : kNone;
  const bool with_count = count && row.counted;
  const int64_t updated = std::max(u.UpdatedMs, with_count ? row.updated_ms : 0);
  auto st = tx.Prepare(kUpdateTraceRow);
  if (!st) return Fail(st.error());
  st->BindAllInPlace(id, u.HistoryID, u.ParentTraceID, u.Impact, u.PrimaryReason, u.Incomplete, u.IncompleteReason,
                     u.StageCapture, u.StageProcessing, u.StageCommit, u.StageSync, u.StageUse, u.StageEnd, updated,
                     with_count, row.steps);
  return st->Run();
}

Status SegmentFile::WriteWaitingUpdate(sqlite::Conn& tx, PendingTraceRows* rows, std::string_view id) {
  if (rows == nullptr) return Ok();
  auto it = rows->pending_.find(id);
  if (it == rows->pending_.end() || !it->second.has_update) return Ok();
  if (auto st = WriteRow(tx, id, it->second, /*count=*/false); !st) return st;
  it->second.has_update = false;
  it->second.update = TraceUpdate();
  return Ok();
}

Status SegmentFile::WritePendingUpdates(sqlite::Conn& tx, PendingTraceRows& rows) {
  for (auto& [id, row] : rows.pending_) {
    if (auto st = WriteWaitingUpdate(tx, &rows, id); !st) return st;
  }
  return Ok();
}

Status SegmentFile::WritePendingRows(sqlite::Conn& tx, PendingTraceRows& rows) {
  for (const auto& [id, row] : rows.pending_) {
    if (!row.has_update && !row.counted) continue;
    if (auto st = WriteRow(tx, id, row, /*count=*/true); !st) return st;
  }
  rows.clear();
  return Ok();
}

Status SegmentFile::ApplyUpsertAttempt(sqlite::Conn& tx, const WriteOp& op) {
  const auto& id = op.attempt.trace_ref;
  const AttemptRecord& a = op.attempt.record;
  if (id.empty() || a.AttemptID.empty()) return Ok();
  auto st = tx.Prepare(kUpsertAttempt);
  if (!st) return Fail(st.error());
  st->BindAllInPlace(a.AttemptID, id, a.OperationID, a.Trigger, a.Disposition, a.ReasonCode, a.StartedMs,
              a.FinishedMs, a.InFlight);
  return st->Run();
}

Status SegmentFile::ApplyUpsertTarget(sqlite::Conn& tx, const WriteOp& op) {
  const auto& id = op.target.trace_ref;
  const auto& attempt = op.target.attempt_id;
  const TargetRecord& t = op.target.record;
  if (id.empty() || attempt.empty() || t.TargetID.empty()) return Ok();
  auto st = tx.Prepare(UpsertTargetSql());
  if (!st) return Fail(st.error());
  st->BindAllInPlace(attempt, id, t.TargetID, t.TargetKind, t.BackendID, t.Status, t.ReceiptStage,
              t.P2POutcome, t.RelayOutcome, t.ReasonCode, t.UpdatedMs);
  return st->Run();
}

Status SegmentFile::ApplyIncompleteMark(sqlite::Conn& tx, const WriteOp& op, PendingTraceRows* rows) {
  if (op.trace_id.empty()) return Ok();
  if (auto w = WriteWaitingUpdate(tx, rows, op.trace_id); !w) return w;
  auto st = tx.Prepare(kMarkIncomplete);
  if (!st) return Fail(st.error());
  st->BindAllInPlace(op.trace_id, NormalizeReason(op.reason), op.at_ms);
  return st->Run();
}

Status SegmentFile::ApplyGap(sqlite::Conn& tx, const WriteOp& op) {
  gaps_known_empty_.store(false, std::memory_order_release);
  auto st = tx.Prepare(
      "INSERT INTO audit_gaps (started_ms, ended_ms, reason, dropped_count) VALUES (?1, ?2, ?3, ?4)");
  if (!st) return Fail(st.error());
  st->BindAllInPlace(op.gap.StartedMs, op.gap.EndedMs, NormalizeReason(op.gap.Reason),
              op.gap.DroppedCount);
  return st->Run();
}

Status SegmentFile::ApplyPerfSample(sqlite::Conn& tx, const WriteOp& op) {
  const PerfSample& s = op.perf_sample.sample;
  auto st = tx.Prepare(
      "INSERT INTO audit_perf_samples (generation, run_id, seq, at_ms, elapsed_ns, "
      "go_elapsed_ns, kind, gui_absent, background_session_id, entries_json, entries_bin) VALUES (?1, ?2, "
      "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(generation, run_id, seq) DO NOTHING");
  if (!st) return Fail(st.error());
  PerfSample stored = s;
  stored.Generation = op.generation;
  const procmetrics::PerfStoredSample read = ToStoredPerfSample(stored);
  // The entries go in their binary form only (the JSON column stays empty):
  // a fifth of the bytes, so that 90 days of samples fit the store.
  const std::vector<uint8_t> bin = EncodeStoredPerfEntries(s.Entries);
  st->BindAllInPlace(op.generation, s.RunID, static_cast<int64_t>(s.Seq), s.AtMs, s.ElapsedNs,
              s.GoElapsedNs, s.Kind, s.GUIAbsent, s.BackgroundSessionID, std::string(), bin);
  if (auto r = st->Run(); !r) return r;
  if (tx.Changes() != 1) return Ok();  // already stored
  return AddPerfSampleToRollups(tx, tx.LastInsertRowid(), read);
}

Status SegmentFile::ApplyPerfSession(sqlite::Conn& tx, const WriteOp& op) {
  const PerfSession& s = op.perf_session;
  const int64_t at = s.RecordedAtMs > 0 ? s.RecordedAtMs
                                        : (s.Status == "active" ? s.StartedAtMs : s.EndedAtMs);
  auto st = tx.Prepare(
      "INSERT INTO audit_perf_sessions (generation, session_id, run_id, status, started_ms, "
      "ended_ms, duration_ms, started_elapsed_ns, ended_elapsed_ns, at_ms) VALUES (?1, ?2, ?3, "
      "?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!st) return Fail(st.error());
  st->BindAllInPlace(op.generation, s.SessionID, s.RunID, s.Status, s.StartedAtMs, s.EndedAtMs,
              s.DurationMs, s.StartedElapsedNs, s.EndedElapsedNs, at);
  return st->Run();
}

}  // namespace kivo::audit
