// PluginEngine: what plug-in management needs of the running engine: the
// live start, stop and replacement of process plug-ins, the settings reload
// of a running Lua plug-in, and a backend's default channel.
//
// NewEnginePlugins maps these onto the engine's facade; tests give the node
// a recording port instead. The engine refuses what it cannot do with its
// own coded errors; channels are not part of this tree yet, so the default
// channel answers "unavailable" (the node only logs that).
//
// Thread-safety: implementations may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/settings.h"
#include "internal/base/error.h"
#include "internal/runtime/context.h"
#include "plugin/records.h"

namespace kivo::engine {
class Engine;
}

namespace kivo::host {

// One process plug-in instance as the host asks the engine to run it.
struct LiveInstance {
  std::string id;
  std::string path;    // the executable
  std::string sha256;  // its expected digest
  std::string dir;     // working directory; empty for a backend with external channels
  plugin::Spec spec;   // what the process must declare
  nlohmann::json config;
  std::string on_error;
  std::vector<std::string> events;
  bool image_files_as_images = false;
};

class PluginEngine {
 public:
  virtual ~PluginEngine() = default;
  using Commit = std::function<Status()>;
  virtual Status StartExternalPlugin(const runtime::Context& ctx, const engine::BackendSyncPolicy& policy,
                                     const Commit& commit, const LiveInstance& inst) = 0;
  virtual Status StopExternalPlugin(const runtime::Context& ctx, const std::string& id, const Commit& commit) = 0;
  virtual Status ReplaceExternalPlugins(const runtime::Context& ctx, const std::vector<LiveInstance>& next,
                                        const Commit& commit) = 0;
  virtual Status ConfigureLuaPlugin(const runtime::Context& ctx, const std::string& id, const nlohmann::json& config,
                                    const Commit& commit) = 0;
  virtual Status EnsureDefaultChannel(const runtime::Context& ctx, const std::string& backend_id,
                                      const std::string& remote_context, const std::string& name) = 0;
};

std::shared_ptr<PluginEngine> NewEnginePlugins(engine::Engine& e);

}  // namespace kivo::host
