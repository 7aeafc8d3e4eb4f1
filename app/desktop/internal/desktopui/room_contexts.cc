#include "app/desktop/internal/desktopui/room_contexts.h"

#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/settings/lightweight_close.h"

namespace kivo::desktopui {

frameContext frameContextOf(const viewState& v, const liveState* live) {
  frameContext f;
  f.language = v.currentLanguage();
  f.toasts = v.toasts;
  f.clock = live && live->core ? &live->core->clock : nullptr;
  return f;
}

frameContext viewState::context() const { return frameContextOf(*this); }

transferDirectory transferDirectoryOf(const viewState& v) {
  return {v.devices, v.channels, v.live ? &v.live->peers : nullptr};
}

roomFeed<auditPerfState> auditPerfFeed(liveState* live, viewState& v) {
  roomFeed<auditPerfState> feed;
  if (!live || !live->core) return feed;
  feed.client = live->core->client;
  feed.enqueueWithin = [live](roomJob<auditPerfState> job, runtime::Duration limit) {
    return live->enqueueWithin(
        [job = std::move(job)](const runtime::Context& ctx) -> Continuation {
          return [k = job(ctx)](viewState& w) {
            if (k) k(w.audit.perf);
          };
        },
        limit);
  };
  feed.scheduleWake = [live, &v] { live->scheduleWake(v); };
  return feed;
}

void loadAuditPerf(liveState& live, viewState& v, bool force) {
  const frameContext frame = frameContextOf(v, &live);
  const roomFeed<auditPerfState> feed = auditPerfFeed(&live, v);
  perfView pv{frame, v.audit.perf, feed};
  loadAuditPerf(pv, force);
}

settingsMirror settingsMirrorOf(viewState& v) {
  settingsMirror m;
  liveState* live = v.live;
  if (!live) return m;
  m.wake = [live] { live->wake(); };
  m.configState = &live->configState;
  m.saveConfig = [live, &v](api::Json config) { saveLiveConfigTOMLThen(*live, v, false, nullptr, std::move(config)); };
  if (!live->core) return m;
  std::shared_ptr<LiveCore> core = live->core;
  m.spawn = [live, core](settingsTask task) {
    live->spawn([core, task = std::move(task)] {
      settingsContinuation k = task(core->ctx, core->clock);
      (void)postWithin(*core, core->ctx, [k = std::move(k)](viewState& w) {
        if (k) withSettingsView(w, k);
      });
    });
  };
  m.closing = [core] { return core->ctx.Done(); };
  return m;
}

bool requestLightweightClose(viewState& v) {
  return withSettingsView(v, [](settingsView& s) { return requestLightweightClose(s); });
}

void lightweightCloseDialog(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
  withSettingsView(v, [&](settingsView& s) { lightweightCloseDialog(s, ui, dark, colors); });
}

}  // namespace kivo::desktopui
