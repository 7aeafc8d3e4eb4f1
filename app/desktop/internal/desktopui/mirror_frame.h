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
//
// Thread-safety: the window's UI thread.
#pragma once

#include <memory>

#include "app/desktop/internal/desktopui/mirror/live.h"

namespace kivo::desktopui {

struct viewState;

// The frame's step of `s`, the mirror of the window `v`: runs the posted
// continuations, turns the signals into reload decisions, starts the
// loaders that are due and schedules the next redraw. Never waits.
void pollMirror(liveState& s, viewState& v);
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
