// Hook calls of the settings pages: on a task of the window's mirror, with
// the outcome handed back to the UI thread.
#include "app/desktop/internal/desktopui/roomkit/busy_delay.h"
#include "app/desktop/internal/desktopui/settings/settings_page.h"

namespace kivo::desktopui {

void runSettingsHook(const settingsView& s, runtime::Duration deadline,
                     std::function<Status(const runtime::Context&)> hook,
                     std::function<void(settingsView&, Status)> done) {
  if (!s.mirror) return;
  s.mirror.spawn([deadline, hook = std::move(hook), done = std::move(done)](
                     const runtime::Context& window, runtime::Clock& clock) -> settingsContinuation {
    auto [ctx, cancel] = runtime::Context::WithTimeout(window, deadline, &clock);
    Status st = hook(ctx);
    // A hook that overran its deadline failed, whatever it says.
    if (st && ctx.Err()) st = Fail(*ctx.Err());
    cancel();
    return [done, st](settingsView& s) { done(s, st); };
  });
}

bool delayedActionBusy(ui::Ui& ui, runtime::TimePoint now, runtime::TimePoint start, bool active) {
  if (!active) return false;
  const busyDelay delay{start};
  if (delay.shown(now)) return true;
  if (auto due = delay.dueAfter(now))
    ui.RequestFrameAfter(std::chrono::duration<double, std::milli>(*due - now).count());
  return false;
}

}  // namespace kivo::desktopui
