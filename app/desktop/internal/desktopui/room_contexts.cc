/*
 * Connects the window's whole state, `viewState`, with the rooms that draw and change parts of it.
 * Builder functions lend a room a record of the window's fields and callbacks, and thin forwarding
 * functions make such a record for one call and pass the work on. Requests travel through the
 * mirror, `liveState`, to its worker or a request task; their results come back as continuations,
 * which get the room's part of the window as it is when they land. The callbacks hold plain
 * pointers to the window and the mirror, so both must outlive whatever is still queued. The last
 * functions work out when a sleeping window next has to wake.
 */
#include "app/desktop/internal/desktopui/room_contexts.h"

#include "app/desktop/internal/desktopui/account/cloud_settings.h"
#include "app/desktop/internal/desktopui/account/cloud_usage.h"
#include "app/desktop/internal/desktopui/activity_rail.h"
#include "app/desktop/internal/desktopui/devices/delivery_section.h"
#include "app/desktop/internal/desktopui/devices/device_pairing_sheet.h"
#include "app/desktop/internal/desktopui/history/action_result.h"
#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/mirror/live_hooks.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/plugins/plugin_form.h"
#include "app/desktop/internal/desktopui/plugins/plugin_lookup.h"
#include "app/desktop/internal/desktopui/plugins/plugin_market_view.h"
#include "app/desktop/internal/desktopui/plugins/plugin_marketplace.h"
#include "app/desktop/internal/desktopui/plugins/plugin_pages.h"
#include "app/desktop/internal/desktopui/plugins/plugins_workspace.h"
#include "app/desktop/internal/desktopui/settings/classification_settings.h"
#include "app/desktop/internal/desktopui/settings/external_api_settings.h"
#include "app/desktop/internal/desktopui/settings/lightweight_close.h"
#include "app/desktop/internal/desktopui/settings/settings_about.h"
#include "app/desktop/internal/desktopui/settings/settings_clear_history.h"
#include "app/desktop/internal/desktopui/settings/settings_wayland.h"
#include "app/desktop/internal/desktopui/transfers/transfer_center.h"
#include "app/desktop/internal/desktopui/view.h"
#include "internal/localconfig/encode.h"

