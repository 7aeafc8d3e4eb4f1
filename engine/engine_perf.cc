// The engine's performance front door: host-process registration and the
// live performance query. The tracker (hooks.h) does the measuring; this
// file checks the query and picks where the answer comes from.
#include "engine/engine.h"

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
  AuditPluginPerfResult out;
  out.perf.window = window;
  out.perf.generated_ms = clock_.NowMs();
  if (q.SinceMs > 0) {
    if (!audit_.present()) return Fail(NewErr(kUnavailable, "persistent performance history is disabled"));
    // The stored history is not kept yet, so a time range has nothing to
    // be answered from: refused rather than answered from the rings, whose
    // 85 minutes would pass for the range asked.
    return Fail(NewErr(kUnavailable, "persistent performance history is unavailable"));
  }
  // Without rings (the least tracker) the prepared, empty answer stands.
  perf_->BuildLive(d, filter, out.perf);
  if (audit_.present()) out.availability = audit_.Availability(ctx);
  return out;
}

}  // namespace kivo::engine
