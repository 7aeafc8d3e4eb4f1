// The diagnostics routes: log levels, the telemetry state, and the samples
// and exception reports the desktop and command-line programs hand the
// service. Every failure is answered in one form, "invalid diagnostics
// request" with reason "invalid_argument" (400) or "unavailable" (503), so
// neither the decoders' nor the controller's own texts reach a client.

#include "app/service/internal/server/diagnostics_decode.h"
#include "app/service/internal/server/handler.h"
#include "app/service/internal/server/reply.h"
#include "app/service/internal/server/service_port.h"

namespace kivo::server {
namespace {

constexpr size_t kSampleBody = 1024;
constexpr size_t kExceptionBody = 16384;
constexpr size_t kLevelBody = 4096;

void Refused(ResponseWriter& w, bool unavailable) {
  Json body = Json::object();
  body["error"] = "invalid diagnostics request";
  body["reason"] = unavailable ? "unavailable" : "invalid_argument";
  Reply(w, unavailable ? 503 : 400, body);
}

bool IsUnavailable(const Error& err) {
  if (err.Text() == "unavailable") return true;
  const Error* coded = err.FindCoded();
  return coded != nullptr && coded->code() == "unavailable";
}

void ControllerFailed(ResponseWriter& w, const Error& err) { Refused(w, IsUnavailable(err)); }

// The body of at most `cap` bytes; a longer one, a read error or (when
// `allow_empty` is false) an empty one is refused here.
std::optional<std::string> Body(const Request& req, ResponseWriter& w, size_t cap,
                                bool allow_empty) {
  auto body = req.ReadBody(cap);
  if (!body) {
    w.CloseAfter();  // the rest of an oversized body is still on the wire
    Refused(w, false);
    return std::nullopt;
  }
  if (body->empty() && !allow_empty) {
    Refused(w, false);
    return std::nullopt;
  }
  return std::move(*body);
}

void ReplyState(ResponseWriter& w, const Result<nlohmann::ordered_json>& state) {
  if (!state) return ControllerFailed(w, state.error());
  ReplyRaw(w, 200, state->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

template <class Decode, class Record>
Handler SampleRoute(DiagnosticsPort* c, size_t cap, Decode decode, Record record) {
  return [c, cap, decode, record](Request& req, ResponseWriter& w) {
    auto body = Body(req, w, cap, false);
    if (!body) return;
    auto sample = decode(*body);
    if (!sample) return Refused(w, false);
    if (auto st = record(*c, *sample); !st) return ControllerFailed(w, st.error());
    w.Send(204, "");
  };
}

}  // namespace

void AddDiagnosticsRoutes(Router& r, const std::shared_ptr<RouteDeps>& d) {
  DiagnosticsPort* c = d->ports.service.Diagnostics();
  if (!c) return;
  r.Add("GET /v1/diagnostics/log-level",
        [c](Request&, ResponseWriter& w) { ReplyState(w, c->Levels()); });
  r.Add("GET /v1/diagnostics/telemetry",
        [c](Request&, ResponseWriter& w) { ReplyState(w, c->Telemetry()); });
  r.Add("PUT /v1/diagnostics/log-level", [c](Request& req, ResponseWriter& w) {
    auto body = Body(req, w, kLevelBody, true);
    if (!body) return;
    auto f = DiagnosticFields(*body);
    if (!f || !f->target.is_string() || !f->level.is_string() ||
        !(f->duration_seconds.is_number_integer() || f->duration_seconds.is_number_unsigned())) {
      return Refused(w, false);
    }
    // A duration beyond int64 cannot be in range; the controller refuses it.
    int64_t duration = f->duration_seconds.is_number_unsigned() &&
                               f->duration_seconds.get<uint64_t>() > INT64_MAX
                           ? INT64_MAX
                           : f->duration_seconds.get<int64_t>();
    ReplyState(w, c->SetLevel(f->target.get<std::string>(), f->level.get<std::string>(), duration,
                              false));
  });
  r.Add("DELETE /v1/diagnostics/log-level", [c](Request& req, ResponseWriter& w) {
    auto target = ParseDiagnosticTarget(req.query);
    if (!target) return Refused(w, false);
    ReplyState(w, c->SetLevel(*target, "", 0, true));
  });
  r.Add("POST /v1/diagnostics/resource-sample",
        SampleRoute(c, kSampleBody, DecodeResourceSample,
                    [](DiagnosticsPort& p, const ResourceSample& s) {
                      return p.RecordDesktopResourceSample(s);
                    }));
  r.Add("POST /v1/diagnostics/quick-panel-sample",
        SampleRoute(c, kSampleBody, DecodeQuickPanelSample,
                    [](DiagnosticsPort& p, const QuickPanelSample& s) {
                      return p.RecordDesktopQuickPanelSample(s);
                    }));
  r.Add("POST /v1/diagnostics/exception",
        SampleRoute(c, kExceptionBody, DecodeExceptionReport,
                    [](DiagnosticsPort& p, const ExceptionReport& e) { return p.RecordException(e); }));
}

void RecoverAndReport(DiagnosticsPort* controller, const std::string& product,
                      const std::string& role, std::exception_ptr fault) {
  if (controller == nullptr || !fault) return;
  controller->RecoverAndReport(product, role, fault);
}

}  // namespace kivo::server
