#include "internal/servicelifecycle/routes.h"

#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"

namespace kivo::servicelifecycle {
namespace {

constexpr std::string_view kJSON = "application/json";

Reply JSONReply(int status, const nlohmann::ordered_json& j) {
  Reply r;
  r.status = status;
  r.content_type = std::string(kJSON);
  r.body = j.dump() + "\n";
  return r;
}

Reply LifecycleError(int status, std::string_view message, std::string_view reason) {
  nlohmann::ordered_json j;
  j["error"] = message;
  j["reason"] = reason;
  return JSONReply(status, j);
}

// The platform's plain error reply: the message and a line end.
Reply PlainError(int status, std::string_view message) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = std::string(message) + "\n";
  return r;
}

}  // namespace

Result<std::string> DecodeGeneration(std::string_view body) {
  if (body.size() > kBodyLimit) return Fail(Error::New("json: document too large"));
  jsonutil::ParseLimits lim;
  lim.max_bytes = kBodyLimit;
  auto j = jsonutil::ParseStrict(body, lim);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error::New("json: expected an object"));
  if (auto st = jsonutil::CheckKnownMembers(*j, {"id"}); !st) return Fail(st.error());
  auto it = j->find("id");
  if (it == j->end()) return std::string();
  if (!it->is_string()) return Fail(Error::New("json: id must be a string"));
  return it->get<std::string>();
}

Reply ServiceReply(const Service& svc) { return JSONReply(200, ToJson(svc.Info())); }

StopOutcome Stop(const Service& svc, std::string_view body) {
  auto id = DecodeGeneration(body);
  if (!id || *id != svc.id()) return {PlainError(409, "service generation changed"), false};
  Reply r;
  r.status = 200;
  r.content_type = std::string(kJSON);
  r.body = R"({"ok":true})";
  return {std::move(r), true};
}

LeaseStart BeginLease(Service& svc, std::string_view body) {
  auto id = DecodeGeneration(body);
  if (!id) return {LifecycleError(400, "invalid request", "invalid_argument"), std::nullopt};
  if (*id != svc.id()) return {LifecycleError(409, "service generation changed", "generation_changed"), std::nullopt};
  auto lease = svc.Admit();
  if (!lease) {
    if (lease.error().Is(kErrRetiring)) return {LifecycleError(409, "service is retiring", "retiring"), std::nullopt};
    if (lease.error().Is(kErrTooManyLeases))
      return {LifecycleError(429, "too many active usages", "resource_exhausted"), std::nullopt};
    return {LifecycleError(500, "cannot admit usage", "internal"), std::nullopt};
  }
  nlohmann::ordered_json j;
  j["lease"] = lease->id;
  return {JSONReply(200, j), std::move(*lease)};
}

bool HoldLease(Service& svc, const Service::Lease& lease, const runtime::Context& request) {
  if (lease.ended->Wait(request)) return true;
  if (auto rel = svc.Release(lease.id); rel && rel->last) svc.RetireAction();
  return false;
}

LeaseEnd EndLease(Service& svc, std::string_view lease_id, std::string_view body) {
  auto id = DecodeGeneration(body);
  if (!id) return {LifecycleError(400, "invalid request", "invalid_argument"), false};
  if (*id != svc.id()) return {LifecycleError(409, "service generation changed", "generation_changed"), false};
  auto rel = svc.Release(lease_id);
  if (!rel) return {LifecycleError(404, "no such usage", "not_found"), false};
  rel->ended->Fire();
  nlohmann::ordered_json j;
  j["last"] = rel->last;
  return {JSONReply(200, j), rel->last};
}

}  // namespace kivo::servicelifecycle
