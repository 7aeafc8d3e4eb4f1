#include "app/service/internal/host/diagnostics.h"

#include <unistd.h>

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/observability/local_segments.h"

namespace kivo::host {
namespace {

int LevelRank(std::string_view level) {
  if (level == "DEBUG" || level == "debug") return 0;
  if (level == "WARN" || level == "warn") return 2;
  if (level == "ERROR" || level == "error") return 3;
  return 1;
}

}  // namespace

std::string DefaultAnalyticsEndpoint() {
  std::string base(observability::kBuiltinAnalyticsBaseURL);
  if (base.empty()) return {};
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/i";
}

ReleaseOptions MakeReleaseOptions(std::string_view version, std::string_view endpoint,
                                  std::string_view analytics_key) {
  ReleaseOptions o;
  o.version = std::string(version);
  std::string def = DefaultAnalyticsEndpoint();
  if (!def.empty() && endpoint == def && !analytics_key.empty()) {
    std::string key(analytics_key);
    o.token = [key] { return key; };
  }
  return o;
}

namespace {

class LeastMetricsSink final : public MetricsSink {
 public:
  Status ExportResources(const std::vector<nlohmann::json>&) override {
    return Fail(Error::Coded("unavailable", "the telemetry transport is not part of this build"));
  }
};

}  // namespace

std::shared_ptr<MetricsSink> NewLeastMetricsSink() { return std::make_shared<LeastMetricsSink>(); }

Diagnostics::Diagnostics(ReleaseOptions release, const observability::Logging& logging,
                         const observability::Telemetry& telemetry, bool cli_temporary,
                         std::function<void()> changed, runtime::Clock& clock)
    : release_(std::move(release)),
      cli_temporary_(cli_temporary),
      changed_(std::move(changed)),
      clock_(clock),
      interval_(release_.metrics_interval.count() > 0 ? release_.metrics_interval
                                                       : runtime::Duration(std::chrono::seconds(60))) {
  {
    base::MutexLock l(ticker_->mu);
    ticker_->self = this;
  }
  {
    base::MutexLock l(mu_);
    logging_ = logging;
    telemetry_ = telemetry;
    sink_ = NewLeastMetricsSink();
    metrics_.state = "disabled";
  }
  reconcileMetrics();
}

Diagnostics::~Diagnostics() { Close(); }

void Diagnostics::Apply(const observability::Logging& logging, const observability::Telemetry& telemetry) {
  bool changed = false;
  {
    base::MutexLock l(mu_);
    if (closed_) return;
    changed = !(logging_ == logging) || !(telemetry_ == telemetry);
    logging_ = logging;
    telemetry_ = telemetry;
  }
  reconcileMetrics();
  if (changed && changed_) changed_();
}

void Diagnostics::SetLocalOutput(std::function<void(std::string_view)> out) {
  base::MutexLock l(mu_);
  local_output_ = std::move(out);
}

void Diagnostics::OpenLocalLog(const std::string& profile_dir) {
  auto log = std::make_shared<observability::LocalSegments>(profile_dir, clock_);
  base::MutexLock l(mu_);
  if (closed_ || local_log_) {
    log->Close();
    return;
  }
  local_log_ = std::move(log);
}

bool Diagnostics::FlushLocal(const runtime::Context& ctx) {
  std::shared_ptr<observability::LocalSegments> log;
  {
    base::MutexLock l(mu_);
    log = local_log_;
  }
  return log == nullptr || log->Flush(ctx);
}

void Diagnostics::Log(std::string_view level, std::string_view msg, Attrs attrs) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(attrs.size());
  for (const auto& [k, v] : attrs) fields.emplace_back(k, v);
  Log(level, msg, fields);
}

void Diagnostics::Log(std::string_view level, std::string_view msg,
                      const std::vector<std::pair<std::string, std::string>>& attrs) {
  std::function<void(std::string_view)> out;
  std::shared_ptr<observability::LocalSegments> local;
  {
    base::MutexLock l(mu_);
    std::string configured = logging_.level.empty() ? "info" : logging_.level;
    if (LevelRank(level) < LevelRank(configured)) return;
    out = local_output_;
    local = local_log_;
  }
  nlohmann::ordered_json j;
  j["time"] = observability::FormatLogTime(clock_.Now());
  j["level"] = level;
  j["msg"] = msg;
  for (const auto& [k, v] : attrs) j[k] = v;
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Queued, never waiting for the disk; a line the writer cannot take is
  // counted there as dropped.
  if (local) (void)local->Append(line);
  line += "\n";
  // One write per line, so lines from several threads never interleave.
  (void)!::write(2, line.data(), line.size());
  if (out) out(line);
}

bool Diagnostics::AnalyticsOnLocked() const {
  return telemetry_.enabled && telemetry_.analytics.enabled && static_cast<bool>(release_.token) &&
         !product_.empty();
}

