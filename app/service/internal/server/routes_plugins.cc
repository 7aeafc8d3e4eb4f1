// Plug-in routes: list, marketplace, install, instances, live start and
// stop, uninstall, rollback and settings.
#include "app/service/internal/server/body.h"
#include "app/service/internal/server/handler.h"
#include "app/service/internal/server/plugins_port.h"
#include "app/service/internal/server/reply.h"
#include "internal/jsonutil/jsonutil.h"

namespace kivo::server {
namespace {

using DepsPtr = std::shared_ptr<RouteDeps>;

Error Unavailable(const char* message) { return Refuse(message, "unsupported", 400); }

// One strict object with the route's keys and a non-empty string `required`
// member (and `values` for settings); otherwise the route's message.
Result<nlohmann::json> PluginBody(const Request& req, ResponseWriter& w, size_t cap,
                                  std::initializer_list<std::string_view> known, const char* required,
                                  const char* message, bool needs_values = false) {
  auto body = ReadCapped(req, w, cap);
  if (!body) return Fail(body.error());
  auto j = DecodeObject(*body, known);
  std::string value;
  bool ok = j && jsonutil::OptionalString(*j, required, value) && !value.empty() &&
            (!needs_values || j->contains("values"));
  for (const char* b : {"build", "replace", "enable"}) {
    bool flag = false;
    ok = ok && jsonutil::OptionalBool(*j, b, flag);
  }
  for (const char* s : {"ref", "path", "id", "implementation_id"}) {
    std::string text;
    ok = ok && jsonutil::OptionalString(*j, s, text);
  }
  if (!ok) return Fail(Refuse(message, "invalid_argument"));
  return j;
}

void ReplyOr(ResponseWriter& w, int fallback, const Result<nlohmann::json>& r) {
  if (!r) return Fail(w, fallback, r.error());
  Reply(w, 200, Json(*r));
}

using IdOp = Result<nlohmann::json> (PluginsPort::*)(const Ctx&, const std::string&);

Handler IdRoute(const DepsPtr& d, OptionalSet set, IdOp op, const char* unavailable) {
  return [d, set, op, unavailable](Request& q, ResponseWriter& w) {
    if (!d->ports.plugins.Offers(set)) return Fail(w, 400, Unavailable(unavailable));
    ReplyOr(w, 400, (d->ports.plugins.*op)(q.ctx, q.Param("id")));
  };
}

}  // namespace

void AddPluginRoutes(Router& r, const DepsPtr& d) {
  if (!d->ports.plugins.Offers(OptionalSet::kPlugins)) return;
  r.Add("POST /v1/plugin-instances", [d](Request& q, ResponseWriter& w) {
    if (!d->ports.plugins.Offers(OptionalSet::kCreatePluginInstance)) {
      return Fail(w, 400, Unavailable("instance creation unavailable"));
    }
    auto j = PluginBody(q, w, kSmallBody, {"id", "implementation_id", "revision"}, "revision",
                        "invalid instance request");
    if (!j) return Fail(w, 400, j.error());
    ReplyOr(w, 400, d->ports.plugins.CreatePluginInstance(q.ctx, *j));
  });
  r.Add("GET /v1/plugins", [d](Request& q, ResponseWriter& w) {
    auto list = d->ports.plugins.Plugins(q.ctx);
    if (!list) return Fail(w, 500, list.error());
    Reply(w, 200, list->is_array() ? Json(*list) : Json::array());
  });
  r.Add("GET /v1/plugins/marketplace", [d](Request& q, ResponseWriter& w) {
    if (!d->ports.plugins.Offers(OptionalSet::kPluginMarketplace)) {
      return Fail(w, 400, Unavailable("plugin marketplace unavailable"));
    }
    auto v = q.QueryValues("refresh");
    bool refresh = !v.empty() && (v[0] == "1" || v[0] == "true");
    ReplyOr(w, 500, d->ports.plugins.PluginMarketplace(q.ctx, refresh));
  });
  r.Add("POST /v1/plugins/install", [d](Request& q, ResponseWriter& w) {
    if (!d->ports.plugins.Offers(OptionalSet::kInstallPlugin)) {
      return Fail(w, 400, Unavailable("plugin installation unavailable"));
    }
    auto j = PluginBody(q, w, 8192, {"repository", "ref", "path", "build", "replace", "enable"},
                        "repository", "invalid plugin install request");
    if (!j) return Fail(w, 400, j.error());
    ReplyOr(w, 400, d->ports.plugins.InstallPlugin(q.ctx, *j));
  });
  r.Add("POST /v1/plugins/{id}/start",
        IdRoute(d, OptionalSet::kStartPlugin, &PluginsPort::StartPlugin, "live plugin startup unavailable"));
  r.Add("POST /v1/plugins/{id}/stop",
        IdRoute(d, OptionalSet::kStopPlugin, &PluginsPort::StopPlugin, "live plugin stop unavailable"));
  r.Add("POST /v1/plugins/{id}/rollback",
        IdRoute(d, OptionalSet::kRollbackPlugin, &PluginsPort::RollbackPlugin, "plugin rollback unavailable"));
  r.Add("DELETE /v1/plugins/{id}", [d](Request& q, ResponseWriter& w) {
    if (!d->ports.plugins.Offers(OptionalSet::kUninstallPlugin)) {
      return Fail(w, 400, Unavailable("plugin uninstall unavailable"));
    }
    if (auto st = d->ports.plugins.UninstallPlugin(q.ctx, q.Param("id")); !st) return Fail(w, 400, st.error());
    Ack(w);
  });
  r.Add("GET /v1/plugins/{id}/settings", [d](Request& q, ResponseWriter& w) {
    ReplyOr(w, 400, d->ports.plugins.PluginSettings(q.ctx, q.Param("id")));
  });
  r.Add("PUT /v1/plugins/{id}/settings", [d](Request& q, ResponseWriter& w) {
    auto j = PluginBody(q, w, 131072, {"revision", "values"}, "revision",
                        "invalid plugin settings request", true);
    if (!j) return Fail(w, 400, j.error());
    ReplyOr(w, 400, d->ports.plugins.SavePluginSettings(q.ctx, q.Param("id"), *j));
  });
}

}  // namespace kivo::server
