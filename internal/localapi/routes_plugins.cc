// Plug-in routes.
#include "internal/localapi/client.h"

namespace kivo::api {
namespace {
Result<std::string> PluginPath(std::string_view id, std::string_view suffix = {}) {
  auto seg = SegmentOf(id, "plug-in id");
  if (!seg) return seg;
  return "/v1/plugins/" + *seg + std::string(suffix);
}
}  // namespace

Result<std::vector<PluginInfo>> Client::Plugins(const Ctx& ctx) {
  return CallJson<std::vector<PluginInfo>>(ctx, "GET", "/v1/plugins", std::nullopt);
}

Result<PluginMarketplace> Client::GetPluginMarketplace(const Ctx& ctx, bool refresh) {
  return CallJson<PluginMarketplace>(
      ctx, "GET", refresh ? "/v1/plugins/marketplace?refresh=1" : "/v1/plugins/marketplace",
      std::nullopt);
}

Result<PluginInfo> Client::InstallPlugin(const Ctx& ctx, const PluginInstallRequest& req) {
  return CallJson<PluginInfo>(ctx, "POST", "/v1/plugins/install", Encode(req));
}

Result<PluginInfo> Client::StartPlugin(const Ctx& ctx, std::string_view id) {
  auto p = PluginPath(id, "/start");
  if (!p) return Fail(p.error());
  return CallJson<PluginInfo>(ctx, "POST", *p, std::nullopt);
}

Result<PluginInfo> Client::StopPlugin(const Ctx& ctx, std::string_view id) {
  auto p = PluginPath(id, "/stop");
  if (!p) return Fail(p.error());
  return CallJson<PluginInfo>(ctx, "POST", *p, std::nullopt);
}

kivo::Status Client::UninstallPlugin(const Ctx& ctx, std::string_view id) {
  auto p = PluginPath(id);
  if (!p) return kivo::Fail(p.error());
  return Send(ctx, "DELETE", *p, std::nullopt);
}

Result<PluginInfo> Client::RollbackPlugin(const Ctx& ctx, std::string_view id) {
  auto p = PluginPath(id, "/rollback");
  if (!p) return Fail(p.error());
  return CallJson<PluginInfo>(ctx, "POST", *p, std::nullopt);
}

Result<PluginSettings> Client::GetPluginSettings(const Ctx& ctx, std::string_view id) {
  auto p = PluginPath(id, "/settings");
  if (!p) return Fail(p.error());
  auto text = DoWithStatus(ctx, "GET", *p, std::nullopt, true);
  if (!text) return Fail(text.error());
  return DecodePluginSettings(*text);
}

Result<PluginSettings> Client::SavePluginSettings(const Ctx& ctx, std::string_view id,
                                                  std::string_view revision,
                                                  const RawJson& values) {
  auto p = PluginPath(id, "/settings");
  if (!p) return Fail(p.error());
  // Sent byte for byte, so it must at least be one JSON value.
  if (!values.empty() && !IsJsonValue(values.text)) {
    return Fail(Error::Coded("invalid_argument", "plug-in settings values are not valid JSON"));
  }
  auto text = DoWithStatus(ctx, "PUT", *p,
                           Encode(PluginSettingsEdit{std::string(revision), values}), true);
  if (!text) return Fail(text.error());
  return DecodePluginSettings(*text);
}

Result<PluginInfo> Client::CreatePluginInstance(const Ctx& ctx, std::string_view id,
                                                std::string_view implementation_id,
                                                std::string_view config_revision) {
  return CallJson<PluginInfo>(
      ctx, "POST", "/v1/plugin-instances",
      Encode(PluginInstanceCreate{std::string(id), std::string(implementation_id),
                                  std::string(config_revision)}));
}

}  // namespace kivo::api
