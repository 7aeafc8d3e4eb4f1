/*
 * Passes the engine's logs, spans, diagnostics and product events to host code, and adapts the
 * process-metrics tracker to the engine's own interface. Each outlet wrapper takes the same path:
 * return early if the outlet is empty, call it inside a try block, and fall back to a neutral
 * result if it throws. The catch-all handlers are essential because these functions are noexcept,
 * so an escaping exception would terminate the process. The tracker half does not catch: it
 * forwards calls and converts measured records to audit records on their way to the store
 * callbacks.
 */
#include "engine/hooks.h"

#include "engine/perf_store.h"

#include <atomic>

namespace kivo::engine {

// Matching is exact and case-sensitive, so "Engine created" falls through to kLogPipelineFailed.
// The returned view refers to a constant and stays valid after `message` is gone.
std::string_view LogName(std::string_view message) {
  if (message == "engine created") return kLogEngineCreated;
  if (message == "engine started") return kLogEngineStarted;
  if (message == "engine stopped") return kLogEngineStopped;
  if (message == "engine closed") return kLogEngineClosed;
  if (message == "peer runtime generation unavailable") return kLogRuntimeGenerationUnavailable;
  return kLogPipelineFailed;
}

const TraceEnd& NoopTraceEnd() {
  // Being a static local, it is initialised once even under concurrent first calls, and the
  // returned reference stays valid between calls.
  static const TraceEnd noop = [](const TraceSpanFinish&) {};
  return noop;
}

void Hooks::LogNamed(LogLevel level, std::string_view name, std::vector<LogAttr> attrs) const noexcept {
  if (!o_.logger) return;
  try {
    o_.logger->Log(level, name, attrs);
  } catch (...) {
    // A logger that fails loses its record, nothing more.
  }
}

// Only the mapped name reaches the logger. The wording of an unmatched message is lost, so details
// that matter belong in `attrs`.
void Hooks::Logf(LogLevel level, std::string_view message, std::vector<LogAttr> attrs) const noexcept {
  LogNamed(level, LogName(message), std::move(attrs));
}

std::pair<runtime::Context, TraceEnd> Hooks::StartSpan(const runtime::Context& ctx, std::string_view name,
                                                       std::string_view kind, std::string_view remote_parent,
                                                       std::string_view backend,
                                                       std::string_view content_kind) const noexcept {
  if (!o_.tracer) return {ctx, NoopTraceEnd()};
  try {
    TraceSpanSpec spec{std::string(name), std::string(kind), std::string(remote_parent), std::string(backend),
                       std::string(content_kind)};
    auto [span_ctx, end] = o_.tracer->StartSpan(ctx, spec);
    // The two results are checked independently: without a span context the caller keeps `ctx`,
    // yet a supplied end function is still wrapped and used.
    runtime::Context out = span_ctx ? std::move(*span_ctx) : ctx;
    if (!end) return {std::move(out), NoopTraceEnd()};
    // The wrapper swallows whatever the host's end function throws, and
    // ends the span once however often callers (and their error paths)
    // call it.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // TraceEnd is copyable, so the flag sits behind a shared_ptr that all copies share. The
    // exchange comes before the call: the first caller reads false and ends the span, a second
    // reads true and returns, even if the first call threw or is still running.
    TraceEnd safe = [end = std::move(end), ended](const TraceSpanFinish& fin) noexcept {
      if (ended->exchange(true)) return;
      try {
        end(fin);
      } catch (...) {
      }
    };
    return {std::move(out), std::move(safe)};
  } catch (...) {
    return {ctx, NoopTraceEnd()};
  }
}

runtime::Context Hooks::InheritTrace(const runtime::Context& ctx, const runtime::Context* from) const noexcept {
  if (!o_.tracer || from == nullptr) return ctx;
  try {
    auto out = o_.tracer->InheritTrace(ctx, *from);
    return out ? std::move(*out) : ctx;
  } catch (...) {
    return ctx;
  }
}

std::string Hooks::TraceParent(const runtime::Context& ctx) const noexcept {
  if (!o_.tracer) return {};
  try {
    return o_.tracer->TraceParent(ctx);
  } catch (...) {
    return {};
  }
}

void Hooks::Diagnostic(const runtime::Context& ctx, const DiagnosticRecord& rec) const noexcept {
  if (!o_.diagnostics) return;
  try {
    o_.diagnostics(ctx, rec);
  } catch (...) {
  }
}

void Hooks::Product(const runtime::Context& ctx, const ProductEvent& ev) const noexcept {
  if (!o_.product_events) return;
  try {
    o_.product_events(ctx, ev);
  } catch (...) {
  }
}

PhaseScope::PhaseScope(const std::shared_ptr<StartupPhases>& phases, std::string_view name) noexcept {
  if (!phases) return;
  try {
    // If Begin throws or returns an empty function, the scope stays inert and End does nothing.
    end_ = phases->Begin(name);
  } catch (...) {
    end_ = nullptr;
  }
}

void PhaseScope::End(const std::optional<Error>& err) noexcept {
  // Emptying `end_` before the call is what makes the end single: after End(err), the destructor's
  // End(nullopt) finds nothing to run, so the explicit error stands.
  auto end = std::exchange(end_, nullptr);
  if (!end) return;
  try {
    end(err);
  } catch (...) {
  }
}

namespace {

// Overrides just the three pure virtual methods; the base class defaults answer the remaining
// queries with false or nullopt.
class LeastPerfTracker final : public PerfTracker {
 public:
  void Start(std::string_view, int64_t) override {}
  void RecordExec(std::string_view, runtime::Duration) override {}
  void Stop() override {}
};

class ProcessPerfTracker final : public PerfTracker {
 public:
  explicit ProcessPerfTracker(procmetrics::PerfTrackerOptions o) : t_(std::move(o)) {}
  void Start(std::string_view run_id, int64_t audit_generation) override { t_.Start(run_id, audit_generation); }
  void RecordExec(std::string_view plugin_id, runtime::Duration took) override {
    // Passes a bare tick count, so the unit is whatever period runtime::Duration has; changing
    // that type would silently rescale the figures.
    t_.RecordExec(plugin_id, took.count());
  }
  void Stop() override { t_.Stop(); }
  bool RegisterHostProcess(std::string_view role, int pid) override { return t_.RegisterHostProcess(role, pid); }
  bool UnregisterHostProcess(std::string_view role, int expected) override {
    return t_.UnregisterHostProcess(role, expected);
  }
  bool BuildLive(std::chrono::milliseconds window, std::string_view filter, procmetrics::PerfResult& out) override {
    // Sampling must come first, so that the result built next can include a fresh pass.
    t_.SampleIfStale();
    t_.BuildResult(window, filter, out);
    return true;
  }
  void ResetAfterAuditClear(int64_t generation) override { t_.ResetAfterAuditClear(generation); }
  void SampleIfStale() override { t_.SampleIfStale(); }
  void FlushPending() override { t_.FlushPending(); }
  bool HistoryNow(int64_t generated_ms, procmetrics::PerfHistoryNow& out) override {
    out = t_.HistoryNow(generated_ms);
    return true;
  }
  std::optional<procmetrics::BackgroundPerfWindow> BackgroundWindow(int64_t generated_ms,
                                                                    procmetrics::BackgroundView view) override {
    return t_.BackgroundWindow(generated_ms, view);
  }

