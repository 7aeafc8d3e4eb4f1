/*
 * Carries the update identity and the two update preferences to the service through the API
 * client, and turns the status into JSON. A status is passed by value: answers are written over
 * the caller's copy, while `owner` and `supported` stay as given. A failed call is not reported to
 * the caller; only decoding a payload returns an error.
 */
#include "app/desktop/internal/appupdates/registration.h"

#include <chrono>
#include <utility>
#include <nlohmann/json.hpp>

namespace kivo::appupdates {

void RegisterDesktopUpdate(const runtime::Context& ctx, api::Client& client, const Identity& id) {
  auto [rctx, cancel] = runtime::Context::WithTimeout(ctx, std::chrono::seconds(1));
  (void)client.RegisterDesktopUpdate(rctx, id.current_version, id.public_key);
  cancel();
}

UpdateStatus DesktopUpdateStatusOf(const runtime::Context& ctx, api::Client& client, UpdateStatus fallback) {
  auto st = client.GetDesktopUpdateStatus(ctx);
  if (!st) return fallback;
  fallback.auto_check_update = st->auto_check_update;
  fallback.auto_download_update = st->auto_download_update;
  fallback.available_version = st->available_version;
  return fallback;
}

Result<UpdatePrefsRequest> DecodeUpdatePrefsRequest(const std::optional<nlohmann::json>& payload) {
  UpdatePrefsRequest req;
  if (!payload || payload->is_null()) return req;
  if (!payload->is_object()) return Fail(Error::New("invalid update preferences: not an object"));
  // Only these two keys are looked up, so others are ignored. A null value counts as left out,
  // whereas the string "true" or the number 1 fails.
  for (auto [key, field] : {std::pair{"auto_check_update", &req.auto_check_update},
                            std::pair{"auto_download_update", &req.auto_download_update}}) {
    auto it = payload->find(key);
    if (it == payload->end() || it->is_null()) continue;
    if (!it->is_boolean())
      return Fail(Error::New(std::string("invalid update preferences: ") + key + " is not a boolean"));
    *field = it->get<bool>();
  }
  return req;
}

UpdateStatus SetDesktopUpdatePrefs(const runtime::Context& ctx, api::Client& client, UpdateStatus current,
                                   const UpdatePrefsRequest& req) {
  if (!current.supported) return current;
  auto [rctx, cancel] = runtime::Context::WithTimeout(ctx, std::chrono::seconds(1));
  auto got = client.SetDesktopUpdatePreferences(rctx, req.auto_check_update, req.auto_download_update, "");
  if (!got) {
    // rctx is passed on, so the re-read has only what the save left: after a refusal at 700 ms,
    // 300 ms remain.
    current = DesktopUpdateStatusOf(rctx, client, std::move(current));
  } else {
    current.auto_check_update = got->auto_check_update;
    current.auto_download_update = got->auto_download_update;
    current.available_version = got->available_version;
  }
  cancel();
  return current;
}

nlohmann::ordered_json UpdateStatusJson(const UpdateStatus& st) {
  // The ordered type keeps the keys in the order of insertion, so the dumped text is stable.
  nlohmann::ordered_json j;
  j["supported"] = st.supported;
  j["owner"] = st.owner;
  j["auto_check_update"] = st.auto_check_update;
  j["auto_download_update"] = st.auto_download_update;
  if (!st.available_version.empty()) j["available_version"] = st.available_version;
  return j;
}

}  // namespace kivo::appupdates
