// The answer forms every local API route shares.
//
// Reply writes one JSON value (compact, then a line feed) under
// "application/json". Fail writes an error as {"error", "reason"}: the
// status is the one carried by a local API refusal in the error's chain,
// else the route's fallback; `error` is the error's whole text and
// `reason` what api::ReasonOf finds (left out when empty). Ack is
// {"ok":true}.
//
// ApiErr turns an engine failure into a refusal with the HTTP status of its
// code (table in StatusForCode); any other error becomes 500 "internal
// error" with no reason, so internal detail never reaches a client. The
// host's operations return their failures through it.
//
// Thread-safety: pure functions over the given writer.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/service/internal/server/http.h"
#include "internal/base/error.h"

namespace kivo::server {

// Replies keep their keys in the order the record lists them.
using Json = nlohmann::ordered_json;

void Reply(ResponseWriter& w, int status, const Json& value);
// `json` must already be one compact JSON value.
void ReplyRaw(ResponseWriter& w, int status, std::string_view json);
void Ack(ResponseWriter& w);
void Fail(ResponseWriter& w, int fallback, const Error& err);
// A refusal made by a route: message, reason (may be empty) and status
// (0: the route's fallback applies).
Error Refuse(std::string message, std::string reason = {}, int status = 0);

// The HTTP status of an engine error code and the reason sent with it.
struct CodeStatus {
  int status;
  std::string reason;
};
CodeStatus StatusForCode(std::string_view code);
Error ApiErr(const Error& err);

// A port operation's answer: a failure goes out as ApiErr makes it.
template <typename T>
Result<T> ApiResult(Result<T> r) {
  if (!r) return Fail(ApiErr(r.error()));
  return r;
}

}  // namespace kivo::server
