// The node's diagnostics behind the local API's telemetry-controller port.
#include "app/service/internal/host/node.h"

namespace kivo::host {
namespace {

// The levels, their overrides, the telemetry state and the resource and
// Quick Panel samples are the service's observability controller's
// (Diagnostics::controller); its metrics generation keeps the samples. An
// exception report leaves the machine only through product analytics
// (cleaned, rate-limited, and discarded while analytics is off); the
// service log never holds it (its value and frames may hold text from the
// reporting program).
class NodeDiagnostics final : public server::DiagnosticsPort {
 public:
  explicit NodeDiagnostics(Node& node) : node_(node) {}

  Result<nlohmann::ordered_json> Levels() override { return observability::ToJson(Controller().Levels()); }
  Result<nlohmann::ordered_json> Telemetry() override {
    return observability::ToJson(Controller().Telemetry());
  }
  Result<nlohmann::ordered_json> SetLevel(const std::string& target, const std::string& level, int64_t seconds,
                                          bool reset) override {
    auto state = Controller().SetLevel(target, level, seconds, reset);
    if (!state) return Fail(state.error());
    return observability::ToJson(*state);
  }
  kivo::Status RecordDesktopResourceSample(const server::ResourceSample& in) override {
    observability::ResourceSample s;
    s.process_role = in.process_role;
    s.app_state = in.app_state;
    s.power_source = in.power_source.value_or("");
    s.window_seconds = in.window_seconds;
    s.cpu_seconds = in.cpu_seconds;
    s.cpu_probe_status = in.cpu_probe_status.value_or("");
    s.sleep_jumped = in.sleep_jumped.value_or(false);
    s.memory_footprint_bytes = in.memory_footprint_bytes.value_or(0);
    s.memory_probe_status = in.memory_probe_status.value_or("");
    s.managed_heap_bytes = in.managed_heap_bytes.value_or(0);
    s.wakeups = in.wakeups.value_or(0);
    s.wakeups_probe_status = in.wakeups_probe_status.value_or("");
    s.context_switches = in.context_switches.value_or(0);
    s.context_switches_probe_status = in.context_switches_probe_status.value_or("");
    return Controller().RecordDesktopResourceSample(std::move(s));
  }
  kivo::Status RecordDesktopQuickPanelSample(const server::QuickPanelSample& in) override {
    observability::QuickPanelSample s;
    s.event = in.event;
    std::pair<const char*, std::string*> at[] = {
        {"trigger", &s.trigger}, {"warmth", &s.warmth},   {"action", &s.action},   {"milestone", &s.milestone},
        {"stage", &s.stage},     {"kind", &s.kind},       {"result", &s.result},   {"code", &s.code},
        {"reason", &s.reason},   {"outcome", &s.outcome}, {"mode", &s.mode},       {"content_kind", &s.content_kind},
        {"placement_mode", &s.placement_mode},            {"placement_fallback", &s.placement_fallback}};
    for (const auto& [key, value] : in.fields) {
      for (auto& [name, field] : at) {
        if (key == name) *field = value;
      }
    }
    s.used_search = in.used_search;
    s.used_filter = in.used_filter;
    s.duration_seconds = in.duration_seconds;
    return Controller().RecordDesktopQuickPanelSample(std::move(s));
  }
  kivo::Status RecordException(const server::ExceptionReport& in) override {
    observability::ExceptionReport r;
    r.product = in.product;
    r.process_role = in.process_role;
    r.type = in.type;
    r.value = in.value;
    r.code = in.code;
    r.handled = in.handled;
    r.fingerprint = in.fingerprint;
    for (const auto& f : in.frames) {
      r.frames.push_back({f.function, f.filename, f.lineno, f.colno, f.module, f.in_app, f.platform, f.lang});
    }
    if (!in.timestamp.empty()) {
      // The route has checked the time's form; a zero time is no time.
      auto t = observability::ExceptionReportFromJson(nlohmann::json{{"timestamp", in.timestamp}}.dump());
      if (t) r.timestamp = t->timestamp;
    }
    // A closed controller answers "unavailable"; with analytics off the
    // report is dropped without error.
    auto st = Controller().RecordException(std::move(r));
    if (!st) return Unavailable();
    return Ok();
  }
  void RecoverAndReport(const std::string& product, const std::string& role,
                        const std::exception_ptr& fault) override {
    Controller().RecoverAndReport(product, role, fault);
  }

 private:
  observability::Controller& Controller() { return node_.HostDiagnostics().controller(); }
  static std::unexpected<Error> Unavailable() { return Fail(Error::New("unavailable")); }
  Node& node_;
};

}  // namespace

std::unique_ptr<server::DiagnosticsPort> NewNodeDiagnostics(Node& node) {
  return std::make_unique<NodeDiagnostics>(node);
}

}  // namespace kivo::host