void Diagnostics::StartProduct(std::string_view product, bool send_start) {
  base::MutexLock l(mu_);
  if (closed_) return;
  product_ = (product == "cli" || product == "desktop" || product == "mobile") ? std::string(product) : "cli";
  if (!send_start || started_) return;
  if (!AnalyticsOnLocked()) return;
  started_ = true;
  pending_++;
}

void Diagnostics::ProductEvent(std::string_view) {
  base::MutexLock l(mu_);
  if (closed_) return;
  if (AnalyticsOnLocked()) pending_++;
  else dropped_++;
}

void Diagnostics::Close() {
  // Waits for an export tick in progress; none runs afterwards.
  {
    base::MutexLock t(ticker_->mu);
    ticker_->self = nullptr;
  }
  std::shared_ptr<observability::LocalSegments> local;
  {
    base::MutexLock l(mu_);
    closed_ = true;
    local = local_log_;
  }
  // Outside the lock: the writer may take up to its close wait to write out
  // what is queued, and loggers must not wait for that.
  if (local) local->Close();
}

void Diagnostics::SetResourceCollector(std::shared_ptr<ResourceCollector> c) {
  uint64_t epoch = 0;
  {
    base::MutexLock l(mu_);
    resources_ = std::move(c);
    if (resources_) epoch = metrics_.epoch;
  }
  if (epoch != 0) (void)CollectResources(epoch);
}

void Diagnostics::SetMetricsSink(std::shared_ptr<MetricsSink> sink) {
  base::MutexLock l(mu_);
  sink_ = std::move(sink);
}

MetricsExportState Diagnostics::Metrics() const {
  base::MutexLock l(mu_);
  return metrics_;
}

bool Diagnostics::MetricsWantedLocked() const {
  // An endpoint is the configuration: without one nothing could be sent.
  return !closed_ && telemetry_.enabled && telemetry_.metrics.enabled && !telemetry_.endpoint.empty();
}

void Diagnostics::reconcileMetrics() {
  uint64_t begun = 0;
  bool ended = false;
  {
    base::MutexLock l(mu_);
    const bool want = MetricsWantedLocked();
    if (want && metrics_.epoch == 0) {
      begun = ++epochs_;
      metrics_.epoch = begun;
      metrics_.state = "active";
      metrics_.last_error_code.clear();
    } else if (!want && metrics_.epoch != 0) {
      metrics_.epoch = 0;
      metrics_.state = "disabled";
      ended = true;
    }
  }
  // The collector and the clock are called without the lock: the clock's
  // timers call back into this object.
  if (begun != 0) {
    (void)CollectResources(begun);
    armMetrics(begun);
  }
  if (ended) (void)CollectResources(0);
}

void Diagnostics::armMetrics(uint64_t epoch) {
  (void)clock_.AfterFunc(interval_, [ticker = ticker_, epoch] {
    base::MutexLock l(ticker->mu);
    if (ticker->self != nullptr) ticker->self->metricsTick(epoch);
  });
}

void Diagnostics::metricsTick(uint64_t epoch) {
  std::shared_ptr<MetricsSink> sink;
  {
    base::MutexLock l(mu_);
    // A generation that ended leaves its timer to run out here.
    if (closed_ || metrics_.epoch != epoch) return;
    sink = sink_;
  }
  std::vector<nlohmann::json> samples = CollectResources(epoch);
  if (!samples.empty() && sink) {
    Status st = sink->ExportResources(samples);
    std::string code;
    bool degraded_now = false;
    {
      base::MutexLock l(mu_);
      if (metrics_.epoch == epoch) {
        if (st) {
          metrics_.exported++;
          metrics_.state = "active";
          metrics_.last_error_code.clear();
        } else {
          const Error* coded = st.error().FindCoded();
          code = coded != nullptr ? coded->code() : std::string("unavailable");
          metrics_.export_failures++;
          metrics_.last_error_code = code;
          degraded_now = metrics_.state != "degraded";
          metrics_.state = "degraded";
        }
      }
    }
    if (degraded_now) {
      Log("WARN", "telemetry.degraded", {{"signal", "metrics"}, {"code", code}});
      if (changed_) changed_();
    }
  }
  armMetrics(epoch);
}

std::vector<nlohmann::json> Diagnostics::CollectResources(uint64_t epoch) {
  std::shared_ptr<ResourceCollector> c;
  {
    base::MutexLock l(mu_);
    if (closed_) return {};
    c = resources_;
  }
  return c ? c->Collect(epoch) : std::vector<nlohmann::json>{};
}

int64_t Diagnostics::pending_events() const {
  base::MutexLock l(mu_);
  return pending_;
}

int64_t Diagnostics::dropped_events() const {
  base::MutexLock l(mu_);
  return dropped_;
}

}  // namespace kivo::host
