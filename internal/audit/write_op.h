// writeOp: one queued change to the audit trail.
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

enum class opKind : int {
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

struct traceUpdate {
  std::string TraceID;  // trace reference
  TraceUpdate Update;
};

struct stepInput {
  std::string TraceID;  // trace reference
  StepRecord Step;
};

struct attemptInput {
  std::string TraceID;  // trace reference
  AttemptRecord Attempt;
};

struct targetInput {
  std::string AttemptID;
  std::string TraceID;  // trace reference
  TargetRecord Target;
};

struct perfSampleWrite {
  PerfSample Sample;  // Entries left empty
  std::string entriesJSON;
};

struct writeOp {
  opKind kind = opKind::kFlush;
  int64_t generation = 0;
  bool ensureHistory = false;
  TraceSummary trace;
  kivo::audit::traceUpdate traceUpdate;
  stepInput step;
  attemptInput attempt;
  targetInput target;
  std::string traceID;
  std::string reason;
  int64_t atMs = 0;
  GapWindow gap;
  perfSampleWrite perfSample;
  PerfSession perfSession;
  std::shared_ptr<runtime::Signal> flushDone;

  // The trace reference of the kind; empty for kinds without one.
  const std::string& TraceRef() const;
};

}  // namespace kivo::audit
