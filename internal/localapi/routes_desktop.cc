// Action Cue, panel apply, temporary transfer, diagnostics, desktop update
// and external API token routes.
#include "internal/localapi/client.h"

#include <nlohmann/json.hpp>

namespace kivo::api {
namespace {
// Takes the whole Result of a call, so the three token methods can pass theirs on directly: a
// failed call comes back with its own error, and a reply that cannot be read as a token record
// fails with the reader's error.
Result<std::string> TokenOf(Result<Json> j) {
  if (!j) return Fail(j.error());
  std::string token;
  JsonReader r(*j);
  r.Str("token", token);
  if (!r.ok()) return Fail(r.status().error());
  return token;
}

// One body for the register, candidate and check routes, so the key names stay the same in all
// three.
std::string UpdateRequest(std::string_view version, std::string_view key) {
  return JsonWriter().Str("current_version", version).Str("public_key", key).Finish();
}
}  // namespace

Result<CueState> Client::Cue(const Ctx& ctx) {
  return CallJson<CueState>(ctx, "GET", "/v1/cue", std::nullopt);
}

// The id becomes part of the path, so SegmentOf must accept and escape it first; a refused id
// returns its error without a request.
kivo::Status Client::DismissCue(const Ctx& ctx, std::string_view cue_id) {
  auto seg = SegmentOf(cue_id, "cue id");
  if (!seg) return kivo::Fail(seg.error());
  return Send(ctx, "POST", "/v1/cue/" + *seg + "/dismiss", std::nullopt);
}

// Unlike DismissCue, which gives only a status, this returns the cue state from the reply, so the
// caller needs no second call to Cue.
Result<CueState> Client::KeepAliveCue(const Ctx& ctx, std::string_view cue_id) {
  auto seg = SegmentOf(cue_id, "cue id");
  if (!seg) return Fail(seg.error());
  return CallJson<CueState>(ctx, "POST", "/v1/cue/" + *seg + "/keepalive", std::nullopt);
}

// Here the cue id travels in the body, not in the path, so it needs no SegmentOf and may be left
// empty. request_id is always written, even when empty.
Result<CueTriggerResponse> Client::TriggerCue(const Ctx& ctx, std::string_view cue_id,
                                              std::string_view action_key,
                                              std::string_view request_id) {
  return CallJson<CueTriggerResponse>(ctx, "POST", "/v1/cue/trigger",
                                      JsonWriter()
                                          .StrOmit("cue_id", cue_id)
                                          .StrOmit("action_key", action_key)
                                          .Str("request_id", request_id)
                                          .Finish());
}

// The grant comes back in the reply. PanelApplyComplete and PanelApplyRelease take request records
// of their own, and this client keeps nothing between the calls, so the caller must carry over
// whatever they need.
Result<PanelApplyGrant> Client::PanelApplyBegin(const Ctx& ctx,
                                                const PanelApplyBeginRequest& req) {
  return CallJson<PanelApplyGrant>(ctx, "POST", "/v1/desktop/panel-apply/begin", Encode(req));
}

Result<PanelApplyCompleteReply> Client::PanelApplyComplete(
    const Ctx& ctx, const PanelApplyCompleteRequest& req) {
  return CallJson<PanelApplyCompleteReply>(ctx, "POST", "/v1/desktop/panel-apply/complete",
                                           Encode(req));
}

// Returns only a status, where begin and complete decode a reply record.
kivo::Status Client::PanelApplyRelease(const Ctx& ctx, const PanelApplyReleaseRequest& req) {
  return Send(ctx, "POST", "/v1/desktop/panel-apply/release", Encode(req));
}

// The snapshot is nested under the key "snapshot", not sent as the body itself. The Transfer in
// the reply describes the new transfer, which GetTransfer and CancelTransfer then address by id.
Result<Transfer> Client::StartTransfer(const Ctx& ctx, const Json& snapshot) {
  return CallJson<Transfer>(ctx, "POST", "/v1/transfers",
                            JsonWriter().Value("snapshot", snapshot).Finish());
}

Result<Transfer> Client::GetTransfer(const Ctx& ctx, std::string_view id) {
  auto seg = SegmentOf(id, "transfer id");
  if (!seg) return Fail(seg.error());
  return CallJson<Transfer>(ctx, "GET", "/v1/transfers/" + *seg, std::nullopt);
}

// Uses the same path as GetTransfer with DELETE, and the same check of the id before anything is
// sent.
kivo::Status Client::CancelTransfer(const Ctx& ctx, std::string_view id) {
  auto seg = SegmentOf(id, "transfer id");
  if (!seg) return kivo::Fail(seg.error());
  return Send(ctx, "DELETE", "/v1/transfers/" + *seg, std::nullopt);
}

// The source goes in the JSON body, so it needs no path escaping and may contain slashes.
Result<ReceiveResult> Client::Receive(const Ctx& ctx, std::string_view source) {
  return CallJson<ReceiveResult>(ctx, "POST", "/v1/receive",
                                 JsonWriter().Str("source", source).Finish());
}

Result<Json> Client::LogLevels(const Ctx& ctx) {
  return CallJson<Json>(ctx, "GET", "/v1/diagnostics/log-level", std::nullopt);
}

// All three values are always written, a duration of 0 included. The target sits in the body here,
// while ResetLogLevel, whose DELETE has no body, puts it in the query.
Result<Json> Client::SetLogLevel(const Ctx& ctx, std::string_view target, std::string_view level,
                                 int64_t duration_seconds) {
  return CallJson<Json>(ctx, "PUT", "/v1/diagnostics/log-level",
                        JsonWriter()
                            .Str("target", target)
                            .Str("level", level)
                            .I64("duration_seconds", duration_seconds)
                            .Finish());
}

Result<Json> Client::ResetLogLevel(const Ctx& ctx, std::string_view target) {
  // Escaped like any query value, so a target cannot add parameters.
  return CallJson<Json>(ctx, "DELETE",
                        "/v1/diagnostics/log-level?target=" + EscapeQueryComponent(target),
                        std::nullopt);
}

Result<Json> Client::Telemetry(const Ctx& ctx) {
  return CallJson<Json>(ctx, "GET", "/v1/diagnostics/telemetry", std::nullopt);
}

// The dump is compact and keeps non-ASCII text as it is. With the replace handler, invalid UTF-8
// in a string turns into U+FFFD; the default handler would throw an exception out of this call.
// Only a 204 counts as success.
kivo::Status Client::SendResourceSample(const Ctx& ctx, const Json& sample) {
  return Send(ctx, "POST", "/v1/diagnostics/resource-sample",
              sample.dump(-1, ' ', false, Json::error_handler_t::replace), 204);
}

// Needs the same replace handler as SendResourceSample, so that a stray byte in the sample cannot
// throw.
kivo::Status Client::SendQuickPanelSample(const Ctx& ctx, const Json& sample) {
  return Send(ctx, "POST", "/v1/diagnostics/quick-panel-sample",
              sample.dump(-1, ' ', false, Json::error_handler_t::replace), 204);
}

// A report may quote text from anywhere, so broken UTF-8 is replaced here as well and the rest of
// the report still gets sent.
kivo::Status Client::SendException(const Ctx& ctx, const Json& report) {
  return Send(ctx, "POST", "/v1/diagnostics/exception",
              report.dump(-1, ' ', false, Json::error_handler_t::replace), 204);
}

Result<DesktopUpdateStatus> Client::RegisterDesktopUpdate(const Ctx& ctx,
                                                          std::string_view version,
                                                          std::string_view public_key) {
  return CallJson<DesktopUpdateStatus>(ctx, "POST", "/v1/desktop/update/register",
                                       UpdateRequest(version, public_key));
}

Result<DesktopUpdateStatus> Client::GetDesktopUpdateStatus(const Ctx& ctx) {
  return CallJson<DesktopUpdateStatus>(ctx, "GET", "/v1/desktop/update/status", std::nullopt);
}

// Changes only what the caller names. Each flag has three states: nullopt leaves the key out,
// while true and false are both written. With auto_check false and auto_download nullopt, the body
// has "auto_check_update":false and no key for the download.
Result<DesktopUpdateStatus> Client::SetDesktopUpdatePreferences(const Ctx& ctx,
                                                                std::optional<bool> auto_check,
                                                                std::optional<bool> auto_download,
                                                                std::string_view skip_version) {
  JsonWriter w;
  if (auto_check) w.Bool("auto_check_update", *auto_check);
  if (auto_download) w.Bool("auto_download_update", *auto_download);
  // An empty version is left out of the body, so a call that changes only a flag does not mention
  // skip_version.
  w.StrOmit("skip_version", skip_version);
  return CallJson<DesktopUpdateStatus>(ctx, "POST", "/v1/desktop/update/preferences", w.Finish());
}

// Takes the reply as text and gives it to DecodeDesktopUpdateSelection, where most calls here let
// CallJson do the decoding. A failed request returns before the decoder sees anything.
Result<DesktopUpdateSelection> Client::DesktopUpdateCandidate(const Ctx& ctx,
                                                              std::string_view version,
                                                              std::string_view public_key) {
  auto text = DoWithStatus(ctx, "POST", "/v1/desktop/update/candidate",
                           UpdateRequest(version, public_key), true);
  if (!text) return Fail(text.error());
  return DecodeDesktopUpdateSelection(*text);
}

// Same body and same decoding as DesktopUpdateCandidate; only the route differs, so a change to
// how the reply is read belongs in both.
Result<DesktopUpdateSelection> Client::CheckDesktopUpdate(const Ctx& ctx,
                                                          std::string_view version,
                                                          std::string_view public_key) {
  auto text = DoWithStatus(ctx, "POST", "/v1/desktop/update/check",
                           UpdateRequest(version, public_key), true);
  if (!text) return Fail(text.error());
  return DecodeDesktopUpdateSelection(*text);
}

// Hands the caller a response that is still open, so the archive can be read as a stream and need
// not fit in memory. The caller then owns it and has to finish with it.
Result<std::unique_ptr<Response>> Client::OpenDesktopUpdate(const Ctx& ctx,
                                                            std::string_view token) {
  auto seg = SegmentOf(token, "update token");
  if (!seg) return Fail(seg.error());
  auto resp = Open(ctx, Request{"GET", "/v1/desktop/update/archive/" + *seg});
  if (!resp) return resp;
  // Only a 200 is passed on. For any other status the response is closed here, and the caller gets
  // one fixed message with status 0, so the HTTP code is not available from the error.
  if ((*resp)->status() == 200) return resp;
  (*resp)->Close();
  return Fail(MakeRefusal("desktop update archive is unavailable", "", 0));
}

Result<std::string> Client::ExternalAPIToken(const Ctx& ctx) {
  return TokenOf(CallJson<Json>(ctx, "GET", "/v1/external-api/token", std::nullopt));
}

// Differs from ExternalAPIToken only in the method: POST on the path which that one reads with
// GET.
Result<std::string> Client::EnsureExternalAPIToken(const Ctx& ctx) {
  return TokenOf(CallJson<Json>(ctx, "POST", "/v1/external-api/token", std::nullopt));
}

// The reply has the same shape as for the other two, so the caller gets the token to use from now
// on without asking again.
Result<std::string> Client::RotateExternalAPIToken(const Ctx& ctx) {
  return TokenOf(CallJson<Json>(ctx, "POST", "/v1/external-api/token/rotate", std::nullopt));
}

}  // namespace kivo::api
