// Audit routes and the audit export.
#include "internal/localapi/client.h"

#include <nlohmann/json.hpp>

namespace kivo::api {
namespace {

// Appends the set filters of f to base as a query. The audit listing and the export share it, and
// only the export passes resume, the token of the part to go on from. The order of the Add calls
// does not reach the wire, where the keys come out sorted: kind, search and limit give kind,
// limit, q.
std::string AuditQueryPath(std::string_view base, const AuditListQuery& f, std::string_view resume = {}) {
  Query q;
  // Pairs each member with its wire key; the two differ for target_id (target), reason_code
  // (reason) and search (q). The pointers refer into f, so the table must not outlive it.
  const std::pair<const std::string*, const char*> strings[] = {
      {&f.kind, "kind"},           {&f.trace_id, "trace_id"},
      {&f.history_id, "history_id"}, {&f.origin, "origin"},
      {&f.content_type, "content_type"}, {&f.target_id, "target"},
      {&f.impact, "impact"},       {&f.reason_code, "reason"},
      {&f.search, "q"},            {&f.cursor, "cursor"},
  };
  for (const auto& [v, name] : strings) {
    // Only a truly empty string is left out. Nothing is trimmed here: a kind of two spaces is sent
    // as kind=++.
    if (!v->empty()) q.Add(name, *v);
  }
  // Zero and negative numbers mean "not set", so since_ms = -1 adds no parameter.
  if (f.since_ms > 0) q.Add("since_ms", std::to_string(f.since_ms));
  if (f.until_ms > 0) q.Add("until_ms", std::to_string(f.until_ms));
  if (f.limit > 0) q.Add("limit", std::to_string(f.limit));
  if (!resume.empty()) q.Add("continue", std::string(resume));
  return q.AppendTo(base);
}

// Both loops cast to unsigned char because std::isspace is undefined for negative char values,
// which bytes of UTF-8 text can be. Text of nothing but spaces gives "".
std::string TrimAscii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Result<Json> Client::ListAuditTraces(const Ctx& ctx, const AuditListQuery& q) {
  return CallJson<Json>(ctx, "GET", AuditQueryPath("/v1/audit/traces", q), std::nullopt);
}

Result<Json> Client::GetAuditTrace(const Ctx& ctx, std::string_view trace_id) {
  // The id must stay one path segment: "t/1" becomes t%2F1 and cannot reach another route. An id
  // that SegmentOf refuses fails here, before a request is sent.
  auto seg = SegmentOf(trace_id, "trace id");
  if (!seg) return Fail(seg.error());
  return CallJson<Json>(ctx, "GET", "/v1/audit/traces/" + *seg, std::nullopt);
}

Result<Json> Client::GetAuditPluginPerf(const Ctx& ctx, std::string_view window,
                                        std::string_view runtime, int64_t since_ms,
                                        int64_t until_ms) {
  Query q;
  // Trimmed before the test for empty, so "  1h " is sent as window=1h and a blank window is not
  // sent.
  if (auto w = TrimAscii(window); !w.empty()) q.Add("window", w);
  if (auto r = TrimAscii(runtime); !r.empty()) q.Add("runtime", r);
  if (since_ms > 0) q.Add("since_ms", std::to_string(since_ms));
  if (until_ms > 0) q.Add("until_ms", std::to_string(until_ms));
  return CallJson<Json>(ctx, "GET", q.AppendTo("/v1/audit/perf"), std::nullopt);
}

Result<AuditBackgroundPerf> Client::GetAuditBackgroundPerf(const Ctx& ctx, int64_t since_ms,
                                                           int64_t until_ms, int limit) {
  Query q;
  if (since_ms > 0) q.Add("since_ms", std::to_string(since_ms));
  if (until_ms > 0) q.Add("until_ms", std::to_string(until_ms));
  if (limit > 0) q.Add("limit", std::to_string(limit));
  return CallJson<AuditBackgroundPerf>(ctx, "GET", q.AppendTo("/v1/audit/perf/background"),
                                       std::nullopt);
}

// Insists on 204: another success status, such as 200 with a body, counts as a failure.
kivo::Status Client::RegisterAuditPerfProcess(const Ctx& ctx, std::string_view role,
                                              int64_t pid) {
  return Send(ctx, "POST", "/v1/audit/perf/process",
              JsonWriter().Str("role", role).I64("pid", pid).Finish(), 204);
}

// Posts to the same route as the registration. The body tells them apart: pid is 0 and the process
// meant moves to expected_pid, as in {"role":"gui","pid":0,"expected_pid":4242}.
kivo::Status Client::UnregisterAuditPerfProcess(const Ctx& ctx, std::string_view role,
                                                int64_t pid) {
  return Send(ctx, "POST", "/v1/audit/perf/process",
              JsonWriter().Str("role", role).I64("pid", 0).I64("expected_pid", pid).Finish(), 204);
}

Result<std::string> Client::RecordCaptureBlock(const Ctx& ctx, const CaptureBlockReport& report) {
  auto j = CallJson<Json>(ctx, "POST", "/v1/audit/capture-block", Encode(report));
  if (!j) return Fail(j.error());
  std::string id;
  JsonReader r(*j);
  r.Str("trace_id", id);
  if (!r.ok()) return Fail(r.status().error());
  return id;
}

// The service ends an export at its size limit with the status
// "limit_exceeded" and a token to go on from: the parts are asked for one
// after the other into the same writer, which thus receives the whole
// export however large the trail.
kivo::Status Client::ExportAudit(const Ctx& ctx, std::string_view format, ByteSink* out,
                                 const AuditListQuery& filter) {
  if ((format != "csv" && format != "jsonl") || out == nullptr) {
    return kivo::Fail(MakeRefusal("invalid audit export options", "invalid_argument", 0));
  }
  // Works on a copy so that the caller's filter stays as it was. A cursor or limit set for a
  // listing would cut the export short, so both are dropped; the other filters are kept.
  AuditListQuery f = filter;
  f.cursor.clear();
  f.limit = 0;
  std::string resume;
  for (;;) {
    // The filters are repeated with every part; only the continue token changes between requests,
    // and the first one has none.
    Request req{"POST", AuditQueryPath("/v1/audit/export", f, resume)};
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = JsonWriter().Str("format", format).Finish();
    auto resp = Open(ctx, std::move(req));
    if (!resp) {
      // Failure to connect is reported as the service not running; other transport errors pass
      // through as they are.
      if (resp.error().Is(kDialFailed)) return kivo::Fail(Error::Of(kServiceNotRunning));
      return kivo::Fail(resp.error());
    }
    Response& r = **resp;
    if (r.status() != 200) {
      // A refusal is read up to 4096 bytes, enough for an error body without taking in an
      // unbounded reply. If that gives no error text, the status line becomes the message, as in
      // "503 Service Unavailable".
      auto text = r.ReadPrefix(4096);
      r.Close();
      ErrorBody eb = text ? ParseErrorBody(*text) : ErrorBody{};
      std::string message = eb.error.empty() ? r.StatusLine() : eb.error;
      return kivo::Fail(MakeRefusal(std::move(message), std::move(eb.reason), r.status()));
    }
    // Bytes go to out as they arrive, so when this or a later part fails, out keeps what was
    // already written. Only a success status means that the export is whole.
    auto copied = r.CopyTo(*out);
    if (!copied) {
      r.Close();
      return kivo::Fail(copied.error());
    }
    // The trailer is read only once the body has ended.
    std::string status = r.Trailer("Kivo-Audit-Export-Status").value_or("");
    std::string next = r.Trailer("Kivo-Audit-Export-Continue").value_or("");
    r.Close();
    if (status == "complete") return {};
    // A token that does not move on would ask for the same part forever.
    if (status == "limit_exceeded" && !next.empty() && next != resume) {
      // The first part has an empty resume, so any token is new to it. If the second part returns
      // the same token again, the test above fails and the call ends as interrupted.
      resume = std::move(next);
      continue;
    }
    // A status other than "complete" becomes the reason, including "limit_exceeded" without a
    // usable token. An empty or missing status is reported as "incomplete" below.
    if (!status.empty()) return kivo::Fail(MakeRefusal("audit export was interrupted", status, 0));
    return kivo::Fail(
        MakeRefusal("audit export ended without a completion receipt", "incomplete", 0));
  }
}

Result<Json> Client::ClearAudit(const Ctx& ctx) {
  return CallJson<Json>(ctx, "POST", "/v1/audit/clear", std::nullopt);
}

kivo::Status Client::SetAuditRetention(const Ctx& ctx, int days) {
  return Send(ctx, "PUT", "/v1/audit/retention", JsonWriter().I64("days", days).Finish());
}

}  // namespace kivo::api