 private:
  procmetrics::PerfTracker t_;
};

}  // namespace

std::shared_ptr<PerfTracker> NewLeastPerfTracker() { return std::make_shared<LeastPerfTracker>(); }

std::shared_ptr<PerfTracker> NewProcessPerfTracker(runtime::Clock& clock,
                                                   std::function<std::vector<procmetrics::PerfProcessDesc>()> plugins,
                                                   std::function<void(std::vector<audit::PerfSample>&&)> store,
                                                   std::function<void(std::vector<audit::PerfSession>&&)> store_sessions) {
  procmetrics::PerfTrackerOptions o;
  o.plugins = std::move(plugins);
  o.ticker = &clock;
  // Wall times through the engine's clock, elapsed times from the system's.
  o.read_clock = [&clock] { return procmetrics::ReadPerfClocks(&clock); };
  // An empty `store` must leave `o.store` unset: a wrapper around it would look callable and throw
  // bad_function_call when used.
  if (store) {
    o.store = [store = std::move(store)](std::vector<procmetrics::PerfStoredSample>&& in) {
      std::vector<audit::PerfSample> out;
      out.reserve(in.size());
      // Records are moved one by one, keeping their order and number.
      for (auto& s : in) out.push_back(ToAuditSample(std::move(s)));
      store(std::move(out));
    };
  }
  if (store_sessions) {
    o.store_sessions = [store_sessions = std::move(store_sessions)](std::vector<procmetrics::PerfSessionRecord>&& in) {
      std::vector<audit::PerfSession> out;
      out.reserve(in.size());
      for (auto& s : in) out.push_back(ToAuditSession(std::move(s)));
      store_sessions(std::move(out));
    };
  }
  return std::make_shared<ProcessPerfTracker>(std::move(o));
}

}  // namespace kivo::engine
