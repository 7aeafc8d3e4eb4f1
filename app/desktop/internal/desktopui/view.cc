/*
 * Builds the main window frame by frame from one viewState. `view` settles scheme, zoom and
 * layout, handles the window's keys, draws the current workspace in the split view and then the
 * dialogs and toasts over it. Workspaces and most dialogs are reached through hooks, which
 * installMainWindow fills together with the callbacks other screens use. Removals take two steps:
 * a request fills the confirm fields of the state, and confirmDialog asks and lets
 * applyConfirmation start the matching mutation. Only one mutation runs at a time, marked by the
 * mirror's `busy`.
 */
#include "app/desktop/internal/desktopui/view.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "app/desktop/internal/desktopkit/panes.h"
#include "app/desktop/internal/desktopkit/sheets.h"
#include "app/desktop/internal/desktopkit/split_view.h"
#include "app/desktop/internal/desktopui/account/cloud_settings.h"
#include "app/desktop/internal/desktopui/activity_rail.h"
#include "app/desktop/internal/desktopui/audit/audit_management.h"
#include "app/desktop/internal/desktopui/audit/audit_view.h"
#include "app/desktop/internal/desktopui/desktop_window.h"
#include "app/desktop/internal/desktopui/devices/device_pairing_sheet.h"
#include "app/desktop/internal/desktopui/devices/devices.h"
#include "app/desktop/internal/desktopui/display_helpers.h"
#include "app/desktop/internal/desktopui/history/action_result.h"
#include "app/desktop/internal/desktopui/history/favorite.h"
#include "app/desktop/internal/desktopui/history/history_actions.h"
#include "app/desktop/internal/desktopui/history/history_empty.h"
#include "app/desktop/internal/desktopui/history/history_relax.h"
#include "app/desktop/internal/desktopui/history/history_search.h"
#include "app/desktop/internal/desktopui/history/history_workspace.h"
#include "app/desktop/internal/desktopui/history/tag_manager.h"
#include "app/desktop/internal/desktopui/main_window_services.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/plugins/plugin_lookup.h"
#include "app/desktop/internal/desktopui/plugins/plugin_pages.h"
#include "app/desktop/internal/desktopui/plugins/plugins_workspace.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/settings/settings_about.h"
#include "app/desktop/internal/desktopui/settings/settings_clear_history.h"
#include "app/desktop/internal/desktopui/settings/settings_wayland.h"
#include "app/desktop/internal/desktopui/settings/settings_workspace.h"
#include "app/desktop/internal/desktopui/toasts.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/desktopui/window_commands.h"
#include "internal/localapi/errors.h"

