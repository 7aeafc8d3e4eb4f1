/*
 * Turns a configuration record into the narrower records its consumers take: plug-in lists,
 * failure policies, engine settings and a comparison key. Instance lookups go by plug-in
 * identifier, and an instance that is missing falls back to defaults instead of failing.
 * ExternalPlugins decides which non-built-in plug-ins take part, and both Settings and
 * ProcessorSettingsKey build on its list, so a change to its filter reaches both.
 */
#include "internal/localconfig/derived.h"

#include <algorithm>

namespace kivo::localconfig {
namespace {

// Only an explicit enabled = false counts; a missing instance or an unset switch means enabled.
bool Disabled(const Config& c, std::string_view id) {
  const Instance* in = c.plugins.instances.Find(id);
  return in != nullptr && in->enabled.has_value() && !*in->enabled;
}

bool Has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

std::vector<std::string> ExternalPlugins(const Config& c) {
  std::vector<std::string> out;
  for (const auto& id : c.plugins.lua) {
    if (!Disabled(c, id)) out.push_back(id);
  }
  // The lua entries come first and keep their place. With lua {a.x, b.y} and order
  // {builtin.classify, b.y, c.z}, the result is a.x, b.y, c.z.
  for (const auto& id : c.plugins.order) {
    if (id.starts_with("builtin.") || Disabled(c, id) || Has(out, id)) continue;
    out.push_back(id);
  }
  return out;
}

bool PluginEnabled(const Config& c, std::string_view id) { return !Disabled(c, id); }

bool DormantExternalPlugin(std::string_view id, const Instance& in) {
  return !id.starts_with("builtin.") && id.find('.') != std::string_view::npos && in.enabled.has_value() &&
         !*in.enabled;
}

std::string PluginImplementation(const Config& c, std::string_view id) {
  const Instance* in = c.plugins.instances.Find(id);
  if (in != nullptr && !in->implementation.empty()) return in->implementation;
  return std::string(id);
}

ProcessorPolicy ProcessorSettings(const Config& c, std::string_view id) {
  ProcessorPolicy p;
  const Instance* in = c.plugins.instances.Find(id);
  if (in != nullptr) p.config = in->config;
  // The guard is tested before the instance's own on_error, so a configured "continue" cannot
  // override "block_sync". Its config table is still passed on.
  if (id == kGuardPlugin) {
    p.on_error = "block_sync";
  } else if (in != nullptr && !in->on_error.empty()) {
    p.on_error = in->on_error;
  } else if (!c.plugins.on_error.empty()) {
    p.on_error = c.plugins.on_error;
  } else {
    p.on_error = "continue";
  }
  return p;
}

engine::BackendSyncPolicy BackendPolicy(const Config& c, std::string_view id) {
  // Without an instance all three kinds are on and the cap is 0; with one, each unset switch still
  // reads as on.
  engine::BackendSyncPolicy p{true, true, true, 0};
  if (const Instance* in = c.plugins.instances.Find(id)) {
    p.text = in->sync.text.value_or(true);
    p.images = in->sync.images.value_or(true);
    p.files = in->sync.files.value_or(true);
    p.auto_file_max_bytes = in->sync.auto_file_max_bytes;
  }
  return p;
}

engine::Settings Settings(const Config& c) {
  engine::Settings s;
  s.storage.max_bytes = c.storage.max_bytes;
  s.history.auto_cleanup = c.history.auto_cleanup;
  s.history.retention_days = c.history.retention_days;
  s.history.max_items = c.history.max_items;
  s.history.excluded_tags = c.history.excluded_tags;
  s.file_cache.max_bytes = 0;
  s.device_name = c.device_name;
  s.rendezvous_url = c.rendezvous_url;
  // These two limits are fixed here and do not follow the configuration.
  s.limits.max_file_bytes = engine::kGiB;
  s.limits.max_total_bytes = 4 * engine::kGiB;
  s.sync.cross_network_file_max_bytes = c.sync.cross_network_file_max_bytes;
  s.sync.lan_direct.enabled = c.sync.lan_direct.enabled;
  s.sync.directories.automatic = c.sync.directories.automatic;
  s.sync.relay.enabled = c.sync.relay.enabled;
  s.sync.relay.url = c.sync.relay.url;
  s.sync.relay.access_key = c.sync.relay.access_key;
  s.sync.relay.has_access_key = false;
  s.sync.relay.max_bytes = c.sync.relay.max_bytes;
  s.sync.enabled = c.sync.enabled;
  s.sync.automatic = c.sync.automatic;
  s.sync.on_restore = c.sync.on_restore;
  s.sync.files = c.sync.files;
  s.sync.introductions = c.sync.introductions;
  // Unless disabled, this built-in gets a policy even with no instance, whereas an external
  // plug-in gets one only when its sync table sets something.
  if (!Disabled(c, "builtin.nettrell")) s.backend_policies["builtin.nettrell"] = BackendPolicy(c, "builtin.nettrell");
  for (const auto& id : ExternalPlugins(c)) {
    const Instance* in = c.plugins.instances.Find(id);
    if (in != nullptr && in->sync.IsSet()) s.backend_policies[id] = BackendPolicy(c, id);
  }
  return s;
}

bool CueLocalCopyAllowed(const Config& c, std::string_view id) {
  // The instance's own choice wins in both directions: false here overrides a desktop-wide true.
  if (const Instance* in = c.plugins.instances.Find(id); in != nullptr && in->cue_allow_local_copy) {
    return *in->cue_allow_local_copy;
  }
  return c.desktop.cue.allow_local_copy.value_or(false);
}

observability::Config Observability(const Config& c) { return {c.logging, c.telemetry}; }

// Entries are meant to be compared with Instance's ==. Fields not copied, such as sync and
// cue_allow_local_copy, stay at their defaults, so changing them leaves the key equal. Disabling
// an external plug-in removes its entry.
std::map<std::string, Instance> ProcessorSettingsKey(const Config& c) {
  std::vector<std::string> ids = {"builtin.security", "builtin.classify", "builtin.preview"};
  for (auto& id : ExternalPlugins(c)) ids.push_back(std::move(id));
  std::map<std::string, Instance> out;
  for (const auto& id : ids) {
    const Instance* in = c.plugins.instances.Find(id);
    Instance k;
    ProcessorPolicy p = ProcessorSettings(c, id);
    // Blank for the preview plug-in, so neither its own on_error nor the plugins-wide one alters
    // its entry.
    k.on_error = id == "builtin.preview" ? "" : p.on_error;
    k.config = p.config;
    if (in != nullptr) {
      k.implementation = in->implementation;
      k.rules = in->rules;
      k.disabled_default_tags = in->disabled_default_tags;
      k.enabled_optional_tags = in->enabled_optional_tags;
      // Sorting makes a mere reordering of tags compare equal; rules keep their order, so moving a
      // rule does change the key.
      std::sort(k.disabled_default_tags.begin(), k.disabled_default_tags.end());
      std::sort(k.enabled_optional_tags.begin(), k.enabled_optional_tags.end());
    }
    if (id == "builtin.preview") {
      // An absent preview table and one equal to the default settings normalise to the same value,
      // so adding the latter is no change.
      k.preview = (in != nullptr && in->preview ? *in->preview : builtinpreview::Settings{}).Normalized();
    }
    if (id == "builtin.security") {
      k.security = (in != nullptr && in->security ? *in->security : builtinsecurity::Settings{}).Normalized();
    }
    out.emplace(id, std::move(k));
  }
  return out;
}

}  // namespace kivo::localconfig
