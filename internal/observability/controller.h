// The observability controller: the one object through which a process
// logs and (in the service) exports telemetry.
//
// It owns the structured logger whose handler is the record filter
// (log_filter.h), the local line queue (the profile's log segments), two
// log levels ("local" for the segments, "remote" for the log export) each
// from the configuration and optionally replaced for 1..3600 s by an
// override, at most one export generation per exported signal, and the
// per-signal states and drop and failure counters shown as LogLevelState
// and TelemetryState.
//
// Nothing leaves the machine unless the user configured an endpoint: with
// an empty endpoint no generation is ever created. Export generations come
// from Options::generations; a build without one reports a wanted signal
// "degraded" with "initialization_failed" and sends nothing.
//
// Logging never blocks: a line is offered to the bounded local queue and a
// record to a generation without waiting; losses are counted per signal
// and drop reason.
//
// Lock order: control_ before mu_. mu_ is never held while a generation is
// created or stopped, while Changed runs, or while a record is handed to a
// generation.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include <nlohmann/json_fwd.hpp>

#include "internal/base/mutex.h"
#include "internal/observability/analytics.h"
#include "internal/observability/config.h"
#include "internal/observability/exceptions.h"
#include "internal/observability/log_filter.h"
#include "internal/observability/quick_panel.h"
#include "internal/observability/resource_samples.h"
#include "internal/observability/sync_record.h"
#include "internal/observability/vocabulary.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::observability {

inline constexpr int64_t kMaxOverrideSeconds = 3600;
inline constexpr std::chrono::seconds kCloseWait{2};
inline constexpr std::chrono::seconds kDegradedEvery{60};

// Where local lines go: a bounded queue drained by a writer that never
// makes the producer wait.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Queues one line (without its line feed); false when the queue is full.
  virtual bool Offer(std::string_view line) = 0;
  virtual bool Flush(const runtime::Context& ctx) = 0;
  // Writes what is queued, waiting at most about 2 s, and ends.
  virtual void Close() = 0;
};

// One step of a clip's road as the engine reports it for the pipeline
// metrics.
struct PipelineRecord {
  std::string stage, result, backend, content_kind, code;
  runtime::Duration duration{0};
};

// Whether `r` may be recorded; may repair its code: an unknown code becomes
// "internal", a failure without code "internal", a cancellation
// "cancelled". A success must carry no code.
bool ValidPipelineRecord(PipelineRecord& r);

// One entry of a metrics generation's queue: a remote-application mark,
// or one pipeline or sync record.
struct MetricRecord {
  bool remote_application = false;
  std::optional<PipelineRecord> pipeline;
  std::optional<SyncRecord> sync;
  std::optional<ResourceSample> resource;
  std::optional<PowerSample> power;
  std::optional<MetricKitReport> metrickit;
  std::optional<QuickPanelSample> quick_panel;
};

// The pull side of the sync metrics: given an epoch, the records of that
// epoch and whether observation goes on. Epoch 0 tells it to forget its
// observation state.
using SyncCollector = std::function<std::pair<std::vector<SyncRecord>, bool>(uint64_t epoch)>;

class TraceSink;

// One running export generation of a signal.
class Generation {
 public:
  virtual ~Generation() = default;
  // Hands one filtered record (its own copy) to the log bridge without
  // waiting.
  virtual void EmitLog(LogRecord record) = 0;
  // Whether its requests carry a credential.
  virtual bool SendsCredential() const = 0;
  // Ends the generation, flushing first when asked, within `ctx`.
  virtual void Stop(bool flush, const runtime::Context& ctx) = 0;
  // Metrics generations: queues one entry without waiting (a full queue
  // counts "queue_full" of "metrics"); the sync epoch; a sync wake-up.
  virtual void EnqueueMetric(MetricRecord) {}
  virtual uint64_t Epoch() const { return 0; }
  virtual void WakeSync() {}
  // Metrics generations: queues one resource, power or MetricKit record
  // without waiting; "unavailable" once the generation no longer takes
  // records, "resource_exhausted" (and "queue_full" of "metrics") when its
  // queue is full. Others refuse "unavailable".
  virtual Status EnqueueResource(MetricRecord) { return Fail(Error::New("unavailable")); }
  // Calls the controller's resource collector once for this generation
  // unless it already has since the collector was registered.
  virtual void PrimeResources() {}
  // Traces generations: where spans start and end.
  virtual TraceSink* Traces() { return nullptr; }
};

