/*
 * Picks out or clears the single payload of a queued operation, both by switching on its kind.
 * TraceRef returns a reference into the operation itself, so the text read through it changes once
 * Reset runs.
 */
#include "internal/audit/write_op.h"

namespace kivo::audit {

const std::string& WriteOp::TraceRef() const {
  // Static, so the reference returned for kinds without a trace outlives the call.
  static const std::string empty;
  switch (kind) {
    case OpKind::kUpsertTrace: return trace.TraceID;
    case OpKind::kUpdateTrace: return trace_update.trace_ref;
    case OpKind::kAppendStep: return step.trace_ref;
    case OpKind::kUpsertAttempt: return attempt.trace_ref;
    case OpKind::kUpsertTarget: return target.trace_ref;
    case OpKind::kIncompleteMark: return trace_id;
    default: return empty;
  }
}

void WriteOp::Reset() {
  switch (kind) {
    case OpKind::kUpsertTrace: trace = TraceSummary(); break;
    case OpKind::kUpdateTrace: trace_update = TraceUpdateInput(); break;
    case OpKind::kAppendStep: step = StepInput(); break;
    case OpKind::kUpsertAttempt: attempt = AttemptInput(); break;
    case OpKind::kUpsertTarget: target = TargetInput(); break;
    case OpKind::kIncompleteMark:
      trace_id.clear();
      reason.clear();
      break;
    case OpKind::kGapRecord: gap = GapWindow(); break;
    case OpKind::kPerfSample: perf_sample = PerfSampleInput(); break;
    case OpKind::kPerfSession: perf_session = PerfSession(); break;
    case OpKind::kFlush: break;
  }
  // Comes after the switch, which needs the old kind to know which payload to clear.
  kind = OpKind::kFlush;
  generation = 0;
  ensure_history = false;
  at_ms = 0;
  flush_done.reset();
}

}  // namespace kivo::audit
