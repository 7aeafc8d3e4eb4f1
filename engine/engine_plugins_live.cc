// Live changes of process plug-ins: each enters the engine, serialised with
// restarts and the shutdown, and delegates to the plug-in slot.
#include "engine/engine.h"

namespace kivo::engine {

Status Engine::StartExternalPlugin(const runtime::Context& ctx, const BackendSyncPolicy& policy,
                                   const std::function<Status()>& commit, const PluginInstance& inst) {
  if (!commit) return Fail(NewErr(kUnsupported, "this plugin cannot be started live"));
  base::MutexLock start(plugin_start_mu_);
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.plugins->StartExternalPlugin(ctx, policy, commit, inst);
}

Status Engine::StopExternalPlugin(const runtime::Context& ctx, const std::string& id,
                                  const std::function<Status()>& commit) {
  if (!commit) return Fail(NewErr(kInvalidArgument, "a configuration commit is required"));
  base::MutexLock start(plugin_start_mu_);
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.plugins->StopExternalPlugin(ctx, id, commit);
}

Status Engine::ReplaceExternalPlugins(const runtime::Context& ctx, const std::vector<PluginInstance>& next,
                                      const std::function<Status()>& commit) {
  if (next.empty() || !commit)
    return Fail(NewErr(kInvalidArgument, "plugin replacements and an installation commit are required"));
  base::MutexLock start(plugin_start_mu_);
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.plugins->ReplaceExternalPlugins(ctx, next, commit);
}

}  // namespace kivo::engine
