#include "app/desktop/internal/desktopui/mirror_frame.h"

#include <algorithm>
#include <utility>

#include "app/desktop/internal/desktopui/history/tag_manager.h"
#include "app/desktop/internal/desktopui/mirror/live_invitations.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {

using namespace std::chrono_literals;

namespace {

// How often the history window reloads while a clear-all runs.
constexpr auto kClearingRefresh = 250ms;

// The catalogue read for the history room's search; an answer that changed
// the suggestions takes the search field's words again, as typed, unless
// the search is set by its owner.
void loadCatalogueFor(liveState& s, viewState& v) {
  viewState* w = &v;
  s.loadCatalogue(v.search, [w] {
    if (!w->queryOverride && w->search.initialized) historySearchChange(*w, w->search.start, w->search.end);
  });
}

// What of the window a snapshot's projection reads, and compares to see
// that the shown snapshot still stands for it.
snapshotBefore beforeOf(const liveState& s, const viewState& v) {
  snapshotBefore b;
  if (!v.devices.empty()) b.firstDeviceName = v.devices.front().name;
  b.deviceName = v.deviceName;
  b.relayURLSynced = v.relayURLSynced;
  const snapshotParts& parts = s.snapshot.parts();
  b.pairingBackend = parts.pairingBackend;
  if (parts.join) b.joinDeviceID = parts.join->peer.id;
  b.deviceTaskForID = v.deviceTaskForID;
  b.selected = v.selected;
  b.entryIDs.reserve(v.entries.size());
  for (const auto& e : v.entries) b.entryIDs.push_back(e.id);
  if (s.history.retained) b.retainedID = s.history.retained->id;
  return b;
}

}  // namespace

void pollMirror(liveState& s, viewState& v) {
  if (!s.core) return;
  // 0-1. The quiet offer, then every continuation posted since the last frame.
  s.runPosted();
  // 2-5. Signals, each at most once per frame however many events came.
  historyWindowLoader& history = s.history;
  bool changed = s.core->changed.Take();
  if (s.core->opsChanged.Take()) s.ops.Invalidate("service event");
  if (s.core->auditChanged.Take()) v.audit.dirty = true;
  const runtime::TimePoint zero{};
  if (s.core->recovery.Take()) {
    history.historyInvalid = true;
    s.invalidateSearch();
    s.ops.Invalidate("event stream recovered");
    v.audit.dirty = true;
    history.nextRefresh = zero;
  } else if (changed && v.settingsPages.storage.clearing) {
    // A clear-all announces every deletion: reloading the history window
    // (its page, counts and revision) for each frame of them would compete
    // with the deletions at the service; a few times a second keeps it
    // current enough while the storage page shows the run's own progress.
    history.nextRefresh = std::min(history.nextRefresh, s.frameAt + kClearingRefresh);
  } else if (changed) {
    history.nextRefresh = zero;
  }
  // A stream the service accepted shows it is back: a read that failed
  // while it was away need not hold the next one for the rest of its 2 s.
  // Streams open only when the service answers, so this never hurries
  // reads at a service that is down.
  if (s.core->streamOpened.Take() && history.pageRetry > s.now()) {
    history.pageRetry = zero;
    history.nextRefresh = zero;
  }
  // What the follower reads to decide whether a failed stream asks a frame.
  s.core->reachable.store(history.connected, std::memory_order_release);
  // 6. Loaders that decide for themselves.
  s.loadOperations();
  loadCatalogueFor(s, v);
  s.loadSidebarCounts(v.tags);
  // 7-10. The history window.
  historyRows room = historyRowsOf(v);
  history.follow(s, room, changed);
  // 11. Details of the rows in view.
  s.details.pass(s, room);
  // 12. The open invitation's code or ticket.
  inviteUpkeep(s, invitationWindowOf(v));
  // 13. The next moment something is due.
  scheduleMirrorWake(s, v);
}

void mirrorAfterView(liveState& s, viewState& v) {
  if (!s.core) return;
  // Only a query the view changed starts a load here: the rest of what
  // the frame's step decides waits for its frame.
  if (historySearchQuery(v, s.now()) == s.history.query) return;
  historyRows room = historyRowsOf(v);
  s.history.follow(s, room, false);
  scheduleMirrorWake(s, v);
}

void scheduleMirrorWake(liveState& s, const viewState& v) {
  if (!s.core) return;
  s.wakeAt(wakeDueMoment(s, v, s.now()));
}

bool shownSnapshotHolds(const liveState& s, const viewState& v) {
  return s.snapshot.shownCurrent() && s.snapshot.shown().clock.language == v.currentLanguage() &&
         beforeOf(s, v) == s.snapshot.shown().before;
}

void applySnapshot(liveState& s, viewState& v, std::shared_ptr<const liveSnapshot> shared) {
  const liveSnapshot& snap = *shared;
  snapshotInput in{snap.status, snap.config, snap.actions, snap.plugins, snap.syncBackends, snap.tags, snap.candidates};
  const relativeClock clock{
      std::chrono::system_clock::time_point(std::chrono::milliseconds(runtime::ToUnixMs(s.now()))),
      v.currentLanguage()};
  snapshotProjection p = projectSnapshot(std::move(in), beforeOf(s, v), clock);

  // The mirror.
  s.takeSnapshot(p, snap);

  // The rooms.
  v.syncChannels = std::move(p.syncChannels);
  v.restartPending = p.restartPending;
  if (p.theme) v.theme = *p.theme;
  if (p.relayURL) {
    v.relayURL = *p.relayURL;
    v.relayURLSynced = std::move(*p.relayURL);
    v.relayURLError.clear();
  }
  // The tag model: the built-in tags, then the service's, with the colours
  // and pins of the configuration just applied.
  projectTags(v, p.tags);
  v.devices = std::move(p.devices);
  v.deviceName = std::move(p.deviceName);
  v.channels = std::move(p.channels);
  v.pending = std::move(p.pendingDevices);
  v.candidates = std::move(p.candidates);

  if (p.pairedDeviceID) {
    v.deviceTask.clear();
    v.deviceTaskForID.clear();
    v.deviceList = *p.pairedDeviceID;
    s.snapshot.joinEnded();
  }
  if (p.selectEntry) v.selectEntry(*p.selectEntry);
  if (p.dropDetail) {
    s.details.key.clear();
    v.quickLook = false;
    v.detailOpen = false;
    v.inspector = false;
  }
  s.snapshot.shownAs(std::move(shared), beforeOf(s, v), clock);
}

}  // namespace kivo::desktopui
