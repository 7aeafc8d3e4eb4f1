// Audit routes: traces, capture blocks, performance series and the
// management operations export, clear and retention.

#include "app/service/internal/server/audit_port.h"
#include "app/service/internal/server/body.h"
#include "app/service/internal/server/encode.h"
#include "app/service/internal/server/handler.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/textutil/number.h"
#include "internal/localapi/errors.h"
#include "internal/peerproc/peerproc.h"
#include "internal/textutil/utf8.h"

namespace kivo::server {
namespace {

using DepsPtr = std::shared_ptr<RouteDeps>;
constexpr auto kExportWrite = std::chrono::seconds(30);

// A missing parameter and a blank one both give an empty string. If a key is repeated, only its
// first value counts.
std::string Trimmed(const Request& req, const char* key) {
  auto v = req.QueryValues(key);
  return v.empty() ? std::string() : std::string(textutil::TrimSpace(v.front()));
}

// The refusal carries its own 400, so the fallback given to Fail doesn't matter for it.
Error Invalid(std::string message) { return Refuse(std::move(message), "invalid_argument", 400); }

// Read errors: the engine's code picks the status (a refused query is the
// client's 4xx, not a 500), and errors without a code are 500.
void FailRead(ResponseWriter& w, const Error& err) {
  // A refusal keeps its own status; 500 applies only if that status is 0.
  if (api::AsRefusal(err)) return Fail(w, 500, err);
  const Error* coded = err.FindCoded();
  Fail(w, coded ? StatusForCode(coded->code()).status : 500, err);
}

// Chooses by reason and not through StatusForCode, so whatever is not named here becomes 503:
// `not_found` would be 404 for a read but is 503 here. A refusal's own nonzero status still wins
// inside Fail.
void FailManagement(ResponseWriter& w, const Error& err) {
  std::string reason = api::ReasonOf(err);
  int status = reason == "timeout"            ? 504
               : reason == "conflict"         ? 409
               : reason == "limit_exceeded"   ? 413
               : reason == "invalid_argument" ? 400
                                              : 503;
  Fail(w, status, err);
}

// Reads the filters shared by the trace list and the export. With `paged` false, `cursor` and
// `limit` aren't even parsed, so a malformed limit can't fail an export.
Result<AuditListQuery> Query(const Request& req, bool paged) {
  AuditListQuery q;
  // Pairs each query name with the field it fills. Some names differ from their fields: `target`
  // fills `target_id`, `reason` fills `reason_code` and `q` fills `search`.
  std::pair<const char*, std::string*> strings[] = {
      {"kind", &q.kind},       {"trace_id", &q.trace_id},         {"history_id", &q.history_id},
      {"origin", &q.origin},   {"content_type", &q.content_type}, {"target", &q.target_id},
      {"impact", &q.impact},   {"reason", &q.reason_code},        {"q", &q.search}};
  for (auto& [k, out] : strings) *out = Trimmed(req, k);
  for (auto [k, out] : {std::pair{"since_ms", &q.since_ms}, std::pair{"until_ms", &q.until_ms}}) {
    std::string v = Trimmed(req, k);
    if (v.empty()) continue;
    auto n = textutil::ParseInt<int64_t>(v);
    // Zero is accepted here, while PerfRange refuses it.
    if (!n || *n < 0) return Fail(Invalid(std::string("invalid ") + k));
    *out = *n;
  }
  if (!paged) return q;  // an export starts at the beginning, unpaged
  q.cursor = Trimmed(req, "cursor");
  if (std::string v = Trimmed(req, "limit"); !v.empty()) {
    auto n = textutil::ParseInt<int64_t>(v);
    // There is no upper bound at this point: limit=100000 is handed to the port as it is.
    if (!n || *n <= 0) return Fail(Invalid("invalid limit"));
    q.limit = *n;
  }
  return q;
}

// Both ends must be given or neither. With neither, `since` and `until` keep the caller's values,
// which the routes below set to 0. since_ms=5 alone is refused, while 5 to 5 passes because equal
// ends are allowed.
Status PerfRange(const Request& req, int64_t& since, int64_t& until) {
  bool have[2] = {false, false};
  int i = 0;
  for (auto [k, out] : {std::pair{"since_ms", &since}, std::pair{"until_ms", &until}}) {
    std::string v = Trimmed(req, k);
    if (!v.empty()) {
      auto n = textutil::ParseInt<int64_t>(v);
      if (!n || *n <= 0) return Fail(Invalid(std::string("invalid ") + k));
      *out = *n;
      // The flags record presence by position, since a value of 0 in the outputs means that
      // nothing was given.
      have[i] = true;
    }
    ++i;
  }
  if (have[0] != have[1] || (have[0] && until < since)) {
    return Fail(Invalid("invalid performance time range"));
  }
  return Ok();
}

// A read error is passed on unchanged, so an oversized body keeps its 413 although the callers
// name 400 as fallback. Any decoding error is replaced by one fixed message.
Result<nlohmann::json> AuditBody(const Request& req, ResponseWriter& w,
                                 std::initializer_list<std::string_view> known) {
  auto body = ReadCapped(req, w, kSmallBody);
  if (!body) return Fail(body.error());
  auto j = DecodeObject(*body, known);
  if (!j) return Fail(Invalid("invalid audit request"));
  return j;
}

// Gives clients an array where the port left a key out or set it to null; a value of any other
// kind is left alone. `j` must be an object or null, as indexing another type by key throws.
void EmptyArrays(Json& j, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (!j.contains(k) || j[k].is_null()) j[k] = Json::array();
  }
}

// Streams the export and reports its outcome in trailers. The response starts only when the first
// bytes arrive, so a failure before that can still be an ordinary error answer. Once it has
// started, status 200 is already out and only the trailer can tell the client that the data is
// incomplete.
void Export(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto j = AuditBody(req, w, {"format"});
  std::string format;
  if (j && !jsonutil::OptionalString(*j, "format", format)) j = Fail(Invalid("invalid audit request"));
  if (!j) return Fail(w, 400, j.error());
  auto q = Query(req, false);
  if (!q) return Fail(w, 400, q.error());
  if (format != "jsonl" && format != "csv") return Fail(w, 400, Invalid("invalid audit export format"));
  // A part after the first names where the last one stopped.
  q->export_from = Trimmed(req, "continue");
  w.SetWriteDeadline(kExportWrite);
  Fields extra;
  bool started = false, write_ok = true;
  // Sends the headers, once. The `Trailer` header must announce the two trailer names here, before
  // the body begins. `started` is set before the attempt, so a failed start isn't tried again.
  auto start = [&] {
    w.headers().set("Content-Type", format == "jsonl" ? "application/x-ndjson" : "text/csv; charset=utf-8");
    w.headers().set("Content-Disposition", "attachment; filename=kivo-audit." + format);
    w.headers().set("Cache-Control", "no-store");
    w.headers().set("Trailer", "Kivo-Audit-Export-Status, Kivo-Audit-Export-Continue");
    started = true;
    return w.StartStream(200, std::nullopt);
  };
  std::string next;
  Status st = d->ports.audit.ExportAudit(
      req.ctx, format, *q,
      [&](std::string_view bytes) -> Status {
        // `write_ok` stays false after the first failure, so nothing more is written, and the
        // error returned below tells the port to stop producing.
        if (!started && !start()) write_ok = false;
        if (write_ok && !w.Write(bytes)) write_ok = false;
        if (!write_ok) return Fail(Error::Coded("unavailable", "audit export: client went away"));
        return Ok();
      },
      &next);
  if (!st && !started) return FailManagement(w, st.error());
  // An export without any rows never calls the sink, so the response starts here and the client
  // gets an empty file with status "complete".
  if (!started && !start()) return;
  std::string status = "complete";
  if (!st) {
    // The trailer carries the reason, for example "conflict"; an error without one is reported as
    // "unavailable" so that the status is never blank.
    status = api::ReasonOf(st.error());
    if (status.empty()) status = "unavailable";
  } else if (!next.empty()) {
    // The size limit ended this part: a client that does not go on sees
    // it as cut short; one that does asks again with the token.
    w.Finish({{"Kivo-Audit-Export-Status", "limit_exceeded"}, {"Kivo-Audit-Export-Continue", next}});
    return;
  }
  w.Finish({{"Kivo-Audit-Export-Status", status}});
}

// One route serves both directions: a positive `pid` registers that process, and zero or less
// unregisters, using `expected_pid`. Success is 204 with no body.
void PerfProcess(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto j = AuditBody(req, w, {"role", "pid", "expected_pid"});
  std::string role;
  int64_t pid = 0, expected = 0;
  if (j && (!jsonutil::OptionalString(*j, "role", role) || !jsonutil::OptionalInt(*j, "pid", pid) ||
            !jsonutil::OptionalInt(*j, "expected_pid", expected))) {
    j = Fail(Invalid("invalid audit request"));
  }
  if (!j) return Fail(w, 400, j.error());
  // `expected_pid` belongs to unregistering only, so it can't come together with a positive `pid`.
  if (expected < 0 || (pid > 0 && expected > 0)) return Fail(w, 400, Invalid("invalid process PID"));
  // A registration makes the service read that process's /proc and show
  // its figures: only one of our own programs, running as this user, may
  // ask, and only for a process that is itself one of them.
  std::vector<std::string_view> own(d->opts.own_programs.begin(), d->opts.own_programs.end());
  // The caller is checked before the process it names, so a foreign caller gets 403 whether or not
  // that pid would be acceptable.
  if (req.peer_pid <= 0 || !peerproc::CheckOwnProgram(req.peer_pid, own)) {
    return Fail(w, 403, Refuse("process registration is refused for this caller", "permission_denied", 403));
  }
  // The range test must come before the cast: 2147483648 doesn't fit a 32-bit pid_t and would turn
  // negative.
  if (pid > INT32_MAX || (pid > 0 && !peerproc::CheckOwnProgram(static_cast<pid_t>(pid), own))) {
    return Fail(w, 400, Invalid("invalid process PID"));
  }
  bool accepted = pid <= 0 ? d->ports.audit.UnregisterAuditPerfProcess(role, expected)
                           : d->ports.audit.RegisterAuditPerfProcess(role, pid);
  // False from either call is answered as a bad role, as the pid has already passed its checks.
  if (!accepted) return Fail(w, 400, Invalid("invalid process role"));
  w.Send(204, "");
}

}  // namespace

