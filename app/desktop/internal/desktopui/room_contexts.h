// The frame's side of the workspaces that live in folders of their own:
// what each is handed for one call instead of the whole window (the frame
// context of roomkit/frame_context.h, its own state, its feed into the
// window's service worker), made here from the window's view state and
// live mirror. A workspace's continuations come back through the mirror's
// queue and are applied to that workspace's state of the window whose
// record queued them, as it is then (the window closes its mirror, which
// drops what is still queued, before it goes).
//
// Thread-safety: the window's UI thread.
#pragma once

#include <utility>

#include "app/desktop/internal/desktopui/account/account_view.h"
#include "app/desktop/internal/desktopui/audit/audit_room.h"
#include "app/desktop/internal/desktopui/devices/devices_view.h"
#include "app/desktop/internal/desktopui/history/history_view.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_actions.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/perf/perf_view.h"
#include "app/desktop/internal/desktopui/plugins/plugins_view.h"
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "app/desktop/internal/desktopui/roomkit/room_feed.h"
#include "app/desktop/internal/desktopui/settings/settings_about_state.h"
#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "app/desktop/internal/desktopui/settings/settings_view.h"
#include "app/desktop/internal/desktopui/settings/settings_workspace.h"
#include "app/desktop/internal/desktopui/transfers/transfer_vocabulary.h"
#include "app/desktop/internal/desktopui/transfers/transfers_view.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {

// The language resolved now, the window's toasts, and the clock of
// `live` (the system clock without a started mirror).
frameContext frameContextOf(const viewState& v, const liveState* live);
inline frameContext frameContextOf(const viewState& v) { return frameContextOf(v, v.live); }

// The transfer views' directory of targets over the window's snapshot
// and mirror (transfer_vocabulary.h).
transferDirectory transferDirectoryOf(const viewState& v);

// The transfer centre's record over the window, borrowing `frame`.
transfersView transfersViewOf(viewState& v, const frameContext& frame);

// Calls `f(const transfersView&)` with the transfer centre's view of the window.
template <class F>
decltype(auto) withTransfersView(viewState& v, F&& f) {
  const frameContext frame = frameContextOf(v);
  const transfersView t = transfersViewOf(v, frame);
  return std::forward<F>(f)(t);
}

// The activity rail's hooks of the transfer centre (visible, badge, draw).
void bindTransferCenterHooks(mainWindowHooks& hooks);

// The devices workspace's record over the window (devices/devices_view.h).
devicesView devicesViewOf(viewState& v);
// What the mirror's device actions write of the window and reach it
// through (live_devices.h): its mutations and saves report into `v`.
deviceActionsWindow deviceActionsOf(viewState& v);
// What the mirror's mutations report into, read and write of the window
// (live_mutations.h): its notice, selection and toasts, the history
// room's entries and dock mark, the settings that follow the
// configuration, and the open invitation.
mutationWindow mutationWindowOf(viewState& v);
historyCopyWindow historyCopyWindowOf(viewState& v);
configView configViewOf(viewState& v);
invitationWindow invitationWindowOf(viewState& v);

// Calls `f(const devicesView&)` with the devices workspace's view of the window.
template <class F>
decltype(auto) withDevicesView(viewState& v, F&& f) {
  const devicesView d = devicesViewOf(v);
  return std::forward<F>(f)(d);
}

// The devices workspace's entries the frame and the neighbouring screens
// call with the whole window, each through the workspace's view of it.
// Opening a pending request also shows the devices workspace.
void openPendingDevice(viewState& v, const std::string& requestID);
void setDeviceTask(viewState& v, const std::string& task);
devicesWorkspaceView devicesWorkspace(viewState& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                                      float windowWidth, float contentScale);
// The main window's hooks of the workspace (back step, the add-device
// sheet, the task switch, the workspace itself).
void bindDevicesHooks(mainWindowHooks& hooks);

// The plug-in workspace's record over the window, borrowing `frame`.
pluginsView pluginsViewOf(viewState& v, const frameContext& frame);

// The plug-in workspace's record of the window with the frame context it
// borrows, for one expression: `f(pluginsRoom(v), ...)`.
class pluginsRoom {
 public:
  explicit pluginsRoom(viewState& v) : frame_(frameContextOf(v)), view_(pluginsViewOf(v, frame_)) {}
  pluginsRoom(const pluginsRoom&) = delete;
  pluginsRoom& operator=(const pluginsRoom&) = delete;
  operator const pluginsView&() const { return view_; }  // NOLINT(google-explicit-constructor)
  const pluginsView& operator*() const { return view_; }
  const pluginsView* operator->() const { return &view_; }

 private:
  frameContext frame_;
  pluginsView view_;
};

