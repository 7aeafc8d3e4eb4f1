// PluginsPort: what the plug-in routes (routes_plugins.cc) need, records
// in their JSON form. See port_types.h for the rules every port keeps.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/service/internal/server/port_types.h"

namespace kivo::server {

class PluginsPort {
 public:
  virtual ~PluginsPort() = default;

  // Every operation is optional: kPlugins (listing and settings) and one
  // set per managing operation.
  virtual bool Offers(OptionalSet) const { return false; }
  // A JSON array of PluginInfo.
  virtual Result<nlohmann::json> Plugins(const Ctx& ctx);
  virtual Result<nlohmann::json> PluginSettings(const Ctx& ctx, const std::string& id);
  virtual Result<nlohmann::json> SavePluginSettings(const Ctx& ctx, const std::string& id,
                                                    const nlohmann::json& edit);
  virtual Result<nlohmann::json> CreatePluginInstance(const Ctx& ctx, const nlohmann::json& req);
  virtual Result<nlohmann::json> PluginMarketplace(const Ctx& ctx, bool refresh);
  virtual Result<nlohmann::json> InstallPlugin(const Ctx& ctx, const nlohmann::json& req);
  virtual Result<nlohmann::json> StartPlugin(const Ctx& ctx, const std::string& id);
  virtual Result<nlohmann::json> StopPlugin(const Ctx& ctx, const std::string& id);
  virtual kivo::Status UninstallPlugin(const Ctx& ctx, const std::string& id);
  virtual Result<nlohmann::json> RollbackPlugin(const Ctx& ctx, const std::string& id);
};

}  // namespace kivo::server