namespace kivo::desktopui {

frameContext frameContextOf(const viewState& v, const liveState* live) {
  frameContext f;
  f.language = v.currentLanguage();
  f.toasts = v.toasts;
  // Borrowed from the core and null without one, so a reader of the context must allow for a
  // missing clock.
  f.clock = live && live->core ? &live->core->clock : nullptr;
  return f;
}

frameContext viewState::context() const { return frameContextOf(*this); }

transferDirectory transferDirectoryOf(const viewState& v) {
  // The peers are read in place from the mirror's snapshot; a window without a mirror hands over
  // null.
  return {v.devices, v.channels, v.live ? &v.live->snapshot.parts().peers : nullptr};
}

namespace {

// Measured on the core's clock, like the rest of the request.
constexpr runtime::Duration kDiscardLimit = std::chrono::seconds(5);
constexpr std::string_view kDiscardFailed = "放弃接收失败";

// The service's discard of a receive, on a request task of `live`: done,
// the feed reads again; refused, the receive goes on and will land in the
// history, so its card comes back with the failure.
void discardReceiveOn(liveState& live, const std::string& id, std::optional<api::Operation> card,
                      const frameContext& frame) {
  if (!live.core || !live.core->client) return;
  // The task shares ownership of the core, because it may still be running when the window lets go
  // of it. The mirror is held by a plain pointer and is touched only in the posted continuation,
  // not in the task itself.
  std::shared_ptr<LiveCore> c = live.core;
  liveState* self = &live;
  // The failure toast comes later, after the call: it keeps the frame's
  // context (the language and the window's toasts) by value.
  live.spawn([c, self, id, card = std::move(card), frame] {
    auto [ctx, release] = runtime::Context::WithTimeout(c->ctx, kDiscardLimit, &c->clock);
    // Any failure, the time limit included, comes out as false and takes the restoring path below.
    const bool ok = c->client->DiscardReceive(ctx, id).has_value();
    release();
    if (ok) {
      // `opsChanged` asks the feed for its new read; the window is woken only when that post
      // reports true and there is something to wake it with.
      if (c->opsChanged.Post() && c->wake) c->wake->Wake();
      return;
    }
    // The card goes back through the core's queue, so `ops` is changed where continuations run and
    // not from the request task.
    c->Post([self, id, card, frame] {
      self->ops.restore(id, card);
      if (frame.toasts) {
        revorir::ToastOptions o;
        o.ID = std::string(kLiveMessageToast);
        frame.toasts->Error(frame.tr(kDiscardFailed), std::move(o));
      }
    });
  });
}

transferMirror transferMirrorOf(liveState* live) {
  transferMirror m;
  // Without a mirror the room gets the empty record, with none of the fields and calls set below.
  if (!live) return m;
  m.ops = &live->ops;
  m.sendCancel = &live->sendCancel;
  m.sendCancelling = &live->sendCancelling;
  m.sendRequest = &live->sendRequest;
  m.sendStage = &live->sendStage;
  m.sendRetryItem = &live->sendRetryItem;
  m.cancelSend = [live] {
    // Marked before the call, so whatever the cancel sets off already sees the send as being
    // cancelled.
    live->sendCancelling = true;
    live->sendCancel();
  };
  m.discardReceive = [live](const std::string& id, std::optional<api::Operation> card, const frameContext& frame) {
    // The card is moved along because the mirror may have to show it again if the service refuses.
    discardReceiveOn(*live, id, std::move(card), frame);
  };
  m.details = &live->details.content;
  m.items = &live->history.items;
  return m;
}

}  // namespace

transfersView transfersViewOf(viewState& v, const frameContext& frame) {
  return {frame, v.transfers, transferMirrorOf(v.live), transferDirectoryOf(v), v.entries};
}

// Adds the window's selection to the transfers view and forwards to the overload that takes a
// `deliveryView`. The view lives for this call alone, so the result must not refer to it.
desktopkit::DeliveryCardProps deliveryCardProps(viewState& v, const entry& e, bool drawer,
                                                std::optional<api::Operation>* shown) {
  return withTransfersView(v, [&](const transfersView& t) {
    return deliveryCardProps(deliveryView{t, v.selected}, e, drawer, shown);
  });
}

void renderDeliverySection(viewState& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, const entry& e,
                           bool drawer) {
  withTransfersView(v, [&](const transfersView& t) {
    renderDeliverySection(deliveryView{t, v.selected}, ui, dark, colors, e, drawer);
  });
}

// The hooks capture nothing and take the window as an argument, so one set of bindings serves
// whichever window calls them.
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

mutationWindow mutationWindowOf(viewState& v) {
  viewState* w = &v;
  // `frame` is a function and not a finished context: a reply that lands after a change of
  // language reads the language of that moment.
  return {.frame = [w] { return frameContextOf(*w); }, .notice = v.notice, .selected = v.selected};
}

historyCopyWindow historyCopyWindowOf(viewState& v) {
  return {.window = mutationWindowOf(v),
          .entries = v.entries,
          .dockCopiedID = v.dockCopiedID,
          .dockCopiedUntil = v.dockCopiedUntil};
}

configView configViewOf(viewState& v) { return {.theme = v.theme, .relay = v.relay}; }

invitationWindow invitationWindowOf(viewState& v) {
  return {.window = mutationWindowOf(v),
          .inviteCode = v.inviteCode,
          .page = v.page,
          .deviceTask = v.deviceTask,
          .deviceTaskForID = v.deviceTaskForID,
          .inviteMode = v.inviteMode,
          .pending = v.pending};
}

// Lends the device actions the fields they work on. The callbacks keep the window's pointer and
// build their smaller records at the time of the call, so nothing built here has to last until an
// answer arrives.
deviceActionsWindow deviceActionsOf(viewState& v) {
  viewState* w = &v;
  return {
      .devices = v.devices,
      .channels = v.channels,
      .pending = v.pending,
      .syncChannels = v.syncChannels,
      .deviceList = v.deviceList,
      .deviceTask = v.deviceTask,
      .deviceTaskForID = v.deviceTaskForID,
      .inviteCode = v.inviteCode,
      .page = v.page,
      .actions = v.deviceActions,
      .language = [w] { return w->currentLanguage(); },
      .frame = [w] { return frameContextOf(*w); },
      .mutate =
          [w](liveOperation op, std::function<void()> followUp) {
            // The mirror is looked up when the action runs, not when the record was made. Without
            // one the operation is dropped and `followUp` is not called.
            if (w->live) {
              mutateWithinOnSuccess(*w->live, mutationWindowOf(*w), std::move(op), "", kMutationTimeout,
                                    std::move(followUp));
            }
          },
      .saveConfig =
          [w](api::Json config) {
            if (w->live) {
              // The false is a flag that one caller here sets to true,
              // `saveConfigClearingRelayKey` in the settings' mirror; an ordinary save must keep
              // it false.
              saveLiveConfigTOMLThen(*w->live, mutationWindowOf(*w), configViewOf(*w), false, nullptr,
                                     std::move(config));
            }
          },
  };
}

namespace {

// The open invitation withdrawn: through the mirror, which also tells the
// service; a window without one only stops showing its code.
void cancelInvitationOf(viewState& v) {
  if (v.live) {
    cancelLiveInvitation(*v.live, deviceActionsOf(v));
    return;
  }
  v.inviteCode.clear();
  // The QR picture goes together with the code, so no picture of a withdrawn invitation stays
  // behind.
  v.deviceActions.pairingQR.clear();
}

}  // namespace

// Lends the devices room its fields by name, then fills in the calls it can make. For the host's
// toolbar parts the room learns merely whether they exist and how wide they are, since the window
// draws them.
devicesView devicesViewOf(viewState& v) {
  viewState* w = &v;
  devicesView d{
      .frame = frameContextOf(v),
      .devicesUI = v.devicesUI,
      .deviceActions = v.deviceActions,
      .deviceList = v.deviceList,
      .deviceTask = v.deviceTask,
      .inviteMode = v.inviteMode,
      .deviceTaskForID = v.deviceTaskForID,
      .inviteCode = v.inviteCode,
      .devices = v.devices,
      .channels = v.channels,
      .pending = v.pending,
      .candidates = v.candidates,
      .syncChannels = v.syncChannels,
      .compact = v.compact,
      .ultraNarrow = v.ultraNarrow,
      .sidebarHidden = v.sidebarHidden,
      .hostLeading = static_cast<bool>(v.toolbarLeading),
      .hostTrailing = static_cast<bool>(v.toolbarTrailing),
      .hostLeadingW = v.hostLeadingW,
      .hostTrailingW = v.hostTrailingW,
      .live = v.live,
      .window = {},
  };
  devicesWindow& h = d.window;
  // This and the following requests share one pattern: check for the mirror at the time of the
  // call, then act through a fresh `deviceActionsOf`. In a window without a mirror they do
  // nothing.
  h.approve = [w](const std::string& id, bool approve) {
    if (w->live) approveLive(*w->live, deviceActionsOf(*w), id, approve);
  };
  h.rejectPendingPaths = [w](const std::string& id) {
    if (w->live) rejectLivePendingPaths(*w->live, deviceActionsOf(*w), id);
  };
  h.renamePeer = [w](const std::string& id, int64_t revision, const std::string& name) {
    if (w->live) renameLivePeer(*w->live, deviceActionsOf(*w), id, revision, name);
  };
  h.setBindingSync = [w](const std::string& id, int64_t revision, bool enabled) {
    if (w->live) setLiveBindingSync(*w->live, deviceActionsOf(*w), id, revision, enabled);
  };
  h.setBindingPolicy = [w](const std::string& id, int64_t revision, std::optional<bool> enabled,
                           const std::string& text, const std::string& images, const std::string& files) {
    if (w->live) setLiveBindingPolicy(*w->live, deviceActionsOf(*w), id, revision, enabled, text, images, files);
  };
  h.setAllBindingsSync = [w](const std::vector<deviceBinding>& bindings, bool enabled) {
    if (w->live) setLiveAllBindingsSync(*w->live, deviceActionsOf(*w), bindings, enabled);
  };
  h.updateChannel = [w](const std::string& id, int64_t revision, std::optional<std::string> name,
                        std::optional<bool> enabled, std::optional<bool> autoApply) {
    // The name is moved on; an empty optional is passed as it is, which keeps "not given" apart
    // from an empty name or a false switch.
    if (w->live) updateLiveChannel(*w->live, deviceActionsOf(*w), id, revision, std::move(name), enabled, autoApply);
  };
  h.pair = [w](const std::string& target, const std::string& backend) {
    if (w->live) pairLive(*w->live, deviceActionsOf(*w), target, backend);
  };
  h.ignoreCandidate = [w](const std::string& id) {
    if (w->live) ignoreLiveCandidate(*w->live, deviceActionsOf(*w), id);
  };
  h.enableGlobalSync = [w] {
    if (w->live) enableLiveGlobalSync(*w->live, deviceActionsOf(*w));
  };
  // Has no check for the mirror, unlike its neighbours, because `cancelInvitationOf` also has work
  // to do without one.
  h.cancelInvitation = [w] { cancelInvitationOf(*w); };
  h.refreshDevices = [w](const std::string& id) {
    if (w->live) refreshLiveDevices(*w->live, deviceActionsOf(*w), id);
  };
  h.newCode = [w] {
    // A new code needs more of the window than the other actions, the invite mode and the page
    // among it, hence the different record.
    if (w->live) newLiveCode(*w->live, invitationWindowOf(*w));
  };
  h.saveConfig = [w](api::Json config) {
    if (w->live) {
      saveLiveConfigTOMLThen(*w->live, mutationWindowOf(*w), configViewOf(*w), false, nullptr, std::move(config));
    }
  };
  h.copy = [w](const std::string& text) {
    // The host's copy function decides and reports whether the text was taken. Without one the
    // text is put in `clipboardWrite` and the call answers true at once.
    if (w->copyText) return static_cast<bool>(w->copyText(text));
    w->clipboardWrite = text;
    return true;
  };
  // Secrets take the window's own path for them and do not pass through the `clipboardWrite`
  // fallback above; the empty text is the message argument.
  h.copySecret = [w](const std::string& text) { w->copySecretText(text, ""); };
  // Fills the window's four confirmation fields and returns without an answer; the id is what
  // tells later which question was asked.
  h.confirm = [w](std::string title, std::string desc, std::string label, std::string id) {
    w->confirm = std::move(title);
    w->confirmDesc = std::move(desc);
    w->confirmLabel = std::move(label);
    w->confirmID = std::move(id);
  };
  h.openPluginSettings = [w](const std::string& id) { openPluginSettings(*w, id); };
  h.openSettings = [w](const std::string& section) {
    switchWorkspace(*w, "settings");
    // Set after the switch, so the section asked for replaces whatever the switch left there.
    w->settings = section;
  };
  h.pluginImage = [w](const std::string& id) { return syncPluginImage(*w, id); };
  h.relativeTime = [w](const std::string& text) { return displayRelativeTime(*w, text); };
  h.announcement = &v.announcement;
  h.announcementHooks = [w] { return windowAnnouncementActions(*w); };
  h.restartPending = v.restartPending;
  return d;
}

// The page and the navigation belong to the window and are not part of `devicesView`, so they are
// set here before the room opens the request.
void openPendingDevice(viewState& v, const std::string& requestID) {
  v.page = "devices";
  v.nav = "all";
  withDevicesView(v, [&](const devicesView& d) { openPendingDevice(d, requestID); });
}

void setDeviceTask(viewState& v, const std::string& task) {
  withDevicesView(v, [&](const devicesView& d) { setDeviceTask(d, task); });
}

devicesWorkspaceView devicesWorkspace(viewState& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                                      float windowWidth, float contentScale) {
  return withDevicesView(
      v, [&](const devicesView& d) { return devicesWorkspace(d, ui, dark, colors, windowWidth, contentScale); });
}

void bindDevicesHooks(mainWindowHooks& hooks) {
  hooks.devicesBack = [](viewState& v, bool narrow) {
    withDevicesView(v, [&](const devicesView& d) { devicesBack(d, narrow); });
  };
  hooks.deviceTaskSheet = [](viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
    withDevicesView(v, [&](const devicesView& d) { deviceTaskSheet(d, ui, dark, colors); });
  };
  // Goes through the window's own `setDeviceTask`, so a hook and a direct call take the same path.
  hooks.setDeviceTask = [](viewState& v, const std::string& task) { setDeviceTask(v, task); };
}

// Builds the plugins room's view in two steps: first the port, the calls that lead out of the
// room, then the record of borrowed fields that takes the port over. The caller supplies `frame`,
// so the context can be one it has already made.
pluginsView pluginsViewOf(viewState& v, const frameContext& frame) {
  viewState* w = &v;
  pluginsPort port{
      .saveConfig =
          [w](api::Json config, std::function<void()> followUp) {
            if (w->live) {
              // `followUp` is handed to the save and not called here, so what depends on the new
              // configuration waits for it.
              saveLiveConfigTOMLThen(*w->live, mutationWindowOf(*w), configViewOf(*w), false, std::move(followUp),
                                     std::move(config));
            }
          },
      .applyConfigState =
          [w](const api::Json& state) {
            if (w->live) applyConfigState(*w->live, configViewOf(*w), state);
          },
      .mutate =
          [w](liveOperation op, std::string successText, runtime::Duration timeout) {
            if (w->live) {
              mutateWithinOnSuccess(*w->live, mutationWindowOf(*w), std::move(op), std::move(successText), timeout);
            }
          },
      .resume = [w](pluginsContinuation k) -> Continuation {
        // Turns a room's continuation into one the mirror can queue. The view is made when it
        // runs, so it shows the window as it is by then; `reenter` does the same at once.
        return [w, k = std::move(k)] { withPluginsView(*w, k); };
      },
      .reenter = [w](const pluginsContinuation& k) { withPluginsView(*w, k); },
      .collapseSidebar =
          [w] {
            // Applies to the compact layout alone; in a wide window the call leaves the sidebar as
            // it is.
            if (w->compact) w->sidebarHidden = true;
          },
      .classificationRules =
          [w](ui::Ui& ui, const desktopkit::Kit& kit, localconfig::Config& copy, localconfig::Instance& inst) {
            // The rules are drawn by the settings room although the plugins room shows them, so a
            // settings view is opened for this one call. `copy` and `inst` remain the caller's and
            // are edited in place.
            withSettingsView(*w, [&](settingsView& s) { classificationRules(s, ui, kit, copy, inst); });
          },
      .sidebarAnnouncement = [w](const desktopkit::Kit& kit,
                                 ui::Ui& ui) { return windowSidebarAnnouncement(kit, ui, *w); },
  };
  const mainWindowHooks& h = v.hooks;
  // The port's optional entries are filled only where the window has the hook, so an empty entry
  // tells the room there is nothing to call. The lambdas read `w->hooks` again without a second
  // test; a hook must therefore stay set while a port made from it is in use.
  if (h.pluginsToolbarActions) {
    port.toolbarActions = [w](ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
      w->hooks.pluginsToolbarActions(*w, ui, dark, colors);
    };
  }
  if (h.pluginsMarketplaceWorkspace) {
    port.marketplaceWorkspace = [w](ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
      w->hooks.pluginsMarketplaceWorkspace(*w, ui, dark, colors);
    };
  }
  if (h.builtinPluginsContent) {
    port.pagesContent = [w](ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
      w->hooks.builtinPluginsContent(*w, ui, dark, colors);
    };
  }
  if (h.pluginDisplay) port.pluginDisplay = [w](const api::PluginInfo& p) { return w->hooks.pluginDisplay(*w, p); };
  if (h.pluginPresentationIcon) {
    port.pluginPresentationIcon = [w](const api::PluginInfo& p) { return w->hooks.pluginPresentationIcon(*w, p); };
  }
  return {
      .frame = frame,
      .pluginSettings = v.pluginSettings,
      .pluginWorkspace = v.pluginWorkspace,
      .pluginsNav = v.pluginsNav,
      .pluginImages = v.pluginImages,
      .live = v.live,
      .toasts = v.toasts,
      .language = v.language,
      .page = v.page,
      .zoomStep = v.zoomStep,
      .channels = v.channels,
      .syncChannels = v.syncChannels,
      .port = std::move(port),
  };
}

// Gives the window the plugins room's pages as hooks. `pluginsViewOf` looks for several of these
// when it fills the port, so they have to be registered before a view is built that should offer
// them.
void registerPluginPages(mainWindowHooks& hooks) {
  hooks.pluginsToolbarActions = [](viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
    // The kit is made from the frame's mode and colours for this call and is not kept.
    pluginsToolbarActions(pluginsRoom(v), ui, desktopkit::Kit{dark, colors});
  };
  hooks.pluginsMarketplaceWorkspace = [](viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
    pluginsMarketplaceWorkspace(pluginsRoom(v), ui, desktopkit::Kit{dark, colors});
  };
  hooks.builtinPluginsContent = [](viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
    builtinPluginsContent(pluginsRoom(v), ui, desktopkit::Kit{dark, colors});
  };
  hooks.ensureMarketplaceLoaded = [](viewState& v, bool force) { ensureMarketplaceLoaded(pluginsRoom(v), force); };
  // Needs just the settings' own state, so it can work on the const window without borrowing the
  // whole room.
  hooks.pluginDialogsOpen = [](const viewState& v) { return pluginDialogsOpen(v.pluginSettings); };
  hooks.pluginDisplay = [](const viewState& v, const api::PluginInfo& p) {
    // The lookup only reads the window; the record wants it whole to borrow.
    return pluginDisplay(pluginsRoom(const_cast<viewState&>(v)), p).first;
  };
  hooks.pluginPresentationIcon = [](const viewState& v, const api::PluginInfo& p) {
    // The same cast as in the display hook above, with the same condition: the lookup must not
    // change the window.
    return pluginPresentationIconName(pluginsRoom(const_cast<viewState&>(v)), p);
  };
}

std::shared_ptr<ui::Bitmap> syncPluginImage(viewState& v, std::string_view id) {
  return syncPluginImage(pluginsRoom(v), id);
}

std::string syncPluginName(viewState& v, std::string_view id) { return syncPluginName(pluginsRoom(v), id); }

void syncPluginUnsavedToast(viewState& v) { syncPluginUnsavedToast(pluginsRoom(v)); }

// Lends the account room the cloud and relay state with its ways out. It carries both the host's
// raw link hook, which may be empty, and the window's `openExternalURL`, so the room can tell
// whether the host opens links itself.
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
            if (w->live) {
              // The configuration is turned into JSON before the save is handed on, so the
              // caller's `cfg` need not outlive this call.
              saveLiveConfigTOMLThen(*w->live, mutationWindowOf(*w), configViewOf(*w), false, nullptr,
                                     localconfig::ToJson(cfg));
            }
          },
      .resume = [w](accountContinuation k) -> Continuation {
        // Queued results of the account room get an account view made on landing, not the one that
        // started the request.
        return [w, k = std::move(k)] { withAccountView(*w, k); };
      },
  };
}

