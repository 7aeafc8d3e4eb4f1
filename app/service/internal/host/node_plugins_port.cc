// The node's plug-in management as the local API's plug-in port.
#include <string_view>

#include "app/service/internal/host/node.h"
#include "app/service/internal/luascripts/marketplace.h"
#include "app/service/internal/server/reply.h"
#include "internal/encoding/encoding.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/localapi/errors.h"

namespace kivo::host {
namespace {

using nlohmann::json;
using server::Ctx;

// The node's refusals carry their status; an engine error goes out with
// the status of its code; a plain error takes the route's fallback.
Error PluginErr(const Error& e) {
  // A 404 refusal passes unchanged, and so does an error without a code. Only an error such as
  // "limit_exceeded", coded but not a refusal, goes through ApiErr. The refusal test comes first
  // so that its own status wins.
  if (api::AsRefusal(e) || e.FindCoded() == nullptr) return e;
  return server::ApiErr(e);
}

// The common tail of the port's methods that return one record: an error is mapped by PluginErr
// and `encode` is not called, a value is encoded.
template <class T, class F>
Result<json> Encoded(Result<T> r, F encode) {
  if (!r) return Fail(PluginErr(r.error()));
  return encode(*r);
}

// Reads the string's storage as unsigned bytes without a copy, which is enough because the view is
// used only within the call.
std::string Base64(std::string_view bytes) {
  return encoding::Base64StdEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Lists are left out when empty, like the strings and flags jsonutil omits.
void Omit(json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
void Omit(json& j, const char* key, const std::string& v) { jsonutil::PutIfNotEmpty(j, key, v); }
// Pass real strings to the overload above: a bare char pointer would convert to bool and land
// here, writing true instead of the text.
void Omit(json& j, const char* key, bool v) { jsonutil::PutIfTrue(j, key, v); }

// Text that is empty or does not parse becomes null. With exceptions turned off, parse reports a
// failure as a discarded value, which must not get into a reply, so it is replaced here.
json Raw(const api::RawJson& r) {
  if (r.empty()) return nullptr;
  json j = json::parse(r.text, nullptr, /*allow_exceptions=*/false);
  return j.is_discarded() ? json(nullptr) : j;
}

// A missing key and a value of another type both read as empty, so {"id": 5} gives "". A body that
// is not an object gives the same, since find then returns end().
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Only a JSON true counts. The string "true" and the number 1 read as false.
bool Bool(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Clients can rely on the keys assigned without a condition, which appear even as false or an
// empty list. Keys written through Omit are absent when empty or false, so moving a field from one
// form to the other changes the format.
json PluginInfoJson(const api::PluginInfo& p) {
  json j = json::object();
  j["implementation_id"] = p.implementation_id;
  Omit(j, "name", p.name);
  Omit(j, "icon", p.icon);
  if (!p.icon_png.empty()) j["icon_png"] = Base64(p.icon_png);
  Omit(j, "summary", p.summary);
  if (!p.i18n.empty()) {
    json i18n = json::object();
    for (const auto& [lang, t] : p.i18n) {
      json tj = json::object();
      Omit(tj, "name", t.name);
      Omit(tj, "summary", t.summary);
      // A language whose name and summary are both empty still gets its key, with an empty object.
      i18n[lang] = std::move(tj);
    }
    j["i18n"] = std::move(i18n);
  }
  j["capabilities"] = p.capabilities;
  Omit(j, "processor_stage", p.processor_stage);
  Omit(j, "transport_kind", p.transport_kind);
  Omit(j, "external_channels", p.external_channels);
  j["id"] = p.id;
  j["version"] = p.version;
  j["kind"] = p.kind;
  j["source"] = p.source;
  Omit(j, "repository", p.repository);
  Omit(j, "commit", p.commit);
  Omit(j, "has_previous", p.has_previous);
  Omit(j, "previous_version", p.previous_version);
  Omit(j, "events", p.events);
  if (!p.actions.empty()) {
    json list = json::array();
    for (const auto& a : p.actions) {
      // Id, key and title are written for every action, even when empty; the lists and a timeout
      // of 0 are left out.
      json aj = {{"id", a.id}, {"key", a.key}, {"title", a.title}};
      Omit(aj, "accepts", a.accepts);
      Omit(aj, "placements", a.placements);
      Omit(aj, "post_actions", a.post_actions);
      if (a.timeout_ms != 0) aj["timeout_ms"] = a.timeout_ms;
      list.push_back(std::move(aj));
    }
    j["actions"] = std::move(list);
  }
  // Two JSON names differ from their fields: `configured` goes out as "configured_enabled" and,
  // below, `restart` as "restart_required".
  j["configured_enabled"] = p.configured;
  Omit(j, "running_version", p.running_version);
  Omit(j, "unavailable_reason", p.unavailable_reason);
  Omit(j, "refused_reason", p.refused_reason);
  Omit(j, "live_start", p.live_start);
  j["has_settings"] = p.has_settings;
  Omit(j, "needs_settings", p.needs_settings);
  j["restart_required"] = p.restart;
  return j;
}

json PluginMarketplaceJson(const api::PluginMarketplace& m) { return luascripts::MarketplaceJson(m); }

json PluginSettingsJson(const api::PluginSettings& s) {
  // Starts as an object so that a plug-in without secrets yields {} and not null.
  json secrets = json::object();
  for (const auto& [k, v] : s.secrets) secrets[k] = v;
  // Every element is a pair that begins with a string, which is what makes the JSON library build
  // an object here and not an array.
  return {{"revision", s.revision},
          {"schema", Raw(s.schema)},
          {"values", Raw(s.values)},
          {"secrets", std::move(secrets)},
          {"restart_required", s.restart}};
}

namespace {

// The records of the node's plug-in management in their JSON form. The
// node's refusals keep their status, an engine error goes out with the
// status of its code, a plain error takes the route's fallback.
class NodePluginsPort final : public server::PluginsPort {
 public:
  // Keeps a reference and owns nothing, so the node has to outlive the port.
  explicit NodePluginsPort(Node& n) : n_(n) {}
  bool Offers(server::OptionalSet set) const override { return n_.Offers(set); }
  Result<json> Plugins(const Ctx& ctx) override;
  Result<json> PluginSettings(const Ctx& ctx, const std::string& id) override;
  Result<json> SavePluginSettings(const Ctx& ctx, const std::string& id, const json& edit) override;
  Result<json> CreatePluginInstance(const Ctx& ctx, const json& req) override;
  Result<json> PluginMarketplace(const Ctx& ctx, bool refresh) override;
  Result<json> InstallPlugin(const Ctx& ctx, const json& req) override;
  Result<json> StartPlugin(const Ctx& ctx, const std::string& id) override;
  Result<json> StopPlugin(const Ctx& ctx, const std::string& id) override;
  kivo::Status UninstallPlugin(const Ctx& ctx, const std::string& id) override;
  Result<json> RollbackPlugin(const Ctx& ctx, const std::string& id) override;

 private:
  Node& n_;
};

Result<json> NodePluginsPort::Plugins(const Ctx& ctx) {
  // An explicit array, so that no plug-ins gives [] where a default value would give null.
  json list = json::array();
  for (const auto& p : n_.PluginRecords(ctx)) list.push_back(PluginInfoJson(p));
  return list;
}

// Has no error path of its own: whatever record the node returns is encoded.
Result<json> NodePluginsPort::PluginMarketplace(const Ctx& ctx, bool refresh) {
  return PluginMarketplaceJson(n_.MarketplaceRecord(ctx, refresh));
}

Result<json> NodePluginsPort::PluginSettings(const Ctx& ctx, const std::string& id) {
  return Encoded(n_.PluginSettingsRecord(ctx, id), PluginSettingsJson);
}

// An edit without "values" is passed on as null, and one without "revision" as an empty string.
// Neither is refused here; the node compares the revision and the installer judges the values.
Result<json> NodePluginsPort::SavePluginSettings(const Ctx& ctx, const std::string& id, const json& edit) {
  auto values = edit.find("values");
  return Encoded(n_.SavePluginSettings(ctx, id, Str(edit, "revision"), values != edit.end() ? *values : json()),
                 PluginSettingsJson);
}

Result<json> NodePluginsPort::CreatePluginInstance(const Ctx& ctx, const json& req) {
  return Encoded(n_.CreatePluginInstance(ctx, Str(req, "id"), Str(req, "implementation_id"), Str(req, "revision")),
                 PluginInfoJson);
}

// Fields left out of the request arrive as empty strings and false, so building, replacing and
// enabling each have to be asked for.
Result<json> NodePluginsPort::InstallPlugin(const Ctx& ctx, const json& req) {
  return Encoded(n_.InstallPlugin(ctx, Str(req, "repository"), Str(req, "ref"), Str(req, "path"), Bool(req, "build"),
                                  Bool(req, "replace"), Bool(req, "enable")),
                 PluginInfoJson);
}

Result<json> NodePluginsPort::StartPlugin(const Ctx& ctx, const std::string& id) {
  return Encoded(n_.StartPluginRecord(ctx, id), PluginInfoJson);
}

Result<json> NodePluginsPort::StopPlugin(const Ctx& ctx, const std::string& id) {
  return Encoded(n_.StopPluginRecord(ctx, id), PluginInfoJson);
}

// Success carries no record, so Encoded does not fit and the error is mapped by hand in the same
// way.
kivo::Status NodePluginsPort::UninstallPlugin(const Ctx& ctx, const std::string& id) {
  if (auto st = n_.UninstallPluginRecord(ctx, id); !st) return Fail(PluginErr(st.error()));
  return Ok();
}

Result<json> NodePluginsPort::RollbackPlugin(const Ctx& ctx, const std::string& id) {
  return Encoded(n_.RollbackPluginRecord(ctx, id), PluginInfoJson);
}

}  // namespace

// The class is local to its source file, so callers get the interface only. They own the port, but
// not the node behind it.
std::unique_ptr<server::PluginsPort> NewNodePluginsPort(Node& node) { return std::make_unique<NodePluginsPort>(node); }

}  // namespace kivo::host
