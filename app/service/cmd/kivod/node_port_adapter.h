// NodeAdapter: the plug-in port, which the host node does not implement
// itself yet (node_port_adapter_plugins.cc), turning the node's records
// into their JSON form. The node implements the other ports directly. Operations the node does not offer (the
// optional sets its Offers leaves out) fail with an "unsupported"
// refusal, never a made-up success. The node's own
// failures carry the HTTP status of their engine code (server::ApiErr).
//
// Ownership: borrows the node, which must outlive the adapter.
// Thread-safety: as the node's public methods: safe from any thread.
#pragma once

#include <memory>

#include "app/service/internal/host/node.h"
#include "app/service/internal/server/plugins_port.h"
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

class NodeAdapter final : public server::PluginsPort {
 public:
  explicit NodeAdapter(host::Node& node) : node_(node) {}

  // The node says which sets it serves.
  bool Offers(server::OptionalSet set) const override { return node_.Offers(set); }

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