relayUsageFigures relayUsageMetrics(const viewState& v, runtime::TimePoint now) {
  return relayUsageMetrics(v.cloud, frameContextOf(v), now);
}

void ensureCloudUsageLoaded(viewState& v, const localconfig::Config& cfg) {
  // The room's function takes an account view, which is made for this call and gone when it
  // returns.
  withAccountView(v, [&](const accountView& a) { ensureCloudUsageLoaded(a, cfg); });
}

std::optional<runtime::TimePoint> cloudWakeDue(const viewState& v, runtime::TimePoint now) {
  return cloudWakeDue(v.cloud, v.page, v.settings, now);
}

namespace {

// A room's feed over `live`: its jobs run on the mirror's worker, and
// `apply(w, k)` hands each continuation `k` the room's part of the window
// `w` when it lands (the window outlives its mirror's queue).
template <class State, class Apply>
roomFeed<State> feedOver(liveState* live, viewState& v, Apply apply) {
  roomFeed<State> feed;
  // Without a core the feed comes back with no client, no queue and no wake, so a room must test
  // for them before it asks for anything.
  if (!live || !live->core) return feed;
  feed.client = live->core->client;
  viewState* w = &v;
  feed.enqueueWithin = [live, w, apply](roomJob<State> job, runtime::Duration limit) {
    return live->enqueueWithin(
        [job = std::move(job), w, apply](const runtime::Context& ctx) -> Continuation {
          // `job(ctx)` runs in the capture, so on the worker, and its result alone travels on as
          // `k`. Called inside the body instead, the slow part would run where the continuation
          // lands and hold up the window.
          return [k = job(ctx), w, apply] {
            // An empty `k` means the job has nothing to apply.
            if (k) apply(*w, k);
          };
        },
        limit);
  };
  // Reads the window at the time of the call, so the wake is planned from whatever the room has
  // just changed.
  feed.scheduleWake = [live, w] { scheduleMirrorWake(*live, *w); };
  return feed;
}

// Hands `k` a fresh view of the window `w` as it is then.
void applyToAudit(viewState& w, const roomContinuation<auditView>& k) {
  auditView av = auditViewOf(w);
  k(av);
}

}  // namespace

