#include "app/desktop/internal/appupdates/registration.h"

#include <chrono>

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

}  // namespace kivo::appupdates
