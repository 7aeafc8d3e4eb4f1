/*
 * Adapts the engine to the host's plug-in interface. Live instances are translated into the
 * engine's own instance type before a start or replace, while stop and configure calls pass
 * straight through. The caller's commit callback is handed to the engine, never run here, and the
 * engine's status comes back unchanged.
 */
#include "app/service/internal/host/plugin_engine.h"

#include "engine/engine.h"
#include "engine/registry/plugin_ref.h"

namespace kivo::host {
namespace {

// The process details go into a separate shared record that the engine's instance points to; each
// call builds a new one, so two translations of the same instance share nothing through it.
engine::PluginInstance ToEngine(const LiveInstance& in) {
  auto pr = std::make_shared<engine::PluginProcess>();
  pr->path = in.path;
  pr->sha256 = in.sha256;
  pr->dir = in.dir;
  pr->spec = in.spec;
  engine::PluginInstance out;
  out.id = in.id;
  out.process = std::move(pr);
  out.config = in.config;
  out.on_error = in.on_error;
  out.events = in.events;
  out.image_files_as_images = in.image_files_as_images;
  return out;
}

class EnginePlugins final : public PluginEngine {
 public:
  explicit EnginePlugins(engine::Engine& e) : e_(e) {}

  Status StartExternalPlugin(const runtime::Context& ctx, const engine::BackendSyncPolicy& policy,
                             const Commit& commit, const LiveInstance& inst) override {
    return e_.StartExternalPlugin(ctx, policy, commit, ToEngine(inst));
  }
  Status StopExternalPlugin(const runtime::Context& ctx, const std::string& id, const Commit& commit) override {
    return e_.StopExternalPlugin(ctx, id, commit);
  }
  Status ReplaceExternalPlugins(const runtime::Context& ctx, const std::vector<LiveInstance>& next,
                                const Commit& commit) override {
    // The whole set is translated in its given order and handed over in one call with one commit;
    // an empty list is passed on as empty.
    std::vector<engine::PluginInstance> list;
    list.reserve(next.size());
    for (const auto& in : next) list.push_back(ToEngine(in));
    return e_.ReplaceExternalPlugins(ctx, list, commit);
  }
  Status ConfigureLuaPlugin(const runtime::Context& ctx, const std::string& id, const nlohmann::json& config,
                            const Commit& commit) override {
    return e_.ConfigureLuaPlugin(ctx, id, config, commit);
  }
  // Channels of external backends are kept by the device roster, which is
  // not part of this tree yet.
  Status EnsureDefaultChannel(const runtime::Context&, const std::string&, const std::string&,
                              const std::string&) override {
    return Fail(Error::Coded("unavailable", "device channels are not part of this build"));
  }

 private:
  // Borrowed, not owned: the engine must outlive this adapter and every shared pointer to it.
  engine::Engine& e_;
};

}  // namespace

std::shared_ptr<PluginEngine> NewEnginePlugins(engine::Engine& e) { return std::make_shared<EnginePlugins>(e); }

}  // namespace kivo::host