// Where a traced step stands: the generation it was started in and its
// span context. Opaque outside the package; carried by the caller from a
// step to its children.
struct TracePosition;
using TraceRef = std::shared_ptr<const TracePosition>;

struct SpanFinish {
  std::string result, code, backend, content_kind, action_category;
};

// A started span: the position its children start under, and the end
// operation (only its first call has an effect; safe from any thread).
struct StartedSpan {
  TraceRef position;
  std::function<void(const SpanFinish&)> end;
};

// A span started under a context: the caller's context carrying the new
// span's position (the caller's context itself when no span started) and
// its end operation; `started` tells whether there is a span at all, so a
// caller that wraps `end` can skip the wrapping for the common no-span
// case.
struct ContextSpan {
  runtime::Context ctx;
  std::function<void(const SpanFinish&)> end;
  bool started = false;
};

// The span of one explicit commit, ended with its result and code only.
struct SubmissionSpan {
  runtime::Context ctx;
  std::function<void(std::string_view result, std::string_view code)> end;
};

class Controller;

// The live product-analytics generation: anonymous usage events and
// exception reports in batches of 64, never retried.
class AnalyticsSink {
 public:
  virtual ~AnalyticsSink() = default;
  // One event that passed the allow-list: queued, or handed to its daily
  // slot ("remote_content_applied", "daily_active"); never waits.
  virtual void Event(const UsageEvent& e) = 0;
  // One cleaned report with product and role set; refused by the limiter
  // or a full pending count as "queue_full" of "analytics".
  virtual void Exception(ExceptionReport r) = 0;
  virtual std::string DefaultProduct() const = 0;
  // Messages handed to the uploader and not yet delivered or failed.
  virtual uint64_t Pending() const = 0;
  // Ends the generation: without `flush` what is queued is failed as
  // "disabled_discard", with it sent within `ctx`.
  virtual void Stop(bool flush, const runtime::Context& ctx) = 0;
};

// Creates the analytics generation of `c` for `endpoint` and the first
// enabled product. Errors: "not_configured", "identity_unavailable",
// "initialization_failed".
using AnalyticsFactory = std::function<Result<std::shared_ptr<AnalyticsSink>>(
    Controller& c, const std::string& endpoint, const std::string& product)>;

// Creates the generation of signal 1, 2 or 4 of `c` for `endpoint`; the
// generation reports to `c` and must not keep it alive.
using GenerationFactory = std::function<Result<std::shared_ptr<Generation>>(Controller& c, SignalId signal,
                                                                            const std::string& endpoint)>;

struct Options {
  runtime::Clock* clock = nullptr;  // none: the system clock
  std::string dir;                  // the profile directory; local logs in its `logs`
  Config config;                    // applied by New; its endpoint is fixed for the process
  std::string service_name;
  std::string version;
  std::function<void()> changed;    // called outside the locks when the shown state may have changed
  // Replaces the log segments of `dir` (tests, or a process without a
  // profile).
  std::shared_ptr<LineSink> local;
  GenerationFactory generations;    // none: exporting is not part of this build
  AnalyticsFactory analytics;       // none: analytics is not part of this build
  // The check of a pushed sync record (the session layer's own rules);
  // none: every pushed record is refused as "invalid_record".
  std::function<bool(const SyncRecord&)> sync_valid;
  // A temporary service started by the command line: Quick Panel samples
  // are checked and logged but not recorded as metrics.
  bool cli_temporary = false;
};

// The health counters of the controller: per signal, per drop reason and
// per failure code.
struct HealthCounters {
  std::array<std::array<uint64_t, kDropReasonCount>, kSignalCount> drops{};
  std::array<std::array<uint64_t, kFailureCodes.size()>, kSignalCount> failures{};
};

struct LevelState {
  std::string configured;                // "configured_level"
  std::string effective;                 // "effective_level"
  std::string source;                    // "source": "override" or "config"
  std::optional<int64_t> expires_at_ms;  // "expires_at_ms"
  uint64_t dropped = 0;                  // "dropped_records"
};

struct LogLevelState {
  LevelState local;                // "local"
  LevelState remote;               // "remote"
  bool telemetry_enabled = false;  // "telemetry_enabled"
  bool remote_logs_enabled = false;  // "remote_logs_enabled"
};