roomFeed<auditPerfState> auditPerfFeed(liveState* live, viewState& v) {
  // The state is the window's own `audit.perf`, so the continuation gets it directly and no view
  // has to be built.
  return feedOver<auditPerfState>(live, v,
                                  [](viewState& w, const roomContinuation<auditPerfState>& k) { k(w.audit.perf); });
}

void loadAuditPerf(liveState& live, viewState& v, bool force) {
  // The mirror is passed along so that this context carries the core's clock when there is one.
  const frameContext frame = frameContextOf(v, &live);
  const roomFeed<auditPerfState> feed = auditPerfFeed(&live, v);
  // The context and the feed are named locals declared before the view, so they last at least as
  // long as it does.
  perfView pv{frame, v.audit.perf, feed};
  loadAuditPerf(pv, force);
}

// Builds the audit room's view. Its feed is given `applyToAudit`, which calls this function again
// when a result lands; the two refer to each other but do not recurse while a view is being built.
auditView auditViewOf(viewState& v) {
  liveState* live = v.live;
  auditView av{frameContextOf(v), v.audit, v.auditTrail, feedOver<auditView>(live, v, applyToAudit), {}};
  auditWindow& w = av.window;
  w.devices = &v.devices;
  w.channels = &v.channels;
  // The callbacks here refer to the window and not to the record, so they stay valid after `av` is
  // copied or moved.
  w.sourceName = [&v](std::string_view source) { return v.sourceName(source); };
  w.copy = [&v](const std::string& text, const std::string& message) { v.copyPreviewText(text, message); };
  // Leaves the audit page: the entry is selected, then the history page is shown with its
  // inspector open on it.
  w.openHistoryItem = [&v](const std::string& id) {
    v.selectEntry(id);
    v.page = "history";
    v.inspector = true;
  };
  // Stays unset when the window has no such hook, which tells the room that an item cannot be sent
  // again.
  if (v.hooks.resendHistoryItem) {
    w.resendHistoryItem = [&v](const std::string& id) { v.hooks.resendHistoryItem(v, id, "all"); };
  }
  // Answers from the mirror's state at the moment of asking; a window without a mirror is not
  // busy.
  w.mutationBusy = [live] { return live != nullptr && live->busy; };
  w.perfFeed = auditPerfFeed(live, v);
  w.hostLeadingW = v.hostLeadingW;
  w.hostTrailingW = v.hostTrailingW;
  if (live && live->core) {
    std::shared_ptr<LiveCore> core = live->core;
    // A plain pointer into the core. The two callbacks below hold the core itself and so keep the
    // clock alive for as long as they live.
    w.clock = &core->clock;
    w.spawn = [live, core](std::function<void(const runtime::Context&)> task) {
      // The task gets the core's context, so it can notice that the core is closing and stop. It
      // must not touch the window; `post` is its way back.
      live->spawn([core, task = std::move(task)] { task(core->ctx); });
    };
    viewState* win = &v;
    // Brings a task's result to the window: the continuation waits in the core's queue and then
    // gets an audit view made at that moment.
    w.post = [core, win](roomContinuation<auditView> k) {
      core->Post([k = std::move(k), win] {
        if (k) applyToAudit(*win, k);
      });
    };
  }
  return av;
}

