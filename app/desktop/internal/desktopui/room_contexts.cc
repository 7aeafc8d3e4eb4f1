#include "app/desktop/internal/desktopui/room_contexts.h"

#include "app/desktop/internal/desktopui/account/cloud_settings.h"
#include "app/desktop/internal/desktopui/account/cloud_usage.h"
#include "app/desktop/internal/desktopui/history/action_result.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/settings/external_api_settings.h"
#include "app/desktop/internal/desktopui/settings/lightweight_close.h"
#include "app/desktop/internal/desktopui/settings/settings_clear_history.h"
#include "app/desktop/internal/desktopui/settings/settings_wayland.h"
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

namespace {

// A room's feed over `live`: its jobs run on the mirror's worker, and
// `apply(w, k)` hands each continuation `k` the room's part of the window
// `w` that drains it.
template <class State, class Apply>
roomFeed<State> feedOver(liveState* live, viewState& v, Apply apply) {
  roomFeed<State> feed;
  if (!live || !live->core) return feed;
  feed.client = live->core->client;
  feed.enqueueWithin = [live, apply](roomJob<State> job, runtime::Duration limit) {
    return live->enqueueWithin(
        [job = std::move(job), apply](const runtime::Context& ctx) -> Continuation {
          return [k = job(ctx), apply](viewState& w) {
            if (k) apply(w, k);
          };
        },
        limit);
  };
  feed.scheduleWake = [live, &v] { live->scheduleWake(v); };
  return feed;
}

// Hands `k` a fresh view of the window that drains it.
void applyToAudit(viewState& w, const roomContinuation<auditView>& k) {
  auditView av = auditViewOf(w);
  k(av);
}

}  // namespace

roomFeed<auditPerfState> auditPerfFeed(liveState* live, viewState& v) {
  return feedOver<auditPerfState>(live, v,
                                  [](viewState& w, const roomContinuation<auditPerfState>& k) { k(w.audit.perf); });
}

void loadAuditPerf(liveState& live, viewState& v, bool force) {
  const frameContext frame = frameContextOf(v, &live);
  const roomFeed<auditPerfState> feed = auditPerfFeed(&live, v);
  perfView pv{frame, v.audit.perf, feed};
  loadAuditPerf(pv, force);
}

auditView auditViewOf(viewState& v) {
  liveState* live = v.live;
  auditView av{frameContextOf(v), v.audit, v.auditTrail, feedOver<auditView>(live, v, applyToAudit), {}};
  auditWindow& w = av.window;
  w.devices = &v.devices;
  w.channels = &v.channels;
  w.sourceName = [&v](std::string_view source) { return v.sourceName(source); };
  w.copy = [&v](const std::string& text, const std::string& message) { v.copyPreviewText(text, message); };
  w.openHistoryItem = [&v](const std::string& id) {
    v.selectEntry(id);
    v.page = "history";
    v.inspector = true;
  };
  if (v.hooks.resendHistoryItem) {
    w.resendHistoryItem = [&v](const std::string& id) { v.hooks.resendHistoryItem(v, id, "all"); };
  }
  w.mutationBusy = [live] { return live != nullptr && live->busy; };
  w.perfFeed = auditPerfFeed(live, v);
  w.hostLeadingW = v.hostLeadingW;
  w.hostTrailingW = v.hostTrailingW;
  if (live && live->core) {
    std::shared_ptr<LiveCore> core = live->core;
    w.clock = &core->clock;
    w.spawn = [live, core](std::function<void(const runtime::Context&)> task) {
      live->spawn([core, task = std::move(task)] { task(core->ctx); });
    };
    w.post = [core](roomContinuation<auditView> k) {
      core->Post([k = std::move(k)](viewState& w) {
        if (k) applyToAudit(w, k);
      });
    };
  }
  return av;
}

settingsMirror settingsMirrorOf(viewState& v) {
  settingsMirror m;
  liveState* live = v.live;
  if (!live) return m;
  m.wake = [live] { live->wake(); };
  m.configState = &live->configState;
  m.loaded = live->loaded;
  m.busy = [live] { return live->busy; };
  m.setMessage = [live](std::string text) { live->message = std::move(text); };
  m.invalidateHistory = [live] {
    live->historyInvalid = true;
    live->nextRefresh = {};
  };
  m.enqueueWithin = [live](settingsJob job, runtime::Duration limit) {
    return live->enqueueWithin(
        [job = std::move(job)](const runtime::Context& ctx) -> Continuation {
          return [k = job(ctx)](viewState& w) {
            if (k) withSettingsView(w, k);
          };
        },
        limit);
  };
  m.saveConfig = [live, &v](api::Json config) { saveLiveConfigTOMLThen(*live, v, false, nullptr, std::move(config)); };
  m.saveConfigThen = [live, &v](api::Json config, settingsContinuation then) {
    saveLiveConfigTOMLThen(
        *live, v, false, [&v, then = std::move(then)] { withSettingsView(v, then); }, std::move(config));
  };
  m.saveConfigWithRelayKey = [live, &v](std::string accessKey, api::Json config) {
    saveLiveConfigWithRelayKey(*live, v, std::move(accessKey), nullptr, std::move(config));
  };
  if (!live->core) return m;
  std::shared_ptr<LiveCore> core = live->core;
  m.client = core->client;
  m.tryPost = [core](settingsContinuation k) {
    auto taken = core->results.TryPush([k = std::move(k)](viewState& w) {
      if (k) withSettingsView(w, k);
    });
    if (taken) core->wake->Wake();
  };
  m.spawn = [live, core](settingsTask task) {
    live->spawn([core, task = std::move(task)] {
      settingsContinuation k = task(core->ctx, core->clock);
      (void)postWithin(*core, core->ctx, [k = std::move(k)](viewState& w) {
        if (k) withSettingsView(w, k);
      });
    });
  };
  m.closing = [core] { return core->ctx.Done(); };
  m.cancellable = [core] { return runtime::Context::WithCancel(core->ctx); };
  return m;
}

settingsHost settingsHostOf(viewState& v) {
  settingsHost h;
  h.writeClipboard = [&v](std::string text) { v.clipboardWrite = std::move(text); };
  h.copy = [&v](const std::string& text, const std::string& message) { v.copyPreviewText(text, message); };
  h.copySecret = [&v](const std::string& text, const std::string& message) { v.copySecretText(text, message); };
  h.openLink = [&v](std::string_view text) { return openExternalURL(v, text); };
  h.externalAPI = &v.extAPI;
  return h;
}

void ensureExternalAPIToken(viewState& v) {
  withSettingsView(v, [](settingsView& s) { ensureExternalAPIToken(s); });
}

void rotateExternalAPIToken(viewState& v) {
  withSettingsView(v, [](settingsView& s) { rotateExternalAPIToken(s); });
}

void clearAllHistory(viewState& v) {
  withSettingsView(v, [](settingsView& s) { clearAllHistory(s); });
}

bool requestLightweightClose(viewState& v) {
  return withSettingsView(v, [](settingsView& s) { return requestLightweightClose(s); });
}

void lightweightCloseDialog(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
  withSettingsView(v, [&](settingsView& s) { lightweightCloseDialog(s, ui, dark, colors); });
}

void waylandShortcutSheet(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
  withSettingsView(v, [&](settingsView& s) { waylandShortcutSheet(s, ui, dark, colors); });
}

}  // namespace kivo::desktopui
