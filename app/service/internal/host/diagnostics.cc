#include "app/service/internal/host/diagnostics.h"

#include <unistd.h>

#include <atomic>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/observability/analytics.h"
#include "internal/syncdiag/record.h"
#include "app/service/internal/host/sync_diagnostics.h"
#include "internal/observability/export.h"
#include "internal/observability/local_segments.h"
#include "internal/relayclient/http.h"
#include "internal/startuptrace/journal.h"

namespace kivo::host {
namespace {

// The structured logger's level of a level name; any other name is INFO.
int LevelOf(std::string_view level) {
  if (level == "DEBUG" || level == "debug") return observability::kLevelDebug;
  if (level == "WARN" || level == "warn") return observability::kLevelWarn;
  if (level == "ERROR" || level == "error") return observability::kLevelError;
  return observability::kLevelInfo;
}

// The configuration as the controller keeps it: an unset level is the
// default one, so the levels shown name a real word.
observability::Config ControllerConfig(const observability::Logging& logging,
                                       const observability::Telemetry& telemetry) {
  observability::Config c{logging, telemetry};
  if (c.logging.level.empty()) c.logging.level = "info";
  if (c.telemetry.logs.level.empty()) c.telemetry.logs.level = "warn";
  return c;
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
  o.export_client = [] { return NewTelemetryClient(); };
  return o;
}

namespace {

class TelemetryClient final : public observability::RoundTripper {
 public:
  explicit TelemetryClient(std::string ca_file) : ca_file_(std::move(ca_file)) {}

  Result<observability::HttpResponse> RoundTrip(const runtime::Context& ctx,
                                                const observability::HttpRequest& req) override {
    relayclient::Request r;
    r.method = req.method;
    r.url = req.url;
    for (const auto& [k, v] : req.headers) r.headers.Add(k, v);
    r.body = std::make_shared<const std::vector<uint8_t>>(req.body.begin(), req.body.end());
    relayclient::ExchangeOptions o;
    o.max_body = 4096;  // the collector's answer is read for its status only
    o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(observability::kExportLimit);
    o.connect_timeout = o.timeout;
    o.ca_file = ca_file_;
    base::MutexLock l(mu_);  // one request at a time: a single connection
    auto got = relayclient::CurlTransport()->Exchange(ctx, r, o);
    if (!got) return Fail(Error::Coded(CodeOf(got.error(), ctx), got.error().Text()));
    return observability::HttpResponse{got->status, std::move(got->body)};
  }

 private:
  static std::string CodeOf(const relayclient::Error& e, const runtime::Context& ctx) {
    if (e.diagnostic() == relayclient::kDiagTimeout) return "timeout";
    if (e.diagnostic() == relayclient::kDiagDNS) return "dns";
    if (e.diagnostic() == relayclient::kDiagTLS) return "tls";
    // The request's own limit is the context's deadline.
    if (!e.is_relay() && ctx.Deadline() && ctx.clock().Now() >= *ctx.Deadline()) return "timeout";
    return "unavailable";
  }

  const std::string ca_file_;
  base::Mutex mu_;
};

}  // namespace

std::shared_ptr<observability::RoundTripper> NewTelemetryClient(std::string ca_file) {
  return std::make_shared<TelemetryClient>(std::move(ca_file));
}

// The controller's local sink: the profile's log segments once they are
// open. Offered under the controller's lock, so it only queues.
class Diagnostics::Lines final : public observability::LineSink {
 public:
  bool Offer(std::string_view line) override {
    base::MutexLock l(mu_);
    return segments_ != nullptr && segments_->Append(line);
  }
  bool Flush(const runtime::Context& ctx) override {
    auto s = segments();
    return s == nullptr || s->Flush(ctx);
  }
  void Close() override {
    std::shared_ptr<observability::LocalSegments> s;
    {
      base::MutexLock l(mu_);
      closed_ = true;
      s = segments_;
    }
    // Outside the lock: the writer may take up to its close wait to write
    // out what is queued, and loggers must not wait for that.
    if (s) s->Close();
  }
  void Open(const std::string& profile_dir, runtime::Clock& clock) {
    auto s = std::make_shared<observability::LocalSegments>(profile_dir, clock);
    {
      base::MutexLock l(mu_);
      if (!closed_ && segments_ == nullptr) {
        segments_ = std::move(s);
        return;
      }
    }
    s->Close();
  }

