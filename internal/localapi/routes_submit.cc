// Submissions, operations, received content and the desktop bridge.
#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/localapi/client.h"

namespace kivo::api {
namespace {

// Waits `d` on the context's clock; false when the context ended first.
bool Pause(const Ctx& ctx, runtime::Duration d) {
  auto [t, cancel] = runtime::Context::WithTimeout(ctx, d, &ctx.clock());
  t.Wait();
  cancel();
  return !ctx.Done();
}

}  // namespace

Result<SubmissionResult> Client::Submit(const Ctx& ctx, const SubmitInput& in) {
  return CallJson<SubmissionResult>(ctx, "POST", "/v1/submissions", Encode(in));
}

Result<SubmissionResult> Client::Submission(const Ctx& ctx, std::string_view request_id) {
  auto seg = SegmentOf(request_id, "request id");
  if (!seg) return Fail(seg.error());
  return CallJson<SubmissionResult>(ctx, "GET", "/v1/submissions/" + *seg, std::nullopt);
}

kivo::Status Client::CancelSubmission(const Ctx& ctx, std::string_view request_id) {
  auto seg = SegmentOf(request_id, "request id");
  if (!seg) return kivo::Fail(seg.error());
  return Send(ctx, "DELETE", "/v1/submissions/" + *seg, std::nullopt);
}

kivo::Status Client::WaitSubmission(const Ctx& ctx, std::string_view request_id,
                                    const std::function<void(const std::string&)>& on_stage,
                                    SubmissionResult* last) {
  SubmissionResult scratch;
  SubmissionResult& out = last ? *last : scratch;
  for (;;) {
    auto r = Submission(ctx, request_id);
    if (!r) return kivo::Fail(r.error());
    out = std::move(*r);
    if (on_stage) on_stage(out.stage);
    if (out.phase == "failed") {
      return kivo::Fail(out.error.value_or(
          EngineError("internal", "submission failed without an error record")));
    }
    if (out.phase == "committed") return {};
    if (!Pause(ctx, std::chrono::milliseconds(100))) return kivo::Fail(*ctx.Err());
  }
}

Result<std::vector<Json>> Client::Operations(const Ctx& ctx, const OperationsFilter& f) {
  Query q;
  if (f.active) q.Add("active", "true");
  if (!f.history_id.empty()) q.Add("history_id", f.history_id);
  return CallJson<std::vector<Json>>(ctx, "GET", q.AppendTo("/v1/operations"), std::nullopt);
}

Result<Json> Client::Operation(const Ctx& ctx, std::string_view operation_id) {
  auto seg = SegmentOf(operation_id, "operation id");
  if (!seg) return Fail(seg.error());
  return CallJson<Json>(ctx, "GET", "/v1/operations/" + *seg, std::nullopt);
}

kivo::Status Client::DiscardReceive(const Ctx& ctx, std::string_view operation_id) {
  auto seg = SegmentOf(operation_id, "operation id");
  if (!seg) return kivo::Fail(seg.error());
  return Send(ctx, "POST", "/v1/operations/" + *seg + "/discard", std::nullopt);
}

Result<Json> Client::Capabilities(const Ctx& ctx) {
  return CallJson<Json>(ctx, "GET", "/v1/capabilities", std::nullopt);
}

Result<std::vector<Json>> Client::Received(const Ctx& ctx) {
  return CallJson<std::vector<Json>>(ctx, "GET", "/v1/received", std::nullopt);
}

kivo::Status Client::DismissReceived(const Ctx& ctx, std::string_view receipt_id) {
  auto seg = SegmentOf(receipt_id, "receipt id");
  if (!seg) return kivo::Fail(seg.error());
  return Send(ctx, "DELETE", "/v1/received/" + *seg, std::nullopt);
}

Result<int64_t> Client::CopyReceivedContent(const Ctx& ctx, std::string_view receipt_id,
                                            int part, ByteSink& out) {
  auto seg = SegmentOf(receipt_id, "receipt id");
  if (!seg) return Fail(seg.error());
  auto resp = Open(ctx, Request{"GET", "/v1/received/" + *seg + "/content?part=" +
                                           std::to_string(part)});
  if (!resp) return Fail(resp.error());
  Response& r = **resp;
  if (r.status() != 200) {
    auto text = r.ReadPrefix(64 << 10);
    r.Close();
    ErrorBody eb = text ? ParseErrorBody(*text) : ErrorBody{};
    // An empty message would leave the user with nothing to read.
    std::string message = eb.error.empty() ? r.StatusLine() : eb.error;
    return Fail(MakeRefusal(std::move(message), std::move(eb.reason), 0));
  }
  auto n = r.CopyTo(out);
  r.Close();
  return n;
}

kivo::Status Client::AdapterCall(const Ctx& ctx, std::string_view session,
                                 std::string_view method, const Json& params, Json* dest) {
  std::string value = params.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string body =
      JsonWriter().StrOmit("session", session).Str("method", method).Raw("value", value).Finish();
  auto text = DoWithStatus(ctx, "POST", "/v1/adapter", body, true);
  if (!text) return kivo::Fail(text.error());
  auto j = ParseFirstValue(*text);
  if (!j) return kivo::Fail(j.error());
  JsonReader r(*j);
  if (!r.ok()) return r.status();
  if (const Json* e = r.Find("error"); e != nullptr && !e->is_null()) {
    auto err = DecodeEngineError(*e);
    if (!err) return kivo::Fail(err.error());
    return kivo::Fail(*err);
  }
  if (dest == nullptr) return {};
  const Json* v = r.Find("value");
  if (v == nullptr) return kivo::Fail(Error::New("EOF"));
  *dest = *v;
  return {};
}

Result<std::unique_ptr<Response>> Client::AdapterContent(const Ctx& ctx,
                                                         std::string_view session,
                                                         std::string_view lease_id,
                                                         std::string_view part_id) {
  // The session travels in a header: a line break in it would forge others.
  if (session.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Fail(Error::Coded("invalid_argument", "invalid adapter session"));
  }
  Query q;
  q.Add("lease", std::string(lease_id)).Add("part", std::string(part_id));
  Request req{"GET", q.AppendTo("/v1/adapter/content")};
  req.headers.emplace_back("X-Kivo-Adapter", std::string(session));
  auto resp = Open(ctx, std::move(req));
  if (!resp) return resp;
  if ((*resp)->status() == 200) return resp;
  auto text = (*resp)->ReadPrefix(64 << 10);
  (*resp)->Close();
  ErrorBody eb = text ? ParseErrorBody(*text) : ErrorBody{};
  return Fail(EngineError(eb.reason, "adapter content unavailable"));
}

kivo::Status Client::EnableDesktopClipboard(const Ctx& ctx) {
  return Send(ctx, "POST", "/v1/desktop/clipboard/enable", std::nullopt);
}

Result<ClipboardApplication> Client::ApplyDesktopClipboard(const Ctx& ctx,
                                                           std::string_view history_id,
                                                           bool plain, bool enable) {
  return CallJson<ClipboardApplication>(
      ctx, "POST", "/v1/desktop/clipboard/apply",
      JsonWriter().Str("id", history_id).Bool("plain", plain).BoolOmit("enable", enable).Finish());
}

Result<ClipboardApplication> Client::ApplyDesktopClipboardLocalOnly(const Ctx& ctx,
                                                                    std::string_view history_id,
                                                                    bool plain, bool enable) {
  return CallJson<ClipboardApplication>(
      ctx, "POST", "/v1/desktop/clipboard/apply",
      JsonWriter().Str("id", history_id).Bool("plain", plain).Bool("local_only", true).BoolOmit("enable", enable).Finish());
}

Result<bool> Client::MatchDesktopClipboard(const Ctx& ctx, std::string_view mark) {
  return CallJson<bool>(ctx, "POST", "/v1/desktop/clipboard/match", Quote(mark));
}

Result<bool> Client::EnableDesktopNotifications(const Ctx& ctx) {
  return CallJson<bool>(ctx, "POST", "/v1/desktop/notifications/enable", std::nullopt);
}

kivo::Status Client::DisableDesktopNotifications(const Ctx& ctx) {
  // The service answers this route with 204; 200 is accepted as well.
  auto r = DoWithStatus(ctx, "POST", "/v1/desktop/notifications/disable", std::nullopt, false, 204);
  if (r) return {};
  if (auto ref = AsRefusal(r.error()); ref && ref->status == 200) return {};
  return kivo::Fail(r.error());
}

}  // namespace kivo::api
