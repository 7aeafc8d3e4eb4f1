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
snapshotRoomsRead roomsOf(const viewState& v) {
  return {v.devices, v.deviceName, v.relayURLSynced, v.deviceTaskForID, v.selected, v.entries};
}

}  // namespace

void showDevicesUnreached(std::vector<device>& devices) {
  for (device& d : devices) {
    if (d.id == "local") continue;
    d.online = false;
    for (deviceBinding& b : d.bindings) {
      if (b.connection == "connected" || b.connection == "connecting") b.connection.clear();
    }
  }
}

mirrorSignals takeMirrorSignals(liveState& s, bool clearing) {
  mirrorSignals out;
  if (!s.core) return out;
  // 0-1. The quiet offer, then every continuation posted since the last frame.
  s.runPosted();
  // 2-5. Signals, each at most once per frame however many events came.
  historyWindowLoader& history = s.history;
  out.changed = s.core->changed.Take();
  if (s.core->opsChanged.Take()) s.ops.Invalidate("service event");
  if (s.core->auditChanged.Take()) out.audit = true;
  const runtime::TimePoint zero{};
  if (s.core->recovery.Take()) {
    history.historyInvalid = true;
    s.invalidateSearch();
    s.ops.Invalidate("event stream recovered");
    out.audit = true;
    history.nextRefresh = zero;
  } else if (out.changed && clearing) {
    // A clear-all announces every deletion: reloading the history window
    // (its page, counts and revision) for each frame of them would compete
    // with the deletions at the service; a few times a second keeps it
    // current enough while the storage page shows the run's own progress.
    history.nextRefresh = std::min(history.nextRefresh, s.frameAt + kClearingRefresh);
  } else if (out.changed) {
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
  return out;
}

void pollMirror(liveState& s, viewState& v) {
  if (!s.core) return;
  // 0-5. The continuations and the signals.
  const mirrorSignals signals = takeMirrorSignals(s, v.settingsPages.storage.clearing);
  if (signals.audit) v.audit.dirty = true;
  // 6. Loaders that decide for themselves.
  s.loadOperations();
  loadCatalogueFor(s, v);
  s.loadSidebarCounts(v.tags);
  // 7-10. The history window.
  historyRows room = historyRowsOf(v);
  s.history.follow(s, room, signals.changed);
  // A service that no longer answers connects no device: the rows keep
  // what they knew of each device but show none of them online until the
  // service's next snapshot says otherwise.
  if (s.history.loaded && !s.history.connected) showDevicesUnreached(v.devices);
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

snapshotBefore snapshotBeforeOf(const liveState& s, const snapshotRoomsRead& rooms) {
  snapshotBefore b;
  if (!rooms.devices.empty()) b.firstDeviceName = rooms.devices.front().name;
  b.deviceName = rooms.deviceName;
  b.relayURLSynced = rooms.relayURLSynced;
  const snapshotParts& parts = s.snapshot.parts();
  b.pairingBackend = parts.pairingBackend;
  if (parts.join) b.joinDeviceID = parts.join->peer.id;
  b.deviceTaskForID = rooms.deviceTaskForID;
  b.selected = rooms.selected;
  b.entryIDs.reserve(rooms.entries.size());
  for (const auto& e : rooms.entries) b.entryIDs.push_back(e.id);
  if (s.history.retained) b.retainedID = s.history.retained->id;
  return b;
}

bool shownSnapshotHolds(const liveState& s, const snapshotRoomsRead& rooms, std::string_view language) {
  return s.snapshot.shownCurrent() && s.snapshot.shown().clock.language == language &&
         snapshotBeforeOf(s, rooms) == s.snapshot.shown().before;
}

bool shownSnapshotHolds(const liveState& s, const viewState& v) {
  return shownSnapshotHolds(s, roomsOf(v), v.currentLanguage());
}

projectedSnapshot takeProjectedSnapshot(liveState& s, const liveSnapshot& snap, const snapshotRoomsRead& rooms,
                                        std::string language) {
  snapshotInput in{snap.status, snap.config, snap.actions, snap.plugins, snap.syncBackends, snap.tags, snap.candidates};
  relativeClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(runtime::ToUnixMs(s.now()))),
                      std::move(language)};
  snapshotProjection p = projectSnapshot(std::move(in), snapshotBeforeOf(s, rooms), clock);
  // The mirror's part.
  s.takeSnapshot(p, snap);
  return {std::move(p), std::move(clock)};
}

void applySnapshot(liveState& s, viewState& v, std::shared_ptr<const liveSnapshot> shared) {
  auto [p, clock] = takeProjectedSnapshot(s, *shared, roomsOf(v), v.currentLanguage());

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
  s.snapshot.shownAs(std::move(shared), snapshotBeforeOf(s, roomsOf(v)), std::move(clock));
}

}  // namespace kivo::desktopui
