// The service's desktop-update broker as the helper uses it: a direct
// installation registers its update identity, and the user's update
// preferences are read back into the helper's update status.
//
// Thread-safety: pure functions over a local API client; any thread.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/desktop/internal/appupdates/appupdates.h"
#include "app/desktop/internal/appupdates/owner_probe.h"
#include "internal/localapi/client.h"
#include "internal/runtime/context.h"

namespace kivo::appupdates {

// Registers `id` with the broker within 1 s of `ctx`; a failure is only
// the next registration's to mend (the next runtime start or resolve).
void RegisterDesktopUpdate(const runtime::Context& ctx, api::Client& client, const Identity& id);

// `fallback` with the service's preferences and available version, or
// `fallback` unchanged when the service does not answer.
UpdateStatus DesktopUpdateStatusOf(const runtime::Context& ctx, api::Client& client, UpdateStatus fallback);

// The About page's change of the update preferences ("set-update-prefs"):
// each value left out stays as the service keeps it.
struct UpdatePrefsRequest {
  std::optional<bool> auto_check_update, auto_download_update;
  bool operator==(const UpdatePrefsRequest&) const = default;
};

// The role command's payload: an object (or nothing) whose two keys, when
// present, are booleans; anything else is refused rather than read as
// "unchanged", so a sender's mistake cannot pass as a saved preference.
Result<UpdatePrefsRequest> DecodeUpdatePrefsRequest(const std::optional<nlohmann::json>& payload);

// Sends `req` to the broker within 1 s of `ctx` when `current` supports
// in-app updates, and answers `current` with the broker's flags and
// available version. A refused or unanswered request re-reads the
// service's status under the same limit (the switches then show what is
// really kept). Without in-app updates `current` comes back unchanged: the
// preferences belong to an updater that does not run here.
UpdateStatus SetDesktopUpdatePrefs(const runtime::Context& ctx, api::Client& client, UpdateStatus current,
                                   const UpdatePrefsRequest& req);

// The `updateStatus` record of the role commands and of the helper's
// "status" reply; `available_version` is left out when empty.
nlohmann::ordered_json UpdateStatusJson(const UpdateStatus& st);

}  // namespace kivo::appupdates
