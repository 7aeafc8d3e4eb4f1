/*
 * Builds the settings page's hooks as closures over their own copies of the profile and the
 * support predicate, so they stay usable after the binding call returns. Each hook looks at its
 * context first, so an ended context gives its own error ahead of any other answer.
 */
#include "app/desktop/cmd/kivo-desktop/notification_settings.h"

#include "app/desktop/internal/desktopprocess/errors.h"
#include "app/desktop/internal/desktopprocess/ipc.h"

namespace kivo::desktop {

NotificationSettingsHooks BindDesktopNotifications(const std::string& profile, std::function<bool()> supported,
                                                   uint64_t previous_generation) {
  NotificationSettingsHooks h;
  h.generation = previous_generation + 1;
  h.read = [supported](const runtime::Context& ctx) {
    if (auto e = ctx.Err()) return NotificationReading{"unknown", *e};
    // An empty predicate counts as unsupported. It is asked again at each read, so a changed
    // answer shows without a new binding.
    return NotificationReading{supported && supported() ? "supported" : "unsupported", std::nullopt};
  };
  h.open = [](const runtime::Context& ctx) -> Status {
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(notifications::kErrUnsupported);
  };
  h.send_test = [profile](const runtime::Context& ctx) -> Status {
    if (auto e = ctx.Err()) return Fail(*e);
    Status st = desktopprocess::Call(ctx, profile, desktopprocess::kRoleHelper, "test-notification", std::nullopt);
    // No helper: nobody could show it.
    if (!st && st.error().Is(desktopprocess::kErrUnavailable)) return Fail(notifications::kErrUnsupported);
    return st;
  };
  return h;
}

}  // namespace kivo::desktop