// Collects what the settings may read from the mirror and ask of it. The first part needs a
// mirror, the second its core as well, so a partly filled record is an ordinary result.
settingsMirror settingsMirrorOf(viewState& v) {
  settingsMirror m;
  liveState* live = v.live;
  if (!live) return m;
  m.wake = [live] { live->wake(); };
  m.configState = &live->configState;
  // Taken once, when the record is made, whereas `busy` and `showBusy` below are asked afresh on
  // each call.
  m.loaded = live->history.loaded;
  m.busy = [live] { return live->busy; };
  m.showBusy = [live] { return live->showBusy(); };
  m.setMessage = [live](std::string text) { live->message = std::move(text); };
  m.invalidateHistory = [live] {
    // The flag marks the loaded history as out of date, and the zero time drops the refresh that
    // was planned.
    live->history.historyInvalid = true;
    live->history.nextRefresh = {};
  };
  // The settings' continuations land in the settings view of this window
  // as it is then (the window outlives its mirror's queue).
  viewState* w = &v;
  m.enqueueWithin = [live, w](settingsJob job, runtime::Duration limit) {
    return live->enqueueWithin(
        [job = std::move(job), w](const runtime::Context& ctx) -> Continuation {
          // As in `feedOver`, the job runs on the worker inside the capture and the window's part
          // waits for the continuation.
          return [k = job(ctx), w] {
            if (k) withSettingsView(*w, k);
          };
        },
        limit);
  };
  m.saveConfig = [live, &v](api::Json config) {
    saveLiveConfigTOMLThen(*live, mutationWindowOf(v), configViewOf(v), false, nullptr, std::move(config));
  };
  m.saveConfigThen = [live, &v](api::Json config, settingsContinuation then) {
    // `then` is wrapped so that it gets a settings view made after the save; the view in which the
    // save was asked for is gone by then.
    saveLiveConfigTOMLThen(
        *live, mutationWindowOf(v), configViewOf(v), false, [&v, then = std::move(then)] { withSettingsView(v, then); },
        std::move(config));
  };
  m.saveConfigClearingRelayKey = [live, &v](api::Json config) {
    // The true asks for the stored relay key to be cleared along with the save.
    saveLiveConfigTOMLThen(*live, mutationWindowOf(v), configViewOf(v), true, nullptr, std::move(config));
  };
  m.saveConfigWithRelayKey = [live, &v](std::string accessKey, api::Json config) {
    // The key and the configuration go in one call, so there is no moment between two saves at
    // which one is new and the other old.
    saveLiveConfigWithRelayKey(*live, mutationWindowOf(v), configViewOf(v), std::move(accessKey), nullptr,
                               std::move(config));
  };
  // What follows needs the core's client, queue or context. Without a core the room keeps the
  // mirror's fields and saving calls set above.
  if (!live->core) return m;
  std::shared_ptr<LiveCore> core = live->core;
  m.client = core->client;
  m.tryPost = [core, w](settingsContinuation k) {
    // Does not wait for room in the queue: when the push is refused the continuation is dropped
    // and nobody is woken. It suits updates that a later one replaces, such as progress.
    auto taken = core->results.TryPush([k = std::move(k), w] {
      if (k) withSettingsView(*w, k);
    });
    if (taken) core->wake->Wake();
  };
  m.spawn = [live, core, w](settingsTask task) {
    live->spawn([core, w, task = std::move(task)] {
      // The task runs to its end here, on the request task, and returns what the window should do.
      // Unlike `tryPost`, its result goes through `postWithin` on the core's context, and a
      // refusal is ignored because nothing is left to do with it.
      settingsContinuation k = task(core->ctx, core->clock);
      (void)postWithin(*core, core->ctx, [k = std::move(k), w] {
        if (k) withSettingsView(*w, k);
      });
    });
  };
  // Lets a long task watch for the end of the core without holding the core's context itself.
  m.closing = [core] { return core->ctx.Done(); };
  // A child of the core's context: the caller can cancel its own work alone, and the end of the
  // core cancels it too.
  m.cancellable = [core] { return runtime::Context::WithCancel(core->ctx); };
  return m;
}

