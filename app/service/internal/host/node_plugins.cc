// Plug-in management: the listing, display icons and the marketplace.
#include <algorithm>

#include "app/service/internal/host/node.h"
#include "app/service/internal/host/node_plugins_util.h"
#include "internal/localconfig/derived.h"
#include "internal/localconfig/encode.h"

namespace kivo::host {

namespace plugins {

// Refusals and errors with a code go to the caller as they are. Any other error is replaced by a
// plain 500, so its text does not reach the client.
Error EngineFailure(const Error& e) {
  if (api::AsRefusal(e) || e.FindCoded() != nullptr) return e;
  return Refuse("internal error", "", 500);
}

// An instance without an implementation of its own is its own implementation. With instance "b"
// set to implementation "a" this gives "a"; for an id that is not configured it gives the id
// itself.
std::string Implementation(const localconfig::Config& c, const std::string& id) {
  const localconfig::Instance* in = c.plugins.instances.Find(id);
  if (in != nullptr && !in->implementation.empty()) return in->implementation;
  return id;
}

// JSON null stands both for an unknown instance and for one without a config table.
nlohmann::json InstanceConfig(const localconfig::Config& c, const std::string& id) {
  const localconfig::Instance* in = c.plugins.instances.Find(id);
  if (in == nullptr || !in->config) return nullptr;
  return localconfig::TableToJson(*in->config);
}

// The instance's own setting wins, then the one for all plug-ins, then the built-in "continue".
std::string OnError(const localconfig::Config& c, const std::string& id) {
  const localconfig::Instance* in = c.plugins.instances.Find(id);
  if (in != nullptr && !in->on_error.empty()) return in->on_error;
  if (!c.plugins.on_error.empty()) return c.plugins.on_error;
  return std::string(engine::kOnErrorContinue);
}

bool Configured(const localconfig::Config& c, const std::string& id) {
  auto ids = localconfig::ExternalPlugins(c);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Walks the chain of causes and appends each text the result does not hold yet. "start failed"
// caused by "exit 1" becomes "start failed: exit 1", while "start failed: exit 1" with that same
// cause stays as it is.
std::string UnavailableReason(const Error& e) {
  std::string out = e.Text();
  for (const Error* c = e.Cause(); c != nullptr; c = c->Cause()) {
    const std::string t = c->Text();
    if (out.find(t) == std::string::npos) out += ": " + t;
  }
  return out;
}

}  // namespace plugins

namespace {

constexpr size_t kIconCacheLimit = 128;

// Fills what comes from the manifest alone; the caller adds the state. id is the instance's id and
// implementation_id the manifest's, so the two differ for a further instance.
api::PluginInfo BaseRecord(const std::string& id, const PluginScript& s, const DisplayIcon& icon) {
  const PluginManifest& m = s.manifest;
  api::PluginInfo p;
  p.implementation_id = m.id;
  p.name = m.name;
  p.icon = icon.name;
  p.icon_png = icon.png;
  p.summary = m.summary;
  p.i18n = m.i18n;
  p.capabilities = m.capabilities;
  p.transport_kind = m.transport_kind;
  p.external_channels = m.external_channels;
  p.id = id;
  p.version = m.version;
  p.kind = m.kind;
  p.has_settings = s.has_schema;
  return p;
}

}  // namespace

PluginEngine& Node::pluginEngine() { return *plugin_engine_; }

// Returns a copy, so callers can go through it without holding running_plugins_mu_. The listing
// calls this with plugin_mu_ held: that lock comes first, this one second.
std::map<std::string, PluginScript> Node::runningSnapshot() {
  base::ReaderLock l(running_plugins_mu_);
  return running_plugins_;
}

std::vector<api::PluginInfo> Node::PluginRecords(const runtime::Context&) {
  base::MutexLock l(plugin_mu_);
  return pluginsLocked();
}

// Needs plugin_mu_. The listing joins three sources under one id: the scripts on disk, the
// configured instances of them, and running plug-ins whose files are no longer found.
std::vector<api::PluginInfo> Node::pluginsLocked() {
  std::vector<api::PluginInfo> out;
  const std::string& lua_dir = opts_.lua_dir;
  if (lua_dir.empty()) return out;
  PluginInstaller& inst = *nb_.installer;
  PluginScan scan = inst.ScanAll(lua_dir);
  const std::map<std::string, PluginScript>& scanned = scan.scripts;
  // A copy, because instances are added to entries while ResolveInstance still has to look
  // implementations up in the untouched scan.
  std::map<std::string, PluginScript> entries = scanned;
  const localconfig::Config c = cfg_->Current();
  const std::vector<std::string> configured_ids = localconfig::ExternalPlugins(c);
  for (const auto& [id, in] : c.plugins.instances) {
    if (in.implementation.empty()) continue;
    auto r = ResolveInstance(scanned, in.implementation, id);
    if (r) entries[id] = std::move(*r);
  }
  const std::map<std::string, PluginScript> running = runningSnapshot();
  // Entries from disk win over the running copy; the comparison below then tells whether a restart
  // is due.
  for (const auto& [id, s] : running)
    if (!entries.contains(id)) entries.emplace(id, s);

  std::map<std::string, DisplayIcon> icons;  // by directory, once per listing
  for (const auto& [id, s] : entries) {
    auto icon_it = icons.find(s.dir);
    if (icon_it == icons.end()) icon_it = icons.emplace(s.dir, pluginDisplayIcon(s)).first;
    api::PluginInfo p = BaseRecord(id, s, icon_it->second);
    const PluginManifest& m = s.manifest;
    p.processor_stage = m.processor_stage;
    p.source = s.source_kind.empty() ? "local" : s.source_kind;
    p.repository = s.repository;
    p.commit = s.commit;
    p.has_previous = s.has_previous;
    p.previous_version = s.previous_version;
    p.events = m.events;
    for (const auto& a : m.actions) {
      api::PluginActionInfo ai;
      ai.id = a.id;
      // An action id is unique only within its plug-in, so the key puts the instance id first:
      // action "b" of "a" is "a/b".
      ai.key = id + "/" + a.id;
      ai.title = a.title;
      ai.accepts = a.accepts;
      ai.placements = a.placements;
      ai.post_actions = a.post_actions;
      ai.timeout_ms = a.timeout_ms;
      p.actions.push_back(std::move(ai));
    }
    const bool configured =
        std::find(configured_ids.begin(), configured_ids.end(), id) != configured_ids.end();
    auto run_it = running.find(id);
    const bool is_running = run_it != running.end();
    p.configured = configured;
    // The record's version is the one on disk. After an update the two differ until the new copy
    // runs.
    if (is_running) p.running_version = run_it->second.manifest.version;
    if (auto why = plugin_unavailable_.find(id); !is_running && why != plugin_unavailable_.end())
      p.unavailable_reason = why->second;
    p.live_start = CanStartLive(s);
    // Only the missing-required-setting error counts here; another failure to build the
    // configuration does not set the flag.
    if (configured && !is_running && s.has_schema) {
      auto rc = inst.RuntimeConfig(s, lua_dir, nullptr);
      p.needs_settings = !rc && IsRequiredSettingsError(rc.error());
    }
    // A restart is due when a running plug-in is no longer configured, when its copy on disk
    // differs, or when a configured one is not running, unless that one still waits for settings
    // or can be started live. Neither running nor configured needs none.
    bool restart = false;
    if (is_running && !configured) restart = true;
    else if (is_running) restart = !SamePlugin(run_it->second, s);
    else if (configured) restart = !p.needs_settings && !p.live_start;
    if (!restart && is_running && m.kind == "go" && s.has_schema) {
      // A process plug-in takes its settings only when it starts.
      auto saved = inst.ReadSettings(s, lua_dir);
      auto rev = plugin_revisions_.find(id);
      // Restart also when the saved settings cannot be read or no revision was noted at the start:
      // it is then unknown whether the process has the current ones.
      restart = !saved || rev == plugin_revisions_.end() || saved->revision != rev->second;
    }
    p.restart = restart;
    out.push_back(std::move(p));
  }
  // entries is a std::map: the records are already sorted by id in byte order.
  // Then what the scan could not take, each with why, so that a manifest
  // that is not loaded is not simply missing from the list.
  for (auto& r : scan.refused) {
    if (entries.contains(r.key)) continue;  // a running copy is listed already
    api::PluginInfo p;
    p.id = std::move(r.key);
    p.configured = std::find(configured_ids.begin(), configured_ids.end(), p.id) != configured_ids.end();
    p.refused_reason = std::move(r.reason);
    out.push_back(std::move(p));
  }
  return out;
}

// Only installed plug-ins, those with a commit, have PNG icons kept, by directory. A local
// plug-in's files may be edited at any time, so its icon is read on each call.
DisplayIcon Node::pluginDisplayIcon(const PluginScript& s) {
  const std::string& icon = s.manifest.icon;
  if (!s.commit.empty() && icon.ends_with(".png")) {
    // Installed directories never change, so their icons are read once.
    if (plugin_icons_) {
      auto it = plugin_icons_->find(s.dir);
      if (it != plugin_icons_->end()) return DisplayIcon{{}, it->second};
    }
    // A full cache is emptied as a whole instead of dropping single entries: with 128 icons held,
    // the next miss starts over with one.
    if (!plugin_icons_ || plugin_icons_->size() >= kIconCacheLimit) plugin_icons_.emplace();
    DisplayIcon got = nb_.installer->Icon(s);
    (*plugin_icons_)[s.dir] = got.png;
    return DisplayIcon{{}, got.png};
  }
  return nb_.installer->Icon(s);
}

// Takes no plug-in lock, so a slow fetch does not hold up listings or installs.
api::PluginMarketplace Node::MarketplaceRecord(const runtime::Context& ctx, bool refresh) {
  const localconfig::Config c = cfg_->Current();
  return nb_.installer->FetchMarketplace(ctx, opts_.lua_dir, refresh, c.plugins.mirror_url);
}

// Needs plugin_mu_, and builds the whole listing to find one record. A refused manifest counts as
// not found.
Result<api::PluginInfo> Node::listedLocked(const std::string& id) {
  for (auto& p : pluginsLocked())
    if (p.id == id && p.refused_reason.empty()) return std::move(p);
  return Fail(plugins::Refuse("plugin not found", "not_found", 404));
}

// Notes what runs after the service has opened, judged from the configuration and the scan.
// not_started holds implementation ids, so one entry rules out all instances of it; unavailable is
// keyed by the id the listing looks up.
void Node::adoptOpenedPlugins(const localconfig::Config& c, const std::set<std::string>& not_started,
                              std::map<std::string, std::string> unavailable) {
  if (opts_.lua_dir.empty()) return;
  std::vector<RefusedPlugin> refused;
  {
    base::MutexLock l(plugin_mu_);
    plugin_unavailable_ = std::move(unavailable);
    PluginInstaller& inst = *nb_.installer;
    PluginScan scan = inst.ScanAll(opts_.lua_dir);
    // Moved out so that the refusals can be logged after the lock is released.
    refused = std::move(scan.refused);
    const std::map<std::string, PluginScript>& scanned = scan.scripts;
    for (const auto& id : localconfig::ExternalPlugins(c)) {
      // What the start reported unavailable is not running.
      const std::string impl = plugins::Implementation(c, id);
      if (not_started.contains(impl)) continue;
      auto s = ResolveInstance(scanned, impl, id);
      if (!s) continue;
      // A plug-in that waits for a required setting was not started.
      if (s->has_schema) {
        auto rc = inst.RuntimeConfig(*s, opts_.lua_dir, plugins::InstanceConfig(c, id));
        if (!rc && IsRequiredSettingsError(rc.error())) continue;
      }
      // Stays empty for a plug-in without a settings schema or when the settings cannot be read.
      // The listing compares it with the saved revision later.
      std::string revision;
      if (s->has_schema) {
        if (auto saved = inst.ReadSettings(*s, opts_.lua_dir)) revision = saved->revision;
      }
      plugin_revisions_[id] = revision;
      // Taken only around the write, after the slower reads from disk, so readers of the running
      // set wait as little as possible.
      base::WriterLock w(running_plugins_mu_);
      running_plugins_[id] = std::move(*s);
    }
  }
  // A manifest the service cannot take says why once, as the service opens.
  for (const auto& r : refused) {
    diagnostics_->Log("WARN", "host.plugin_refused", {{"plugin", r.key}, {"reason", r.reason}});
  }
}

// Needs plugin_mu_. The erase doubles as the test: an id without a noted reason was running
// already and keeps its entry.
void Node::adoptRevivedLuaLocked(const std::string& id) {
  if (!plugin_unavailable_.erase(id)) return;  // it ran already
  auto scanned = nb_.installer->Scan(opts_.lua_dir);
  auto it = scanned.find(id);
  if (it == scanned.end()) return;
  // The listing compares revisions only for kind "go", so an empty one does not ask for a restart
  // of a Lua plug-in.
  plugin_revisions_[id] = "";
  base::WriterLock w(running_plugins_mu_);
  running_plugins_[id] = std::move(it->second);
}

}  // namespace kivo::host
