// The tracker's performance samples in the audit store's form and back,
// and the stored history read through the audit recorder.
//
// Thread-safety: pure conversions; the source's callbacks call the
// recorder's reads, which may run on any thread.
#pragma once

#include <vector>

#include "internal/audit/recorder.h"
#include "internal/procmetrics/perf_history.h"
#include "internal/runtime/context.h"

namespace kivo::engine {

audit::PerfSample ToAuditSample(procmetrics::PerfStoredSample&& s);
// An entry claiming memory of another basis than "pss" is read as having
// none: figures of an older kind are not mixed with proportional ones.
procmetrics::PerfStoredSample FromAuditSample(const audit::PerfSample& s);
audit::PerfSession ToAuditSession(procmetrics::PerfSessionRecord&& s);
procmetrics::PerfSessionRecord FromAuditSession(const audit::PerfSession& s);

// Reads pages of 2048 samples; a cursor that does not advance ends the
// scan with an error. `rec` and `ctx` must outlive the source's use.
procmetrics::PerfHistorySource RecorderHistorySource(const audit::Recorder& rec, const runtime::Context& ctx);

}  // namespace kivo::engine