 private:
  std::shared_ptr<observability::LocalSegments> segments() {
    base::MutexLock l(mu_);
    return segments_;
  }
  base::Mutex mu_;
  // Kept after Close: a late line finds it closed and is dropped there.
  std::shared_ptr<observability::LocalSegments> segments_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

Diagnostics::Diagnostics(ReleaseOptions release, const observability::Logging& logging,
                         const observability::Telemetry& telemetry, bool cli_temporary,
                         std::function<void()> changed, runtime::Clock& clock)
    : release_(std::move(release)),
      cli_temporary_(cli_temporary),
      changed_(std::move(changed)),
      clock_(clock),
      lines_(std::make_shared<Lines>()),
      interval_(release_.metrics_interval.count() > 0 ? release_.metrics_interval
                                                       : runtime::Duration(std::chrono::seconds(60))) {
  observability::Options o;
  o.clock = &clock_;
  o.config = ControllerConfig(logging, telemetry);
  o.version = release_.version;
  o.local = lines_;
  o.cli_temporary = cli_temporary_;
  // Sync records are checked by the session layer's own rules, so what
  // the metrics export counts is exactly what the protocol may report.
  o.sync_valid = [](const observability::SyncRecord& r) { return syncdiag::Valid(FromSyncRecord(r)); };
  if (release_.export_client) {
    observability::ExportOptions e;
    e.clock = &clock_;
    e.version = release_.version;
    e.metrics_interval = interval_;
    if (!release_.trace_ratio.empty()) e.trace_ratio = release_.trace_ratio;
    // The desktop program's launches, from the profile's start-up journal.
    e.startup = [holder = profile_dir_] {
      std::string dir;
      {
        base::MutexLock l(holder->mu);
        dir = holder->dir;
      }
      if (dir.empty()) return std::vector<observability::StartupMeasurement>{};
      return startuptrace::CollectStartup(dir, "desktop");
    };
    if (release_.token) {
      e.token = [token = release_.token](const runtime::Context&) -> Result<std::string> { return token(); };
    }
    e.client = release_.export_client;
    // The analytics generation is made at the first enabled product, when
    // the profile directory (identity, markers, crash files) is known.
    o.analytics = [holder = profile_dir_, e](observability::Controller& c, const std::string& endpoint,
                                             const std::string& product) {
      auto with_dir = e;
      {
        base::MutexLock l(holder->mu);
        with_dir.dir = holder->dir;
      }
      return observability::AnalyticsGenerations(std::move(with_dir))(c, endpoint, product);
    };
    o.generations = observability::ExportGenerations(std::move(e));
  }
  // Nobody can be subscribed while the diagnostics are being made: the
  // changes the controller announces count from the end of construction.
  auto announce = std::make_shared<std::atomic<bool>>(false);
  o.changed = [announce, changed = changed_] {
    if (announce->load(std::memory_order_acquire) && changed) changed();
  };
  controller_ = observability::Controller::New(std::move(o));
  announce->store(true, std::memory_order_release);
  {
    base::MutexLock l(mu_);
    logging_ = logging;
    telemetry_ = telemetry;
  }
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
  // The controller announces what it applies, so an unrelated change of
  // the configuration is applied only to retry a generation that could
  // not be made (a missing or changed endpoint cannot heal that way).
  const auto t = controller_->Telemetry();
  bool retry = false;
  for (const auto* s : {&t.logs, &t.metrics, &t.traces}) {
    retry = retry || (s->requested && s->last_error_code == "initialization_failed");
  }
  if (changed || retry) controller_->Apply(ControllerConfig(logging, telemetry));
  clearStartupJournalUnlessExported();
  clearAnalyticsUnlessOn();
}

void Diagnostics::clearStartupJournalUnlessExported() {
  bool exported = false;
  {
    base::MutexLock l(mu_);
    exported = telemetry_.enabled && telemetry_.metrics.enabled && !telemetry_.endpoint.empty();
  }
  std::string dir;
  {
    base::MutexLock l(profile_dir_->mu);
    dir = profile_dir_->dir;
  }
  // Launches are kept only for an export that will take them.
  if (!exported && !dir.empty()) startuptrace::ClearStartupJournal(dir, "desktop");
}

void Diagnostics::SetLocalOutput(std::function<void(std::string_view)> out) {
  base::MutexLock l(mu_);
  local_output_ = std::move(out);
}

void Diagnostics::OpenLocalLog(const std::string& profile_dir) {
  lines_->Open(profile_dir, clock_);
  {
    base::MutexLock l(profile_dir_->mu);
    profile_dir_->dir = profile_dir;
  }
  clearStartupJournalUnlessExported();
}

bool Diagnostics::FlushLocal(const runtime::Context& ctx) { return controller_->FlushLocal(ctx); }

void Diagnostics::Log(std::string_view level, std::string_view msg, Attrs attrs) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(attrs.size());
  for (const auto& [k, v] : attrs) fields.emplace_back(k, v);
  Log(level, msg, fields);
}

void Diagnostics::Log(std::string_view level, std::string_view msg,
                      const std::vector<std::pair<std::string, std::string>>& attrs) {
  const int lv = LevelOf(level);
  const observability::Logger logger = controller_->logger();
  // The record filter writes what may be kept to the local queue (never
  // waiting for the disk; what cannot go is counted) and hands it to a log
  // export when the remote level wants it.
  if (logger.Enabled(lv)) {
    std::vector<observability::Attr> fields;
    fields.reserve(attrs.size());
    for (const auto& [k, v] : attrs) fields.push_back(observability::Attr{k, v});
    logger.Log(lv, msg, std::move(fields));
  }
  if (!controller_->LocalEnabled(lv)) return;
  std::function<void(std::string_view)> out;
  {
    base::MutexLock l(mu_);
    out = local_output_;
  }
  nlohmann::ordered_json j;
  j["time"] = observability::FormatLogTime(clock_.Now());
  j["level"] = level;
  j["msg"] = msg;
  for (const auto& [k, v] : attrs) j[k] = v;
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
  {
    base::MutexLock l(mu_);
    if (closed_) return;
    product_ = (product == "cli" || product == "desktop" || product == "mobile") ? std::string(product) : "cli";
    product_enabled_ = true;
    if (send_start && !started_ && AnalyticsOnLocked()) {
      started_ = true;
      pending_++;
    }
  }
  if (send_start) {
    controller_->StartProduct(product);
  } else {
    controller_->EnableProduct(product);
  }
  clearAnalyticsUnlessOn();
}

void Diagnostics::clearAnalyticsUnlessOn() {
  bool off = false;
  {
    base::MutexLock l(mu_);
    off = product_enabled_ && !(telemetry_.enabled && telemetry_.analytics.enabled);
  }
  std::string dir;
  {
    base::MutexLock l(profile_dir_->mu);
    dir = profile_dir_->dir;
  }
  if (off && !dir.empty()) (void)observability::ClearAnalyticsData(dir);
}

void Diagnostics::ProductEvent(std::string_view name) {
  observability::UsageEvent e;
  e.name = std::string(name);
  ProductEvent(std::move(e));
}

void Diagnostics::DesktopStarted() {
  observability::UsageEvent e;
  e.name = "app_started";
  e.product = "desktop";
  ProductEvent(std::move(e));
}

void Diagnostics::ProductEvent(observability::UsageEvent e) {
  {
    base::MutexLock l(mu_);
    if (closed_) return;
    if (AnalyticsOnLocked()) pending_++;
    else dropped_++;
  }
  controller_->ProductEvent(std::move(e));
}

void Diagnostics::Close() {
  {
    base::MutexLock l(mu_);
    closed_ = true;
  }
  // Outside the lock: flushing and the local writer may take up to the
  // controller's close wait, and loggers must not wait for that.
  controller_->Close(runtime::Context::Background());
}

void Diagnostics::SetResourceCollector(std::shared_ptr<ResourceCollector> c) {
  {
    base::MutexLock l(mu_);
    resources_ = c;
  }
  if (!c) return controller_->SetResourceCollector(nullptr);
  controller_->SetResourceCollector([c](uint64_t epoch) { return c->Collect(epoch); });
}

std::vector<observability::ResourceSample> Diagnostics::CollectResources(uint64_t epoch) {
  std::shared_ptr<ResourceCollector> c;
  {
    base::MutexLock l(mu_);
    if (closed_) return {};
    c = resources_;
  }
  return c ? c->Collect(epoch).first : std::vector<observability::ResourceSample>{};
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
