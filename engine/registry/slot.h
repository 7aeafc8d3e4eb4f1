// The engine's plug-in slot, filled by the registry. The host makes it with
// NewPluginSlot and hands it to the engine in its Slots.
//
// Thread-safety: as Registry.
#pragma once

#include <memory>

#include "engine/registry/registry.h"
#include "engine/slots.h"

namespace kivo::engine::registry {

// The overrides written out here pass straight to the registry and add no locking, checks or state
// of their own. A change in behaviour belongs in the registry; a change to a PluginSlot signature
// must be matched here, since `override` turns a mismatch into a compile error.
class RegistrySlot final : public PluginSlot {
 public:
  explicit RegistrySlot(Deps deps) : reg_(std::move(deps)) {}

  std::vector<std::string> SyncBackendIDs(const std::vector<PluginInstance>& instances) override {
    return reg_.SyncBackendIDs(instances);
  }
  Result<std::vector<PluginInstance>> FromLua(const std::vector<LuaPluginSpec>& specs) override {
    return reg_.LuaInstances(specs);
  }
  Status Load(const runtime::Context& ctx, const std::vector<PluginInstance>& instances) override {
    return reg_.Load(ctx, instances);
  }
  void StartEnrichment(const runtime::Context& run_ctx) override { reg_.StartEnrichment(run_ctx); }
  void StopEnrichment() override { reg_.StopEnrichment(); }
  // Shares one registry call with NotifyItems. An event without items goes as a list of one id,
  // not as an empty list.
  void NotifyObservers(std::string_view event) override { reg_.NotifyObservers(event, {""}); }
  void NotifyItems(std::string_view event, const std::vector<std::string>& ids) override {
    reg_.NotifyObservers(event, ids);
  }
  // Fills the registry's engine hooks (engine_bind.cc).
  void BindEngine(Engine& e) override;
  void Close(const runtime::Context& ctx) override { reg_.Close(ctx); }
  Status RestartPlugin(const runtime::Context& ctx, const std::string& id) override {
    return reg_.RestartPlugin(ctx, id);
  }
  Status ReloadLuaPlugin(const runtime::Context& ctx, const std::string& id, const std::string& source) override {
    return reg_.ReloadLuaPlugin(ctx, id, source);
  }
  // `commit` is handed on uncalled, here and in the external plug-in calls below; whether and when
  // it runs is decided by the registry.
  Status ConfigureLuaPlugin(const runtime::Context& ctx, const std::string& id, const nlohmann::json& config,
                            const std::function<Status()>& commit) override {
    return reg_.ConfigureLuaPlugin(ctx, id, config, commit);
  }
  Status EnrichHistory(const std::string& history_id, const std::string& plugin_id, bool force) override {
    return reg_.EnrichHistory(history_id, plugin_id, force);
  }
  std::vector<size_t> AnnotationOrder(const std::vector<std::pair<std::string, std::string>>& keys) override {
    return reg_.AnnotationOrder(keys);
  }
  std::vector<CueAction> MatchCueActions(const CueMatchQuery& q) override {
    return reg_.MatchCueActions(q);
  }
  Status StartExternalPlugin(const runtime::Context& ctx, const BackendSyncPolicy& policy,
                             const std::function<Status()>& commit, const PluginInstance& inst) override {
    return reg_.StartExternalPlugin(ctx, policy, commit, inst);
  }
  Status StopExternalPlugin(const runtime::Context& ctx, const std::string& id,
                            const std::function<Status()>& commit) override {
    return reg_.StopExternalPlugin(ctx, id, commit);
  }
  Status ReplaceExternalPlugins(const runtime::Context& ctx, const std::vector<PluginInstance>& next,
                                const std::function<Status()>& commit) override {
    return reg_.ReplaceExternalPlugins(ctx, next, commit);
  }

  Result<std::vector<ActionSummary>> ListActions() override { return reg_.ListActionSummaries(); }
  Result<RunActionResult> RunAction(const runtime::Context& ctx, const RunActionRequest& req) override {
    return reg_.RunAction(ctx, req);
  }
  // The registry is given strings, so the views are copied here and need to stay valid only for
  // this call.
  Result<std::string> PreparePlainTextHistory(const runtime::Context& ctx, std::string_view request_id,
                                              std::string_view history_id) override {
    return reg_.PreparePlainTextHistory(ctx, std::string(request_id), std::string(history_id));
  }

  // Hands out the member itself, not a copy: the reference is good only as long as the slot lives.
  Registry& registry() { return reg_; }

 private:
  // Held by value, so it is built with the slot and ends with it. No destructor is declared here
  // that calls Close; the slot's owner reaches it through the override above.
  Registry reg_;
};

// Returns the concrete type, so a caller can still reach registry() before giving the slot away as
// a PluginSlot.
std::unique_ptr<RegistrySlot> NewPluginSlot(Deps deps);

}  // namespace kivo::engine::registry
