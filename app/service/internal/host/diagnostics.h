// Diagnostics: the service's structured log and the gate in front of
// telemetry.
//
// Every line goes through the service's observability controller
// (internal/observability): its levels ("local", from logging.level, and
// "remote", from telemetry.logs.level, each replaceable for 1..3600 s by
// an override) decide what is written, and its record filter decides what
// a line may hold: only allow-listed events with attributes that pass their
// rules reach the profile's local log segments (logs/, shared with the
// start-up log and every other process of the profile, kept for a
// diagnostics export) or a log export. Lines at or above the effective
// local level are also written, as the caller gave them, to standard
// error, which the service's console log files capture (desktop-daemon.log,
// and the daemon.log or cli-daemon.log of a service the command line
// started); callers give codes and counts there, never clipboard content.
//
// Product events are only counted, and they are counted as wanted only
// while telemetry and analytics are both switched on in config.toml and an
// analytics credential is configured; the start event is never queued
// otherwise.
//
// The metrics export generations are the controller's: while telemetry and
// its metrics signal are on and an endpoint is configured (this build
// configures none by default, so by default nothing runs), each generation
// primes the registered resource collector, asks it before every export
// and resets it (epoch 0) when metrics stop.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/service/internal/host/resource_collector.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/observability/config.h"
#include "internal/observability/controller.h"
#include "internal/observability/local_segments.h"
#include "internal/observability/transport.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::host {

// What the service program hands the node for its telemetry controller.
struct ReleaseOptions {
  std::string version;
  // The metrics export interval; 60 s when not positive.
  std::chrono::nanoseconds metrics_interval{0};
  // The analytics credential source; empty when the configured endpoint is
  // not the built-in one or the build carries no key.
  std::function<std::string()> token;
  // A new HTTP client for one telemetry export generation; none: this
  // process exports nothing (every wanted signal shows
  // "initialization_failed").
  std::function<std::shared_ptr<observability::RoundTripper>()> export_client;
  // The root-trace sampling ratio as text; empty: the build's 0.01 (tests
  // record every trace with "1").
  std::string trace_ratio;
};

// The libcurl client of one export generation: one request at a time, 3 s
// to connect and for the whole request, no redirects followed, no retries.
// A request that gets no answer fails with the code "timeout", "dns",
// "tls" or "unavailable". `ca_file` replaces the system's certificate
// authorities (tests).
std::shared_ptr<observability::RoundTripper> NewTelemetryClient(std::string ca_file = {});

// The built-in analytics endpoint ("" when the build has none) and the
// release options for a configured endpoint (with the libcurl export
// client). `analytics_key` is the build
// setting that holds the project key.
std::string DefaultAnalyticsEndpoint();
ReleaseOptions MakeReleaseOptions(std::string_view version, std::string_view endpoint,
                                  std::string_view analytics_key);

class Diagnostics {
 public:
  using Attrs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  Diagnostics(ReleaseOptions release, const observability::Logging& logging,
              const observability::Telemetry& telemetry, bool cli_temporary,
              std::function<void()> changed, runtime::Clock& clock = runtime::SystemClock());
  ~Diagnostics();
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  void Apply(const observability::Logging& logging, const observability::Telemetry& telemetry);
  // Every line written is also handed to `out` (the host's optional line
  // sink), on the writing thread; set it before the first line.
  void SetLocalOutput(std::function<void(std::string_view)> out);
  // Later lines go to the local log segments under `profile_dir` as well
  // (before it, the filter's lines are counted as dropped). Call it once,
  // before the first line.
  void OpenLocalLog(const std::string& profile_dir);
  // Puts every line logged so far on disk (LocalSegments::Flush); true
  // without a local log.
  bool FlushLocal(const runtime::Context& ctx);
  // level: "DEBUG", "INFO", "WARN" or "ERROR".
  void Log(std::string_view level, std::string_view msg, Attrs attrs = {});
  // The same with attributes made at run time (the engine's records).
  void Log(std::string_view level, std::string_view msg,
           const std::vector<std::pair<std::string, std::string>>& attrs);
  // Enables analytics for `product`; the start event only when asked and
  // telemetry is configured for it.
  void StartProduct(std::string_view product, bool send_start);
  void ProductEvent(std::string_view name);
  // One product event with its fields (the engine's, or the desktop's
  // "app_started" with product "desktop"); the controller's allow-list
  // decides what is sent.
  void ProductEvent(observability::UsageEvent e);
  // One start of the desktop program (a desktop session ready under a new
  // launch): "app_started" with product "desktop".
  void DesktopStarted();
  void Close();

  // Product events that were allowed (none can be sent from this build yet)
  // and those dropped because telemetry was off.
  int64_t pending_events() const;
  int64_t dropped_events() const;
  bool cli_temporary() const { return cli_temporary_; }
  // The service's observability controller: levels, overrides and the
  // telemetry state the local API shows.
  observability::Controller& controller() const { return *controller_; }
  std::shared_ptr<observability::Controller> shared_controller() const { return controller_; }
  // --- resources ---
  // The collector the metrics generations ask (none: removed). Installing
  // one while a generation runs primes it at once.
  void SetResourceCollector(std::shared_ptr<ResourceCollector> c);
  // What the installed collector answers for `epoch` (none without one);
  // for tests and checks of the installation.
  std::vector<observability::ResourceSample> CollectResources(uint64_t epoch);
  runtime::Duration metrics_interval() const { return interval_; }

 private:
  bool AnalyticsOnLocked() const REQUIRES(mu_);

  class Lines;
  // The profile directory once the local log is opened; read by the
  // metrics export's start-up collector.
  struct ProfileDir {
    base::Mutex mu;
    std::string dir GUARDED_BY(mu);
  };
  // Clears the desktop start-up journal unless metrics are exported.
  void clearStartupJournalUnlessExported() EXCLUDES(mu_);
  // Once a product is enabled: with analytics off, the identity, the daily
  // markers and the crash files of earlier processes are destroyed.
  void clearAnalyticsUnlessOn() EXCLUDES(mu_);

  const ReleaseOptions release_;
  const bool cli_temporary_;
  const std::function<void()> changed_;
  runtime::Clock& clock_;
  mutable base::Mutex mu_;
  observability::Logging logging_ GUARDED_BY(mu_);
  observability::Telemetry telemetry_ GUARDED_BY(mu_);
  std::string product_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool product_enabled_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  int64_t pending_ GUARDED_BY(mu_) = 0;
  int64_t dropped_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<ResourceCollector> resources_ GUARDED_BY(mu_);
  std::function<void(std::string_view)> local_output_ GUARDED_BY(mu_);
  // The controller's local line sink; kept after Close, when a late line
  // finds it closed and is dropped there.
  const std::shared_ptr<Lines> lines_;
  const std::shared_ptr<ProfileDir> profile_dir_ = std::make_shared<ProfileDir>();
  std::shared_ptr<observability::Controller> controller_;
  const runtime::Duration interval_;
};

}  // namespace kivo::host
