#include "app/desktop/internal/desktopui/room_contexts.h"

#include "app/desktop/internal/desktopui/account/cloud_settings.h"
#include "app/desktop/internal/desktopui/account/cloud_usage.h"
#include "app/desktop/internal/desktopui/history/action_result.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/transfers/transfer_center.h"
#include "internal/localconfig/encode.h"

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

transfersView transfersViewOf(viewState& v, const frameContext& frame) {
  return {frame, v.transfers, v.live, transferDirectoryOf(v), v.entries};
}

void bindTransferCenterHooks(mainWindowHooks& hooks) {
  hooks.sidebarTransferVisible = [](viewState& v) {
    return withTransfersView(v, [](const transfersView& t) { return sidebarTransferVisible(t); });
  };
  hooks.transferSidebarBadgeTone = [](viewState& v) {
    return withTransfersView(v, [](const transfersView& t) { return transferSidebarBadgeTone(t); });
  };
  hooks.sidebarTransferCenter = [](viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors,
                                   bool strip) {
    withTransfersView(v, [&](const transfersView& t) { sidebarTransferCenter(t, ui, dark, colors, strip); });
  };
}

accountView accountViewOf(viewState& v, const frameContext& frame) {
  viewState* w = &v;
  return {
      .frame = frame,
      .cloud = v.cloud,
      .relay = v.relay,
      .live = v.live,
      .linkHook = v.actionHost.openExternalURL,
      .openLink = [w](std::string_view text) { return openExternalURL(*w, text); },
      .pickSection = [w](const std::string& section) { settingsSectionPicked(*w, section); },
      .saveConfig =
          [w](const localconfig::Config& cfg) {
            if (w->live) saveLiveConfigTOMLThen(*w->live, *w, false, nullptr, localconfig::ToJson(cfg));
          },
      .resume = [](accountContinuation k) -> Continuation {
        return [k = std::move(k)](viewState& u) { withAccountView(u, k); };
      },
  };
}

relayUsageFigures relayUsageMetrics(const viewState& v, runtime::TimePoint now) {
  return relayUsageMetrics(v.cloud, frameContextOf(v), now);
}

void ensureCloudUsageLoaded(viewState& v, const localconfig::Config& cfg) {
  withAccountView(v, [&](const accountView& a) { ensureCloudUsageLoaded(a, cfg); });
}

std::optional<runtime::TimePoint> cloudWakeDue(const viewState& v, runtime::TimePoint now) {
  return cloudWakeDue(v.cloud, v.page, v.settings, now);
}

void cloudSettingsContent(settingsFrame& f) {
  withAccountPage(f, [](const accountPage& p) { cloudSettingsContent(p); });
}

void quotaBarSegments(settingsFrame& f, double usedPercent, std::string_view fill) {
  quotaBarSegments(f.ui, f.kit, usedPercent, fill);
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

}  // namespace kivo::desktopui
