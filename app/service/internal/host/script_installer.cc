// The node's plug-in installer over the profile's own files: the local Lua
// directory and the plug-ins installed from repositories (luascripts).
//
// Descriptions travel to the node as host records; a settings call reads
// the plug-in's manifest and schema again from its directory, so it always
// works on what is on disk and keeps no cache that could go stale.
#include "app/service/internal/host/script_installer.h"

#include <fmt/format.h>

#include "app/service/internal/host/node_plugins_util.h"
#include "app/service/internal/luascripts/install.h"
#include "app/service/internal/luascripts/luascripts.h"
#include "app/service/internal/luascripts/marketplace.h"
#include "app/service/internal/luascripts/settings_file.h"
#include "internal/jsonutil/jsonutil.h"

namespace kivo::host {
namespace {

// Copies the luascripts description field by field into the host record. ScanAll uses it for
// plug-ins found on disk, and Prepared::Commit for the one about to be activated, so a field left
// out here is missing from both.
PluginScript ToHost(const luascripts::Script& s) {
  const luascripts::Manifest& m = s.manifest;
  PluginScript out;
  out.instance_id = s.Instance();
  out.dir = s.dir;
  PluginManifest& h = out.manifest;
  h.id = m.id;
  h.version = m.version;
  h.name = m.name;
  h.icon = m.icon;
  h.summary = m.summary;
  for (const auto& [lang, text] : m.i18n) h.i18n.emplace(lang, api::PluginText{text.name, text.summary});
  h.api_version = m.api_version;
  h.kind = m.kind;
  h.capabilities = m.capabilities;
  h.processor_stage = m.processor_stage;
  h.events = m.events;
  // A local plug-in need not pin its schema; its digest still tells a
  // changed schema apart.
  h.settings_sha256 = m.settings_sha256.empty() ? luascripts::SchemaDigest(s.schema) : m.settings_sha256;
  h.transport_kind = m.transport_kind;
  h.image_files_as_images = m.image_files_as_images;
  h.default_channel = m.default_channel;
  h.external_channels = m.external_channels;
  h.remote_revocation = m.remote_revocation;
  // The actions are carried twice: once as the host's own PluginManifestAction entries, and once
  // unchanged in action_specs.
  for (const auto& a : m.actions) {
    h.actions.push_back(PluginManifestAction{a.id, a.title, a.accepts, a.placements, a.post_actions, a.timeout_ms});
  }
  h.action_specs = m.actions;
  h.enricher = m.enricher;
  // The schema itself does not cross over, just the fact that there is one. A method that needs
  // the schema gets it through Reread.
  out.has_schema = s.HasSchema();
  out.commit = s.commit;
  out.binary_sha256 = s.binary_sha256;
  out.source_kind = s.source_kind;
  out.repository = s.repository;
  out.has_previous = s.has_previous;
  out.previous_version = s.previous_version;
  return out;
}

// The description the settings rules need (schema, defaults, initial
// values), read again from the plug-in's directory.
Result<luascripts::Script> Reread(const PluginScript& s) {
  // A plug-in with a commit was installed from a repository, and one without is local; the flag
  // passes that difference on to the manifest reader. Icon uses the same test.
  auto read = luascripts::ReadManifest(s.dir, !s.commit.empty());
  if (!read) return Fail(read.error());
  luascripts::Script out = luascripts::FromManifestRead(std::move(*read));
  // The instance id and the commit are taken from the caller's record and put back after the read,
  // so the fresh description still stands for the same instance.
  out.instance_id = s.instance_id;
  out.commit = s.commit;
  return out;
}

// Takes a Result so that a call giving JSON text can be passed in directly: its error goes through
// unchanged. Text that does not parse strictly gives one fixed message, without the parser's
// details.
Result<nlohmann::json> ParseValues(const Result<std::string>& text) {
  if (!text) return Fail(text.error());
  auto j = jsonutil::ParseStrict(*text);
  if (!j) return Fail(Error::New("plugin settings unavailable"));
  return *j;
}

// Owns one prepared installation and turns its callback types into the host's. The destructor
// closes it whether or not Commit ran, so dropping the object is how a caller gives up. The result
// of Close is ignored because a destructor has no way to return it.
class Prepared final : public PreparedInstall {
 public:
  explicit Prepared(std::unique_ptr<luascripts::PreparedInstall> p) : p_(std::move(p)) {}
  ~Prepared() override { (void)p_->Close(); }
  Result<std::string> Commit(const runtime::Context& ctx, const Activation& activate) override {
    luascripts::ActivateFn fn;
    // Without an activation, fn stays empty and is handed on empty. A wrapper made regardless
    // would look callable and then call an empty function. The lambda holds activate by reference,
    // so it is valid just for the duration of this Commit call and must not be stored.
    if (activate) {
      fn = [&activate](const luascripts::SelectFn& select, const luascripts::Script& next) {
        return activate(select, ToHost(next));
      };
    }
    return p_->Commit(ctx, fn);
  }

