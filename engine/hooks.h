// Hooks: the engine's four optional outlets for what it does - a structured
// logger, a tracer, a diagnostics hook and a product-event hook.
//
// The host's observability component implements them; the engine only calls
// them, through the wrappers of `Hooks`. The rule for all four: a missing
// outlet costs nothing, and a failing one never disturbs the engine. Every
// call into host code is caught at this boundary (anything thrown is
// swallowed), null results are replaced by safe ones, and no wrapper returns
// an error.
//
// The engine's own log records use a fixed dotted name as their message
// ("engine.created", ...; see LogName) and carry details as attributes, so
// log readers can match on names instead of prose.
//
// Ownership: Hooks shares ownership of the outlets it was given. Thread-
// safety: Hooks is immutable after construction and its methods take no
// engine lock; they are called from many tasks at once, so the host's
// implementations must be safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/errors.h"
#include "internal/audit/records.h"
#include "internal/procmetrics/perf_history.h"
#include "internal/procmetrics/perf_tracker.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::engine {

// --- Logging ---------------------------------------------------------------

enum class LogLevel { kDebug, kInfo, kWarn, kError };

struct LogAttr {
  std::string key;
  std::variant<std::string, int64_t, bool> value;
};

// The host's structured logger.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(LogLevel level, std::string_view message, std::span<const LogAttr> attrs) = 0;
};

// Fixed log record names.
inline constexpr std::string_view kLogEngineCreated = "engine.created";
inline constexpr std::string_view kLogEngineStarted = "engine.started";
inline constexpr std::string_view kLogEngineStopped = "engine.stopped";
inline constexpr std::string_view kLogEngineClosed = "engine.closed";
inline constexpr std::string_view kLogRuntimeGenerationUnavailable = "sync.runtime_generation_unavailable";
inline constexpr std::string_view kLogPipelineFailed = "pipeline.failed";
inline constexpr std::string_view kLogPipelineCompleted = "pipeline.completed";
// Commits fail because the disk is full (once per episode).
inline constexpr std::string_view kLogHistoryDiskFull = "history.disk_full";

// The name under which Logf records a message: "engine created" ->
// "engine.created", "engine started", "engine stopped", "engine closed" alike,
// "peer runtime generation unavailable" -> "sync.runtime_generation_unavailable",
// anything else -> "pipeline.failed".
std::string_view LogName(std::string_view message);

// --- Tracing ---------------------------------------------------------------

// Span names and kinds the engine starts.
inline constexpr std::string_view kSpanObserve = "kivo.observe";
inline constexpr std::string_view kSpanCommit = "kivo.commit";
inline constexpr std::string_view kSpanAction = "kivo.action";
inline constexpr std::string_view kSpanApply = "kivo.apply";
inline constexpr std::string_view kSpanSyncSend = "kivo.sync.send";        // kind "client"
inline constexpr std::string_view kSpanSyncReceive = "kivo.sync.receive";  // kind "server"
inline constexpr std::string_view kSpanKindClient = "client";
inline constexpr std::string_view kSpanKindServer = "server";

struct TraceSpanSpec {
  std::string name;
  std::string kind;           // "", "client" or "server"
  std::string remote_parent;  // trace-parent text from another device, or ""
  std::string backend;        // sync backend kind involved
  std::string content_kind;
};

struct TraceSpanFinish {
  std::string result;
  std::string code;
  std::string backend;
  std::string content_kind;
  std::string action_category;
};

using TraceEnd = std::function<void(const TraceSpanFinish&)>;

// The host's tracer. Any result may be empty (nullopt, an empty function);
// the engine then carries on without it.
class Tracer {
 public:
  virtual ~Tracer() = default;
  // `ctx` carrying the trace of `from`.
  virtual std::optional<runtime::Context> InheritTrace(const runtime::Context& ctx,
                                                       const runtime::Context& from) = 0;
  // A context carrying the new span, and the function that ends it.
  virtual std::pair<std::optional<runtime::Context>, TraceEnd> StartSpan(const runtime::Context& ctx,
                                                                         const TraceSpanSpec& spec) = 0;
  // The trace-parent text of the span in `ctx` (to carry the trace to
  // another device), or "".
  virtual std::string TraceParent(const runtime::Context& ctx) = 0;
};

// An end function that does nothing; may be called any number of times.
const TraceEnd& NoopTraceEnd();

// --- Diagnostics and product events ---------------------------------------

struct DiagnosticRecord {
  std::string stage;
  std::string result;
  std::string backend;
  std::string content_kind;
  std::string code;
  runtime::Duration duration{};
};

// Product event names the engine emits.
inline constexpr std::string_view kProductPairingCompleted = "pairing_completed";
inline constexpr std::string_view kProductManualSendCompleted = "manual_send_completed";
inline constexpr std::string_view kProductHistoryApplied = "history_applied";

struct ProductEvent {
  std::string name;
  std::string product;
  std::string result;
  std::string code;
  std::string content_kind;
  std::string action_category;
  std::string source_kind;
};

using DiagnosticsHook = std::function<void(const runtime::Context&, const DiagnosticRecord&)>;
using ProductEventsHook = std::function<void(const runtime::Context&, const ProductEvent&)>;

// --- The engine's wrappers -------------------------------------------------

class Hooks {
 public:
  struct Outlets {
    std::shared_ptr<Logger> logger;
    std::shared_ptr<Tracer> tracer;
    DiagnosticsHook diagnostics;
    ProductEventsHook product_events;
  };

