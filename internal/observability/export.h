// Export generations: the controller's OTLP/HTTP export of remote logs,
// metrics and traces.
//
// ExportGenerations makes the controller's GenerationFactory. Every
// generation owns its HTTP client (one per generation, so a slow endpoint
// for one signal holds up nothing else), its transport (PrivateTransport
// over that client, with the generation's four resource attributes), its
// bounded queues and one export task. Requests go to the endpoint (one
// trailing "/" removed) plus "/v1/logs", "/v1/metrics" or "/v1/traces";
// each is limited to 3 s, is never retried and never follows a redirect.
// A failed export drops its batch ("sink_failed", or "disabled_discard"
// while stopping) and is reported to the controller with the HTTP status
// of the last response.
//
// - Remote logs: a queue of 1024 records, batches of 128, exported every
//   log interval (5 s), when a batch is full and when flushed.
// - Metrics (metrics_export.cc): a queue of 1024 pipeline and sync
//   records applied to the instruments on the task; every metrics interval
//   (60 s) the health counters are taken and every series is exported,
//   cumulative (delta for the analytics-form endpoint). Each metrics
//   generation has a new sync epoch; the sync collector is asked on a
//   wake-up and every 10 s while it says observation goes on. Before each
//   export the start-up collector's attempts are recorded on the four
//   "kivo.startup." instruments.
// - Traces (traces.cc): spans sampled parent-based with root traces at the
//   trace ratio; a queue of 256 ended spans, batches of 128, every trace
//   interval (5 s).
//
// Thread-safety: EmitLog may be called from any thread; Stop once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/observability/controller.h"
#include "internal/observability/startup_measurement.h"
#include "internal/observability/transport.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::observability {

inline constexpr size_t kExportQueue = 1024;
inline constexpr size_t kLogBatch = 128;
inline constexpr std::chrono::seconds kDefaultLogInterval{5};
inline constexpr std::chrono::seconds kExportLimit{3};
inline constexpr std::chrono::seconds kDefaultMetricsInterval{60};
inline constexpr std::chrono::seconds kDefaultTraceInterval{5};
inline constexpr std::chrono::seconds kSyncRecollect{10};
inline constexpr size_t kSpanQueue = 256;
inline constexpr size_t kSpanBatch = 128;
inline constexpr std::string_view kExportScope = "kivo.observability";
inline constexpr std::string_view kExportScopeVersion = "1";
// The share of root traces that are recorded.
inline constexpr std::string_view kTraceRatio = "0.01";

struct ExportOptions {
  runtime::Clock* clock = nullptr;  // none: the system clock
  std::string service_name;         // "kivo-mobile", else the service is "kivod"
  std::string version;              // shown as "dev" unless a plain version word
  // The credential; an error or a line break fails the generation. None:
  // no credential is sent.
  std::function<Result<std::string>(const runtime::Context&)> token;
  // A new HTTP client for one generation (a single connection, no
  // redirects, no retries).
  std::function<std::shared_ptr<RoundTripper>()> client;
  runtime::Duration log_interval{0};      // 0 or less: 5 s
  runtime::Duration metrics_interval{0};  // 0 or less: 60 s
  runtime::Duration trace_interval{0};    // 0 or less: 5 s
  // The sampling ratio of root traces, as text; one that does not parse
  // or lies outside 0..1 fails the traces generation.
  std::string trace_ratio{kTraceRatio};
  // The start-up collector: takes the finished attempts and slow records
  // out of the start-up journal; asked at the start of every metrics
  // export. None: no start-up metrics.
  std::function<std::vector<StartupMeasurement>()> startup;

  // Product analytics: the profile directory (identity, markers, crash
  // files), the upload interval (0 or less: 5 s), the exception limiter's
  // cooldown (0 or less: 600 s) and hourly cap (0 or less: 20), and the
  // four-character prefix the analytics service's project key (from
  // `token`) begins with (empty: any prefix).
  std::string dir;
  runtime::Duration analytics_interval{0};
  runtime::Duration exception_cooldown{0};
  int exception_hourly_cap = 0;
  std::string analytics_key_prefix;
};

// The four resource attributes every batch carries instead of the
// exporter's own.
otlp::Attributes ExportResource(std::string_view service_name, std::string_view version);
// `endpoint` with one trailing "/" removed, followed by `path`.
std::string ExportURL(std::string_view endpoint, std::string_view path);

GenerationFactory ExportGenerations(ExportOptions opts);
// The analytics generation (analytics_generation.cc): events queue for the
// uploader (896 at most, batches of 64, one batch waiting; a batch that
// finds the slot taken fails at once), every message is reported once as
// delivered or failed, uploads go to the endpoint's origin plus "/batch/"
// through the outbound filter, limited to 3 s and never retried. Its
// daily worker first sends the crash files of earlier processes as
// exception events, then writes the daily markers and queues their
// events.
AnalyticsFactory AnalyticsGenerations(ExportOptions opts);

}  // namespace kivo::observability
