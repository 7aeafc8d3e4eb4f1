// The plug-in registry's public operations: each enters the engine and
// delegates to the plug-in slot.
#include "engine/engine.h"

#include <nlohmann/json.hpp>

namespace kivo::engine {

Status Engine::RestartPlugin(const runtime::Context& ctx, const std::string& id) {
  // Restarts are serialised with live plug-in changes and the shutdown.
  base::MutexLock start(plugin_start_mu_);
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.plugins->RestartPlugin(ctx, id);
}

Status Engine::ReloadLuaPlugin(const runtime::Context& ctx, const std::string& id, const std::string& source) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.plugins->ReloadLuaPlugin(ctx, id, source);
}

Status Engine::ConfigureLuaPlugin(const runtime::Context& ctx, const std::string& id, const nlohmann::json& config,
                                  const std::function<Status()>& commit) {
  if (!commit) return Fail(NewErr(kInvalidArgument, "configuration commit is required"));
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.plugins->ConfigureLuaPlugin(ctx, id, config, commit);
}

std::vector<CueAction> Engine::MatchCueActions(const CueMatchQuery& q) { return slots_.plugins->MatchCueActions(q); }

std::map<std::string, Error> Engine::UnavailablePlugins() { return slots_.plugins->UnavailablePlugins(); }

Status Engine::StartPeerBackend(const runtime::Context& ctx, const PeerSlot::PeerBackendStart& start) {
  return slots_.peers->StartPeerBackend(ctx, start);
}

}  // namespace kivo::engine
