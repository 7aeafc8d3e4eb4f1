// The frame's side of the workspaces that live in folders of their own:
// what each is handed for one call instead of the whole window (the frame
// context of roomkit/frame_context.h, its own state, its feed into the
// window's service worker), made here from the window's view state and
// live mirror. A workspace's continuations come back through the mirror's
// queue and are applied to that workspace's state of the window that
// drains them.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <utility>

#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/perf/perf_view.h"
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "app/desktop/internal/desktopui/roomkit/room_feed.h"
#include "app/desktop/internal/desktopui/settings/settings_view.h"
#include "app/desktop/internal/desktopui/transfers/transfer_vocabulary.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {

// The language resolved now, the window's toasts, and the clock of
// `live` (the system clock without a started mirror).
frameContext frameContextOf(const viewState& v, const liveState* live);
inline frameContext frameContextOf(const viewState& v) { return frameContextOf(v, v.live); }

// The transfer views' directory of targets over the window's snapshot
// and mirror (transfer_vocabulary.h).
transferDirectory transferDirectoryOf(const viewState& v);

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

// The settings workspace's port to `v`'s mirror; empty without a started
// mirror. Its tasks' continuations are applied to the settings view of the
// window that drains them.
settingsMirror settingsMirrorOf(viewState& v);

// Calls `f(settingsView&)` with the settings workspace's view of the window.
template <class F>
decltype(auto) withSettingsView(viewState& v, F&& f) {
  const frameContext frame = frameContextOf(v);
  const settingsMirror mirror = settingsMirrorOf(v);
  settingsView sv{frame, v.settingsPages, mirror};
  return std::forward<F>(f)(sv);
}

// The settings workspace's entries the window and its session call, each
// through the settings view of `v`.
bool requestLightweightClose(viewState& v);
void lightweightCloseDialog(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors);

}  // namespace kivo::desktopui
