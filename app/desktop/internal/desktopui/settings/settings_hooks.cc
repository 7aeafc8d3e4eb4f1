// Hook calls of the settings pages: on a task of the window's mirror, with
// the outcome handed back to the UI thread.
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/roomkit/busy_delay.h"
#include "app/desktop/internal/desktopui/settings/settings_page.h"

namespace kivo::desktopui {

void runSettingsHook(viewState& v, runtime::Duration deadline, std::function<Status(const runtime::Context&)> hook,
                     std::function<void(viewState&, Status)> done) {
  if (v.live == nullptr || !v.live->core) return;
  std::shared_ptr<LiveCore> core = v.live->core;
  v.live->spawn([core, deadline, hook = std::move(hook), done = std::move(done)] {
    auto [ctx, cancel] = runtime::Context::WithTimeout(core->ctx, deadline, &core->clock);
    Status st = hook(ctx);
    // A hook that overran its deadline failed, whatever it says.
    if (st && ctx.Err()) st = Fail(*ctx.Err());
    cancel();
    (void)postWithin(*core, core->ctx, [done, st](viewState& v) { done(v, st); });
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
