// The node's diagnostics behind the local API's telemetry-controller port.
#include "app/service/internal/host/node.h"

namespace kivo::host {
namespace {

// What the node's diagnostics can answer today. The levels and the
// telemetry state are read from the configuration the node applies: no
// override is ever in force and nothing is exported from this build, so
// every export is "disabled" whatever was asked for. Level overrides and
// the sample queues belong to the telemetry controller, which this build
// does not have: those calls refuse "unavailable" rather than pretend to
// keep what nobody keeps. An exception report is written to the service log
// by type and role only (its value and frames may hold text from the
// reporting program); with nothing to export it is then done.
class NodeDiagnostics final : public server::DiagnosticsPort {
 public:
  explicit NodeDiagnostics(Node& node) : node_(node) {}

  Result<nlohmann::json> Levels() override {
    auto c = Config();
    if (!c) return Fail(c.error());
    auto level = [](const std::string& configured, const char* fallback) {
      std::string l = configured.empty() ? fallback : configured;
      return nlohmann::ordered_json{{"configured_level", l}, {"effective_level", l},
                                    {"source", "config"}, {"expires_at_ms", nullptr},
                                    {"dropped_records", 0}};
    };
    return nlohmann::json(nlohmann::ordered_json{
        {"local", level(c->logging.level, "info")},
        {"remote", level(c->telemetry.logs.level, "warn")},
        {"telemetry_enabled", false},
        {"remote_logs_enabled", false}});
  }
  Result<nlohmann::json> Telemetry() override {
    auto c = Config();
    if (!c) return Fail(c.error());
    const auto& t = c->telemetry;
    auto signal = [&](bool requested) {
      return nlohmann::ordered_json{{"requested_enabled", t.enabled && requested},
                                    {"state", "disabled"}, {"last_error_code", ""},
                                    {"dropped_records", 0}, {"export_failures", 0}};
    };
    auto analytics = signal(t.analytics.enabled);
    analytics["pending_records"] = 0;
    return nlohmann::json(nlohmann::ordered_json{
        {"configured_enabled", t.enabled}, {"effective_enabled", false},
        {"restart_required", false}, {"credential_configured", false},
        {"logs", signal(t.logs.enabled)}, {"metrics", signal(t.metrics.enabled)},
        {"analytics", analytics}, {"traces", signal(t.traces.enabled)}});
  }
  Result<nlohmann::json> SetLevel(const std::string&, const std::string&, int64_t, bool) override {
    return Unavailable();
  }
  kivo::Status RecordDesktopResourceSample(const server::ResourceSample&) override {
    return Unavailable();
  }
  kivo::Status RecordDesktopQuickPanelSample(const server::QuickPanelSample&) override {
    return Unavailable();
  }
  kivo::Status RecordException(const server::ExceptionReport& r) override {
    node_.HostDiagnostics().Log("ERROR", "exception.reported",
                            {{"type", r.type},
                             {"product", r.product.empty() ? "cli" : r.product},
                             {"process_role", r.process_role.empty() ? "kivod" : r.process_role},
                             {"handled", r.handled ? "true" : "false"}});
    return Ok();
  }

 private:
  Result<localconfig::Config> Config() {
    auto state = node_.ConfigState(runtime::Context::Background());
    if (!state) return Fail(state.error());
    return std::move(state->config);
  }
  static std::unexpected<Error> Unavailable() { return Fail(Error::New("unavailable")); }
  Node& node_;
};

}  // namespace

std::unique_ptr<server::DiagnosticsPort> NewNodeDiagnostics(Node& node) {
  return std::make_unique<NodeDiagnostics>(node);
}

}  // namespace kivo::host
