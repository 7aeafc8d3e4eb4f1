// The node's diagnostics behind the local API's telemetry-controller port.
#include "app/service/internal/host/node.h"

namespace kivo::host {
namespace {

// The levels, their overrides and the telemetry state are the service's
// observability controller's (Diagnostics::controller). The sample queues
// belong to the metrics export, which this build does not have: those calls
// refuse "unavailable" rather than pretend to keep what nobody keeps. An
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
  kivo::Status RecordDesktopResourceSample(const server::ResourceSample&) override {
    return Unavailable();
  }
  kivo::Status RecordDesktopQuickPanelSample(const server::QuickPanelSample&) override {
    return Unavailable();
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
