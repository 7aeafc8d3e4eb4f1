// WriteOp: one queued change to the audit trail.
//
// The recorder's record calls build one and queue it, the batch writer
// routes it to the file holding its trace, and the operation application
// writes it. Only the payload of its kind is filled.
//
// Thread-safety: a plain value; the flush signal is shared and thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/audit/records.h"
#include "internal/runtime/signal.h"

namespace kivo::audit {

enum class OpKind : int {
  kUpsertTrace = 1,
  kUpdateTrace = 2,
  kAppendStep = 3,
  kUpsertAttempt = 4,
  kUpsertTarget = 5,
  kIncompleteMark = 6,
  kGapRecord = 7,
  kFlush = 8,
  kPerfSample = 9,
  kPerfSession = 10,
};

// The payloads. `trace_ref` is a trace id or a trace reference
// ("@trace:<g>:<id>", "@history:<g>:<id>") the batch writer resolves.
struct TraceUpdateInput {
  std::string trace_ref;
  TraceUpdate update;
};

struct StepInput {
  std::string trace_ref;
  StepRecord record;
};

struct AttemptInput {
  std::string trace_ref;
  AttemptRecord record;
};

struct TargetInput {
  std::string attempt_id;
  std::string trace_ref;
  TargetRecord record;
};

struct PerfSampleInput {
  PerfSample sample;  // Entries as stored (encoded below) and for the rollup
  std::string entries_json;  // checked for size; the entries are stored in binary
};

struct WriteOp {
  OpKind kind = OpKind::kFlush;
  int64_t generation = 0;
  // An upsert made by ResolveHistory: dropped when the history item already
  // has a trace in this generation.
  bool ensure_history = false;
  TraceSummary trace;
  TraceUpdateInput trace_update;
  StepInput step;
  AttemptInput attempt;
  TargetInput target;
  std::string trace_id;  // kIncompleteMark: a trace id or reference
  std::string reason;    // kIncompleteMark
  int64_t at_ms = 0;     // kIncompleteMark
  GapWindow gap;
  PerfSampleInput perf_sample;
  PerfSession perf_session;
  std::shared_ptr<runtime::Signal> flush_done;  // kFlush

  // The trace reference of the kind; empty for kinds without one.
  const std::string& TraceRef() const;

  // Makes a spent operation equal to a new one, for reuse. Only the payload
  // of its kind is cleared (with the fields every kind shares): an operation
  // is filled through its own kind's payload only, so the others are still
  // empty, and clearing all of them cost more than writing the record.
  void Reset();
};

}  // namespace kivo::audit