  Hooks() = default;
  explicit Hooks(Outlets outlets) : o_(std::move(outlets)) {}

  // One record under LogName(message), at `level`, with `attrs`. Without a
  // logger, nothing.
  void Logf(LogLevel level, std::string_view message, std::vector<LogAttr> attrs = {}) const noexcept;
  // One record under `name` as given, for the writers that log under their
  // own names (submission runs, the missing audit store).
  void LogNamed(LogLevel level, std::string_view name, std::vector<LogAttr> attrs = {}) const noexcept;

  // A context carrying the new span and its end function. Without a tracer,
  // or when the tracer throws, `ctx` itself and NoopTraceEnd(). The end
  // function never throws and ends the span at most once.
  std::pair<runtime::Context, TraceEnd> StartSpan(const runtime::Context& ctx, std::string_view name,
                                                  std::string_view kind = {}, std::string_view remote_parent = {},
                                                  std::string_view backend = {},
                                                  std::string_view content_kind = {}) const noexcept;

  // `ctx` carrying the trace of `from`; `ctx` itself without a tracer,
  // without `from`, or when the tracer fails.
  runtime::Context InheritTrace(const runtime::Context& ctx, const runtime::Context* from) const noexcept;

  // The trace-parent text of `ctx`'s span, or "" (no tracer, or it failed).
  std::string TraceParent(const runtime::Context& ctx) const noexcept;

  void Diagnostic(const runtime::Context& ctx, const DiagnosticRecord& rec) const noexcept;
  void Product(const runtime::Context& ctx, const ProductEvent& ev) const noexcept;

  bool has_logger() const { return o_.logger != nullptr; }
  bool has_tracer() const { return o_.tracer != nullptr; }

 private:
  Outlets o_;
};

// --- Outlets of neighbours that are not built yet ----------------------------

// The start-up trace of the observability component: Begin starts the
// phase `name` of New ("store_open", "history_open", "identity_open",
// "plugins_load", "cache_open", "startup_cleanup") and returns the function
// that ends it with the phase's error or none. Options::startup_phases;
// absent: phases are not recorded.
class StartupPhases {
 public:
  virtual ~StartupPhases() = default;
  virtual std::function<void(const std::optional<Error>&)> Begin(std::string_view name) = 0;
};

// One phase of New, ended exactly once: by End, or without error when the
// scope ends first. Never throws.
class PhaseScope {
 public:
  PhaseScope(const std::shared_ptr<StartupPhases>& phases, std::string_view name) noexcept;
  ~PhaseScope() { End(std::nullopt); }
  PhaseScope(const PhaseScope&) = delete;
  PhaseScope& operator=(const PhaseScope&) = delete;
  void End(const std::optional<Error>& err) noexcept;

 private:
  std::function<void(const std::optional<Error>&)> end_;
};

// The plug-in performance tracker of the audit instrumentation: started
// once the plug-ins are loaded (run id = engine instance, audit
// generation), told each plug-in call's execution time, stopped before the
// plug-ins close. Options::perf_tracker; absent: the process tracker
// (NewProcessPerfTracker) over the registry's live plug-ins.
class PerfTracker {
 public:
  virtual ~PerfTracker() = default;
  virtual void Start(std::string_view run_id, int64_t audit_generation) = 0;
  virtual void RecordExec(std::string_view plugin_id, runtime::Duration took) = 0;
  virtual void Stop() = 0;
  // The desktop program's role processes; false for a word that is no role,
  // the service's own role, or (unregistering) an expected pid below 0.
  // The least tracker accepts no role.
  virtual bool RegisterHostProcess(std::string_view, int) { return false; }
  virtual bool UnregisterHostProcess(std::string_view, int) { return false; }
  // A pass unless the last is under 2 s old, then the live answer over
  // `window` from memory; false: this tracker keeps no rings.
  virtual bool BuildLive(std::chrono::milliseconds, std::string_view, procmetrics::PerfResult&) { return false; }
  // The same pass on demand alone, and the tracker's side of a stored-
  // history build; false: this tracker keeps nothing.
  virtual void SampleIfStale() {}
  // Hands every measurement not yet stored to the audit store (the ticks'
  // samples wait for a batch), so a read of the stored history sees them.
  virtual void FlushPending() {}
  virtual bool HistoryNow(int64_t, procmetrics::PerfHistoryNow&) { return false; }
  // After the audit trail was cleared: nothing measured before is stored.
  virtual void ResetAfterAuditClear(int64_t) {}
  // The background period `view` names (procmetrics::PerfTracker); none:
  // this tracker keeps none.
  virtual std::optional<procmetrics::BackgroundPerfWindow> BackgroundWindow(int64_t, procmetrics::BackgroundView) {
    return std::nullopt;
  }
};
std::shared_ptr<PerfTracker> NewLeastPerfTracker();
// The tracker that samples the service, its host roles and the plug-ins
// `plugins` lists, ticking on `clock` (which must outlive it), and hands
// what it measured to `store` as the audit store's performance samples and
// to `store_sessions` as its background sessions.
std::shared_ptr<PerfTracker> NewProcessPerfTracker(runtime::Clock& clock,
                                                   std::function<std::vector<procmetrics::PerfProcessDesc>()> plugins,
                                                   std::function<void(std::vector<audit::PerfSample>&&)> store,
                                                   std::function<void(std::vector<audit::PerfSession>&&)> store_sessions = {});

}  // namespace kivo::engine
