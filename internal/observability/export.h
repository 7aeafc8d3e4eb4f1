// Export generations: the log export of the controller over OTLP/HTTP.
//
// ExportGenerations makes the controller's GenerationFactory. A remote-logs
// generation owns its HTTP client (one per generation, so a slow endpoint
// for one generation holds up nothing else), its transport (PrivateTransport
// over that client, with the generation's four resource attributes), a
// queue of 1024 records and one export task. The task batches up to 128
// records and exports them to the endpoint's "/v1/logs" (one trailing "/"
// of the endpoint removed first) every log interval (5 s by default), when
// a batch is full and when a flush is asked for; each request is limited to
// 3 s, is never retried and never follows a redirect. A failed export
// drops its batch ("sink_failed", or "disabled_discard" while stopping) and
// is reported to the controller with the HTTP status of the last response.
// Metrics and traces generations are not part of this build: asking for
// one fails with "initialization_failed".
//
// Thread-safety: EmitLog may be called from any thread; Stop once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/observability/controller.h"
#include "internal/observability/transport.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::observability {

inline constexpr size_t kExportQueue = 1024;
inline constexpr size_t kLogBatch = 128;
inline constexpr std::chrono::seconds kDefaultLogInterval{5};
inline constexpr std::chrono::seconds kExportLimit{3};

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
  runtime::Duration log_interval{0};  // 0 or less: 5 s
};

// The four resource attributes every batch carries instead of the
// exporter's own.
otlp::Attributes ExportResource(std::string_view service_name, std::string_view version);
// `endpoint` with one trailing "/" removed, followed by `path`.
std::string ExportURL(std::string_view endpoint, std::string_view path);

GenerationFactory ExportGenerations(ExportOptions opts);

}  // namespace kivo::observability
