// The audit trail a long-running service leaves behind, for the benches
// that time a start over it: finished copy trails (a trace, eight steps, an
// attempt and its target each), nothing left in flight, so the restart
// repair has nothing to mend and must not walk them. Header-only: the
// benches of several packages fill a store this way, no program ships it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/audit/recorder.h"
#include "internal/audit/records.h"
#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::audit::bench {

struct FillResult {
  double seconds = 0;   // queueing and writing them
  int64_t dropped = 0;  // records the recorder dropped (0 when all are stored)
};

// Adds `n` finished trails to the audit store in `dir` (a profile's data
// directory), flushing every few thousand traces so the queue never
// overflows.
inline Result<FillResult> FillFinishedTrails(const std::string& dir, int64_t n) {
  constexpr int64_t kChunk = 5000;  // traces queued before each flush
  RecorderOptions o;
  o.queue_len = kChunk * 11 + 16;
  o.max_disk_bytes = int64_t{16} << 30;
  auto r = Recorder::Open(dir, o);
  if (!r) return Fail(r.error());
  const int64_t g = r->Generation();
  const auto ctx = runtime::Context::Background();
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < n; ++i) {
    TraceSummary t;
    t.TraceID = NewID("trc_");
    t.Kind = "copy";
    t.Origin = "local_system";
    t.ContentType = "text";
    t.SizeBytes = 42;
    t.Stages.Capture = t.Stages.Processing = t.Stages.Commit = t.Stages.Sync = t.Stages.End = "ok";
    r->UpsertTrace(t);
    const std::string ref = r->TraceRef(g, t.TraceID);
    const std::string attempt = "att_" + t.TraceID;
    for (const char* type : {"capture.admitted", "capture.read", "processing.guard", "processing.classify",
                             "commit.stored", "sync.attempt_started", "sync.target_result", "sync.attempt_finished"}) {
      StepRecord s;
      s.Stage = std::string_view(type).substr(0, std::string_view(type).find('.'));
      s.Type = type;
      s.Status = "ok";
      if (s.Stage == "sync") s.AttemptID = attempt;
      r->AppendStep(ref, s);
    }
    AttemptRecord a;
    a.AttemptID = attempt;
    a.Disposition = "sent";
    a.InFlight = false;
    r->UpsertAttempt(ref, a);
    TargetRecord tr;
    tr.TargetID = "dev1";
    tr.BackendID = "peer";
    tr.Status = "sent";
    r->UpsertTarget(ref, attempt, tr);
    if (i % kChunk == kChunk - 1) {
      if (auto st = r->Flush(ctx); !st) return Fail(st.error());
    }
  }
  if (auto st = r->Flush(ctx); !st) return Fail(st.error());
  FillResult out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.dropped = r->Availability(ctx).DroppedCount;
  if (auto st = r->Close(); !st) return Fail(st.error());
  return out;
}

}  // namespace kivo::audit::bench
