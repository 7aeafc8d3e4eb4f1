// Service, configuration, file-cache and clipboard routes.
#include <nlohmann/json.hpp>

#include "app/service/internal/server/body.h"
#include "app/service/internal/server/encode.h"
#include "app/service/internal/server/handler.h"
#include "app/service/internal/server/service_port.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/textutil/utf8.h"

namespace kivo::server {
namespace {

using DepsPtr = std::shared_ptr<RouteDeps>;

Json ConfigJson(const localconfig::State& s) { return Json(localconfig::StateToJson(s)); }

// The 500 passed to Fail is only a fallback: an error that carries its own status goes out with
// that one, so an engine "rate_limited" from Status answers 429. The other handlers here rely on
// the same rule.
void GetStatus(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto st = d->ports.service.Status(req.ctx);
  if (!st) return Fail(w, 500, st.error());
  Reply(w, 200, ToJson(*st));
}

void NetworkChanged(const DepsPtr& d, Request& req, ResponseWriter& w) {
  // Offers is asked before an optional call, so a service without it answers 501 rather than a
  // failure of the call itself.
  if (!d->ports.service.Offers(OptionalSet::kNotifyNetworkChanged)) {
    return Fail(w, 501, Refuse("network notifications unavailable"));
  }
  if (auto st = d->ports.service.NotifyNetworkChanged(req.ctx); !st) return Fail(w, 500, st.error());
  Ack(w);
}

void RefreshDevices(const DepsPtr& d, Request& req, ResponseWriter& w) {
  if (!d->ports.service.Offers(OptionalSet::kRefreshConnections)) {
    return Fail(w, 501, Refuse("connection refresh unavailable"));
  }
  auto body = ReadCapped(req, w, kSmallBody);
  if (!body) return Fail(w, 400, body.error());
  std::string device;
  // An empty body is as good as {}: both leave device empty, and RefreshConnections is then called
  // without a chosen device.
  if (!body->empty()) {
    auto j = DecodeObject(*body, {"device_id"});
    // !j must come first, since j may only be read once decoding has succeeded.
    if (!j || (j->contains("device_id") && !(*j)["device_id"].is_string())) {
      return Fail(w, 400, Refuse(R"(body must be {} or {"device_id": "..."})"));
    }
    // An id made of spaces alone trims to the same empty string as no id.
    if (j->contains("device_id")) device = std::string(textutil::TrimSpace((*j)["device_id"].get<std::string>()));
  }
  auto st = d->ports.service.RefreshConnections(req.ctx, device);
  // The fallback here is 502, not the 500 of the other service calls.
  if (!st) return Fail(w, 502, st.error());
  Reply(w, 200, ToJson(*st));
}

void GetConfig(const DepsPtr& d, Request& req, ResponseWriter& w) {
  // A service that offers its own state is the sole source: its error is answered, not covered up
  // with d->config, which is read only when the service offers none.
  if (d->ports.service.Offers(OptionalSet::kConfigState)) {
    auto st = d->ports.service.ConfigState(req.ctx);
    if (!st) return Fail(w, 500, st.error());
    return Reply(w, 200, ConfigJson(*st));
  }
  if (d->config == nullptr) return Fail(w, 503, Refuse("configuration unavailable", "unavailable"));
  Reply(w, 200, ConfigJson(d->config->State()));
}

void PutConfig(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto body = ReadCapped(req, w, kConfigBody);
  if (!body) return Fail(w, 400, body.error());
  auto j = DecodeObject(*body, {"revision", "toml"});
  std::string revision, toml;
  // The body is checked before d->config is, so a malformed request gets 400 even where
  // configuration is unavailable.
  if (!j || !jsonutil::OptionalString(*j, "revision", revision) ||
      !jsonutil::OptionalString(*j, "toml", toml)) {
    return Fail(w, 400, Refuse("invalid configuration request"));
  }
  if (d->config == nullptr) return Fail(w, 503, Refuse("configuration unavailable", "unavailable"));
  auto st = d->config->Replace(revision, toml);
  if (!st) {
    // A stale revision is a conflict the client resolves by reading again;
    // it carries the reason so clients can tell it from a refused text.
    if (st.error().Is(localconfig::kErrConfigChanged)) {
      return Fail(w, 409, Refuse(st.error().Text(), "conflict", 409));
    }
    // Any other refusal goes out as it came, so a client can still tell
    // the engine's reason ("invalid_argument" for a value out of range).
    return Fail(w, 400, st.error());
  }
  localconfig::State state = *st;
  // Replace has already succeeded here, so nothing below may turn the answer into an error. The
  // state that comes back is used only when its flag (second) is true; on failure or false the
  // client gets the state from Replace.
  if (d->ports.service.Offers(OptionalSet::kAfterConfigReplace)) {
    auto applied = d->ports.service.AfterConfigReplace(req.ctx);
    if (applied && applied->second) state = applied->first;
  }
  Reply(w, 200, ConfigJson(state));
}

void GetFileCache(const DepsPtr& d, Request& req, ResponseWriter& w) {
  if (!d->ports.service.Offers(OptionalSet::kFileCacheState)) {
    return Fail(w, 501, Refuse("file cache unavailable"));
  }
  auto st = d->ports.service.FileCacheState(req.ctx);
  if (!st) return Fail(w, 500, st.error());
  Reply(w, 200, ToJson(*st));
}

void GetClipboard(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto v = d->ports.service.Clipboard(req.ctx);
  if (!v) return Fail(w, 500, v.error());
  Reply(w, 200, ToJson(*v));
}

void PutClipboard(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto body = ReadCapped(req, w, kClipboardBody);
  if (!body) return Fail(w, 400, body.error());
  // No list of keys is passed, unlike in the other two handlers that read a body.
  auto j = DecodeObject(*body);
  api::SetClipboardRequest in;
  if (j) {
    // A null field counts as absent, here and for files, and leaves the default in the request.
    if (j->contains("text") && !(*j)["text"].is_null()) {
      if (!(*j)["text"].is_string()) {
        // Putting the error into j makes the files block below be skipped and leads to the one 400
        // after it.
        j = Fail(Error::New("json: field \"text\" must be a string"));
      } else {
        in.text = (*j)["text"].get<std::string>();
      }
    }
  }
  if (j && j->contains("files") && !(*j)["files"].is_null()) {
    const auto& f = (*j)["files"];
    bool ok = f.is_array();
    // This also runs when f is not an array; ok is already false then and stays so. The strings
    // are copied only after the whole list has passed, so ["a", 1] sets nothing.
    for (const auto& e : f) ok = ok && e.is_string();
    if (!ok) return Fail(w, 400, Refuse("json: field \"files\" must be a list of strings"));
    for (const auto& e : f) in.files.push_back(e.get<std::string>());
  }
  if (!j) return Fail(w, 400, Refuse(j.error().Text()));
  if (auto st = d->ports.service.SetClipboard(req.ctx, in); !st) return Fail(w, 500, st.error());
  Ack(w);
}

}  // namespace

// Each lambda holds its own copy of the shared pointer, which keeps the dependencies alive as long
// as the router has the route. The order of the lines does not matter, as the router picks by
// pattern.
void AddServiceRoutes(Router& r, const DepsPtr& d) {
  r.Add("GET /v1/status", [d](Request& q, ResponseWriter& w) { GetStatus(d, q, w); });
  r.Add("POST /v1/network/changed", [d](Request& q, ResponseWriter& w) { NetworkChanged(d, q, w); });
  r.Add("POST /v1/devices/refresh", [d](Request& q, ResponseWriter& w) { RefreshDevices(d, q, w); });
  r.Add("GET /v1/config", [d](Request& q, ResponseWriter& w) { GetConfig(d, q, w); });
  r.Add("PUT /v1/config", [d](Request& q, ResponseWriter& w) { PutConfig(d, q, w); });
  r.Add("GET /v1/file-cache", [d](Request& q, ResponseWriter& w) { GetFileCache(d, q, w); });
  r.Add("GET /v1/clipboard", [d](Request& q, ResponseWriter& w) { GetClipboard(d, q, w); });
  r.Add("PUT /v1/clipboard", [d](Request& q, ResponseWriter& w) { PutClipboard(d, q, w); });
}

}  // namespace kivo::server
