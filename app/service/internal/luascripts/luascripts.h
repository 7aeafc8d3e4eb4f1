// The installable plug-ins of a profile: the local Lua directory
// (plugins/lua, one plug-in per sub-directory) and the plug-ins installed
// from repositories (plugins/installed beside it, with installed.lock).
//
// Scan reads both afresh every time and keeps, per plug-in, either its
// description or the reason it is unusable; it never fails as a whole.
// Specs builds the start records of the enabled Lua plug-ins on top of it.
// Unlike a start that stops at the first unusable plug-in, Specs lists an
// enabled plug-in that is missing, broken or built for another platform as
// unavailable with its reason and goes on, so that one bad plug-in never
// keeps the service from opening.
//
// Thread-safety: functions only; descriptions are values the caller owns.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/service/internal/luascripts/manifest.h"
#include "app/service/internal/luascripts/record.h"
#include "engine/plugin_instance.h"
#include "internal/base/error.h"

namespace kivo::luascripts {

// What still needs a part of the installer that is not built enters
// through these: errors with the text given to Unavailable and, as their
// cause, this kind (reason "unsupported").
inline constexpr ErrorKind kUnavailable{"installer unavailable", "unsupported"};
inline constexpr char kNotInThisBuild[] = "the plug-in installer is not part of this build";
Error Unavailable(std::string text = kNotInThisBuild);

// The start-up codes of the two start-up errors (see StartupErrorCode).
inline constexpr ErrorKind kPlatformMismatch{"plugin installed for another platform", "plugin_platform_mismatch"};
inline constexpr ErrorKind kPluginUnavailable{"plugin unavailable", "plugin_unavailable"};

// "plugin <id> was installed for another platform".
Error PlatformMismatchError(std::string_view id);
// "plugin \"<id>\" is not usable: <inner>", or "... is not installed".
Error PluginUnavailableError(std::string_view id, const std::optional<Error>& inner);
// "plugin_platform_mismatch" or "plugin_unavailable" for the two errors
// above (and anything wrapping them), else empty.
std::string StartupErrorCode(const Error& e);

// The service's own platform in the Go toolchain's spelling.
std::string_view HostGOOS();
std::string_view HostGOARCH();

// One plug-in description.
struct Script {
  std::string instance_id;  // set by ResolveInstance/ForInstance; empty: the implementation
  std::string dir;
  Manifest manifest;
  std::string source;  // kind "lua"
  std::optional<settings::Definition> schema;
  std::string initial_settings;
  std::string commit;  // installed plug-ins only
  std::string binary_sha256;
  std::string source_kind;  // "lua", "prebuilt", "source"; empty for a local plug-in
  std::string repository;
  bool has_previous = false;
  std::string previous_version;

  bool HasSchema() const { return schema.has_value(); }
  // The instance this description stands for (the manifest's id when unset).
  const std::string& Instance() const { return instance_id.empty() ? manifest.id : instance_id; }
  Script ForInstance(const std::string& instance) const;
  // bin/plugin inside the version's directory.
  std::string Executable() const;
  // Whether a rescanned description can replace the running one in place.
  bool Same(const Script& other) const;
};

Script FromManifestRead(ManifestRead read);

struct ScanResult {
  std::map<std::string, Script> scripts;  // by plug-in id
  std::map<std::string, Error> errors;    // by plug-in id, or by path
};

// Never fails as a whole.
ScanResult Scan(const std::string& lua_dir);
// Only the local Lua directory.
ScanResult ScanLocal(const std::string& lua_dir);

// Reads and checks one installed version against its record.
Result<Script> ReadInstalled(const std::string& installation_dir, const std::string& id,
                             const InstalledPlugin& record);

// The instance's on-error policy and its configured setting values.
using SettingsFor = std::function<std::pair<std::string, nlohmann::json>(const std::string& id)>;

struct StartPlan {
  std::vector<engine::LuaPluginSpec> lua;        // in the order of the given ids
  std::map<std::string, Script> scripts;         // every usable requested plug-in
  std::map<std::string, Error> unavailable;      // requested but not startable, with the reason
};

// The start records of the requested plug-ins. A requested plug-in that is
// missing, broken or for another platform, or whose settings cannot be
// read, is listed under `unavailable`; one whose required settings have no
// value yet is left out silently.
StartPlan Specs(const std::string& lua_dir, const std::vector<std::string>& ids, const SettingsFor& settings_for);

// The implementation's description labelled with the instance id.
Result<Script> ResolveInstance(const std::map<std::string, Script>& scripts, const std::string& implementation,
                               const std::string& instance);

// Removes `id` from the installation record after `before_remove` succeeded.
Status Uninstall(const std::string& lua_dir, const std::string& id, const std::function<Status()>& before_remove);

// Makes the recorded previous installation of `id` current.
Status Rollback(const std::string& lua_dir, const std::string& id);

}  // namespace kivo::luascripts