 private:
  std::unique_ptr<luascripts::PreparedInstall> p_;
};

class ScriptInstaller final : public PluginInstaller {
 public:
  // One bad plug-in does not fail the scan: usable ones go into scripts under the scan's ids, the
  // others into refused. The key and the reason both pass through RefusalText before they are
  // handed out.
  PluginScan ScanAll(const std::string& lua_dir) override {
    PluginScan out;
    const luascripts::ScanResult scan = luascripts::Scan(lua_dir);
    for (const auto& [id, s] : scan.scripts) out.scripts.emplace(id, ToHost(s));
    for (const auto& [key, err] : scan.errors) {
      out.refused.push_back(RefusedPlugin{RefusalText(key), RefusalText(plugins::UnavailableReason(err))});
    }
    return out;
  }
  Result<nlohmann::json> RuntimeConfig(const PluginScript& s, const std::string& lua_dir,
                                       const nlohmann::json& instance_config) override {
    auto script = Reread(s);
    if (!script) return Fail(script.error());
    return luascripts::RuntimeConfig(lua_dir, *script, instance_config);
  }
  // A failed reread is reported with the fixed text here and in SettingsView, while RuntimeConfig,
  // Normalize, EditSettings and WriteSettings pass on the reader's own error.
  Result<StoredSettings> ReadSettings(const PluginScript& s, const std::string& lua_dir) override {
    auto script = Reread(s);
    if (!script) return Fail(Error::New("plugin settings unavailable"));
    auto stored = luascripts::ReadSettings(lua_dir, *script);
    if (!stored) return Fail(stored.error());
    auto values = ParseValues(stored->values);
    if (!values) return Fail(values.error());
    // The token and the values come from the same read, so the pair belongs together.
    return StoredSettings{stored->token, std::move(*values)};
  }
  Result<nlohmann::json> Normalize(const PluginScript& s, const nlohmann::json& values) override {
    auto script = Reread(s);
    if (!script) return Fail(script.error());
    // The schema pointer is empty for a plug-in without settings, so this check must come before
    // the call through it below.
    if (!script->schema) return Fail(Error::New("plugin settings unavailable"));
    return ParseValues(script->schema->Normalize(values.dump()));
  }
  Result<nlohmann::json> EditSettings(const PluginScript& s, const nlohmann::json& current,
                                      const nlohmann::json& edited) override {
    auto script = Reread(s);
    if (!script) return Fail(script.error());
    // The stored values go first and the edit second. Both travel as JSON text, and the merged
    // result is parsed again on the way back.
    return ParseValues(luascripts::EditSettings(*script, current.dump(), edited.dump()));
  }
  Result<std::string> WriteSettings(const PluginScript& s, const std::string& lua_dir,
                                    const nlohmann::json& values) override {
    auto script = Reread(s);
    if (!script) return Fail(script.error());
    return luascripts::WriteSettings(lua_dir, *script, values.dump());
  }
  Result<api::PluginSettings> SettingsView(const PluginScript& s, const std::string& revision,
                                           const nlohmann::json& values) override {
    auto script = Reread(s);
    if (!script) return Fail(Error::New("plugin settings unavailable"));
    return luascripts::SettingsView(*script, revision, values.dump());
  }
  DisplayIcon Icon(const PluginScript& s) override {
    // Needs no reread: the icon entry comes from the host record, and a manifest with just that
    // field set is enough for the lookup in the plug-in's directory.
    luascripts::Manifest m;
    m.icon = s.manifest.icon;
    auto icon = luascripts::DisplayIcon(s.dir, m, !s.commit.empty());
    return DisplayIcon{std::move(icon.name), std::move(icon.png)};
  }
  api::PluginMarketplace FetchMarketplace(const runtime::Context& ctx, const std::string& lua_dir, bool refresh,
                                          const std::string& mirror_url) override {
    return luascripts::FetchMarketplaceWithMirror(ctx, lua_dir, refresh, mirror_url);
  }
  // Prepares without activating anything: the caller must call Commit on the returned object to
  // finish, and destroying it closes the preparation. A failure here returns the error and no
  // object.
  Result<std::unique_ptr<PreparedInstall>> PrepareInstall(const runtime::Context& ctx, const std::string& lua_dir,
                                                          const std::string& repository, const std::string& ref,
                                                          const std::string& path, const std::string& mirror_url,
                                                          bool build, bool replace) override {
    luascripts::InstallOptions options;
    options.build = build;
    options.replace = replace;
    auto p = luascripts::DefaultInstaller().PrepareInstall(ctx, lua_dir, repository, ref, path, mirror_url, options);
    if (!p) return Fail(p.error());
    // The derived pointer is converted to the interface type first, so that the Result is built
    // from exactly the type it holds.
    return std::unique_ptr<PreparedInstall>(std::make_unique<Prepared>(std::move(*p)));
  }
  Status Uninstall(const std::string& lua_dir, const std::string& id, const std::function<Status()>& step) override {
    return luascripts::Uninstall(lua_dir, id, step);
  }
  Status Rollback(const std::string& lua_dir, const std::string& id) override {
    return luascripts::Rollback(lua_dir, id);
  }
  Status Prune(const std::string& lua_dir, const std::map<std::string, PluginScript>& running) override {
    // The clean-up keeps what a running plug-in uses: its id and commit.
    std::map<std::string, luascripts::Script> kept;
    // The host records are turned back into luascripts scripts under the same map keys. Fields
    // other than the id and commit stay at their defaults, so the clean-up must not rely on them.
    for (const auto& [id, s] : running) {
      luascripts::Script k;
      k.manifest.id = s.manifest.id;
      k.commit = s.commit;
      kept.emplace(id, std::move(k));
    }
    return luascripts::Prune(lua_dir, kept);
  }
};

}  // namespace

// ScriptInstaller has no fields and receives the Lua directory with each call that needs it, so
// one shared object can serve several callers.
std::shared_ptr<PluginInstaller> NewScriptInstaller() { return std::make_shared<ScriptInstaller>(); }

}  // namespace kivo::host
