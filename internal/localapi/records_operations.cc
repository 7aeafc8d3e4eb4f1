/*
 * Reads one operation out of parsed JSON with strict member checks. DecodeOperation reads the
 * top-level fields and hands each target, the receive part and the error to helpers. Each nested
 * object gets its own MemberReader, whose status is passed up with Take, so a bad member at any
 * depth refuses the whole operation.
 */
#include "internal/localapi/records_operations.h"

#include <nlohmann/json.hpp>

#include "internal/localapi/strict_members.h"

namespace kivo::api {

namespace {

using nlohmann::json;

// Accepts both forms of the member: "timeout" gives code "timeout" and an empty message, an object
// gives both fields. Absent or null leaves out unset.
void readError(MemberReader& r, std::optional<OperationError>& out) {
  const json* e = r.Member("error");
  if (e == nullptr) return;
  OperationError err;
  if (e->is_string()) {
    err.code = e->get<std::string>();
  } else if (e->is_object()) {
    MemberReader er(*e);
    er.Str("code", err.code).Str("message", err.message);
    r.Take(er.status());
  } else {
    r.Refuse("json: field \"error\" must be an object or a string");
  }
  // The record is built aside and moved out only on success, so out never holds a half-read error.
  if (r.ok()) out = std::move(err);
}

Status readTarget(const json& j, OperationTarget& t) {
  MemberReader r(j);
  r.Str("backend_id", t.backend_id)
      .Str("target_kind", t.target_kind)
      .Str("target_id", t.target_id)
      .Str("peer_id", t.peer_id)
      .Str("state", t.state)
      .Str("receipt_stage", t.receipt_stage)
      .Str("transport_route", t.transport_route);
  if (const json* p = r.Object("progress")) {
    OperationSendProgress progress;
    MemberReader pr(*p);
    pr.I64("bytes_sent", progress.bytes_sent).I64("total_bytes", progress.total_bytes);
    r.Take(pr.status());
    // Set only if the object is present, so "no progress" differs from 0 of 0 bytes.
    t.progress = progress;
  }
  readError(r, t.error);
  return r.status();
}

Status readReceive(const json& j, OperationReceive& rec) {
  MemberReader r(j);
  r.Str("state", rec.state)
      .Str("content_kind", rec.content_kind)
      .Str("backend_id", rec.backend_id)
      .Str("peer_id", rec.peer_id)
      .Str("transport_route", rec.transport_route)
      .I64("file_count", rec.file_count);
  if (const json* p = r.Object("progress")) {
    MemberReader pr(*p);
    pr.I64("bytes_received", rec.bytes_received).I64("total_bytes", rec.total_bytes);
    r.Take(pr.status());
  }
  return r.status();
}

}  // namespace

Result<Operation> DecodeOperation(const json& j) {
  Operation op;
  MemberReader r(j);
  r.Str("id", op.id)
      .Str("request_id", op.request_id)
      .Str("kind", op.kind)
      .Str("history_id", op.history_id)
      .Str("phase", op.phase)
      .Str("outcome", op.outcome)
      .I64("created_at_ms", op.created_at_ms)
      .I64("updated_at_ms", op.updated_at_ms);
  readError(r, op.error);
  if (const json* targets = r.Array("targets")) {
    // Stops at the first refused target, so its error is the one reported. The element is appended
    // before it is read, but the partial list is dropped with op on failure.
    for (size_t i = 0; r.ok() && i < targets->size(); ++i) {
      r.Take(readTarget((*targets)[i], op.targets.emplace_back()));
    }
  }
  if (const json* rj = r.Object("receive")) {
    OperationReceive rec;
    r.Take(readReceive(*rj, rec));
    op.receive = std::move(rec);
  }
  if (!r.ok()) return Fail(r.status().error());
  return op;
}

}  // namespace kivo::api