// Calls `f(const pluginsView&)` with the plug-in workspace's view of the window.
template <class F>
decltype(auto) withPluginsView(viewState& v, F&& f) {
  const pluginsRoom room(v);
  return std::forward<F>(f)(*room);
}

// The plug-in workspace's hooks of the frame (plugin_pages.h): its
// toolbar, marketplace and pages, the catalogue load, the dialogs' guard,
// a plug-in's display name and icon.
void registerPluginPages(mainWindowHooks& hooks);

// The history workspace's record over the window (history/history_view.h).
historyView historyViewOf(viewState& v);

// Calls `f(const actionWindow&)` with what a plug-in action reports into of
// the window (mirror/live_actions.h); its outcome lands in the same record
// of the window as it is then.
void withActionWindow(viewState& v, const std::function<void(const actionWindow&)>& f);

// Calls `f(const historyView&)` with the history workspace's view of the window.
template <class F>
decltype(auto) withHistoryView(viewState& v, F&& f) {
  const historyView h = historyViewOf(v);
  return std::forward<F>(f)(h);
}

// The cloud account's record over the window, borrowing `frame`.
accountView accountViewOf(viewState& v, const frameContext& frame);

// Calls `f(const accountView&)` with the cloud account's view of the window.
template <class F>
decltype(auto) withAccountView(viewState& v, F&& f) {
  const frameContext frame = frameContextOf(v);
  const accountView a = accountViewOf(v, frame);
  return std::forward<F>(f)(a);
}

// Calls `fn(const accountPage&)` with the cloud page's frame of the
// settings page's frame `f` of `v`.
template <class F>
decltype(auto) withAccountPage(viewState& v, settingsFrame& f, F&& fn) {
  const frameContext frame = frameContextOf(v);
  const accountView a = accountViewOf(v, frame);
  const accountPage p{a, f.ui, f.kit, f.copy};
  return std::forward<F>(fn)(p);
}

// The performance page's feed over `live`; empty without a started mirror.
roomFeed<auditPerfState> auditPerfFeed(liveState* live, viewState& v);

// Calls `f(perfView&)` with the performance page's view of the window.
template <class F>
decltype(auto) withPerfView(viewState& v, F&& f) {
  const frameContext frame = frameContextOf(v);
  const roomFeed<auditPerfState> feed = auditPerfFeed(v.live, v);
  perfView pv{frame, v.audit.perf, feed};
  return std::forward<F>(f)(pv);
}

// The performance page's load (perf/audit_perf_state.h) through `live`.
void loadAuditPerf(liveState& live, viewState& v, bool force);

// The audit workspace's view of the window (audit/audit_room.h): its feed
// and tasks over the window's mirror (none without a started one), the
// snapshot's devices and channels, and the frame's hooks it may call.
auditView auditViewOf(viewState& v);

// Calls `f(auditView&)` with the audit workspace's view of the window.
template <class F>
decltype(auto) withAuditView(viewState& v, F&& f) {
  auditView av = auditViewOf(v);
  return std::forward<F>(f)(av);
}

// The settings workspace's port to `v`'s mirror; empty without a started
// mirror. Its tasks' continuations are applied to the settings view of `v`
// as it is then.
settingsMirror settingsMirrorOf(viewState& v);
// The window's hooks the settings views call (settings_view.h).
settingsHost settingsHostOf(viewState& v);

// Calls `f(settingsView&)` with the settings workspace's view of the window.
template <class F>
decltype(auto) withSettingsView(viewState& v, F&& f) {
  const frameContext frame = frameContextOf(v);
  const settingsMirror mirror = settingsMirrorOf(v);
  const settingsHost host = settingsHostOf(v);
  settingsView sv{frame, v.settingsPages, mirror, host};
  return std::forward<F>(f)(sv);
}

// The settings workspace's entries the window and its session call, each
// through the settings view of `v`. The workspace's split-view properties
// and content for this frame: both builders use `v` and `ui` and must run
// within the same frame; the page alone (the content's inside).
settingsWorkspaceView settingsWorkspace(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors);
void liveSettingsContent(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors);
void settingsSectionPicked(viewState& v, const std::string& id);
bool requestLightweightClose(viewState& v);
void lightweightCloseDialog(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors);
void waylandShortcutSheet(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors);
// The window's confirmation of "history:clear-all" (settings_clear_history.h).
void clearAllHistory(viewState& v);
// The external API page's token jobs (external_api_settings.h).
void ensureExternalAPIToken(viewState& v);
void rotateExternalAPIToken(viewState& v);
// The About page's dialogs, and the update check's start and end the
// session reports (settings_about.h).
void aboutDialogs(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors);
void triggerAboutUpdateCheck(viewState& v, const UpdateStatus& status, bool managed);
void CompleteUpdateCheck(viewState& v, std::string_view owner, bool supported, Status err);

}  // namespace kivo::desktopui
