/*
 * Turns the installer's scan of the Lua directory into the node's plug-in catalog. Read sorts the
 * enabled ids into Lua specs with their scripts, deferred plug-ins of other kinds, and unavailable
 * ones with their errors. Both Read and the rescans build scripts through ToLuaScript, so the
 * descriptions of the two can be compared as plain text.
 */
#include "app/service/internal/host/installed_catalog.h"

#include <algorithm>

#include "app/service/internal/luascripts/luascripts.h"
#include "internal/localconfig/derived.h"
#include "internal/localconfig/encode.h"

namespace kivo::host {
namespace {

// What a restart depends on, in one text, so that the watch can tell a
// change that reloads in place from one that needs a restart.
std::string Description(const luascripts::Script& s) {
  const auto& m = s.manifest;
  auto caps = m.capabilities;
  // Sorted in a copy, so that listing the same capabilities in another order does not look like a
  // change; events keep the manifest's order.
  std::sort(caps.begin(), caps.end());
  std::string out = m.id + "\n" + m.version + "\n" + std::to_string(m.api_version) + "\n";
  for (const auto& c : caps) out += c + ",";
  // A manifest without a stage gives the same text as one that names "annotate".
  out += "\n" + (m.processor_stage.empty() ? std::string("annotate") : m.processor_stage) + "\n";
  for (const auto& e : m.events) out += e + ",";
  return out + "\n" + s.commit + "\n" + luascripts::SchemaDigest(s.schema);
}

LuaScript ToLuaScript(const luascripts::Script& s) { return LuaScript{s.manifest.id, s.dir, s.source, Description(s)}; }

class Scanner final : public LuaScanner {
 public:
  std::map<std::string, LuaScript> Scan(const std::string& lua_dir) override {
    std::map<std::string, LuaScript> out;
    for (const auto& [id, s] : luascripts::Scan(lua_dir).scripts) {
      if (s.manifest.kind == "lua") out.emplace(id, ToLuaScript(s));
    }
    return out;
  }
};

class InstalledCatalog final : public PluginCatalog {
 public:
  Result<Specs> Read(const std::string& lua_dir, const std::vector<std::string>& ids,
                     const localconfig::Config& c) override {
    auto settings_for = [&c](const std::string& id) {
      auto policy = localconfig::ProcessorSettings(c, id);
      // A plug-in without settings gets a null JSON value, not an empty object.
      nlohmann::json values = policy.config ? localconfig::TableToJson(*policy.config) : nlohmann::json();
      return std::pair<std::string, nlohmann::json>{policy.on_error, std::move(values)};
    };
    auto plan = luascripts::Specs(lua_dir, ids, settings_for);
    Specs out;
    out.lua = std::move(plan.lua);
    for (const auto& spec : out.lua) {
      if (auto it = plan.scripts.find(spec.id); it != plan.scripts.end()) {
        out.lua_scripts.emplace(spec.id, ToLuaScript(it->second));
      }
    }
    for (const auto& [id, s] : plan.scripts) {
      if (s.manifest.kind != "lua") out.deferred.insert(id);
    }
    for (auto& [id, err] : plan.unavailable) out.unavailable.emplace(id, std::move(err));
    return out;
  }
  // Qualified because inside this class the plain name Scanner means this method.
  std::shared_ptr<LuaScanner> Scanner() override { return std::make_shared<host::Scanner>(); }
};

}  // namespace

std::shared_ptr<PluginCatalog> NewInstalledCatalog() { return std::make_shared<InstalledCatalog>(); }

}  // namespace kivo::host
