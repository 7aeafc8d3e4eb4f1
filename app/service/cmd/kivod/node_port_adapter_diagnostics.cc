// The node's diagnostics behind the local API's telemetry-controller port.
#include "app/service/cmd/kivod/node_port_adapter.h"

namespace kivo::kivod {
namespace {

// What the node's diagnostics can answer today. The levels, the telemetry
// state and the sample queues belong to the telemetry controller, which
// this build does not have: those calls refuse "unavailable" rather than
// report a state nobody keeps. An exception report is written to the
// service log by type and role only (its value and frames may hold text
// from the reporting program); with nothing to export it is then done.
class NodeDiagnostics final : public server::DiagnosticsPort {
 public:
  explicit NodeDiagnostics(host::Node& node) : node_(node) {}

  Result<nlohmann::json> Levels() override { return Unavailable(); }
  Result<nlohmann::json> Telemetry() override { return Unavailable(); }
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
    node_.Diagnostics().Log("ERROR", "exception.reported",
                            {{"type", r.type},
                             {"product", r.product.empty() ? "cli" : r.product},
                             {"process_role", r.process_role.empty() ? "kivod" : r.process_role},
                             {"handled", r.handled ? "true" : "false"}});
    return Ok();
  }

 private:
  static std::unexpected<Error> Unavailable() { return Fail(Error::New("unavailable")); }
  host::Node& node_;
};

}  // namespace

std::unique_ptr<server::DiagnosticsPort> NewNodeDiagnostics(host::Node& node) {
  return std::make_unique<NodeDiagnostics>(node);
}

server::DiagnosticsPort* NodeAdapter::Diagnostics() { return diagnostics_.get(); }

}  // namespace kivo::kivod
