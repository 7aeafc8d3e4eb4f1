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
  // The newest stored background period of the window; for a window ending
  // now the tracker's own (open or just finished) one stands over it. A
  // failed read leaves the window out.
  out.perf.background_window.reset();
  if (auto bg = backgroundPerfHistory(ctx, since, until, 1); bg && !bg->sessions.empty()) {
    out.perf.background_window = std::move(bg->sessions.front());
  }
  if (out.perf.window != "custom") {
    if (auto live = perf_->BackgroundWindow(out.perf.generated_ms, procmetrics::BackgroundView::kKept)) {
      out.perf.background_window = std::move(live);
    }
  }
  out.availability = audit_.Availability(ctx);
  return out;
}

namespace {
constexpr int64_t kBackgroundDefaultRangeMs = 7'776'000'000;  // 90 days
}  // namespace

Result<procmetrics::BackgroundPerfHistory> Engine::GetAuditBackgroundPerf(const runtime::Context& ctx,
                                                                          const AuditBackgroundPerfQuery& q) {
  if (q.Limit < 0 || q.Limit > procmetrics::kBackgroundHistoryLimit) {
    return Fail(NewErr(kInvalidArgument, "invalid background performance limit"));
  }
  if (q.SinceMs < 0 || q.UntilMs < 0 || (q.SinceMs == 0) != (q.UntilMs == 0) || q.UntilMs < q.SinceMs) {
    return Fail(NewErr(kInvalidArgument, "invalid performance time range"));
  }
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  if (!audit_.present() && q.SinceMs > 0) {
    return Fail(NewErr(kUnavailable, "persistent performance history is disabled"));
  }
  int64_t since = q.SinceMs, until = q.UntilMs;
  if (since == 0) {
    until = clock_.NowMs();
    since = std::max<int64_t>(until - kBackgroundDefaultRangeMs, 0);
  }
  return backgroundPerfHistory(ctx, since, until, q.Limit);
}

Result<procmetrics::BackgroundPerfHistory> Engine::backgroundPerfHistory(const runtime::Context& ctx, int64_t since,
                                                                         int64_t until, int limit) {
  procmetrics::BackgroundPerfHistory out;
  if (!audit_.present()) {
    // From memory, the range not applied: the open period or the last
    // finished one, as the summary and the only session.
    if (auto w = perf_->BackgroundWindow(clock_.NowMs(), procmetrics::BackgroundView::kKept)) {
      out.sessions.push_back(*w);
      out.summary = std::move(w);
    }
    return out;
  }
  const auto unavailable = [] { return Fail(NewErr(kUnavailable, "background performance history is unavailable")); };
  perf_->FlushPending();
  if (auto st = audit_.Flush(ctx); !st) return unavailable();
  auto sessions = audit_.QueryPerfSessions(ctx, since, until, 0);
  if (!sessions) return unavailable();
  std::vector<procmetrics::PerfSessionRecord> stored;
  stored.reserve(sessions->size());
  for (const auto& s : *sessions) stored.push_back(FromAuditSession(s));
  auto built = procmetrics::BuildBackgroundHistory(RecorderHistorySource(audit_, ctx), stored, since, until, limit);
  if (!built) return unavailable();
  return built;
}

}  // namespace kivo::engine
