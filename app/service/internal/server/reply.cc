/*
 * Turns values and errors into HTTP answers in JSON. Every answer here ends in ReplyRaw, which
 * sets the content type before it sends. Failures take two steps: ApiErr gives an error a status
 * and reason, and Fail later writes it out, using the route's fallback only if no status came
 * along.
 */
#include "app/service/internal/server/reply.h"

#include "internal/jsonutil/jsonutil.h"
#include "internal/localapi/errors.h"

namespace kivo::server {

void ReplyRaw(ResponseWriter& w, int status, std::string_view json) {
  w.headers().set("Content-Type", "application/json");
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json).push_back('\n');
  w.Send(status, body);
}

void Reply(ResponseWriter& w, int status, const Json& value) {
  // With `replace`, invalid UTF-8 in a string becomes U+FFFD; the default handler would throw.
  ReplyRaw(w, status, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Ack(ResponseWriter& w) { ReplyRaw(w, 200, R"({"ok":true})"); }

void Fail(ResponseWriter& w, int fallback, const Error& err) {
  int status = fallback;
  // A refusal with status 0 leaves the fallback in place.
  if (auto r = api::AsRefusal(err); r && r->status != 0) status = static_cast<int>(r->status);
  Json body = Json::object();
  body["error"] = err.Text();
  std::string reason = api::ReasonOf(err);
  jsonutil::PutIfNotEmpty(body, "reason", reason);
  Reply(w, status, body);
}

Error Refuse(std::string message, std::string reason, int status) {
  return api::MakeRefusal(std::move(message), std::move(reason), status);
}

CodeStatus StatusForCode(std::string_view code) {
  struct Row {
    std::string_view code;
    int status;
  };
  // Input past a limit is the client's doing (413), and sync switched off is
  // a state the client can change (409): neither is a gateway failure.
  static constexpr Row kTable[] = {
      {"invalid_argument", 400}, {"invalid", 400},        {"incomplete", 400},
      {"permission_denied", 403}, {"not_found", 404},     {"expired", 404},
      {"in_use", 409},           {"conflict", 409},       {"source_changed", 409},
      {"identity_mismatch", 409}, {"sync_disabled", 409}, {"resource_expired", 410},
      {"limit_exceeded", 413},   {"resource_exhausted", 429}, {"rate_limited", 429},
      {"unsupported", 501},      {"closed", 503},         {"suspended", 503},
      {"unavailable", 503},      {"invalid_state", 503},  {"timeout", 504},
  };
  for (const Row& r : kTable) {
    if (r.code == code) {
      // Only this code's reason differs from the code itself: `rate_limited` goes out as 429 with
      // "rate-limited".
      return {r.status, code == "rate_limited" ? "rate-limited" : std::string(code)};
    }
  }
  // An unlisted code counts as a gateway failure but still reaches the client as the reason.
  return {502, std::string(code)};
}

Error ApiErr(const Error& err) {
  if (api::AsRefusal(err)) return err;  // already carries its status
  const Error* coded = err.FindCoded();
  // The original message is dropped here.
  if (coded == nullptr) return Refuse("internal error", "", 500);
  CodeStatus cs = StatusForCode(coded->code());
  return Refuse(coded->message(), cs.reason, cs.status);
}

}  // namespace kivo::server
