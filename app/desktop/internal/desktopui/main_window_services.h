// The outside services of the main window that the frame wires into its
// view state: the export of history parts (the save dialog the session
// lends, the parts read through the window's client) and the sidebar
// announcements' fetch, started from the frame every 300 s once the
// mirror has loaded.
//
// The fetch runs as a job of the window's worker (at most 10 s: the
// feed's own limit is 8 s), so a mutation asked for meanwhile waits for
// it; its answer is applied on the UI thread by the mirror's poll.
//
// Thread-safety: the window's UI thread; the dialog hook is called on the
// worker and must be set before the first frame.
#pragma once

#include <chrono>

namespace kivo::desktopui {

struct viewState;
class Desktop;

inline constexpr std::chrono::seconds kAnnouncementFetchLimit{10};

// Binds the action runner's export services to the window: destinations
// from viewState::saveExportFile (unset: "unavailable"), parts from the
// window's client.
void bindMainWindowServices(Desktop& d);
// Starts the announcements fetch when one is due (nothing without a
// fetcher in the announcement state).
void syncAnnouncements(viewState& v);

}  // namespace kivo::desktopui