// Registers routes only for the sets the port offers; without kAudit, none of the others are added
// either. Each handler holds its own copy of the shared pointer, so the dependencies live as long
// as the router keeps the handler. The number given to BoundedRequests is the route's count of
// slots.
void AddAuditRoutes(Router& r, const DepsPtr& d) {
  if (!d->ports.audit.Offers(OptionalSet::kAudit)) return;
  r.Add("GET /v1/audit/traces", BoundedRequests(8, [d](Request& q, ResponseWriter& w) {
          auto query = Query(q, true);
          if (!query) return Fail(w, 400, query.error());
          auto res = d->ports.audit.ListAuditTraces(q.ctx, *query);
          if (!res) return FailRead(w, res.error());
          Json j(*res);
          // Added keys go to the end, because Json keeps insertion order.
          EmptyArrays(j, {"traces"});
          Reply(w, 200, j);
        }));
  r.Add("GET /v1/audit/traces/{id}", BoundedRequests(8, [d](Request& q, ResponseWriter& w) {
          std::string id(textutil::TrimSpace(q.Param("id")));
          // The router refuses an empty segment but not a blank one: "%20%20" decodes to two
          // spaces and is caught here.
          if (id.empty()) return Fail(w, 400, Invalid("trace id is required"));
          auto t = d->ports.audit.GetAuditTrace(q.ctx, id);
          if (!t) return FailRead(w, t.error());
          // The port reports an unknown id as success with an empty optional, not as an error, so
          // it needs its own 404.
          if (!*t) return Fail(w, 404, Refuse("audit trace not found", "not_found", 404));
          Json j(**t);
          EmptyArrays(j, {"steps"});
          Reply(w, 200, j);
        }));
  // With kSmallBody given, the body is read before a slot is taken, so a slow sender doesn't
  // occupy one.
  r.Add("POST /v1/audit/capture-block", BoundedRequests(8, kSmallBody, [d](Request& q, ResponseWriter& w) {
          auto j = AuditBody(q, w, {"source_application", "os_marker", "reason_code", "at_ms"});
          if (!j) return Fail(w, 400, j.error());
          auto id = d->ports.audit.RecordCaptureBlock(q.ctx, *j);
          if (!id) return FailRead(w, id.error());
          Reply(w, 200, Json{{"trace_id", *id}});
        }));
  if (d->ports.audit.Offers(OptionalSet::kAuditManagement)) {
    r.Add("POST /v1/audit/export",
          BoundedRequests(2, kSmallBody, [d](Request& q, ResponseWriter& w) { Export(d, q, w); }));
    r.Add("POST /v1/audit/clear", BoundedRequests(1, [d](Request& q, ResponseWriter& w) {
            if (q.has_body) {
              // The body is left unread, so the connection can't be reused: its bytes would be
              // taken for the next request.
              w.CloseAfter();
              return Fail(w, 400, Invalid("audit clear takes no request body"));
            }
            auto res = d->ports.audit.ClearAudit(q.ctx);
            if (!res) return FailManagement(w, res.error());
            Reply(w, 200, Json(*res));
          }));
    r.Add("PUT /v1/audit/retention", BoundedRequests(1, kSmallBody, [d](Request& q, ResponseWriter& w) {
            auto j = AuditBody(q, w, {"days"});
            int64_t days = 0;
            if (j && !jsonutil::OptionalInt(*j, "days", days)) j = Fail(Invalid("invalid audit request"));
            if (!j) return Fail(w, 400, j.error());
            // The set of allowed periods is the port's to decide; its `invalid_argument` becomes a
            // 400 in FailManagement.
            if (auto st = d->ports.audit.SetAuditRetention(q.ctx, days); !st) return FailManagement(w, st.error());
            Reply(w, 200, Json{{"days", days}});
          }));
  }
  if (d->ports.audit.Offers(OptionalSet::kAuditPerf)) {
    r.Add("GET /v1/audit/perf", BoundedRequests(8, [d](Request& q, ResponseWriter& w) {
            int64_t since = 0, until = 0;
            if (auto st = PerfRange(q, since, until); !st) return Fail(w, 400, st.error());
            auto res = d->ports.audit.GetAuditPluginPerf(q.ctx, Trimmed(q, "window"), Trimmed(q, "runtime"),
                                                  since, until);
            if (!res) return FailRead(w, res.error());
            Json j(*res);
            EmptyArrays(j, {"plugins", "timestamps_ms", "total_cpu_series", "total_memory_series"});
            // The check also keeps `operator[]` from inserting the key when the port sent no
            // background window.
            if (j.contains("background_window") && j["background_window"].is_object()) {
              EmptyArrays(j["background_window"], {"processes"});
            }
            Reply(w, 200, j);
          }));
    r.Add("GET /v1/audit/perf/background", BoundedRequests(8, [d](Request& q, ResponseWriter& w) {
            int64_t since = 0, until = 0, limit = 0;
            if (auto st = PerfRange(q, since, until); !st) return Fail(w, 400, st.error());
            if (std::string v = Trimmed(q, "limit"); !v.empty()) {
              auto n = textutil::ParseInt<int64_t>(v);
              // An explicit limit must be 1 to 100, and 101 is refused rather than lowered. If the
              // parameter is missing, the port receives 0.
              if (!n || *n < 1 || *n > 100) return Fail(w, 400, Invalid("invalid limit"));
              limit = *n;
            }
            auto res = d->ports.audit.GetAuditBackgroundPerf(q.ctx, since, until, limit);
            if (!res) return FailRead(w, res.error());
            Json j(*res);
            EmptyArrays(j, {"sessions"});
            Reply(w, 200, j);
          }));
    r.Add("POST /v1/audit/perf/process",
          BoundedRequests(8, [d](Request& q, ResponseWriter& w) { PerfProcess(d, q, w); }));
  }
}

}  // namespace kivo::server
