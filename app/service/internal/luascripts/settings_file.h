// The settings file of one plug-in instance: plugins/settings/<instance>.json
// beside the Lua directory, holding the schema digest the values were
// written for, a random revision, the values and the paths of the secrets
// that hold a value.
//
// Write-only (secret) values are stored in the file, which is created 0600
// in a 0700 directory; they are not encrypted at rest. They never leave
// through SettingsView (only whether each is set) and no error or log line
// here carries a value. An edit that leaves a secret out keeps the stored
// one; JSON null clears it.
//
// The revision token a client holds is "<schema digest>.<revision>", or the
// schema digest alone while no file exists; a plug-in update to another
// schema therefore makes a pending edit conflict.
//
// Thread-safety: no lock of its own; the service host serialises calls.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "app/service/internal/luascripts/luascripts.h"
#include "internal/base/error.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/localapi/records_plugins.h"

namespace kivo::luascripts {

inline constexpr size_t kSettingsFileLimit = 327680;

struct StoredSettings {
  std::string token;   // the revision token
  std::string values;  // normalised JSON
};

// plugins/settings beside the Lua directory.
std::string SettingsDir(const std::string& lua_dir);
// The settings error that says a required value has none.
bool IsRequiredSettingsError(const Error& e);

// "plugin settings unavailable" for a file that cannot be read or is
// malformed; never rewrites the file.
Result<StoredSettings> ReadSettings(const std::string& lua_dir, const Script& s);
// With a schema: the stored values normalised (the configured values are
// not used); without: the manifest's defaults with the configured
// top-level entries over them.
Result<nlohmann::json> RuntimeConfig(const std::string& lua_dir, const Script& s,
                                     const nlohmann::json& configured = nullptr);
Result<api::PluginSettings> SettingsView(const Script& s, const std::string& token, const std::string& values);
Result<std::string> EditSettings(const Script& s, const std::string& stored, const std::string& edited);
// Stores the values under a new revision; returns the new token.
Result<std::string> WriteSettings(const std::string& lua_dir, const Script& s, const std::string& values,
                                  fsutil::Fs& fs = fsutil::DefaultFs());

// The JSON Pointer of `name` below `parent`.
std::string FieldPath(const std::string& parent, const std::string& name);

}  // namespace kivo::luascripts
