// The engine's performance front door: host-process registration and the
// live performance query. The tracker (hooks.h) does the measuring; this
// file checks the query and picks where the answer comes from.
#include "engine/engine.h"

#include <algorithm>

#include "engine/perf_store.h"

namespace kivo::engine {

bool Engine::RegisterHostProcess(std::string_view role, int pid) { return perf_->RegisterHostProcess(role, pid); }

bool Engine::UnregisterHostProcess(std::string_view role, int expected_pid) {
  return perf_->UnregisterHostProcess(role, expected_pid);
}

Result<Engine::AuditPluginPerfResult> Engine::GetAuditPluginPerf(const runtime::Context& ctx,
                                                                 const AuditPluginPerfQuery& q) {
  // Checked before the engine is entered: a closing engine refuses a bad
  // range the same way.
  if (q.SinceMs < 0 || q.UntilMs < 0 || (q.SinceMs == 0) != (q.UntilMs == 0) ||
      (q.SinceMs > 0 && q.SinceMs > q.UntilMs)) {
    return Fail(NewErr(kInvalidArgument, "invalid performance time range"));
  }
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  auto [window, d] = procmetrics::NormalizePerfWindow(q.Window);
  const std::string filter = procmetrics::NormalizePerfRuntime(q.Runtime);
  perf_->SampleIfStale();
  AuditPluginPerfResult out;
  out.perf.window = window;
  out.perf.generated_ms = clock_.NowMs();
  if (!audit_.present()) {
    if (q.SinceMs > 0) return Fail(NewErr(kUnavailable, "persistent performance history is disabled"));
    // Without rings (the least tracker) the prepared, empty answer stands.
    perf_->BuildLive(d, filter, out.perf);
    return out;
  }
  procmetrics::PerfHistoryNow now;
  if (!perf_->HistoryNow(out.perf.generated_ms, now)) return out;
  int64_t since = out.perf.generated_ms - d.count(), until = out.perf.generated_ms;
  if (q.SinceMs > 0) {
    out.perf.window = "custom";
    since = q.SinceMs;
    until = q.UntilMs;
  }
  since = std::max<int64_t>(since, 0);
  // What the tracker handed over last must be visible to the read.
  if (auto st = audit_.Flush(ctx); !st) return Fail(NewErr(kUnavailable, "performance history is unavailable"));
  const bool include_current = out.perf.window != "custom" || until >= out.perf.generated_ms;
  if (auto st = procmetrics::BuildPerfHistory(RecorderHistorySource(audit_, ctx), now, since, until, filter,
                                              include_current, out.perf);
      !st) {
    return Fail(NewErr(kUnavailable, "performance history is unavailable"));
  }
  out.availability = audit_.Availability(ctx);
  return out;
}

}  // namespace kivo::engine
