// The Action Cue routes of the adapter port, over the node's cue slot.
#include "app/service/cmd/kivod/adapter_port.h"
#include "internal/localapi/errors.h"

namespace kivo::kivod {

// The cue slot's answer is converted on the spot and returned as a success; this route has no
// failure path of its own.
Result<nlohmann::json> AdapterPort::Cue(const server::Ctx&) { return host::ToJson(cues_->Cue()); }

kivo::Status AdapterPort::DismissCue(const server::Ctx&, const std::string& cue_id) {
  // The answer is Ok whichever id is given, so the caller isn't told whether a cue matched.
  cues_->Dismiss(cue_id);
  return Ok();
}

Result<nlohmann::json> AdapterPort::KeepAliveCue(const server::Ctx&, const std::string& cue_id) {
  return host::ToJson(cues_->KeepAlive(cue_id));
}

Result<nlohmann::json> AdapterPort::TriggerCue(const server::Ctx& ctx, const nlohmann::json& req) {
  // Yields a member only when it is present and a string. A missing key, a null or a number
  // becomes "", so {"cue_id": 7} reaches Trigger with an empty cue id instead of throwing.
  auto str = [&](const char* k) { return req.contains(k) && req[k].is_string() ? req[k].get<std::string>() : ""; };
  return cues_->Trigger(ctx, str("cue_id"), str("action_key"), str("request_id"));
}

Result<nlohmann::json> AdapterPort::DevTriggerCue(const server::Ctx& ctx, const std::string& text,
                                                  const nlohmann::json& actions) {
  // Decoding comes first, so a malformed action list is answered with 400 and never reaches
  // DevTrigger, whose own errors pass through unchanged.
  auto items = host::DecodeCueActions(actions);
  if (!items) return Fail(api::MakeRefusal("invalid dev cue request", "invalid_argument", 400));
  auto s = cues_->DevTrigger(ctx, text, *items);
  if (!s) return Fail(s.error());
  return host::ToJson(*s);
}

}  // namespace kivo::kivod