struct SignalState {
  bool requested = false;                       // "requested_enabled"
  std::string state = "disabled";               // "state"
  std::optional<std::string> last_error_code;   // "last_error_code"
  uint64_t dropped = 0;                         // "dropped_records"
  uint64_t failures = 0;                        // "export_failures"
};

struct AnalyticsState {
  SignalState signal;
  uint64_t pending = 0;  // "pending_records"
};

struct TelemetryState {
  bool configured = false;            // "configured_enabled"
  bool effective = false;             // "effective_enabled"
  std::vector<std::string> restart;   // "restart_required"
  bool credential = false;            // "credential_configured"
  SignalState logs;                   // "logs"
  SignalState metrics;                // "metrics"
  AnalyticsState analytics;           // "analytics"
  SignalState traces;                 // "traces"
};

nlohmann::ordered_json ToJson(const LogLevelState& s);
nlohmann::ordered_json ToJson(const SignalState& s);
nlohmann::ordered_json ToJson(const TelemetryState& s);

class Controller;

// The logger's handler: the record filter bound to one controller.
// Immutable once made; may be shared between threads.
class Handler {
 public:
  bool Enabled(int level) const;
  std::shared_ptr<const Handler> WithAttrs(const std::vector<Attr>& attrs) const;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const;
  void Handle(const LogRecord& record) const;

 private:
  friend class Controller;
  std::weak_ptr<Controller> c_;
  std::vector<std::pair<std::string, std::string>> attrs_;  // at most 7, already reduced
  bool grouped_ = false;
};

// The structured logger handed to the rest of the process.
class Logger {
 public:
  explicit Logger(std::shared_ptr<const Handler> h) : h_(std::move(h)) {}
  bool Enabled(int level) const { return h_->Enabled(level); }
  // Builds the record only when some target wants its level.
  void Log(int level, std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Info(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(kLevelInfo, msg, std::move(attrs)); }
  void Warn(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(kLevelWarn, msg, std::move(attrs)); }
  Logger With(const std::vector<Attr>& attrs) const { return Logger(h_->WithAttrs(attrs)); }
  Logger WithGroup(std::string_view name) const { return Logger(h_->WithGroup(name)); }
  const Handler& handler() const { return *h_; }

 private:
  std::shared_ptr<const Handler> h_;
};

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  // The local-only controller: logs locally, exports nothing until a
  // configuration is applied.
  static std::shared_ptr<Controller> NewLocal(Options opts);
  // The local-only controller with opts.config applied at once.
  static std::shared_ptr<Controller> New(Options opts);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  void Apply(const Config& cfg) EXCLUDES(control_, mu_);
  // Stops the generations (flushing) and the local writer, waiting about
  // 2 s at most in all; a second call does nothing.
  void Close(const runtime::Context& ctx) EXCLUDES(control_, mu_);
  bool Closed() EXCLUDES(mu_);

  Logger logger() const;
  // Whether a line of `level` passes the effective local level now (a
  // closed controller passes none); the host mirrors exactly those lines
  // to its standard error.
  bool LocalEnabled(int level) EXCLUDES(mu_);
  LogLevelState Levels() EXCLUDES(mu_);
  // target "local" or "remote"; unless `reset`, a level word and 1..3600 s.
  Result<LogLevelState> SetLevel(std::string_view target, std::string_view level, int64_t seconds, bool reset)
      EXCLUDES(control_, mu_);
  bool FlushLocal(const runtime::Context& ctx);

  TelemetryState Telemetry() EXCLUDES(mu_);
  void Drop(SignalId signal, DropReason reason, uint64_t count) EXCLUDES(mu_);
  // The outcome of one export attempt of `signal`; `gen_ctx` is the
  // generation's context (an ended one records nothing), `status` the HTTP
  // status of the last response (0: none).
  void Exported(SignalId signal, const Status& result, const runtime::Context& gen_ctx, int status)
      EXCLUDES(mu_);
  // Debug lines of the peer session layer, written only while the
  // effective local level is exactly "debug" and never exported; records
  // their own checks refuse are ignored.
  void LogSyncConnection(const SyncRecord& r) EXCLUDES(mu_);
  void LogSyncTransfer(const SyncRecord& r) EXCLUDES(mu_);
  // Writes one "telemetry.degraded" line, at most once a minute.
  void LocalDegraded(std::string_view code) EXCLUDES(mu_);

