// auditView: what the audit workspace's views, loads and management are
// handed by the frame for one call, instead of the whole window: the
// frame's context, the workspace's two state records, its feed into the
// window's service worker and the few things of the window it reads or
// asks for (auditWindow).
//
// The record borrows the two state records and owns the rest (copies of
// hooks and pointers), so a builder the workspace hands the split view for
// later in the frame keeps a copy of it and never points into a record
// gone with the call. Continuations of the feed are handed a fresh record
// of the window whose feed queued them, so a list answer can start the
// detail read it implies.
//
// It converts to the frame context, so a function that only translates
// takes a `const frameContext&` and is called with either.
// Thread-safety: the window's UI thread; `window.post` from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopui/audit/audit.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_state.h"
#include "app/desktop/internal/desktopui/perf/perf_view.h"
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "app/desktop/internal/desktopui/roomkit/host_hooks.h"
#include "app/desktop/internal/desktopui/roomkit/room_feed.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

struct auditView;

// What the workspace reads of the window beside its own state, and what it
// may ask of it. Each hook may be unset (a window without a mirror or
// without the neighbouring screen): its control is then disabled, or the
// step does nothing.
struct auditWindow {
  // The snapshot's devices and external channels (the device filter).
  const std::vector<device>* devices = nullptr;
  const std::vector<externalChannel>* channels = nullptr;
  // The display name of a history source (the frame's sourceName).
  std::function<std::string(std::string_view source)> sourceName;
  copyToClipboard copy;
  // Shows history item `id` in the history workspace with its inspector.
  std::function<void(const std::string& historyID)> openHistoryItem;
  // Sends history item `id` again to every device.
  std::function<void(const std::string& historyID)> resendHistoryItem;
  // Whether a mutation of the window's (a configuration save) is in
  // flight: the retention and clear dialogs do not open meanwhile.
  std::function<bool()> mutationBusy;
  // The clock the workspace's reads are bounded on (the mirror's).
  runtime::Clock* clock = nullptr;
  // A task of the window's own for work that may take minutes (the
  // export), handed the window's context; joined when the window closes.
  std::function<void(std::function<void(const runtime::Context& window)>)> spawn;
  // Hands a continuation to the UI thread from any thread; it is dropped
  // once the window has closed.
  std::function<void(roomContinuation<auditView>)> post;
  // The performance page's feed, for its tab.
  roomFeed<auditPerfState> perfFeed;
  // The widths of the host's own toolbar controls (0: none).
  float hostLeadingW = 0, hostTrailingW = 0;
};

struct auditView {
  frameContext frame;
  auditWorkspaceState& audit;  // what the mirror reads and sets as well
  auditTrailState& trail;
  roomFeed<auditView> feed;
  auditWindow window;

  const std::string& tr(std::string_view text) const { return frame.tr(text); }
  runtime::TimePoint now() const { return frame.now(); }
  int64_t nowMs() const { return runtime::ToUnixMs(now()); }
  operator const frameContext&() const { return frame; }  // NOLINT(google-explicit-constructor)
};

// The performance page's view, for the workspace's tab; borrows `v`.
inline perfView perfViewOf(const auditView& v) { return {v.frame, v.audit.perf, v.window.perfFeed}; }

}  // namespace kivo::desktopui