// Collects what the settings need from the window itself, most of it as pointers and callbacks
// into `v`. The record must therefore not outlive the window.
settingsHost settingsHostOf(viewState& v) {
  settingsHost h;
  h.writeClipboard = [&v](std::string text) { v.clipboardWrite = std::move(text); };
  h.copy = [&v](const std::string& text, const std::string& message) { v.copyPreviewText(text, message); };
  h.copySecret = [&v](const std::string& text, const std::string& message) { v.copySecretText(text, message); };
  h.openLink = [&v](std::string_view text) { return openExternalURL(v, text); };
  h.externalAPI = &v.extAPI;
  h.classification = &v.pluginSettings.classification;
  h.about = &v.about;
  h.diagnostics = &v.diagnostics;
  h.tagLabel = [&v](const std::string& id) { return v.tagLabel(id); };
  h.section = &v.settings;
  h.deviceName = &v.deviceName;
  h.windowFrame = v.windowFrame;
  h.devices = &v.devices;
  h.tags = &v.tags;
  h.relay = &v.relay;
  h.cloud = &v.cloud;
  // Leads into the account room, which owns the loading of the usage figures; the settings merely
  // say when they need them.
  h.ensureCloudUsage = [&v](const localconfig::Config& cfg) { ensureCloudUsageLoaded(v, cfg); };
  h.languageRow = [&v](ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) { v.languageRow(ui, dark, colors); };
  h.quickShortcutStatus = v.quickShortcutStatus;
  // The cloud page belongs to the account room but is drawn within the settings' frame, so an
  // account page is built around `f` for the call.
  h.cloudPage = [&v](settingsFrame& f) {
    withAccountPage(v, f, [](const accountPage& p) { cloudSettingsContent(p); });
  };
  h.sidebarAnnouncement = [&v](const desktopkit::Kit& kit, ui::Ui& ui) {
    return windowSidebarAnnouncement(kit, ui, v);
  };
  if (liveState* live = v.live) {
    // The mirror's platform calls are optional. Each is wrapped only where it exists, so an unset
    // entry tells the settings that there is nothing to call, and the wrapper goes back to the
    // mirror on every use.
    if (live->clipboardUnavailable) h.clipboardUnavailable = [live] { return live->clipboardUnavailable(); };
    if (live->openMigration) h.openMigration = [live] { live->openMigration(); };
    if (live->loginStatus) h.loginStatus = [live] { return live->loginStatus(); };
    if (live->retryLogin) h.retryLogin = [live] { live->retryLogin(); };
    if (live->stopServiceAndQuit) {
      // The context is passed as a function, so a message that comes after the wait is in the
      // language then in use.
      h.stopServiceAndQuit = [&v, live] { requestStopServiceAndQuit(*live, [w = &v] { return w->context(); }); };
    }
    h.stoppingService = live->stoppingService;
  }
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

// Prepares the settings workspace in two stages: the section list and the title now, the sidebar
// and the pane as closures for the layout to call. These refer to `ui` and `v`, so the result is
// for use in the frame that made it.
settingsWorkspaceView settingsWorkspace(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
  settingsSections sections = withSettingsView(v, [](settingsView& s) {
    // The section is put right before the list is built, so the list and the pane drawn later
    // agree on one that exists.
    normalizeSettingsSection(s);
    return settingsSidebarSections(s);
  });
  settingsWorkspaceView out;
  out.props.Title = sections.title;
  out.props.SidebarToggleLabel = v.tr("切换设置侧栏");
  // The list is moved into the closure; the title was copied out before. The closure opens its own
  // settings view, since the one above ended with its call.
  out.props.Sidebar = [&v, &ui, dark, colors, secs = std::move(sections.sections)] {
    withSettingsView(v, [&](settingsView& s) { settingsSidebar(s, desktopkit::Kit{dark, colors}, ui, secs); });
  };
  out.content = [&v, &ui, dark, colors, title = out.props.Title] {
    withSettingsView(v, [&](settingsView& s) { settingsPane(s, ui, dark, colors, title); });
  };
  return out;
}

void liveSettingsContent(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
  withSettingsView(v, [&](settingsView& s) { settingsPageContent(s, ui, dark, colors); });
}

void settingsSectionPicked(viewState& v, const std::string& id) {
  withSettingsView(v, [&](settingsView& s) { settingsSectionPicked(s, id); });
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

void aboutDialogs(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
  withSettingsView(v, [&](settingsView& s) { aboutDialogs(s, ui, dark, colors); });
}

void triggerAboutUpdateCheck(viewState& v, const UpdateStatus& status, bool managed) {
  withSettingsView(v, [&](settingsView& s) { triggerAboutUpdateCheck(s, status, managed); });
}

void CompleteUpdateCheck(viewState& v, std::string_view owner, bool supported, Status err) {
  // `err` is moved on, so the callback is good for a single run.
  withSettingsView(v, [&](settingsView& s) { CompleteUpdateCheck(s, owner, supported, std::move(err)); });
}

// For callers that need the time alone; the cause is dropped, and no due moment stays no value.
std::optional<runtime::TimePoint> wakeDueMoment(const liveState& s, const viewState& v, runtime::TimePoint now) {
  auto due = wakeDueCause(s, v, now);
  if (!due) return std::nullopt;
  return due->at;
}

// Gathers the moments at which this window would look different or has something to read, and
// returns the earliest with its cause. Work belonging to one page is considered only while that
// page is shown, so a hidden page does not wake the window.
std::optional<wakeDue> wakeDueCause(const liveState& s, const viewState& v, runtime::TimePoint now) {
  using namespace std::chrono_literals;
  const runtime::TimePoint zero{};
  wakeDueSet due(now);
  // The mirror's own moments go in first; the window's are added to the same set, so one
  // comparison covers both.
  mirrorWakeDue(s, due);
  // `indicator` is given the time the work began, while `take` is given a moment already worked
  // out.
  if (v.cloud.busy) due.indicator(v.cloud.busySince, "cloud indicator");
  if (auto t = cloudWakeDue(v, now)) due.take(*t, "cloud usage");
  if (v.page == "audit") {
    due.indicator(v.audit.management.exportSince, "audit export indicator");
    due.indicator(v.audit.management.writeSince, "audit write indicator");
    due.indicator(v.audit.detailLoadingSince, "audit detail indicator");
    if (v.audit.perf.loading) due.indicator(v.audit.perf.loadingSince, "audit perf indicator");
  }
  // Considered only while the invitation sheet shows a code that can expire and no request is
  // running; ticket mode and a code without an expiry plan nothing.
  if (v.page == "devices" && v.deviceTask == "invite" && v.inviteMode != "ticket" && !s.busy &&
      s.invitation.code().expires_at_ms > 0) {
    const invitationFeed& inv = s.invitation;
    // The later of the two counts: a code that expires at 60 s with its renewal set for 65 s wakes
    // the window at 65 s, not at both.
    due.take(std::max(runtime::FromUnixMs(inv.code().expires_at_ms), inv.renewal().At()), "invite code");
  }
  if (v.page == "settings" && v.settings == "diagnostics" && !v.diagnostics.busy) {
    // A zero `nextRead` means that no read is planned.
    if (v.diagnostics.nextRead != zero) due.take(v.diagnostics.nextRead, "diagnostics read");
    // A raised log level with an end time is shown counting down, so the window wakes once a
    // second while either side has one, and not at all when neither does.
    if (v.diagnostics.loaded && (v.diagnostics.localLevelExpiresMs > 0 || v.diagnostics.remoteLevelExpiresMs > 0)) {
      due.take(now + 1s, "diagnostics level countdown");
    }
  }
  // A read already under way plans nothing here, because its own result will wake the window.
  if (v.page == "settings" && v.settings == "quickPanel" && !v.settingsPages.shortcutPermission.loading &&
      v.settingsPages.shortcutPermission.nextRead != zero) {
    due.take(v.settingsPages.shortcutPermission.nextRead, "shortcuts read");
  }
  return due.earliest();
}

}  // namespace kivo::desktopui
