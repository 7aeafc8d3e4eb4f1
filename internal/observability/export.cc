#include "internal/observability/export.h"

#include <deque>
#include <utility>
#include <vector>

#include "internal/observability/generation_task.h"
#include "internal/observability/otlp.h"
#include "internal/observability/vocabulary.h"

namespace kivo::observability {
namespace {

class LogsGeneration final : public BatchGeneration<LogRecord> {
 public:
  explicit LogsGeneration(TaskSetup s) : BatchGeneration(std::move(s), kExportQueue, kLogBatch) {}
  ~LogsGeneration() override { Halt(); }

  void EmitLog(LogRecord record) override { Offer(std::move(record)); }

 private:
  void ExportBatch(std::vector<LogRecord>& batch, const runtime::Context& ctx) override {
    if (ctx.Done()) return;
    const Status st = Post(otlp::EncodeLogsRequest(resource_, kExportScope, kExportScopeVersion, batch), ctx);
    if (!st) Drop(Ending() ? DropReason::kDisabledDiscard : DropReason::kSinkFailed, batch.size());
    batch.clear();
    Report(st);
  }
};

}  // namespace

otlp::Attributes ExportResource(std::string_view service_name, std::string_view version) {
  return {{"service.name", service_name == "kivo-mobile" ? "kivo-mobile" : "kivod"},
          {"service.version", ValidVersion(version) ? std::string(version) : "dev"},
          {"os.type", "linux"},
          {"host.arch", "amd64"}};
}

std::string ExportURL(std::string_view endpoint, std::string_view path) {
  std::string base(endpoint);
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

GenerationFactory ExportGenerations(ExportOptions opts) {
  return [opts = std::move(opts)](Controller& c, SignalId signal,
                                  const std::string& endpoint) -> Result<std::shared_ptr<Generation>> {
    if (!opts.client) return Fail(Error::New("this build has no telemetry transport"));
    std::string credential;
    if (opts.token) {
      auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), kExportLimit);
      auto t = opts.token(ctx);
      cancel();
      if (!t) return Fail(Error::New("the telemetry credential is not available"));
      if (t->find_first_of("\r\n") != std::string::npos) return Fail(Error::New("the telemetry credential is malformed"));
      credential = std::move(*t);
    }
    const bool analytics_form = otlp::AnalyticsFormEndpoint(endpoint);
    if (analytics_form && credential.empty()) {
      // The analytics service takes nothing without its project key.
      return Fail(Error::New("not_configured"));
    }
    auto client = opts.client();
    if (!client) return Fail(Error::New("no HTTP client"));
    auto interval = [](runtime::Duration given, runtime::Duration fallback) {
      return given.count() > 0 ? given : fallback;
    };
    TaskSetup s{c,
                signal,
                opts.clock != nullptr ? *opts.clock : runtime::SystemClock(),
                std::move(client),
                ExportResource(opts.service_name, opts.version),
                {},
                std::move(credential),
                {}};
    switch (signal) {
      case SignalId::kRemoteLogs: {
        s.url = ExportURL(endpoint, "/v1/logs");
        s.interval = interval(opts.log_interval, kDefaultLogInterval);
        auto g = std::make_shared<LogsGeneration>(std::move(s));
        g->Begin();
        return std::shared_ptr<Generation>(g);
      }
      case SignalId::kMetrics:
        s.url = ExportURL(endpoint, "/v1/metrics");
        s.interval = interval(opts.metrics_interval, kDefaultMetricsInterval);
        return NewMetricsGeneration(std::move(s), analytics_form, opts.startup);
      case SignalId::kTraces:
        s.url = ExportURL(endpoint, "/v1/traces");
        s.interval = interval(opts.trace_interval, kDefaultTraceInterval);
        return NewTracesGeneration(std::move(s), opts.trace_ratio);
      default:
        return Fail(Error::New("no export generation for this signal"));
    }
  };
}

}  // namespace kivo::observability
