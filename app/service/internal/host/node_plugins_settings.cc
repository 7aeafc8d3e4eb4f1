// Plug-in management: enabling in config.toml and per-instance settings.
#include <algorithm>

#include "app/service/internal/host/node.h"
#include "app/service/internal/host/node_plugins_util.h"
#include "internal/localconfig/encode.h"

namespace kivo::host {

using plugins::Refuse;

// Takes the id out of both lists first, so enabling twice never leaves a duplicate. With lua =
// ["p.act"] and order = ["builtin.export"], enabling p.act gives an empty lua list and order =
// ["builtin.export", "p.act"].
kivo::Status Node::setPluginEnabledLocked(const std::string& id, bool enabled) {
  // The revision first: a change between the two reads makes Replace
  // refuse, never overwrite.
  localconfig::State st = cfg_->State();
  localconfig::Config c = st.config;
  std::erase(c.plugins.lua, id);
  std::erase(c.plugins.order, id);
  if (localconfig::Instance* in = c.plugins.instances.Find(id)) {
    // Enabling clears the flag instead of writing true. An id without an instance entry gets none;
    // leaving the lists is then all that disables it.
    if (enabled) in->enabled.reset();
    else in->enabled = false;
  }
  if (enabled) c.plugins.order.push_back(id);
  auto text = localconfig::EncodeToml(c);
  if (!text) return Fail(text.error());
  auto r = cfg_->Replace(st.revision, *text);
  if (!r) {
    if (r.error().Is(localconfig::kErrConfigChanged)) return Fail(Refuse("configuration changed; retry", "conflict", 409));
    return Fail(r.error());
  }
  return Ok();
}

Result<api::PluginSettings> Node::PluginSettingsRecord(const runtime::Context& ctx, const std::string& id) {
  return pluginSettings(ctx, id, nullptr);
}

Result<api::PluginSettings> Node::SavePluginSettings(const runtime::Context& ctx, const std::string& id,
                                                     const std::string& revision, const nlohmann::json& values) {
  SettingsEdit edit{revision, values};
  return pluginSettings(ctx, id, &edit);
}

// Reads when `edit` is null and saves otherwise. Both end in the same view, so a save answers with
// the state it produced.
Result<api::PluginSettings> Node::pluginSettings(const runtime::Context& ctx, const std::string& id,
                                                 const SettingsEdit* edit) {
  base::MutexLock l(plugin_mu_);
  const std::string& lua_dir = opts_.lua_dir;
  auto not_found = [] { return Fail(Refuse("plugin settings not found", "not_found", 404)); };
  if (lua_dir.empty() || !ValidPluginID(id)) return not_found();
  PluginInstaller& inst = *nb_.installer;
  const localconfig::Config c = cfg_->Current();
  auto resolved = ResolveInstance(inst.Scan(lua_dir), plugins::Implementation(c, id), id);
  if (!resolved || !resolved->has_schema) return not_found();
  const PluginScript& s = *resolved;
  auto stored = inst.ReadSettings(s, lua_dir);
  if (!stored) return Fail(stored.error());
  std::string cur_rev = stored->revision;
  nlohmann::json cur_values = stored->values;

  // Taken before the save and not refreshed. After a save that starts the plug-in, `startable` is
  // therefore still true and the restart checks at the end are skipped.
  const std::map<std::string, PluginScript> running = runningSnapshot();
  auto run_it = running.find(id);
  const bool is_running = run_it != running.end();
  const bool configured = plugins::Configured(c, id);
  const bool startable = !is_running && configured && CanStartLive(s);
  const bool reloadable = is_running && s.manifest.kind == "lua" && SamePlugin(run_it->second, s);

  if (edit != nullptr) {
    // The caller must have edited the revision that is stored now, otherwise a save made in
    // between would be lost.
    if (edit->revision != cur_rev) return Fail(Refuse("plugin settings changed", "conflict", 409));
    auto merged = inst.EditSettings(s, cur_values, edit->values);
    if (!merged) return Fail(Refuse(merged.error().Text(), "invalid_config", 400));
    const nlohmann::json next = std::move(*merged);
    // Captures locals by reference, so it may run only before this method returns. The revision
    // and values change only after a successful write.
    std::function<kivo::Status()> persist = [&]() -> kivo::Status {
      auto rev = inst.WriteSettings(s, lua_dir, next);
      if (!rev) return Fail(Error::New("could not save plugin settings"));
      cur_rev = *rev;
      cur_values = next;
      return Ok();
    };
    if (reloadable || startable) {
      if (!next.is_object()) return Fail(Refuse("invalid plugin settings", "invalid_config", 400));
    }
    if (reloadable) {
      if (auto st = pluginEngine().ConfigureLuaPlugin(ctx, id, next, persist); !st) return Fail(st.error());
    } else if (startable) {
      // The start remembers `cur_rev` after its commit step wrote it.
      if (auto st = activatePluginLocked(ctx, id, plugins::OnError(c, id), next, cur_rev, s, persist); !st)
        return Fail(st.error());
    } else if (auto st = persist(); !st) {
      return Fail(st.error());
    }
    hub_.Emit("config");
  }

  auto view = inst.SettingsView(s, cur_rev, cur_values);
  if (!view) return Fail(view.error());
  api::PluginSettings out = std::move(*view);
  out.restart = false;
  if (is_running && !reloadable) {
    auto rev = plugin_revisions_.find(id);
    // A process keeps the settings it was started with: started at "rev0" and saved to "rev1", it
    // needs a restart. No recorded revision counts as out of date.
    const bool current = SamePlugin(run_it->second, s) && rev != plugin_revisions_.end() && rev->second == cur_rev;
    out.restart = !current;
  } else if (!is_running && configured && !startable) {
    auto norm = inst.Normalize(s, cur_values);
    // Missing required settings give false, because a restart would not help until they are filled
    // in. Valid settings, or ones wrong in another way, give true.
    out.restart = norm || !IsRequiredSettingsError(norm.error());
  }
  return out;
}

}  // namespace kivo::host