namespace kivo::desktopui {

namespace {

constexpr std::string_view kUnavailableWorkspace = "此工作区暂不可用。";
constexpr std::string_view kBusyRetry = "操作正在处理中，请稍后重试。";

struct workspaceInfo {
  std::string_view page, title, icon;
};
// Also the list of valid pages: the shell sends any page not named here to "history". A new page
// needs an entry both here and in entryOf to get a workspace hook.
constexpr workspaceInfo kWorkspaces[] = {
    {"history", "历史", "history"}, {"devices", "设备", "devices"}, {"plugins", "插件", "plugins"},
    {"audit", "审计日志", "shield"}, {"settings", "设置", "gear"},
};

const workspaceInfo* workspaceOf(std::string_view page) {
  for (const auto& w : kWorkspaces) {
    if (w.page == page) return &w;
  }
  return nullptr;
}

// The result points into the hooks and may refer to an entry that was never filled, so callers
// test both the pointer and the entry.
workspaceEntry* entryOf(mainWindowHooks& h, std::string_view page) {
  if (page == "history") return &h.historyWorkspace;
  if (page == "devices") return &h.devicesWorkspace;
  if (page == "plugins") return &h.pluginsWorkspace;
  if (page == "audit") return &h.auditWorkspace;
  if (page == "settings") return &h.settingsWorkspace;
  return nullptr;
}

// The pane a workspace that has not landed draws: its title and a note
// that it is unavailable. The history page keeps the mirror's least view,
// so the window still shows what it loaded.
workspaceFrame placeholderWorkspace(viewState& v, const workspaceContext& c, const workspaceInfo& w) {
  workspaceFrame f;
  f.props.Title = v.tr(w.title);
  f.props.ToolbarLeading = c.hostLeading;
  ui::Ui& ui = c.ui;
  const desktopkit::Kit kit{c.dark, c.colors};
  if (w.page == "history") {
    f.content = [&ui, &v] { historyRows(ui, v); };
  } else {
    // The content runs only after this function has returned, so the local `kit` is captured by
    // value. `ui` and `v` outlast the frame and are held by reference.
    f.content = [&ui, &v, kit, w] {
      ui.Key("placeholder");
      desktopkit::ContentUnavailable(kit, ui, w.icon, v.tr(w.title), v.tr(kUnavailableWorkspace), nullptr);
    };
  }
  return f;
}

// Builds `draw` inside a 0 x 0 element keyed `key`, so an overlay that
// draws nothing while closed takes no space and lends its key to nothing
// else.
template <class F>
void overlay(ui::Ui& ui, const char* key, F&& draw) {
  ui::Style anchor;
  anchor.absolute = true;
  anchor.left = anchor.top = 0;
  anchor.width = anchor.height = 0;
  ui.Key(key);
  ui.Open(ui::Kind::Box, anchor);
  draw();
  ui.Close();
}

bool plainPress(ui::Ui& ui, std::string_view accel) { return ui.Shortcut(accel); }

// The order of the checks is the priority of the keys: quitting works even under a dialog, an open
// dialog stops everything else, then come the window commands, and last the page's own step back.
void bindWindowKeys(viewState& v, ui::Ui& ui, float w) {
  // An automatic repeat arrives while the key is still held from the frame
  // before: the step-back handlers take only a fresh press.
  bool& escapeHeld = ui.WindowState<bool>("main-window-escape-held");
  // Read before the flag is overwritten, and updated before any return below. If Escape closes a
  // dialog and stays held, the next frame therefore still sees a repeat and does not also step the
  // plug-in or device page back.
  const bool escapeRepeat = escapeHeld;
  escapeHeld = ui.KeyHeld("escape");

  if (ui.Shortcut("Ctrl+Q") && v.quit) v.quit();
  if (modalOpen(v)) return;

  // While a shortcut is being recorded on the settings page, key presses belong to the editor, so
  // neither the window commands nor the Escape below may act on them.
  const bool recording = !v.settingsPages.shortcutEditor.id.empty();
  if (v.hooks.bindKeyboardCommands && !(recording && v.page == "settings")) v.hooks.bindKeyboardCommands(v, ui);
  const bool overlaySidebar = v.compact && !v.sidebarHidden;
  // In the compact layout a visible sidebar lies over the page, so the page beneath does not step
  // back.
  if (overlaySidebar) return;
  if (v.page == "settings") {
    if (!recording && plainPress(ui, "Escape")) returnFromSettings(v);
  } else if (v.page == "plugins") {
    if (v.hooks.pluginDialogsOpen && v.hooks.pluginDialogsOpen(v)) return;
    if (!plainPress(ui, "Escape") || escapeRepeat) return;
    pluginWorkspaceState& pw = v.pluginWorkspace;
    builtinPluginSettings& page = v.pluginSettings;
    // Each press undoes one level: first an open plug-in page with its form and pairing, then the
    // marketplace detail, and only then the workspace itself. The detail counts as a level only
    // below kNarrowDetailWidth; in a wider window the press goes straight to the history.
    if (!page.id.empty()) {
      page.id.clear();
      pw.formOpen = false;
      pw.channelPairing = false;
    } else if (page.showingMarketplace() && page.marketDetailOpen && w < kNarrowDetailWidth) {
      page.marketDetailOpen = false;
    } else {
      switchWorkspace(v, "history");
      if (v.compact) v.sidebarHidden = true;
    }
  } else if (v.page == "devices") {
    if (!plainPress(ui, "Escape") || escapeRepeat) return;
    if (v.hooks.devicesBack) v.hooks.devicesBack(v, w < kNarrowDetailWidth);
  }
}

// "删除 %d 条历史？" with 3 gives "删除 3 条历史？". Only the first placeholder is replaced, and a text
// without one comes back unchanged, without the number.
std::string filled(std::string text, size_t n) {
  if (size_t at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(n));
  return text;
}

// Wraps a service call as an operation for the mirror. A missing client becomes an ordinary
// service-not-running error when the operation runs. The client is held as a bare pointer and must
// still exist at that time.
liveOperation removal(api::Client* client, std::function<Status(api::Client&, const runtime::Context&)> call) {
  return [client, call = std::move(call)](const runtime::Context& ctx) -> Status {
    if (!client) return Fail(Error::Of(api::kServiceNotRunning));
    return call(*client, ctx);
  };
}

}  // namespace

// Each step is a tenth: 1 gives 1.1 and -1 gives 0.9. Clamping comes first, so a stored step out
// of range cannot produce an extreme or negative scale.
float zoomScale(int zoomStep) {
  return 1.0f + static_cast<float>(std::clamp(zoomStep, kZoomStepMin, kZoomStepMax)) / 10.0f;
}

void applyBreakpoints(viewState& v, float w) {
  v.ultraNarrow = w < kUltraNarrowWidth;
  const bool compact = w < kCompactWidth;
  // The sidebar is reset only when the width crosses the limit. Setting it every frame would undo
  // the user's own toggle at once.
  if (compact != v.compact) {
    v.compact = compact;
    v.sidebarHidden = compact;
  }
}

// "system" without a probe counts as light, as does any value other than "dark".
bool darkScheme(const viewState& v) {
  if (v.theme == "system") return v.systemDark && v.systemDark();
  return v.theme == "dark";
}

// Decides whether the page and command keys are live. A new dialog has to be listed here, or those
// keys keep acting on the workspace beneath it.
bool modalOpen(const viewState& v) {
  const mainWindowHooks& h = v.hooks;
  // A hook that was never set counts as closed.
  auto open = [&v](const modalOpenEntry& e) { return e && e(v); };
  return v.quickLook || v.tagsOpen || v.tagEditor.open || v.actionResult.open || v.announcement.detailOpen ||
         !v.deviceTask.empty() || !v.confirm.empty() || open(h.aboutDialogsOpen) || open(h.backupConfirmOpen) ||
         open(h.auditDialogsOpen) || open(h.lightweightCloseOpen);
}

// The callbacks refer to `v`, which must outlive them.
announcementActions windowAnnouncementActions(viewState& v) {
  announcementActions a;
  a.openURL = [&v](const std::string& url) { return openExternalURL(v, url); };
  a.showError = [&v](const std::string& text) {
    // The notice keeps the source text; only the toast is translated.
    v.notice = text;
    showToast(v, "error", v.tr(text));
  };
  a.redraw = [&v] {
    if (v.live) v.live->wake();
  };
  return a;
}

desktopkit::NavAnnouncement windowSidebarAnnouncement(const desktopkit::Kit& kit, ui::Ui& ui, viewState& v) {
  ui.Key("sidebar-announcement");
  ui.Open(ui::Kind::Box, {});
  // Taken right after Open, so the index is that of the wrapping box and not of something drawn
  // inside it.
  const int at = ui.CurrentIndex();
  sidebarAnnouncement(kit, ui, v.announcement, windowAnnouncementActions(v),
                      [&v](std::string_view t) { return v.tr(t); });
  ui.Close();
  return {at, v.announcement.displayed};
}

void renderWorkspaceShell(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
  const float scale = zoomScale(v.zoomStep);
  // Must come before the lookups below: afterwards workspaceOf cannot return null, which the
  // placeholder branch relies on when it dereferences the result.
  if (!workspaceOf(v.page)) v.page = "history";
  desktopkit::Builder hostLeading, hostTrailing;
  // Left empty when the host has no controls, so the receiver can tell "none" from a builder that
  // draws nothing.
  if (v.toolbarLeading) hostLeading = [&v, &ui] { v.toolbarLeading(ui); };
  if (v.toolbarTrailing) hostTrailing = [&v, &ui] { v.toolbarTrailing(ui); };
  const workspaceContext c{ui, dark, colors, hostLeading, hostTrailing};
  workspaceEntry* entry = entryOf(v.hooks, v.page);
  workspaceFrame f;
  // A registered hook wins. Without one the plug-ins page still has its own workspace, and any
  // other page gets the placeholder.
  if (entry && *entry) {
    f = (*entry)(v, c);
  } else if (v.page == "plugins") {
    f = pluginsWorkspace(pluginsRoom(v), c);
  } else {
    f = placeholderWorkspace(v, c, *workspaceOf(v.page));
  }

  // From here on the window's own settings replace what the workspace put into the same fields.
  // The toggle label is the exception: it is filled in only when the workspace left it empty.
  desktopkit::SplitViewProps& p = f.props;
  p.ContentScale = scale;
  if (v.windowCornerRadius) {
    // The content is scaled as a whole, so the radius is divided first: 12 at a scale of 1.2 is
    // passed as 10 and appears as 12 again.
    if (const float r = v.windowCornerRadius(); r > 0) p.WorkspaceCornerRadius = r / scale;
  }
  p.ToolbarLeadingControls = hostLeading;
  p.ToolbarTrailing = hostTrailing;
  p.HostLeadingWidth = v.hostLeadingW;
  p.HostTrailingWidth = v.hostTrailingW;
  p.ActivityRail = [&v, &ui, dark, colors] {
    ui.Key("activity-rail");
    renderActivityRail(v, ui, dark, colors, false);
  };
  p.ActivityRailHidden = v.ultraNarrow;
  // Passed by address, so the split view works on the same flag that the breakpoints and key
  // handlers use.
  p.SidebarHidden = &v.sidebarHidden;
  p.SidebarOverlay = v.compact;
  if (p.SidebarToggleLabel.empty()) p.SidebarToggleLabel = v.tr("切换侧栏");
  // The properties store only a pointer to the tone, so this local has to live until SplitView has
  // returned.
  const std::optional<desktopkit::StatusTone> badge = workspaceSidebarBadge(v);
  p.SidebarBadge = badge ? &*badge : nullptr;
  // At this width the rail beside the sidebar is hidden and moves into the sidebar's header.
  // Otherwise the header is cleared, even if the workspace set one.
  if (v.ultraNarrow) {
    p.SidebarHeader = [&v, &ui, dark, colors] {
      ui.Key("ultra-rail");
      renderActivityRail(v, ui, dark, colors, true);
    };
  } else {
    p.SidebarHeader = nullptr;
  }
  // A workspace without content gets an empty builder, so the split view never receives one that
  // cannot be called.
  if (!f.content) f.content = [] {};
  ui.Key("workspace-shell");
  desktopkit::SplitView(desktopkit::Kit{dark, colors}, ui, p, f.content);
  // Runs once the split view is complete; the history and audit workspaces hand in their overlays
  // this way.
  if (f.after) f.after();
}

// Only asks; nothing is deleted until the dialog is accepted. An empty list opens no dialog.
void requestDelete(viewState& v, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  v.confirm = filled(v.tr("删除 %d 条历史？"), ids.size());
  // The empty id sends applyConfirmation to its last branch, the one that deletes confirmEntries.
  v.confirmID.clear();
  v.confirmEntries = ids;
}

void confirmDialog(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
  // The title doubles as the open flag: a request without a title would never be shown.
  if (v.confirm.empty()) return;
  std::string desc = v.confirmDesc;
  if (desc.empty()) {
    desc = v.tr(v.confirmID.starts_with("device:")
                    ? "将撤销此设备的信任并移除全部同步路径。对方需要重新配对并批准。已同步到对方的内容无法撤回。"
                    : "删除历史记录及应用管理的内容。此操作无法撤销。");
  }
  bool open = true;
  desktopkit::AlertDialogProps p;
  p.Open = &open;
  p.Title = v.confirm;
  p.Message = std::move(desc);
  p.ConfirmLabel = v.confirmLabel.empty() ? v.tr("移除") : v.confirmLabel;
  p.CancelLabel = v.tr("取消");
  p.Destructive = true;
  // One mutation runs at a time: a confirmation accepted meanwhile would
  // be dropped, so it waits until the running one has finished.
  p.ConfirmDisabled = v.live && v.live->busy;
  const desktopkit::AlertOutcome o = desktopkit::AlertDialog(desktopkit::Kit{dark, colors}, ui, nullptr, p);
  // An accepted question closes only if applyConfirmation took it. When it refuses because a
  // mutation is running, all fields stay and the user can confirm again.
  const bool closed = o.Confirmed ? applyConfirmation(v) : (o.Cancelled || !open);
  if (!closed) return;
  // Cleared only now, because applyConfirmation reads the id and entries. All five go together, so
  // the next question cannot inherit a description, label or target from this one.
  v.confirm.clear();
  v.confirmDesc.clear();
  v.confirmLabel.clear();
  v.confirmID.clear();
  v.confirmEntries.clear();
}

// True means the dialog may close, not that the removal succeeded; the mutation reports its own
// outcome later. False is returned only while another mutation is running.
bool applyConfirmation(viewState& v) {
  liveState* s = v.live;
  if (s && s->busy) {
    s->message = std::string(kBusyRetry);
    revorir::ToastOptions o;
    o.ID = std::string(kLiveMessageToast);
    showToast(v, "warning", v.tr(kBusyRetry), o);
    return false;
  }
  const std::string& id = v.confirmID;
  // Handled before the mirror is tested, so this request reaches its hook even when the window has
  // no mirror.
  if (id == "history:clear-all") {
    if (v.hooks.clearAllHistory) v.hooks.clearAllHistory(v);
    return true;
  }
  // Without a mirror there is nothing to run the mutation on, and the question simply closes.
  if (!s) return true;
  api::Client* client = s->core ? s->core->client : nullptr;
  if (id.starts_with("device:")) {
    const std::string dev = id.substr(7);
    int64_t rev = 0;
    // The mirror's snapshot is asked first and the list held by the view second. If neither knows
    // the device, the revision stays 0 and the call below goes out without one.
    if (auto it = s->snapshot.parts().peers.find(dev); it != s->snapshot.parts().peers.end()) {
      rev = it->second.revision;
    } else if (auto d = std::ranges::find(v.devices, dev, &device::id); d != v.devices.end()) {
      rev = d->revision;
    }
    // Device and revision are copied into the operation, because the dialog clears confirmID as
    // soon as this function returns.
    mutateWithinOnSuccess(*s, mutationWindowOf(v),
                          removal(client,
                                  [dev, rev](api::Client& c, const runtime::Context& ctx) {
                                    // Without a known revision the service decides.
                                    return rev < 1 ? c.Unpair(ctx, dev) : c.UnpairAt(ctx, dev, rev);
                                  }),
                          "设备已移除", kMutationTimeout);
  } else if (id.starts_with("binding:")) {
    // "binding:dev1:b2" leaves "dev1:b2", which splits at the first colon into device "dev1" and
    // binding "b2". A device id containing a colon would be cut short, while a binding id may
    // contain one. Without a second colon the binding is empty.
    const std::string rest = id.substr(8);
    const size_t cut = rest.find(':');
    const std::string dev = rest.substr(0, cut);
    const std::string binding = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
    // The device only serves to find the revision; the removal itself names just the binding. If
    // it is not found, 0 is passed on, as there is no separate call without a revision here.
    int64_t rev = 0;
    if (auto d = std::ranges::find(v.devices, dev, &device::id); d != v.devices.end()) {
      if (auto b = std::ranges::find(d->bindings, binding, &deviceBinding::id); b != d->bindings.end()) {
        rev = b->revision;
      }
    }
    mutateWithinOnSuccess(
        *s, mutationWindowOf(v),
        removal(client, [binding, rev](api::Client& c, const runtime::Context& ctx) {
          return c.RemoveBinding(ctx, binding, rev);
        }),
        "同步路径已移除", kMutationTimeout);
  } else if (id.starts_with("channel:")) {
    const std::string ch = id.substr(8);
    int64_t rev = 0;
    // An unknown channel keeps revision 0, which is sent as it is.
    if (auto c = std::ranges::find(v.channels, ch, &externalChannel::id); c != v.channels.end()) rev = c->revision;
    mutateWithinOnSuccess(
        *s, mutationWindowOf(v),
        removal(client, [ch, rev](api::Client& c, const runtime::Context& ctx) {
          return c.RemoveChannel(ctx, ch, rev);
        }),
        "外部渠道已移除", kMutationTimeout);
  } else {
    // Every id not matched above ends here, the empty one included. A new kind of question
    // therefore needs its own branch before this one, or accepting it would be treated as deleting
    // history entries.
    deleteLiveEntries(*s, mutationWindowOf(v), v.confirmEntries);
  }
  return true;
}

void view(ui::Ui& ui, viewState& v) {
  if (v.pendingCountChanged) {
    const auto n = static_cast<int64_t>(v.pending.size());
    if (n != v.lastPendingCount) {
      // Stored before the callback runs, so the same count is reported once and not again in each
      // later frame.
      v.lastPendingCount = n;
      v.pendingCountChanged(n);
    }
  }
  syncAnnouncements(v);
  const bool dark = darkScheme(v);
  const revorir::ColorTheme* colors = nullptr;  // the built-in design tokens
  const float scale = zoomScale(v.zoomStep);
  const desktopkit::Kit kit{dark, colors};
  // Stays -1 if the root's content is never built, in which case the decoration at the end is
  // skipped.
  int root = -1;
  kit.ScaledUiRoot(
      ui,
      [&] {
        root = ui.CurrentIndex();
        // The width in unscaled units, which the breakpoints compare with: a window 1200 wide at a
        // scale of 1.2 is laid out as 1000. Zooming in can therefore switch to the compact layout
        // without the window being resized.
        const float w = ui.width() > 0 ? ui.width() / scale : 0;
        // This order matters: the key handler reads the compact and sidebar flags set by the
        // breakpoints, and the shell comes after both, so a page switched by a key is already
        // drawn in this frame.
        applyBreakpoints(v, w);
        bindWindowKeys(v, ui, w);
        renderWorkspaceShell(v, ui, dark, colors);
        // The anchor is built whether or not the hook exists or draws anything, so the keys around
        // the dialogs stay the same from frame to frame.
        overlay(ui, "devices", [&] {
          if (v.hooks.deviceTaskSheet) v.hooks.deviceTaskSheet(v, ui, dark, colors);
        });
        overlay(ui, "tags", [&] {
          if (v.hooks.tagSheet) {
            v.hooks.tagSheet(v, ui, dark, colors);
          } else {
            tagSheet(v, ui, dark, colors);
          }
        });
        overlay(ui, "action-result", [&] { actionResultDialog(v, ui, dark, colors); });
        overlay(ui, "confirm", [&] { confirmDialog(v, ui, dark, colors); });
        overlay(ui, "about", [&] {
          if (v.hooks.aboutDialogs) v.hooks.aboutDialogs(v, ui, dark, colors);
        });
        overlay(ui, "lightweight-close", [&] {
          if (v.hooks.lightweightCloseDialog) v.hooks.lightweightCloseDialog(v, ui, dark, colors);
        });
        overlay(ui, "announcement-detail", [&] {
          announcementDetailSheet(kit, ui, v.announcement, windowAnnouncementActions(v),
                                  [&v](std::string_view t) { return v.tr(t); });
        });
        overlay(ui, "wayland-shortcuts", [&] {
          if (v.hooks.waylandShortcutSheet) v.hooks.waylandShortcutSheet(v, ui, dark, colors);
        });
        toasterOverlay(v, ui, dark, colors);
      },
      scale);
  // Runs after the root is complete, with the index noted while it was being built.
  if (v.decorateRoot && root >= 0) v.decorateRoot(ui, root, dark, scale);
}

// Fills the hooks that the shell, the dialogs and modalOpen look up. Most entries are thin
// adapters that turn a workspace's own result type into the workspaceFrame the shell expects. An
// entry left out does not fail: its page falls back to the placeholder or its dialog is not drawn.
void registerWorkspaces(mainWindowHooks& hooks) {
  hooks.historyWorkspace = [](viewState& v, const workspaceContext& c) {
    historyWorkspaceResult h = historyWorkspace(c.ui, v, c.dark, c.colors, c.hostLeading, c.hostTrailing);
    return workspaceFrame{std::move(h.props), std::move(h.content), std::move(h.overlay)};
  };
  hooks.hasActiveSearchOrFilter = [](const viewState& v) { return hasActiveSearchOrFilter(v); };
  hooks.isSearchUnavailableState = [](const viewState& v) { return isSearchUnavailableState(v); };
  hooks.searchRelaxationQueries = [](const viewState& v) { return searchRelaxationQueries(v); };
  hooks.auditWorkspace = [](viewState& v, const workspaceContext& c) {
    auditWorkspaceDescription a = auditWorkspace(auditViewOf(v), desktopkit::Kit{c.dark, c.colors}, c.ui);
    return workspaceFrame{std::move(a.props), std::move(a.content), std::move(a.overlay)};
  };
  hooks.loadAudit = [](viewState& v) { enterAuditWorkspace(auditViewOf(v)); };
  hooks.bindKeyboardCommands = bindKeyboardCommands;
  hooks.shortcutHint = windowShortcutHint;
  // Dialog state is read from the view state on each question, so modalOpen sees a change at once.
  hooks.backupConfirmOpen = [](const viewState& v) { return v.settingsPages.backup.confirmOpen; };
  bindDevicesHooks(hooks);
  bindTransferCenterHooks(hooks);
  hooks.devicesWorkspace = [](viewState& v, const workspaceContext& c) {
    // This workspace gets the full window width and the zoom separately, unlike the key handler,
    // whose width is already divided by the scale.
    devicesWorkspaceView d = devicesWorkspace(v, c.ui, c.dark, c.colors, c.ui.width(), zoomScale(v.zoomStep));
    return workspaceFrame{std::move(d.props), std::move(d.body), {}};
  };
  hooks.settingsWorkspace = [](viewState& v, const workspaceContext& c) {
    settingsWorkspaceView s = settingsWorkspace(v, c.ui, c.dark, c.colors);
    return workspaceFrame{std::move(s.props), std::move(s.content), {}};
  };
  hooks.clearAllHistory = [](viewState& v) { clearAllHistory(v); };
  hooks.auditDialogsOpen = [](const viewState& v) { return v.auditTrail.management.dialogOpen(); };
  hooks.lightweightCloseDialog = [](viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
    lightweightCloseDialog(v, ui, dark, colors);
  };
  hooks.waylandShortcutSheet = [](viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
    waylandShortcutSheet(v, ui, dark, colors);
  };
  hooks.aboutDialogs = [](viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
    aboutDialogs(v, ui, dark, colors);
  };
  hooks.aboutDialogsOpen = [](const viewState& v) { return aboutDialogsOpen(v.about); };
  hooks.lightweightCloseOpen = [](const viewState& v) { return v.settingsPages.lightweightClose.open; };
  registerPluginPages(hooks);
}

// Connects the screens with each other through callbacks on the window's state. They hold pointers
// to that state or into it, so it must keep its address and outlive them.
void installMainWindow(Desktop& d) {
  registerWorkspaces(d.d().hooks);
  // The sends other screens start (the transfer centre's retry, the audit
  // inspector's resend) are the history workspace's.
  viewState* sender = &d.d();
  d.d().transfers.startHistorySend = [sender](const std::string& historyID, const std::string& device,
                                              const std::string& retryItem, const api::Operation& retried) {
    startHistorySend(*sender, historyID, device, retryItem, retried);
  };
  // A resend is not tied to an earlier transfer, hence the empty retry item and the default
  // operation.
  d.d().hooks.resendHistoryItem = [](viewState& v, const std::string& id, const std::string& target) {
    startHistorySend(v, id, target, "", api::Operation{});
  };
  // The history workspace's reach into the frame: its search field, the
  // tag catalogue's look of a tag, the plug-ins behind sync instances and
  // the clearing of every filter.
  historyWorkspaceState& h = d.d().history;
  h.searchField = [vh = &d.d()](ui::Ui& ui, const desktopkit::ToolbarMetrics& m) {
    historySearch(*vh, ui, darkScheme(*vh), nullptr, m);
  };
  // Holds the address of the list, not of a tag, so a catalogue loaded later is seen on the next
  // lookup. An unknown id gives no look at all.
  h.tagLook = [vt = &d.d().tags](const std::string& id) -> std::optional<historyTagLook> {
    for (const historyTag& t : *vt) {
      if (t.id == id) return historyTagLook{t.builtin, t.color};
    }
    return std::nullopt;
  };
  viewState* vp = &d.d();
  h.syncPluginName = [vp](const std::string& id) { return syncPluginName(*vp, id); };
  h.syncPluginImage = [vp](const std::string& id) { return syncPluginImage(*vp, id); };
  h.clearAllHistoryFilters = [vp] { clearAllHistoryFilters(*vp); };
  h.toggleFavorites = [vp](const std::vector<std::string>& ids) { toggleFavorites(*vp, ids); };
  h.requestDelete = [vp](const std::vector<std::string>& ids) { requestDelete(*vp, ids); };
  // The devices workspace's back step and its selections reach the frame's
  // workspace switch and compact layout.
  viewState* vs = &d.d();
  // The settings pages ask through the window's one confirmation, which
  // runs the asked action once it is accepted.
  vs->settingsPages.requestConfirm = [vs](const settingsConfirmRequest& r) {
    // The request carries source texts, and they are translated here because the dialog shows
    // these fields as they stand.
    vs->confirm = vs->tr(r.title);
    vs->confirmDesc = vs->tr(r.description);
    vs->confirmLabel = vs->tr(r.label);
    vs->confirmID = r.id;
    // Drops the ids of an earlier delete request, so accepting a settings question can never
    // remove them.
    vs->confirmEntries.clear();
  };
  vs->devicesUI.switchWorkspace = [vs](const std::string& page) { switchWorkspace(*vs, page); };
  vs->deviceActions.compact = [vs] { return vs->compact; };
  vs->deviceActions.hideSidebar = [vs] { vs->sidebarHidden = true; };
  // The sync page's relay group reaches the cloud account through the
  // account page's operations.
  relayGroupState& relay = vs->settingsPages.relay;
  // Builds a fresh picture of the account on each call, so the relay group keeps no copy that
  // could go stale.
  relay.account = [vs] {
    const cloudAccountState& c = vs->cloud;
    relayAccountView a;
    a.signedIn = c.signedIn;
    a.reauthRequired = c.reauthRequired;
    // Only a signed-in session counts: a credential left in the state after signing out is not
    // shown as active.
    a.activeCredential = c.signedIn && c.session.device_credential.has_value();
    a.busy = c.busy;
    // The mirror's clock is preferred, which keeps the busy display on the same time as the rest
    // of the window; the system clock serves only when there is no mirror.
    a.showBusy = c.showBusy(vs->live ? vs->live->now() : runtime::SystemClock().Now());
    if (c.signedIn) a.user = c.session.user.DisplayLabel();
    a.busyLabel = c.busyLabel;
    a.err = c.err;
    return a;
  };
  relay.startCloudLogin = [vs](const localconfig::Config& cfg, bool provision) {
    // The configuration and the flag are captured by reference, which relies on withAccountView
    // running the callback before it returns. The two operations below do the same.
    withAccountView(*vs, [&](const accountView& a) { startCloudLogin(a, provision, cfg); });
  };
  relay.provisionCloudRelay = [vs](const localconfig::Config& cfg) {
    withAccountView(*vs, [&](const accountView& a) { provisionCloudRelay(a, cfg); });
  };
  relay.startCloudLogout = [vs](const localconfig::Config& cfg) {
    withAccountView(*vs, [&](const accountView& a) { startCloudLogout(a, cfg); });
  };
  relay.resetCloudUsage = [vs] {
    // The figures go together with both times, so no earlier fetch or attempt is remembered for
    // the next account.
    vs->cloud.usageLoaded = false;
    vs->cloud.usage = {};
    vs->cloud.usageFetchedAt = {};
    vs->cloud.usageLastTryAt = {};
  };
  bindMainWindowServices(d);
  // Makes `view` the function that builds the window's frames.
  d.rootView = [](ui::Ui& ui, viewState& v) { view(ui, v); };
}

}  // namespace kivo::desktopui
