// Plug-in management: live start, stop and replacement of process plug-ins.
#include <fmt/format.h>

#include "app/service/internal/host/node.h"
#include "app/service/internal/host/node_plugins_util.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/localconfig/derived.h"

namespace kivo::host {

using plugins::Refuse;

namespace {

// Start and stop give this one refusal for an empty lua_dir, for an id that fails ValidPluginID
// and for an id that resolves to nothing, so a caller cannot tell the three apart.
Error NotFound() { return Refuse("plugin not found", "not_found", 404); }

std::string Executable(const PluginScript& s) { return s.dir + "/bin/plugin"; }

// Each kind of content syncs unless the instance sets it to false. With text = false and nothing
// else set, the result is text off, images and files on. An id without an instance entry keeps the
// defaults of the first line, with a file limit of 0.
engine::BackendSyncPolicy BindingPolicy(const localconfig::Config& c, const std::string& id) {
  engine::BackendSyncPolicy p{true, true, true, 0};
  if (const localconfig::Instance* in = c.plugins.instances.Find(id)) {
    p.text = in->sync.text.value_or(true);
    p.images = in->sync.images.value_or(true);
    p.files = in->sync.files.value_or(true);
    p.auto_file_max_bytes = in->sync.auto_file_max_bytes;
  }
  return p;
}

// Leaves `dir` empty on purpose. Both callers fill it in for plug-ins without external channels.
LiveInstance Instance(const std::string& id, const PluginScript& s, const nlohmann::json& config,
                      const std::string& on_error) {
  LiveInstance li;
  li.id = id;
  li.path = Executable(s);
  li.sha256 = s.binary_sha256;
  li.spec = ExpectedSpec(s.manifest);
  li.config = config;
  li.on_error = on_error;
  li.events = s.manifest.events;
  li.image_files_as_images = s.manifest.image_files_as_images;
  return li;
}

}  // namespace

// Filters by implementation, not by instance id: with "s.store" in `impls`, an instance "s.second"
// of that implementation is started too. A plug-in that fails is logged and noted, and the loop
// goes on to the next one.
void Node::startDeferredPlugins(const runtime::Context& ctx, const localconfig::Config& c,
                                const std::set<std::string>& impls) {
  if (impls.empty()) return;
  base::MutexLock l(plugin_mu_);
  for (const auto& id : localconfig::ExternalPlugins(c)) {
    if (!impls.contains(plugins::Implementation(c, id))) continue;
    if (auto st = startInstalledPluginLocked(ctx, id); !st) {
      std::vector<std::pair<std::string, std::string>> attrs{{"plugin_id", id}, {"reason", st.error().Text()}};
      // What the engine's refusal wraps: for a process plug-in the process
      // host's own words (a digest mismatch, a refused handshake).
      if (const Error* cause = st.error().Cause()) attrs.emplace_back("cause", cause->Text());
      diagnostics_->Log("WARN", "host.plugin_unavailable", attrs);
      plugin_unavailable_[id] = plugins::UnavailableReason(st.error());
    }
  }
}

Result<api::PluginInfo> Node::StartPluginRecord(const runtime::Context& ctx, const std::string& id) {
  base::MutexLock l(plugin_mu_);
  if (auto st = startInstalledPluginLocked(ctx, id); !st) return Fail(st.error());
  // A successful start clears the reason that startDeferredPlugins may have stored. After a
  // failure the old reason stays.
  plugin_unavailable_.erase(id);
  // Built while plugin_mu_ is still held, so no other start or stop taking that lock can slip in
  // between the change and the record returned.
  return listedLocked(id);
}

Result<api::PluginInfo> Node::StopPluginRecord(const runtime::Context& ctx, const std::string& id) {
  base::MutexLock l(plugin_mu_);
  if (auto st = stopInstalledPluginLocked(ctx, id); !st) return Fail(st.error());
  return listedLocked(id);
}

// Needs plugin_mu_ held. Ok does not have to mean that a process was started: it is also the
// answer when the same version already runs, and when the plug-in was only enabled and waits for
// required settings.
kivo::Status Node::startInstalledPluginLocked(const runtime::Context& ctx, const std::string& id) {
  const std::string& lua_dir = opts_.lua_dir;
  if (lua_dir.empty() || !ValidPluginID(id)) return Fail(NotFound());
  PluginInstaller& inst = *nb_.installer;
  const localconfig::Config c = cfg_->Current();
  auto resolved = ResolveInstance(inst.Scan(lua_dir), plugins::Implementation(c, id), id);
  if (!resolved) return Fail(NotFound());
  const PluginScript& s = *resolved;
  if (!CanStartLive(s)) return Fail(Refuse("this plugin cannot be started live", "unsupported", 400));
  // Taken before anything changes. It decides later whether config.toml has to be edited and
  // whether a plug-in that already runs counts as a success.
  const bool configured = plugins::Configured(c, id);
  std::function<kivo::Status()> enabling = [this, id, configured]() NO_THREAD_SAFETY_ANALYSIS -> kivo::Status {
    // Runs inside the engine call below, which this thread makes with
    // plugin_mu_ held.
    plugin_mu_.AssertHeld();
    if (configured) return Ok();
    return setPluginEnabledLocked(id, true);
  };
  {
    // Checked before settings are read. The same version running and configured is a no-op; a
    // different version is a conflict, and so is the same version once the configuration no longer
    // names it.
    auto running = runningSnapshot();
    if (auto it = running.find(id); it != running.end()) {
      if (configured && SamePlugin(it->second, s)) return Ok();
      return Fail(Refuse("this plugin version is already running", "conflict", 409));
    }
  }
  auto config = inst.RuntimeConfig(s, lua_dir, plugins::InstanceConfig(c, id));
  if (!config) {
    if (!IsRequiredSettingsError(config.error()))
      return Fail(Refuse("invalid plugin settings", "invalid_config", 400));
    // It waits for its settings; saving them starts it.
    if (auto st = enabling(); !st) return st;
    cfg_->AdoptStartedPlugin(id);
    hub_.Emit("config");
    return Ok();
  }
  // Stays empty for a plug-in without a schema, which has no saved settings to compare against
  // later.
  std::string revision;
  if (s.has_schema) {
    auto saved = inst.ReadSettings(s, lua_dir);
    if (!saved) return Fail(saved.error());
    revision = saved->revision;
  }
  return activatePluginLocked(ctx, id, plugins::OnError(c, id), *config, revision, s, enabling);
}

// Shared by a plain start, whose commit enables the plug-in, and by a settings save, whose commit
// writes the settings. Nothing is recorded as running until the engine call, commit included, has
// succeeded. `revision` must stay a reference: the save's commit changes the caller's string
// during that call, for example from "rev0" to "rev1", and a copy would record the old one.
kivo::Status Node::activatePluginLocked(const runtime::Context& ctx, const std::string& id, const std::string& on_error,
                                        const nlohmann::json& config, const std::string& revision,
                                        const PluginScript& script, const std::function<kivo::Status()>& commit) {
  const localconfig::Config c = cfg_->Current();
  LiveInstance li = Instance(id, script, config, on_error);
  if (!script.manifest.external_channels) {
    // A backend with external channels gets its directory from the engine.
    li.dir = opts_.dir + "/plugins/data/" + id;
    // Done before the engine call, so a directory that cannot be made ends the start with no
    // process running and no commit made.
    if (auto st = fsutil::EnsurePrivateDir(li.dir); !st)
      return Fail(Refuse("could not prepare plugin data directory", "unavailable", 500));
  }
  if (auto st = pluginEngine().StartExternalPlugin(ctx, BindingPolicy(c, id), commit, li); !st)
    return Fail(plugins::EngineFailure(st.error()));
  {
    // Held for the map write alone, not across the engine call above or the channel registration
    // below.
    base::WriterLock w(running_plugins_mu_);
    running_plugins_[id] = script;
    // Set to the map key whatever the description carried, so a second instance of an
    // implementation is recorded under its own id.
    running_plugins_[id].instance_id = id;
  }
  // Read after the engine call: a settings save's commit step sets it.
  plugin_revisions_[id] = revision;
  ensureDefaultChannel(ctx, id, script);
  cfg_->AdoptStartedPlugin(id);
  hub_.Emit("config");
  return Ok();
}

// A manifest with default_channel "Shared" registers remote "local:Shared" under the name
// "Shared". A failure is only logged, because the backend already runs and its start should still
// succeed.
void Node::ensureDefaultChannel(const runtime::Context& ctx, const std::string& backend_id, const PluginScript& s) {
  const PluginManifest& m = s.manifest;
  if (m.default_channel.empty() || !m.external_channels) return;
  if (auto st = pluginEngine().EnsureDefaultChannel(ctx, backend_id, "local:" + m.default_channel, m.default_channel);
      !st)
    logf(fmt::format("default channel registration failed for {}", backend_id));
}

void Node::ensureDefaultChannels(const runtime::Context& ctx) {
  for (const auto& [id, s] : runningSnapshot()) ensureDefaultChannel(ctx, id, s);
}

// Needs plugin_mu_ held. A running plug-in is disabled as the commit step of the engine's stop;
// one that does not run is just disabled in the configuration.
kivo::Status Node::stopInstalledPluginLocked(const runtime::Context& ctx, const std::string& id) {
  const std::string& lua_dir = opts_.lua_dir;
  if (lua_dir.empty() || !ValidPluginID(id)) return Fail(NotFound());
  const localconfig::Config c = cfg_->Current();
  auto resolved = ResolveInstance(nb_.installer->Scan(lua_dir), plugins::Implementation(c, id), id);
  if (!resolved) return Fail(NotFound());
  if (!CanStartLive(*resolved)) return Fail(Refuse("this plugin cannot be stopped live", "unsupported", 400));
  std::function<kivo::Status()> disabling = [this, id]() NO_THREAD_SAFETY_ANALYSIS -> kivo::Status {
    plugin_mu_.AssertHeld();
    return setPluginEnabledLocked(id, false);
  };
  if (runningSnapshot().contains(id)) {
    // If the engine or the commit step fails, both maps below stay untouched and the plug-in is
    // still listed as running.
    if (auto st = pluginEngine().StopExternalPlugin(ctx, id, disabling); !st)
      return Fail(plugins::EngineFailure(st.error()));
    {
      base::WriterLock w(running_plugins_mu_);
      running_plugins_.erase(id);
    }
    plugin_revisions_.erase(id);
  } else if (auto st = disabling(); !st) {
    return st;
  }
  cfg_->AdoptStartedPlugin(id);
  hub_.Emit("config");
  return Ok();
}

// Moves all running instances of the implementation to `next` in one engine call, or none.
// `select` makes the new version the installed one: it runs directly when nothing is swapped live,
// and otherwise as the engine's commit step. The errors returned before the engine call leave it
// unrun, so the old version stays selected.
kivo::Status Node::replaceInstalledPluginLocked(const runtime::Context& ctx, const std::function<kivo::Status()>& select,
                                                const PluginScript& next) {
  if (!CanStartLive(next)) return select();  // running instances keep the old version until a restart
  const std::string& lua_dir = opts_.lua_dir;
  PluginInstaller& inst = *nb_.installer;
  const localconfig::Config c = cfg_->Current();
  std::vector<LiveInstance> replacements;
  std::map<std::string, std::pair<PluginScript, std::string>> replaced;  // id -> description, revision
  for (const auto& [id, running] : runningSnapshot()) {  // ascending ids
    // Compares implementation ids, since the map key may name another instance of the same
    // plug-in.
    if (running.manifest.id != next.manifest.id) continue;
    // One instance that cannot be swapped, or that is no longer configured, holds back the others
    // as well: the new version is only selected and all of them keep running the old one.
    if (!CanStartLive(running) || running.manifest.external_channels != next.manifest.external_channels ||
        !plugins::Configured(c, id))
      return select();
    // Each instance gets its own copy, because the settings calls below are given the description
    // and need this instance's id in it.
    PluginScript ns = next;
    ns.instance_id = id;
    auto config = inst.RuntimeConfig(ns, lua_dir, plugins::InstanceConfig(c, id));
    // Missing required settings are an error here, unlike in a start, which would leave the
    // plug-in waiting. A running plug-in must not be replaced by one that cannot run.
    if (!config) return Fail(Refuse("the update requires valid plugin settings", "invalid_config", 400));
    std::string revision;
    if (ns.has_schema) {
      auto saved = inst.ReadSettings(ns, lua_dir);
      if (!saved) return Fail(Refuse("could not read plugin settings for the update", "invalid_config", 400));
      revision = saved->revision;
    }
    LiveInstance li = Instance(id, ns, *config, plugins::OnError(c, id));
    // The same path as in a live start, so the new version finds the data of the old one.
    if (!ns.manifest.external_channels) li.dir = opts_.dir + "/plugins/data/" + id;
    replacements.push_back(std::move(li));
    // Must come after the last use of `ns` and `revision`, which are moved from here.
    replaced.emplace(id, std::make_pair(std::move(ns), std::move(revision)));
  }
  if (replacements.empty()) return select();
  if (auto st = pluginEngine().ReplaceExternalPlugins(ctx, replacements, select); !st)
    return Fail(plugins::EngineFailure(st.error()));
  // Reached only after the engine has swapped every instance, so the maps never describe a version
  // that was refused.
  base::WriterLock w(running_plugins_mu_);
  for (auto& [id, entry] : replaced) {
    running_plugins_[id] = std::move(entry.first);
    plugin_revisions_[id] = std::move(entry.second);
  }
  return Ok();
}

}  // namespace kivo::host
