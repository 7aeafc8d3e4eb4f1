// The window's side of its live mirror (mirror/live.h): the per-frame step
// and what of it reads or writes several of the window's rooms at once.
//
// The mirror owns its loaders, their serials, cancels and schedules, and
// its result queue; a continuation it runs names its own targets. What a
// frame decides from the window as a whole is made here from the window's
// view state: the reloads the service's signals ask for (a clear-all of
// the storage page holds the history's back), the loaders due and what
// they read of the rooms, the projection of a snapshot into the devices,
// settings and history rooms, and the next moment the window must draw.
// The first steps of a frame and a snapshot's projection against the rooms
// it reads are also the Quick Panel's mirror's (quick_mirror.h), which has
// rooms of its own and no window.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/live.h"

namespace kivo::desktopui {

struct viewState;

// The first steps of a frame of `s`, whoever shows it: the posted
// continuations, then the service's signals, each at most once however
// many events came, turned into the loaders' reload decisions (`clearing`:
// a clear-all runs, which holds the history's reloads back).
struct mirrorSignals {
  bool changed = false;  // the service said something changed
  bool audit = false;    // the audit trail must be read again
};
mirrorSignals takeMirrorSignals(liveState& s, bool clearing);

// What of the rooms a snapshot's projection reads, and the shown snapshot
// is compared with; borrowed for one call.
struct snapshotRoomsRead {
  const std::vector<device>& devices;
  const std::string& deviceName;
  const std::string& relayURLSynced;
  const std::string& deviceTaskForID;
  const std::string& selected;
  const std::vector<entry>& entries;
};
snapshotBefore snapshotBeforeOf(const liveState& s, const snapshotRoomsRead& rooms);
// The shown snapshot of `s` still stands for rooms shown in `language`.
bool shownSnapshotHolds(const liveState& s, const snapshotRoomsRead& rooms, std::string_view language);
// A snapshot projected against the rooms as they stand, at the mirror's
// clock in `language`, with the mirror's part already taken
// (liveState::takeSnapshot); the caller writes the rooms' part, then
// keeps it as the shown one (snapshotFeed::shownAs, with the rooms read
// again).
struct projectedSnapshot {
  snapshotProjection rooms;
  relativeClock clock;
};
projectedSnapshot takeProjectedSnapshot(liveState& s, const liveSnapshot& snap, const snapshotRoomsRead& rooms,
                                        std::string language);

// The frame's step of `s`, the mirror of the window `v`: runs the posted
// continuations, turns the signals into reload decisions, starts the
// loaders that are due and schedules the next redraw; while the service
// does not answer, shows every device as unreached. Never waits.
void pollMirror(liveState& s, viewState& v);
// Every device but this one as not connected, what else the rows know of
// them kept.
void showDevicesUnreached(std::vector<device>& devices);
// After the frame's view was built: a query it changed (a key typed into
// the search field, a chip taken off) starts its load now, not a frame
// later at the next poll.
void mirrorAfterView(liveState& s, viewState& v);
// Arms the mirror's wake for the window's earliest deadline (wakeDueMoment,
// view_state.h).
void scheduleMirrorWake(liveState& s, const viewState& v);

// The snapshot read with a history window, applied for the other screens:
// the mirror takes its part (liveState::takeSnapshot), the rooms theirs,
// and the mirror keeps it as the shown one (snapshot.shown()).
void applySnapshot(liveState& s, viewState& v, std::shared_ptr<const liveSnapshot> snap);
// The shown snapshot still stands for what the window shows: no change
// since it was applied, and the window's state it was projected against
// is the same.
bool shownSnapshotHolds(const liveState& s, const viewState& v);

}  // namespace kivo::desktopui
