#include "app/service/internal/host/plugin_installer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "app/service/internal/luascripts/luascripts.h"

namespace kivo::host {
namespace {

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// "^[a-z][a-z0-9]*(\.[a-z][a-z0-9_-]*)+$"
bool DottedID(std::string_view id) {
  size_t i = 0;
  if (id.empty() || !Lower(id[0])) return false;
  for (i = 1; i < id.size() && (Lower(id[i]) || Digit(id[i])); ++i) {
  }
  int labels = 0;
  while (i < id.size()) {
    if (id[i] != '.') return false;
    ++i;
    if (i >= id.size() || !Lower(id[i])) return false;
    for (++i; i < id.size() && (Lower(id[i]) || Digit(id[i]) || id[i] == '_' || id[i] == '-'); ++i) {
    }
    ++labels;
  }
  return labels > 0;
}

std::string_view Stage(const std::string& s) { return s.empty() ? std::string_view("annotate") : s; }

constexpr std::string_view kNoInstaller = "the plug-in installer is not part of this build";

class NoPrepared final : public PreparedInstall {
 public:
  Result<std::string> Commit(const runtime::Context&, const Activation&) override {
    return Fail(Error::New(std::string(kNoInstaller)));
  }
};

// Without the installer no plug-in can be read, installed or configured;
// the marketplace is what a service without a network shows.
class LeastInstaller final : public PluginInstaller {
 public:
  std::map<std::string, PluginScript> Scan(const std::string&) override { return {}; }
  Result<nlohmann::json> RuntimeConfig(const PluginScript&, const std::string&, const nlohmann::json&) override {
    return Fail(Unavailable());
  }
  Result<StoredSettings> ReadSettings(const PluginScript&, const std::string&) override {
    return Fail(Error::New("plugin settings unavailable"));
  }
  Result<nlohmann::json> Normalize(const PluginScript&, const nlohmann::json&) override { return Fail(Unavailable()); }
  Result<nlohmann::json> EditSettings(const PluginScript&, const nlohmann::json&, const nlohmann::json&) override {
    return Fail(Unavailable());
  }
  Result<std::string> WriteSettings(const PluginScript&, const std::string&, const nlohmann::json&) override {
    return Fail(Unavailable());
  }
  Result<api::PluginSettings> SettingsView(const PluginScript&, const std::string&, const nlohmann::json&) override {
    return Fail(Error::New("plugin settings unavailable"));
  }
  DisplayIcon Icon(const PluginScript&) override { return {}; }
  api::PluginMarketplace FetchMarketplace(const runtime::Context&, const std::string&, bool,
                                          const std::string&) override {
    api::PluginMarketplace m;
    m.version = 1;
    m.source = "bundled";
    m.warning = std::string(kBundledMarketplaceNotice);
    return m;
  }
  Result<std::unique_ptr<PreparedInstall>> PrepareInstall(const runtime::Context&, const std::string&,
                                                          const std::string&, const std::string&,
                                                          const std::string&, const std::string&, bool,
                                                          bool) override {
    return Fail(Error::New(std::string(kNoInstaller)));
  }
  Status Uninstall(const std::string&, const std::string&, const std::function<Status()>&) override {
    return Fail(Error::New(std::string(kNoInstaller)));
  }
  Status Rollback(const std::string&, const std::string&) override {
    return Fail(Error::New(std::string(kNoInstaller)));
  }
  // Without an installation directory nothing was ever installed, so there
  // is truly nothing to remove. With one, only its record could say which
  // directories are left over, and it is not read here: nothing is removed
  // and the caller hears that the clean-up did not happen.
  Status Prune(const std::string& lua_dir, const std::map<std::string, PluginScript>&) override {
    const std::string dir = luascripts::InstallationDir(lua_dir);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Ok();
      return Fail(Error::Coded("unavailable", fmt::format("stat {}: {}", dir, std::strerror(errno))));
    }
    return Fail(Unavailable());
  }

 private:
  static Error Unavailable() { return Error::Coded("unavailable", std::string(kNoInstaller)); }
};

}  // namespace

std::shared_ptr<PluginInstaller> NewLeastInstaller() { return std::make_shared<LeastInstaller>(); }

bool ValidPluginID(std::string_view id) {
  return id.size() <= 128 && DottedID(id) && !id.starts_with("builtin.");
}

bool SamePlugin(const PluginScript& a, const PluginScript& b) {
  const PluginManifest& x = a.manifest;
  const PluginManifest& y = b.manifest;
  std::set<std::string> cx(x.capabilities.begin(), x.capabilities.end());
  std::set<std::string> cy(y.capabilities.begin(), y.capabilities.end());
  return x.id == y.id && x.version == y.version && x.api_version == y.api_version && cx == cy &&
         Stage(x.processor_stage) == Stage(y.processor_stage) && x.events == y.events && a.commit == b.commit &&
         x.settings_sha256 == y.settings_sha256;
}

Result<PluginScript> ResolveInstance(const std::map<std::string, PluginScript>& scripts, const std::string& impl,
                                     const std::string& instance) {
  auto it = scripts.find(impl);
  if (it == scripts.end()) return Fail(Error::New("plugin implementation is not installed"));
  if (!ValidPluginID(instance)) return Fail(Error::New("invalid backend instance identity"));
  PluginScript s = it->second;
  if (instance != impl) {
    if (scripts.contains(instance)) return Fail(Error::New("instance ID conflicts with an installed implementation"));
    const auto& caps = s.manifest.capabilities;
    if (s.manifest.kind != "go" || std::find(caps.begin(), caps.end(), "sync_backend") == caps.end())
      return Fail(Error::New("distinct instances require an external Go sync backend"));
  }
  s.instance_id = instance;
  return s;
}

bool CanStartLive(const PluginScript& s) {
  const PluginManifest& m = s.manifest;
  if (s.commit.empty() || m.kind != "go") return false;
  if (m.capabilities == std::vector<std::string>{"sync_backend"})
    return m.external_channels && m.transport_kind == "object_store";
  return !m.capabilities.empty() && std::all_of(m.capabilities.begin(), m.capabilities.end(), [](const auto& c) {
    return c == "action" || c == "enricher";
  });
}

bool IsRequiredSettingsError(const Error& e) {
  const Error* c = e.FindCoded();
  return c != nullptr && c->code() == "required";
}

plugin::Spec ExpectedSpec(const PluginManifest& m) {
  plugin::Spec s;
  s.id = m.id;
  s.version = m.version;
  s.api_version = m.api_version;
  s.settings_sha256 = m.settings_sha256;
  s.capabilities = m.capabilities;
  s.processor_stage = m.processor_stage;
  s.transport_kind = m.transport_kind;
  s.actions = m.action_specs;
  s.enricher = m.enricher;
  s.external_channels = m.external_channels;
  s.remote_revocation = m.remote_revocation;
  return s;
}

}  // namespace kivo::host