  // --- metrics ---
  // One pipeline record for the metrics generation; ignored without one,
  // "invalid_record" of "metrics" when ValidPipelineRecord refuses it.
  void Record(PipelineRecord r) EXCLUDES(mu_);
  // The sync-diagnostics observer: a pushed record of the current epoch,
  // the current epoch (0: no metrics generation, or closed), a wake-up of
  // the metrics task's sync collection.
  void RecordSync(const SyncRecord& r) EXCLUDES(mu_);
  uint64_t SyncEpoch() EXCLUDES(mu_);
  void WakeSync() EXCLUDES(mu_);
  // Replaces the sync collector and wakes the metrics task.
  void SetSyncCollector(SyncCollector c) EXCLUDES(mu_);
  // Adds 1 to the remote-applications counter of the metrics generation.
  void RemoteApplication() EXCLUDES(mu_);
  // Registers the resource collector (none: removes it); a running metrics
  // generation is primed at once, on the caller's thread.
  void SetResourceCollector(ResourceCollector c) EXCLUDES(mu_);
  // A desktop role's sample ("gui", "tray" or "quick_panel", a window
  // longer than 0): "invalid_argument" (and "invalid_record" of "metrics")
  // when refused, "unavailable" once closed; otherwise queued when a
  // metrics generation exists, and accepted even when its queue is full.
  Status RecordDesktopResourceSample(ResourceSample s) EXCLUDES(mu_);
  // In-process samples: ignored without a metrics generation, otherwise
  // validated and queued.
  void RecordResourceSample(ResourceSample s) EXCLUDES(mu_);
  void RecordPowerSample(PowerSample s) EXCLUDES(mu_);
  // "unavailable" when closed or without a metrics generation,
  // "invalid_argument" for a refused report, else the queue's answer.
  Status RecordMetricKit(MetricKitReport r) EXCLUDES(mu_);
  // A Quick Panel sample: "invalid_argument" (and "invalid_record" of
  // "metrics") when refused, "unavailable" once closed; a "debug" local
  // level writes it as a "desktop.quick_panel" line; queued when a metrics
  // generation exists (never in a temporary service).
  Status RecordDesktopQuickPanelSample(QuickPanelSample s) EXCLUDES(mu_);
  // The registered resource collector and its registration count.
  std::pair<ResourceCollector, uint64_t> resourceCollector() EXCLUDES(mu_);
  // For metrics generations: a new epoch (one per generation), the
  // collector, whether a pulled record passes the session layer's check,
  // and a copy of the health counters.
  uint64_t NewSyncEpoch() EXCLUDES(mu_);
  SyncCollector syncCollector() EXCLUDES(mu_);
  bool SyncValid(const SyncRecord& r) const;
  HealthCounters Counters() EXCLUDES(mu_);

  // --- traces ---
  // Starts span `name` (one of the seven step names) under `parent` or,
  // for "kivo.sync.receive", under the trace-parent text of a peer. Without
  // an active traces generation, or for another name, no span: the parent
  // comes back with an end operation that does nothing.
  StartedSpan StartSpan(const TraceRef& parent, std::string_view name, std::string_view kind = {},
                        std::string_view remote_parent = {}, std::string_view backend = {},
                        std::string_view content_kind = {}) EXCLUDES(mu_);
  // A new trace for one explicit commit.
  StartedSpan StartSubmission() EXCLUDES(mu_);
  // The trace-parent text of a sampled span of an active generation, else "".
  static std::string TraceParent(const TraceRef& position);

  // The same on contexts, which carry a trace position under a key of this
  // package to every context made from them (the engine's trace hook):
  // StartSpan under the position `ctx` carries (a child of that span) or a
  // new trace; the position carried holds its generation weakly, so a
  // context that outlives a stopped generation keeps nothing of it alive
  // and starts no child.
  ContextSpan StartSpan(const runtime::Context& ctx, std::string_view name, std::string_view kind = {},
                        std::string_view remote_parent = {}, std::string_view backend = {},
                        std::string_view content_kind = {}) EXCLUDES(mu_);
  SubmissionSpan StartSubmission(const runtime::Context& ctx) EXCLUDES(mu_);
  // `ctx` carrying the trace position of `from`; `ctx` itself when `from`
  // carries none.
  static runtime::Context InheritTrace(const runtime::Context& ctx, const runtime::Context& from);
  static std::string TraceParent(const runtime::Context& ctx);
  // The position `ctx` carries; null when none.
  static TraceRef TraceOf(const runtime::Context& ctx);

