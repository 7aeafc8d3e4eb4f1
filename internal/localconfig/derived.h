// Values derived from a Config for the engine, the plug-in host, the
// telemetry controller and the desktop roles. Every function reads the
// record and returns new values; none changes it.
//
// Thread-safety: pure functions of a Config that no one changes meanwhile.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/settings.h"
#include "internal/localconfig/config.h"

namespace kivo::localconfig {

// The plug-in whose failure always keeps a copy off other devices: the
// built-in sensitive-content guard.
inline constexpr std::string_view kGuardPlugin = "builtin.security";

// Enabled plugins.lua entries, then enabled plugins.order entries that do
// not begin with "builtin." (each once).
std::vector<std::string> ExternalPlugins(const Config& c);
// False only when the instance exists with enabled = false.
bool PluginEnabled(const Config& c, std::string_view id);
// A dotted, non-built-in identifier whose instance sets enabled = false.
bool DormantExternalPlugin(std::string_view id, const Instance& in);
std::string PluginImplementation(const Config& c, std::string_view id);

struct ProcessorPolicy {
  std::string on_error;  // "continue" or "block_sync"
  Table config;          // the instance's config table; null when absent
};
// The instance's on_error, else plugins.on_error, else "continue". The
// guard is the exception: its failure blocks sync whatever the file says,
// so that a failing secret check can never let the secret through.
ProcessorPolicy ProcessorSettings(const Config& c, std::string_view id);

engine::BackendSyncPolicy BackendPolicy(const Config& c, std::string_view id);
// The engine's settings record.
engine::Settings Settings(const Config& c);
bool CueLocalCopyAllowed(const Config& c, std::string_view id);
observability::Config Observability(const Config& c);

// The processor settings whose change needs a service restart, per plug-in.
std::map<std::string, Instance> ProcessorSettingsKey(const Config& c);

}  // namespace kivo::localconfig
