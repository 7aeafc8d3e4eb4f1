// NodeAdapter: the host node as the local API server's NodePort.
//
// It lives here, in the service program, because the server package must
// not depend on the host: this is the one place where both are visible.
//
// The node's own operations are passed through (status, the event stream,
// network notifications, connection refresh, the configuration state,
// the engine's history tags).
// Operations the node does not offer yet (history, pairing, actions, the
// clipboard view and the optional sets not listed in Offers) fail with an
// "unsupported" refusal (501), never a made-up success. The node's own
// failures carry the HTTP status of their engine code (server::ApiErr).
//
// Ownership: borrows the node, which must outlive the adapter.
// Thread-safety: as the node's public methods: safe from any thread.
#pragma once

#include "app/service/internal/host/node.h"
#include "app/service/internal/server/node_port.h"

namespace kivo::kivod {

class NodeAdapter final : public server::NodePort {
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
  Result<std::vector<std::string>> ListHistoryTags(const server::Ctx& ctx) override;

  // --- not offered by the node yet: "unsupported" ---
  Result<std::vector<api::Action>> Actions(const server::Ctx& ctx) override;
  Result<api::PeerStatus> Approve(const server::Ctx& ctx, const std::string& id,
                                  const api::Approval& approval) override;
  kivo::Status CancelCode(const server::Ctx& ctx) override;
  Result<std::vector<api::Candidate>> Candidates(const server::Ctx& ctx) override;
  Result<api::ClipboardView> Clipboard(const server::Ctx& ctx) override;
  Result<server::ShownCode> Code(const server::Ctx& ctx) override;
  kivo::Status DeleteHistory(const server::Ctx& ctx, const std::string& id, uint64_t revision) override;
  Result<std::string> ExportTicket(const server::Ctx& ctx) override;
  Result<api::HistoryItem> GetHistory(const server::Ctx& ctx, const std::string& id) override;
  Result<server::HistoryContent> OpenHistoryContent(const server::Ctx& ctx, const std::string& id,
                                                    int part) override;
  Result<api::FolderListing> HistoryFolder(const server::Ctx& ctx, const std::string& id) override;
  kivo::Status IgnoreCandidate(const server::Ctx& ctx, const std::string& id, bool ignored) override;
  Result<api::PairResult> Join(const server::Ctx& ctx, const std::string& code) override;
  Result<api::HistoryPage> ListHistory(const server::Ctx& ctx, const api::HistoryQuery& q) override;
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
  Result<api::HistoryItem> UpdateHistory(const server::Ctx& ctx, const std::string& id,
                                         const api::HistoryUpdate& update) override;
  kivo::Status UseHistory(const server::Ctx& ctx, const std::string& id) override;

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
};

// --- plug-ins ---
// The plug-in records in the JSON the local API sends: optional keys left
// out when empty, PNG bytes as standard base64.
nlohmann::json PluginInfoJson(const api::PluginInfo& p);
nlohmann::json PluginMarketplaceJson(const api::PluginMarketplace& m);
nlohmann::json PluginSettingsJson(const api::PluginSettings& s);

}  // namespace kivo::kivod
