/*
 * Turns typed calls into requests on the local socket and replies into values or errors. Calls go
 * through DoWithStatus, either by CallJson, which decodes the reply, or by Send, which discards
 * it; Open alone hands back the raw response.
 */
#include "internal/localapi/client.h"

#include <nlohmann/json.hpp>

namespace kivo::api {

// The transport is built from path_, as socket_path has been moved from by then; this relies on
// path_ being declared before transport_.
Client::Client(std::string socket_path)
    : path_(std::move(socket_path)), transport_(NewUnixTransport(path_)) {}

void Client::WrapTransport(
    const std::function<std::shared_ptr<Transport>(std::shared_ptr<Transport>)>& wrap) {
  // The pointer is replaced without a lock, so no other thread may be making a call yet.
  transport_ = wrap(transport_);
}

Result<std::unique_ptr<Response>> Client::Open(const Ctx& ctx, Request req) {
  // Neither the status nor a failed dial is translated here, so the caller has to check the status
  // and close the response itself.
  return transport_->RoundTrip(ctx, req);
}

Result<std::string> Client::DoWithStatus(const Ctx& ctx, std::string_view method,
                                         std::string path,
                                         const std::optional<std::string>& body,
                                         bool read_reply, int expected) {
  Request req;
  req.method = std::string(method);
  req.target = std::move(path);
  req.body = body;
  auto resp = transport_->RoundTrip(ctx, req);
  if (!resp) {
    // Only a failed dial becomes "not running"; other transport errors pass through unchanged.
    if (resp.error().Is(kDialFailed)) return Fail(Error::Of(kServiceNotRunning));
    return Fail(resp.error());
  }
  Response& r = **resp;
  if (r.status() == expected) {
    if (!read_reply) {
      r.Close();
      return std::string();
    }
    // Replies are bounded: a record larger than this is a broken service.
    auto text = r.ReadAll(64 << 20);
    r.Close();
    if (!text) return Fail(text.error());
    return text;
  }
  // A refusal's body is capped at 1 MiB, against 64 MiB for an expected reply.
  auto text = r.ReadAll(1 << 20);
  r.Close();
  // A body that cannot be read gives an empty record, so the message below falls back to the
  // status line and the caller still gets a refusal with its status.
  ErrorBody eb = text ? ParseErrorBody(*text) : ErrorBody{};
  std::string message = eb.error.empty() ? r.StatusLine() : eb.error;
  return Fail(MakeRefusal(std::move(message), std::move(eb.reason), r.status()));
}

kivo::Status Client::Send(const Ctx& ctx, std::string_view method, std::string path,
                          const std::optional<std::string>& body, int expected) {
  // The false leaves the reply unread, so a body sent with the expected status is never examined.
  auto r = DoWithStatus(ctx, method, std::move(path), body, false, expected);
  if (!r) return kivo::Fail(r.error());
  return {};
}

Result<Json> Client::Service(const Ctx& ctx) {
  // An error from here may be a refusal or a reply that did not decode, as CallJson returns both
  // the same way.
  return CallJson<Json>(ctx, "GET", "/v1/service", std::nullopt);
}

kivo::Status Client::StopService(const Ctx& ctx, std::string_view instance_id) {
  return Send(ctx, "POST", "/v1/service/stop", JsonWriter().Str("id", instance_id).Finish());
}

kivo::Status Client::NotifyNetworkChanged(const Ctx& ctx) {
  return Send(ctx, "POST", "/v1/network/changed", std::nullopt);
}

Result<Json> Client::Config(const Ctx& ctx) {
  return CallJson<Json>(ctx, "GET", "/v1/config", std::nullopt);
}

Result<Json> Client::SaveConfig(const Ctx& ctx, std::string_view revision,
                                std::string_view toml) {
  // The file text goes through StrBytes instead of Str because it need not be UTF-8.
  return CallJson<Json>(ctx, "PUT", "/v1/config",
                        JsonWriter().Str("revision", revision).StrBytes("toml", toml).Finish());
}

Result<ClipboardView> Client::Clipboard(const Ctx& ctx) {
  return CallJson<ClipboardView>(ctx, "GET", "/v1/clipboard", std::nullopt);
}

kivo::Status Client::SetClipboard(const Ctx& ctx, const std::optional<std::string>& text,
                                  const std::vector<std::string>& files) {
  // Text and files travel in one request, and an absent text stays distinct from an empty one up
  // to the encoder.
  return Send(ctx, "PUT", "/v1/clipboard", Encode(SetClipboardRequest{text, files}));
}

Result<FileCacheState> Client::FileCache(const Ctx& ctx) {
  return CallJson<FileCacheState>(ctx, "GET", "/v1/file-cache", std::nullopt);
}

}  // namespace kivo::api
