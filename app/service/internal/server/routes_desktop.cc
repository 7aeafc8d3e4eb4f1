// The desktop's routes: the clipboard adapter protocol and its content
// download, panel-apply transactions, Action Cue routes and channel pairing
// by code.
#include "app/service/internal/server/adapter_envelope.h"
#include "app/service/internal/server/body.h"
#include "app/service/internal/server/desktop_port.h"
#include "app/service/internal/server/devices_port.h"
#include "app/service/internal/server/encode.h"
#include "app/service/internal/server/handler.h"
#include "app/service/internal/server/semaphore.h"
#include "app/service/internal/server/staged_body.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/jsonutil/scan.h"

namespace kivo::server {
namespace {

using DepsPtr = std::shared_ptr<RouteDeps>;
constexpr size_t kAdapterBody = 96u << 20;
constexpr auto kContentWrite = std::chrono::seconds(8);
constexpr auto kChannelPairLimit = std::chrono::seconds(90);
// Adapter calls, panel-apply begins and completes in flight, each route
// on its own. A request takes its slot once its body is staged and checked,
// and gives it back before its answer goes out: a client that stalls its
// body or leaves its answer unread holds its own connection only.
constexpr int kDesktopLimit = 8;

Error Invalid(const char* message) { return Refuse(message, "invalid_argument"); }

// The body (up to 96 MiB) is staged on disk and checked in place; only the
// envelope's two strings and the position of "value" are taken from it.
void Adapter(const DepsPtr& d, Semaphore& slots, Request& req, ResponseWriter& w) {
  if (!d->ports.desktop.Offers(OptionalSet::kAdapterCall)) {
    return Fail(w, 501, Refuse("adapter sessions unsupported", "unsupported"));
  }
  auto body = StageBody(req, w, kAdapterBody, d->opts.staging_dir);
  if (!body) return Fail(w, 400, body.error());
  auto env = DecodeAdapterEnvelope(body->View());
  if (!env) return Fail(w, 400, Invalid("invalid adapter request"));
  SemaphoreToken slot(slots);
  if (!slot) return TooManyRequests(w);
  Json reply(d->ports.desktop.AdapterCallRaw(req.ctx, env->session, env->method, env->raw_value));
  slot.Release();
  Reply(w, 200, reply);
}

void AdapterContent(const DepsPtr& d, Request& req, ResponseWriter& w) {
  if (!d->ports.desktop.Offers(OptionalSet::kAdapterContent)) {
    return Fail(w, 501, Refuse("adapter unavailable", "unsupported"));
  }
  auto c = d->ports.desktop.AdapterContent(req.ctx, req.Header("X-Kivo-Adapter"), req.QueryValue("lease"),
                                  req.QueryValue("part"));
  if (!c) return Fail(w, 503, c.error());
  w.SetWriteDeadline(kContentWrite);
  w.headers().set("Content-Type", "application/octet-stream");
  if (!w.StartStream(200, std::nullopt)) return;
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = c->stream->Read(buf);
    if (!n || *n == 0) break;
    if (!w.Write(std::string_view(buf.data(), *n))) break;
  }
  w.Finish({});
}

// Begin and complete may carry snapshots of up to 96 MiB: the body is
// staged on disk and checked in place; the small members are decoded and
// the snapshot is handed on as its raw text (PanelApplyRequest).
Handler PanelRoute(const DepsPtr& d, std::initializer_list<std::string_view> keys, std::string_view snapshot_key,
                   const char* message, bool begin) {
  std::vector<std::string> known(keys.begin(), keys.end());
  std::string snap(snapshot_key);
  auto slots = std::make_shared<Semaphore>(kDesktopLimit);
  return [d, known, snap, message, begin, slots](Request& req, ResponseWriter& w) {
    if (!d->ports.desktop.Offers(OptionalSet::kPanelApply)) {
      return Fail(w, 501, Refuse("panel apply unsupported", "unsupported"));
    }
    auto staged = StageBody(req, w, kAdapterBody, d->opts.staging_dir);
    if (!staged) return Fail(w, 400, staged.error());
    auto members = jsonutil::ScanObject(staged->View());
    if (!members) return Fail(w, 400, Invalid(message));
    PanelApplyRequest in;
    for (const auto& m : *members) {
      if (std::find(known.begin(), known.end(), m.key) == known.end()) return Fail(w, 400, Invalid(message));
      if (m.key == snap) {
        in.snapshot = m.raw;
        continue;
      }
      // The scan checked the member already; a refusal here would be a
      // disagreement of the two readers, answered as a bad request.
      auto v = jsonutil::ParseStrict(m.raw, {.max_bytes = m.raw.size()});
      if (!v) return Fail(w, 400, Invalid(message));
      in.fields[m.key] = std::move(*v);
    }
    SemaphoreToken slot(*slots);
    if (!slot) return TooManyRequests(w);
    auto r = begin ? d->ports.desktop.PanelApplyBegin(req.ctx, in) : d->ports.desktop.PanelApplyComplete(req.ctx, in);
    slot.Release();
    if (!r) return Fail(w, 500, r.error());
    Reply(w, 200, Json(*r));
  };
}

void PanelRelease(const DepsPtr& d, Request& req, ResponseWriter& w) {
  if (!d->ports.desktop.Offers(OptionalSet::kPanelApply)) {
    return Fail(w, 501, Refuse("panel apply unsupported", "unsupported"));
  }
  auto body = ReadCapped(req, w, kSmallBody);
  if (!body) return Fail(w, 400, body.error());
  auto j = jsonutil::ParseStrict(*body, {.max_bytes = kSmallBody});
  if (!j || !j->is_object() ||
      !jsonutil::CheckKnownMembers(*j, {"profile", "service_id", "token", "current_paths"})) {
    return Fail(w, 400, Invalid("invalid panel apply release request"));
  }
  if (auto st = d->ports.desktop.PanelApplyRelease(req.ctx, *j); !st) return Fail(w, 500, st.error());
  Ack(w);
}

void TriggerCue(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto body = ReadCapped(req, w, kSmallBody);
  if (!body) return Fail(w, 400, body.error());
  auto j = jsonutil::ParseStrict(*body);
  if (!j && j.error().Text().find("trailing") != std::string::npos) {
    return Fail(w, 400, Invalid("trailing data in cue trigger request"));
  }
  std::string s;
  if (!j || !j->is_object() ||
      !jsonutil::CheckKnownMembers(*j, {"cue_id", "action_key", "request_id"}) ||
      !jsonutil::OptionalString(*j, "cue_id", s) || !jsonutil::OptionalString(*j, "action_key", s) ||
      !jsonutil::OptionalString(*j, "request_id", s)) {
    return Fail(w, 400, Invalid("invalid cue trigger request"));
  }
  auto r = d->ports.desktop.TriggerCue(req.ctx, *j);
  if (!r) return Fail(w, 500, r.error());
  Reply(w, 200, Json(*r));
}

void DevCue(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto body = ReadCapped(req, w, 8192);
  if (!body) return Fail(w, 400, body.error());
  std::string text;
  nlohmann::json actions = nlohmann::json::array();
  if (!body->empty()) {
    auto j = DecodeObject(*body, {"text", "actions"});
    if (!j || !jsonutil::OptionalString(*j, "text", text) ||
        (j->contains("actions") && !(*j)["actions"].is_array() && !(*j)["actions"].is_null())) {
      return Fail(w, 400, Invalid("invalid dev cue request"));
    }
    if (j->contains("actions") && (*j)["actions"].is_array()) actions = (*j)["actions"];
  }
  auto r = d->ports.desktop.DevTriggerCue(req.ctx, text, actions);
  if (!r) return Fail(w, 500, r.error());
  Reply(w, 200, Json(*r));
}

void PairChannel(const DepsPtr& d, Request& req, ResponseWriter& w) {
  if (!d->ports.devices.Offers(OptionalSet::kPairChannel)) {
    return Fail(w, 501, Refuse("channel pairing unavailable"));
  }
  const char* kRule = "a backend and either a pairing code or explicit resume are required";
  auto body = ReadCapped(req, w, kSmallBody);
  if (!body) return Fail(w, 400, body.error());
  auto j = DecodeObject(*body, {"backend_id", "code", "resume"});
  api::ChannelPairRequest in;
  if (!j || !jsonutil::OptionalString(*j, "backend_id", in.backend_id) ||
      !jsonutil::OptionalString(*j, "code", in.code) || !jsonutil::OptionalBool(*j, "resume", in.resume) ||
      in.backend_id.empty() || in.resume != in.code.empty()) {
    return Fail(w, 400, Refuse(kRule));
  }
  auto [ctx, cancel] = runtime::Context::WithTimeout(req.ctx, kChannelPairLimit, &d->clock);
  auto r = d->ports.devices.PairChannel(ctx, in);
  cancel();
  if (!r) return Fail(w, 500, r.error());
  Reply(w, 200, ToJson(*r));
}

}  // namespace

