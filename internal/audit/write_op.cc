#include "internal/audit/write_op.h"

namespace kivo::audit {

const std::string& WriteOp::TraceRef() const {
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

}  // namespace kivo::audit