  // --- product analytics ---
  // The first enabling call of the controller's life fixes the default
  // product ("cli", "desktop" or "mobile"; anything else "cli") and brings
  // analytics in line with the configuration; StartProduct then sends
  // "app_started" once. Later calls change nothing.
  void EnableProduct(std::string_view product) EXCLUDES(control_, mu_);
  void StartProduct(std::string_view product) EXCLUDES(control_, mu_);
  // One product event of the engine: a succeeded "remote_content_applied"
  // reaches the metrics export; with analytics live the event is checked
  // ("invalid_record" when refused) and queued or marks its day.
  void ProductEvent(UsageEvent e) EXCLUDES(mu_);
  // A report of a failure; "unavailable" only when the controller is
  // closed. With analytics off it is discarded without error.
  Status RecordException(ExceptionReport r) EXCLUDES(mu_);
  // Reports the fault `caught` (nothing without one) with the current
  // stack.
  void RecoverAndReport(std::string_view product, std::string_view role, const std::exception_ptr& caught);

  uint64_t drops(SignalId s, DropReason r) EXCLUDES(mu_);
  uint64_t failures(SignalId s, std::string_view code) EXCLUDES(mu_);

 private:
  friend class Handler;
  struct Override {
    std::string level;  // empty: none
    runtime::TimePoint deadline{};
    std::shared_ptr<runtime::Timer> timer;
  };

  explicit Controller(Options opts);
  // Clears overrides whose deadline has come; true when one did.
  bool expireLocked() REQUIRES(mu_);
  std::string effectiveLocked(size_t target) const REQUIRES(mu_);
  LevelState levelStateLocked(size_t target) const REQUIRES(mu_);
  void dropLocked(SignalId signal, DropReason reason, uint64_t count) REQUIRES(mu_);
  // Offers a line to the local queue, counting what cannot go.
  void offerLocalLocked(const std::string& line) REQUIRES(mu_);
  void onOverrideTimer(size_t target, runtime::TimePoint deadline) EXCLUDES(mu_);
  std::shared_ptr<Generation>& generationLocked(SignalId s) REQUIRES(mu_);
  void notify() const;
  void startProduct(std::string_view product, bool send_start) EXCLUDES(control_, mu_);
  void applyAnalytics(const Config& cfg) REQUIRES(control_) EXCLUDES(mu_);

  const Options opts_;
  runtime::Clock& clock_;
  const std::string endpoint_;
  std::shared_ptr<LineSink> local_;
  std::shared_ptr<const Handler> root_;

  base::Mutex control_ ACQUIRED_BEFORE(mu_);
  mutable base::Mutex mu_;
  Config cfg_ GUARDED_BY(mu_);
  bool effective_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::array<Override, 2> overrides_ GUARDED_BY(mu_);
  std::shared_ptr<Generation> logs_ GUARDED_BY(mu_);
  std::shared_ptr<Generation> metrics_ GUARDED_BY(mu_);
  std::shared_ptr<Generation> traces_ GUARDED_BY(mu_);
  std::shared_ptr<AnalyticsSink> analytics_ GUARDED_BY(mu_);
  bool analytics_ready_ GUARDED_BY(mu_) = false;
  std::string analytics_product_ GUARDED_BY(mu_);
  std::array<SignalState, kSignalCount> states_ GUARDED_BY(mu_);
  std::array<std::array<uint64_t, kDropReasonCount>, kSignalCount> drops_ GUARDED_BY(mu_){};
  std::array<std::array<uint64_t, kFailureCodes.size()>, kSignalCount> failures_ GUARDED_BY(mu_){};
  std::optional<runtime::TimePoint> last_local_error_ GUARDED_BY(mu_);
  uint64_t sync_epoch_ GUARDED_BY(mu_) = 0;
  SyncCollector sync_collector_ GUARDED_BY(mu_);
  ResourceCollector resource_collector_ GUARDED_BY(mu_);
  uint64_t resource_collector_seq_ GUARDED_BY(mu_) = 0;
};

// The failure code of one failed export: a coded error's own failure code,
// else from the HTTP status (429 rate_limited, 401 and 403 unauthorized,
// 408 and 504 timeout, other 5xx and no response unavailable), else
// "internal".
std::string_view FailureCodeOf(const Error& err, int status);

}  // namespace kivo::observability
