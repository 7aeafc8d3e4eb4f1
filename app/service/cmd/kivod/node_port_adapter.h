// NodeAdapter: the host node as the local API server's NodePort.
//
// It lives here, in the service program, because the server package must
// not depend on the host: this is the one place where both are visible.
//
// The node's own operations are passed through (status, the event stream,
// network notifications, connection refresh, the configuration state);
// each group of routes the node serves lives in node_port_adapter_<group>.cc.
// Operations the node does not offer yet (the optional sets not listed in
// Offers) fail with an
// "unsupported" refusal (501), never a made-up success. The node's own
// failures carry the HTTP status of their engine code (server::ApiErr).
//
// Ownership: borrows the node, which must outlive the adapter.
// Thread-safety: as the node's public methods: safe from any thread.
#pragma once

#include <memory>

#include "app/service/internal/host/node.h"
#include "app/service/internal/server/audit_port.h"
#include "app/service/internal/server/desktop_port.h"
#include "app/service/internal/server/devices_port.h"
#include "app/service/internal/server/headless_port.h"
#include "app/service/internal/server/history_port.h"
#include "app/service/internal/server/plugins_port.h"
#include "app/service/internal/server/service_port.h"
#include "app/service/internal/server/reply.h"

namespace kivo::kivod {

// The node's failures go out with the status of their engine code; any
// other failure becomes a plain 500 that shows no internal detail.
template <typename T>
Result<T> Api(Result<T> r) {
  if (!r) return Fail(server::ApiErr(r.error()));
  return r;
}
inline kivo::Status Api(kivo::Status st) {
  if (!st) return Fail(server::ApiErr(st.error()));
  return st;
}

// --- diagnostics ---
std::unique_ptr<server::DiagnosticsPort> NewNodeDiagnostics(host::Node& node);

class NodeAdapter final : public server::ServicePort,
                          public server::HistoryPort,
                          public server::DevicesPort,
                          public server::HeadlessPort,
                          public server::DesktopPort,
                          public server::AuditPort,
                          public server::PluginsPort {
 public:
  explicit NodeAdapter(host::Node& node) : node_(node) {}

  // --- passed through to the node ---
  Result<api::DeviceStatus> Status(const server::Ctx& ctx) override;
  server::EventSubscription Subscribe() override;
  bool Offers(server::OptionalSet set) const override;
  kivo::Status NotifyNetworkChanged(const server::Ctx& ctx) override;
  Result<api::DeviceStatus> RefreshConnections(const server::Ctx& ctx, const std::string& device_id) override;
  Result<std::pair<localconfig::State, bool>> AfterConfigReplace(const server::Ctx& ctx) override;
  Result<localconfig::State> ConfigState(const server::Ctx& ctx) override;

  // --- history --- (node_port_adapter_history.cc)
  Result<std::vector<std::string>> ListHistoryTags(const server::Ctx& ctx) override;
  Result<api::HistoryPage> ListHistory(const server::Ctx& ctx, const api::HistoryQuery& q) override;
  Result<api::HistoryItem> GetHistory(const server::Ctx& ctx, const std::string& id) override;
  Result<api::HistoryItem> UpdateHistory(const server::Ctx& ctx, const std::string& id,
                                         const api::HistoryUpdate& update) override;
  kivo::Status DeleteHistory(const server::Ctx& ctx, const std::string& id, uint64_t revision) override;
  Result<server::HistoryContent> OpenHistoryContent(const server::Ctx& ctx, const std::string& id,
                                                    int part) override;
  Result<api::FolderListing> HistoryFolder(const server::Ctx& ctx, const std::string& id) override;
  kivo::Status UseHistory(const server::Ctx& ctx, const std::string& id) override;
  Result<api::FileCacheState> FileCacheState(const server::Ctx& ctx) override;
  Result<nlohmann::json> SearchHistory(const server::Ctx& ctx, const nlohmann::json& req) override;
  Result<nlohmann::json> ListHistorySearchCandidates(const server::Ctx& ctx, const nlohmann::json& req) override;
  Result<nlohmann::json> CountHistorySearches(const server::Ctx& ctx, const nlohmann::json& req) override;
  Result<nlohmann::json> HistoryAnnotations(const server::Ctx& ctx, const std::string& id) override;
  Result<server::HistoryContent> HistoryAnnotationAsset(const server::Ctx& ctx, const std::string& id,
                                                        const std::string& plugin, const std::string& type,
                                                        const std::string& key) override;
  kivo::Status EnrichHistory(const server::Ctx& ctx, const std::string& id, const api::HistoryEnrichInput& in) override;

  // --- audit --- (node_port_adapter_audit.cc; capture blocks and
  // performance keep the port's "unsupported" defaults)
  Result<nlohmann::json> ListAuditTraces(const server::Ctx& ctx, const server::AuditListQuery& q) override;
  Result<std::optional<nlohmann::json>> GetAuditTrace(const server::Ctx& ctx, const std::string& id) override;
  Result<nlohmann::json> ClearAudit(const server::Ctx& ctx) override;
  kivo::Status SetAuditRetention(const server::Ctx& ctx, int64_t days) override;
  kivo::Status ExportAudit(const server::Ctx& ctx, const std::string& format, const server::AuditListQuery& q,
                           const std::function<kivo::Status(std::string_view)>& sink) override;

  // --- devices --- (node_port_adapter_devices.cc) pairing, devices,
  // channels, bindings, sync backends, received content, actions, the
  // clipboard view, and the headless submissions and operations.
  Result<std::vector<api::Action>> Actions(const server::Ctx& ctx) override;
  Result<api::PeerStatus> Approve(const server::Ctx& ctx, const std::string& id,
                                  const api::Approval& approval) override;
  kivo::Status CancelCode(const server::Ctx& ctx) override;
  Result<std::vector<api::Candidate>> Candidates(const server::Ctx& ctx) override;
  Result<api::ClipboardView> Clipboard(const server::Ctx& ctx) override;
  Result<server::ShownCode> Code(const server::Ctx& ctx) override;
  Result<std::string> ExportTicket(const server::Ctx& ctx) override;
  kivo::Status IgnoreCandidate(const server::Ctx& ctx, const std::string& id, bool ignored) override;
  Result<api::PairResult> Join(const server::Ctx& ctx, const std::string& code) override;
  Result<api::Code> NewCode(const server::Ctx& ctx) override;
  Result<api::PairResult> Pair(const server::Ctx& ctx, const std::string& addr) override;
  Result<api::PairResult> PairCandidate(const server::Ctx& ctx, const std::string& id,
                                        const std::string& backend_id) override;
  Result<std::vector<api::PendingPeer>> Pending(const server::Ctx& ctx) override;
  kivo::Status Reject(const server::Ctx& ctx, const std::string& id) override;
  kivo::Status RemoveChannel(const server::Ctx& ctx, const std::string& id, int64_t revision) override;
  Result<api::HistoryItem> RunAction(const server::Ctx& ctx, const std::string& id,
                                     const std::string& key) override;
  kivo::Status SetClipboard(const server::Ctx& ctx, const api::SetClipboardRequest& req) override;
  kivo::Status Unpair(const server::Ctx& ctx, const std::string& id) override;
  Result<api::PeerStatus> UpdateChannel(const server::Ctx& ctx, const std::string& id,
                                        const api::ChannelUpdate& update) override;
  Result<api::PairResult> PairVia(const server::Ctx& ctx, const std::string& addr,
                                  const std::string& backend_id) override;
  Result<api::Code> NewCodeVia(const server::Ctx& ctx, const std::string& backend_id) override;
  Result<api::PairResult> JoinVia(const server::Ctx& ctx, const std::string& code,
                                  const std::string& backend_id) override;
  Result<std::string> ExportTicketVia(const server::Ctx& ctx, const std::string& backend_id) override;
  Result<std::vector<api::SyncBackendInfo>> SyncBackends(const server::Ctx& ctx) override;
  Result<api::PeerStatus> RenamePeer(const server::Ctx& ctx, const std::string& id,
                                     const api::PeerRename& rename) override;
  kivo::Status UnpairAt(const server::Ctx& ctx, const std::string& id, int64_t revision) override;
  Result<api::PeerStatus> AddChannel(const server::Ctx& ctx, const api::ChannelAdd& add) override;
  Result<api::PeerStatus> PairChannel(const server::Ctx& ctx, const api::ChannelPairRequest& req) override;
  kivo::Status RemoveBinding(const server::Ctx& ctx, const std::string& id, int64_t revision) override;
  Result<nlohmann::json> SetBindingSync(const server::Ctx& ctx, const std::string& id,
                                        const api::BindingEdit& edit) override;
  Result<nlohmann::json> ExecuteAction(const server::Ctx& ctx, const std::string& id, const std::string& key,
                                       const api::ActionInput& in) override;
  Result<nlohmann::json> Capabilities(const server::Ctx& ctx) override;
  kivo::Status DismissReceived(const server::Ctx& ctx, const std::string& receipt_id) override;
  kivo::Status DiscardReceive(const server::Ctx& ctx, const std::string& operation_id) override;
  Result<nlohmann::json> Operation(const server::Ctx& ctx, const std::string& operation_id) override;
  Result<nlohmann::json> Received(const server::Ctx& ctx) override;
  Result<server::HistoryContent> ReceivedContent(const server::Ctx& ctx, const std::string& receipt_id,
                                                 int part) override;
  Result<nlohmann::json> Submission(const server::Ctx& ctx, const std::string& request_id) override;
  Result<nlohmann::json> Submit(const server::Ctx& ctx, const api::SubmitInput& in, clip::Snapshot snapshot) override;
  Result<nlohmann::json> Operations(const server::Ctx& ctx, const api::OperationsFilter& f) override;
  kivo::Status CancelSubmission(const server::Ctx& ctx, const std::string& request_id) override;
  kivo::Status CancelTransfer(const server::Ctx& ctx, const std::string& transfer_id) override;
  Result<nlohmann::json> Receive(const server::Ctx& ctx, const std::string& source) override;
  Result<nlohmann::json> StartTransfer(const server::Ctx& ctx, const nlohmann::json& snapshot) override;
  Result<nlohmann::json> Transfer(const server::Ctx& ctx, const std::string& transfer_id) override;
  // The optional sets the block above serves.
  static bool OffersDevices(server::OptionalSet set);


  // --- diagnostics ---
  // The node's diagnostics as the telemetry controller's port. The node
  // keeps no level overrides, telemetry state or sample queues yet, so
  // those answer "unavailable"; exception reports (the desktop's and the
  // service's own handler faults) go to the service log, since nothing can
  // be exported from this build.
  server::DiagnosticsPort* Diagnostics() override;

  // --- plug-ins --- (node_port_adapter_plugins.cc)
  Result<nlohmann::json> PluginSettings(const server::Ctx& ctx, const std::string& id) override;
  Result<nlohmann::json> Plugins(const server::Ctx& ctx) override;
  Result<nlohmann::json> SavePluginSettings(const server::Ctx& ctx, const std::string& id,
                                            const nlohmann::json& edit) override;
  Result<nlohmann::json> CreatePluginInstance(const server::Ctx& ctx, const nlohmann::json& req) override;
  Result<nlohmann::json> PluginMarketplace(const server::Ctx& ctx, bool refresh) override;
  Result<nlohmann::json> InstallPlugin(const server::Ctx& ctx, const nlohmann::json& req) override;
  Result<nlohmann::json> StartPlugin(const server::Ctx& ctx, const std::string& id) override;
  Result<nlohmann::json> StopPlugin(const server::Ctx& ctx, const std::string& id) override;
  kivo::Status UninstallPlugin(const server::Ctx& ctx, const std::string& id) override;
  Result<nlohmann::json> RollbackPlugin(const server::Ctx& ctx, const std::string& id) override;
  static bool OffersPlugins(server::OptionalSet set);

 private:
  host::Node& node_;
  // --- diagnostics ---
  std::unique_ptr<server::DiagnosticsPort> diagnostics_ = NewNodeDiagnostics(node_);
};

// --- plug-ins ---
// The plug-in records in the JSON the local API sends: optional keys left
// out when empty, PNG bytes as standard base64.
nlohmann::json PluginInfoJson(const api::PluginInfo& p);
nlohmann::json PluginMarketplaceJson(const api::PluginMarketplace& m);
nlohmann::json PluginSettingsJson(const api::PluginSettings& s);

}  // namespace kivo::kivod
