// The service's desktop-update broker as the helper uses it: a direct
// installation registers its update identity, and the user's update
// preferences are read back into the helper's update status.
//
// Thread-safety: pure functions over a local API client; any thread.
#pragma once

#include <string>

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

}  // namespace kivo::appupdates
