#include "app/service/internal/host/diagnostics.h"

#include <unistd.h>

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kivo::host {
namespace {

int LevelRank(std::string_view level) {
  if (level == "DEBUG" || level == "debug") return 0;
  if (level == "WARN" || level == "warn") return 2;
  if (level == "ERROR" || level == "error") return 3;
  return 1;
}

std::string RFC3339Nano(runtime::TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) frac += 1'000'000'000, secs -= 1;
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string f = fmt::format("{:09}", frac);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return f.empty() ? fmt::format("{}Z", buf) : fmt::format("{}.{}Z", buf, f);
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

Diagnostics::Diagnostics(ReleaseOptions release, const observability::Logging& logging,
                         const observability::Telemetry& telemetry, bool cli_temporary,
                         std::function<void()> changed, runtime::Clock& clock)
    : release_(std::move(release)), cli_temporary_(cli_temporary), changed_(std::move(changed)), clock_(clock) {
  base::MutexLock l(mu_);
  logging_ = logging;
  telemetry_ = telemetry;
}

void Diagnostics::Apply(const observability::Logging& logging, const observability::Telemetry& telemetry) {
  bool changed = false;
  {
    base::MutexLock l(mu_);
    if (closed_) return;
    changed = !(logging_ == logging) || !(telemetry_ == telemetry);
    logging_ = logging;
    telemetry_ = telemetry;
  }
  if (changed && changed_) changed_();
}

void Diagnostics::Log(std::string_view level, std::string_view msg, Attrs attrs) {
  {
    base::MutexLock l(mu_);
    std::string configured = logging_.level.empty() ? "info" : logging_.level;
    if (LevelRank(level) < LevelRank(configured)) return;
  }
  nlohmann::ordered_json j;
  j["time"] = RFC3339Nano(clock_.Now());
  j["level"] = level;
  j["msg"] = msg;
  for (const auto& [k, v] : attrs) j[std::string(k)] = v;
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // One write per line, so lines from several threads never interleave.
  (void)!::write(2, line.data(), line.size());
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
  base::MutexLock l(mu_);
  closed_ = true;
}

void Diagnostics::SetResourceCollector(std::shared_ptr<ResourceCollector> c) {
  base::MutexLock l(mu_);
  resources_ = std::move(c);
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