void AddDesktopRoutes(Router& r, const DepsPtr& d) {
  auto adapter_slots = std::make_shared<Semaphore>(kDesktopLimit);
  r.Add("POST /v1/adapter",
        [d, adapter_slots](Request& q, ResponseWriter& w) { Adapter(d, *adapter_slots, q, w); });
  r.Add("GET /v1/adapter/content", [d](Request& q, ResponseWriter& w) { AdapterContent(d, q, w); });
  r.Add("POST /v1/desktop/panel-apply/begin",
        PanelRoute(d,
                   {"profile", "service_id", "request_id", "history_id", "plain", "local_only",
                    "observed_before"},
                   "observed_before", "invalid panel apply begin request", true));
  r.Add("POST /v1/desktop/panel-apply/complete",
        PanelRoute(d,
                   {"profile", "service_id", "request_id", "token", "outcome", "read_back",
                    "error_code"},
                   "read_back", "invalid panel apply complete request", false));
  r.Add("POST /v1/desktop/panel-apply/release",
        [d](Request& q, ResponseWriter& w) { PanelRelease(d, q, w); });
  if (d->ports.desktop.Offers(OptionalSet::kCueBackend)) {
    r.Add("GET /v1/cue", [d](Request& q, ResponseWriter& w) {
      auto c = d->ports.desktop.Cue(q.ctx);
      if (!c) return Fail(w, 500, c.error());
      Reply(w, 200, Json(*c));
    });
    r.Add("POST /v1/cue/{cue_id}/dismiss", [d](Request& q, ResponseWriter& w) {
      if (auto st = d->ports.desktop.DismissCue(q.ctx, q.Param("cue_id")); !st) return Fail(w, 500, st.error());
      Ack(w);
    });
    r.Add("POST /v1/cue/{cue_id}/keepalive", [d](Request& q, ResponseWriter& w) {
      auto c = d->ports.desktop.KeepAliveCue(q.ctx, q.Param("cue_id"));
      if (!c) return Fail(w, 500, c.error());
      Reply(w, 200, Json(*c));
    });
    r.Add("POST /v1/cue/trigger", [d](Request& q, ResponseWriter& w) { TriggerCue(d, q, w); });
  }
  if (d->opts.dev_cue && d->ports.desktop.Offers(OptionalSet::kDevCueBackend)) {
    r.Add("POST /v1/dev/cue", [d](Request& q, ResponseWriter& w) { DevCue(d, q, w); });
  }
  r.Add("POST /v1/channels/pair", [d](Request& q, ResponseWriter& w) { PairChannel(d, q, w); });
  // The client offers a call to switch service notifications on; the service
  // has none on this platform, so it answers that they are not on instead of
  // leaving the call without a route.
  r.Add("POST /v1/desktop/notifications/enable",
        [](Request&, ResponseWriter& w) { ReplyRaw(w, 200, "false"); });
  // The desktop switches them off when it takes over; with none to switch
  // off, the request succeeds without doing anything, whatever its body.
  r.Add("POST /v1/desktop/notifications/disable", [](Request&, ResponseWriter& w) { w.Send(204, ""); });
}

}  // namespace kivo::server
