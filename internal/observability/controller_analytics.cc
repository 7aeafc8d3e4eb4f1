// The controller's side of product analytics: the first enabling call,
// bringing the analytics generation in line with the configuration, and
// the entries for product events and exception reports.
#include "internal/observability/controller.h"

namespace kivo::observability {

void Controller::EnableProduct(std::string_view product) { startProduct(product, false); }
void Controller::StartProduct(std::string_view product) { startProduct(product, true); }

// The first call wins: once analytics_ready_ is set, a later call returns early, so the product
// stays as first given and app_started is sent at most once. control_ spans the whole switch,
// while mu_ covers only the flags and the copy of cfg_.
void Controller::startProduct(std::string_view product, bool send_start) {
  const std::string p = NormalizeProduct(product);
  {
    base::MutexLock ctl(control_);
    Config cfg;
    {
      base::MutexLock l(mu_);
      if (analytics_ready_ || closed_) return;
      analytics_ready_ = true;
      analytics_product_ = p;
      cfg = cfg_;
    }
    // mu_ must be released by now, because applyAnalytics takes it again itself.
    applyAnalytics(cfg);
  }
  notify();
  if (send_start) {
    UsageEvent e;
    e.name = "app_started";
    e.product = p;
    ProductEvent(std::move(e));
  }
}

// startProduct calls this with control_ held. The factory and the sink's Stop run without mu_, so
// the state is read first and written back in a second locked section.
void Controller::applyAnalytics(const Config& cfg) {
  constexpr size_t i = static_cast<size_t>(SignalId::kAnalytics);
  const bool requested = cfg.telemetry.enabled && cfg.telemetry.analytics.enabled;
  std::shared_ptr<AnalyticsSink> detached;
  bool ready = false;
  std::string product;
  {
    base::MutexLock l(mu_);
    states_[i].requested = requested;
    ready = analytics_ready_;
    product = analytics_product_;
    if (!requested && analytics_) {
      // Taking the sink out under mu_ means ProductEvent and RecordException find none from here
      // on, though a call that already copied the pointer may still use it.
      detached = std::move(analytics_);
      analytics_.reset();
      states_[i].state = "stopping";
    }
    if (!ready) {
      states_[i].state = requested ? "starting" : "disabled";
      return;
    }
    if (requested && analytics_) return;
  }
  if (!requested) {
    // Destroying the identity, the markers and the crash files is the
    // host's switch-off step; here only the generation ends, its queued
    // events counted as discarded.
    if (detached) detached->Stop(false, runtime::Context::Background());
    base::MutexLock l(mu_);
    states_[i].state = "disabled";
    states_[i].last_error_code.reset();
    return;
  }
  // This initial error stands when there is no endpoint or no factory, and so becomes the code
  // not_configured.
  Result<std::shared_ptr<AnalyticsSink>> made = Fail(Error::New("not_configured"));
  if (!endpoint_.empty() && opts_.analytics) made = opts_.analytics(*this, endpoint_, product);
  base::MutexLock l(mu_);
  if (!made || *made == nullptr) {
    const std::string text = made ? "initialization_failed" : made.error().message();
    states_[i].state = "degraded";
    // Only the two listed texts pass through; other messages are replaced, so free error text
    // never reaches the state.
    states_[i].last_error_code =
        text == "not_configured" || text == "identity_unavailable" ? text : "initialization_failed";
    return;
  }
  analytics_ = *made;
  states_[i].state = "active";
  states_[i].last_error_code.reset();
}

void Controller::ProductEvent(UsageEvent e) {
  std::shared_ptr<AnalyticsSink> a;
  std::shared_ptr<Generation> metrics;
  {
    base::MutexLock l(mu_);
    a = analytics_;
    metrics = metrics_;
  }
  // This runs before the sink check so that the metric counts without analytics. The check gets a
  // copy, which leaves e as it came for the second check below.
  if (e.name == "remote_content_applied" && e.result == "succeeded") {
    UsageEvent copy = e;
    if (metrics && CheckUsageEvent(copy)) {
      MetricRecord m;
      m.remote_application = true;
      metrics->EnqueueMetric(std::move(m));
    }
  }
  if (!a) return;
  if (!CheckUsageEvent(e)) {
    Drop(SignalId::kAnalytics, DropReason::kInvalidRecord, 1);
    return;
  }
  a->Event(e);
}

Status Controller::RecordException(ExceptionReport r) {
  std::shared_ptr<AnalyticsSink> a;
  {
    base::MutexLock l(mu_);
    if (closed_) return Fail(Error::New("unavailable"));
    a = analytics_;
  }
  // Without a sink the report is discarded and the call still succeeds; only a closed controller
  // gives an error.
  if (!a) return {};
  r = SanitizeExceptionReport(std::move(r));
  // The defaults come after sanitizing, so they also fill fields that are empty once it has run.
  if (r.product.empty()) r.product = NormalizeProduct(a->DefaultProduct());
  if (r.process_role.empty()) r.process_role = opts_.service_name == "kivo-mobile" ? "mobile" : "kivod";
  a->Exception(std::move(r));
  return {};
}

void Controller::RecoverAndReport(std::string_view product, std::string_view role, const std::exception_ptr& caught) {
  if (!caught) return;
  (void)RecordException(BuildPanicReport(product, role, caught, 1));
}

}  // namespace kivo::observability
