// PluginInstaller: the port through which the node reaches the installer of
// external plug-ins (local Lua plug-in directories, plug-ins installed from
// repositories, their settings files and the marketplace catalogue).
//
// The service's installer over the profile's files is NewScriptInstaller
// (script_installer.h).
//
// The rules that are plain functions of descriptions (valid ids, sameness,
// instance resolution, the live-start rule) live here, next to the records,
// so that every installer and the node agree on them.
//
// Thread-safety: implementations may be called from any thread; the
// installer serialises its own record and cache.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/localapi/records_plugins.h"
#include "internal/runtime/context.h"
#include "plugin/records.h"

namespace kivo::host {

// One action as the manifest declares it.
struct PluginManifestAction {
  std::string id, title;
  std::vector<std::string> accepts, placements, post_actions;
  int64_t timeout_ms = 0;
};

// The manifest (spec.toml) of one plug-in, as far as the host reads it.
struct PluginManifest {
  std::string id, version, name, icon, summary;
  std::map<std::string, api::PluginText> i18n;
  int64_t api_version = 0;
  std::string kind;  // "lua" or "go"
  std::vector<std::string> capabilities;
  std::string processor_stage;  // as written; empty reads as "annotate"
  std::vector<std::string> events;
  std::string settings_sha256;
  std::string transport_kind;
  bool image_files_as_images = false;
  std::string default_channel;
  bool external_channels = false;
  bool remote_revocation = false;
  std::vector<PluginManifestAction> actions;
  // The engine-side declarations of the actions and the enricher, as the
  // process must report them.
  std::vector<plugin::ActionSpec> action_specs;
  std::optional<plugin::EnricherSpec> enricher;
};

// One installable or local plug-in as read from disk.
struct PluginScript {
  std::string instance_id;
  std::string dir;
  PluginManifest manifest;
  bool has_schema = false;    // the plug-in ships a settings schema
  std::string commit;         // empty for a local plug-in
  std::string binary_sha256;  // the installation's digest of bin/plugin
  std::string source_kind;    // empty: "local"
  std::string repository;
  bool has_previous = false;
  std::string previous_version;
};

struct DisplayIcon {
  std::string name;
  std::string png;
};

// What a scan could not take: a plug-in directory (its path) or a plug-in
// id, and why, both as text that is safe to show and log (RefusalText).
struct RefusedPlugin {
  std::string key;
  std::string reason;
  bool operator==(const RefusedPlugin&) const = default;
};

struct PluginScan {
  std::map<std::string, PluginScript> scripts;  // by instance id
  std::vector<RefusedPlugin> refused;           // in key order
};

// `text` made fit for a list, a terminal and a log line: every control
// character and every byte that is not UTF-8 becomes U+FFFD, and a text
// longer than 200 characters is cut there with an ellipsis. A refusal may
// name a directory or repeat what a hostile manifest holds.
std::string RefusalText(std::string_view text);

struct StoredSettings {
  std::string revision;
  nlohmann::json values;
};

// A staged installation; destroying it removes what is still staged.
class PreparedInstall {
 public:
  virtual ~PreparedInstall() = default;
  // The activation step of a replacement: it must run `select` exactly once
  // on success.
  using Activation = std::function<Status(const std::function<Status()>& select, const PluginScript& next)>;
  // Records the installation; returns the installed plug-in id.
  virtual Result<std::string> Commit(const runtime::Context& ctx, const Activation& activate) = 0;
};

class PluginInstaller {
 public:
  virtual ~PluginInstaller() = default;

  // The local and installed plug-ins by instance id; unreadable ones are
  // left out.
  std::map<std::string, PluginScript> Scan(const std::string& lua_dir) { return ScanAll(lua_dir).scripts; }
  // The same scan with what it could not take, each with why.
  virtual PluginScan ScanAll(const std::string& lua_dir) = 0;
  // The start configuration: stored settings normalised by the schema (a
  // settings error coded "required" when a required value is missing), or
  // the manifest's defaults overlaid by the instance's config table.
  virtual Result<nlohmann::json> RuntimeConfig(const PluginScript& s, const std::string& lua_dir,
                                               const nlohmann::json& instance_config) = 0;
  virtual Result<StoredSettings> ReadSettings(const PluginScript& s, const std::string& lua_dir) = 0;
  // The values normalised by the schema ("required" when one is missing).
  virtual Result<nlohmann::json> Normalize(const PluginScript& s, const nlohmann::json& values) = 0;
  virtual Result<nlohmann::json> EditSettings(const PluginScript& s, const nlohmann::json& current,
                                              const nlohmann::json& edited) = 0;
  // Stores the values; returns the new revision.
  virtual Result<std::string> WriteSettings(const PluginScript& s, const std::string& lua_dir,
                                            const nlohmann::json& values) = 0;
  virtual Result<api::PluginSettings> SettingsView(const PluginScript& s, const std::string& revision,
                                                   const nlohmann::json& values) = 0;
  virtual DisplayIcon Icon(const PluginScript& s) = 0;
  // Never fails.
  virtual api::PluginMarketplace FetchMarketplace(const runtime::Context& ctx, const std::string& lua_dir,
                                                  bool refresh, const std::string& mirror_url) = 0;
  // Downloads (or builds) and stages a plug-in. Errors are plain texts.
  virtual Result<std::unique_ptr<PreparedInstall>> PrepareInstall(const runtime::Context& ctx,
                                                                  const std::string& lua_dir,
                                                                  const std::string& repository,
                                                                  const std::string& ref, const std::string& path,
                                                                  const std::string& mirror_url, bool build,
                                                                  bool replace) = 0;
  // Runs `step` under the installer's lock and forgets the installation
  // when it succeeded.
  virtual Status Uninstall(const std::string& lua_dir, const std::string& id, const std::function<Status()>& step) = 0;
  virtual Status Rollback(const std::string& lua_dir, const std::string& id) = 0;
  // Removes installed plug-in directories that the installation record no
  // longer references, keeping those `running` uses.
  virtual Status Prune(const std::string& lua_dir, const std::map<std::string, PluginScript>& running) = 0;
};

// --- rules over descriptions ---

// At most 128 bytes of dot-separated lower-case labels, not "builtin.*".
bool ValidPluginID(std::string_view id);
// Equal manifest id, version, API version, capability set, stage (empty
// reads "annotate"), events, commit and settings digest.
bool SamePlugin(const PluginScript& a, const PluginScript& b);
// The implementation's description under the instance id.
Result<PluginScript> ResolveInstance(const std::map<std::string, PluginScript>& scripts, const std::string& impl,
                                     const std::string& instance);
// A process plug-in from an installation that offers only actions and
// enrichment, or exactly one object-store backend for external channels.
bool CanStartLive(const PluginScript& s);
// The settings error that says a required value is missing.
bool IsRequiredSettingsError(const Error& e);
// The expected declaration of the process.
plugin::Spec ExpectedSpec(const PluginManifest& m);

}  // namespace kivo::host
