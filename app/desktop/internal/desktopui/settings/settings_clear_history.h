// Clearing all local history from the storage page.
//
// The run deletes every item created before it started, page by page (200
// listed at a time, so memory stays bounded whatever the history holds),
// with up to 8 requests in flight (the next page is listed while the last
// deletions of the one before are still out). It runs on a task of its own
// beside the window's worker and does not hold the mirror's busy flag, so
// the window stays usable and other settings still save; it reports its
// progress as it goes and can be cancelled. Items that arrive during the run stay.
//
// Thread-safety: clearAllHistory and cancelClearHistory on the UI thread;
// clearHistoryRun on any thread (it calls `progress` from it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "app/desktop/internal/desktopui/settings/settings_view.h"
#include "internal/localapi/client.h"

namespace kivo::desktopui {

inline constexpr int kClearPage = 200;
inline constexpr int kClearInFlight = 8;
// A listing or deletion not answered within this ends the run.
inline constexpr std::chrono::seconds kClearRequestLimit{60};

struct clearHistoryOutcome {
  int64_t deleted = 0;  // items gone (already gone counts)
  int64_t total = 0;    // items listed so far
  Status error;
};

// Deletes every item created before `beforeMs`. An item changed since it
// was listed is read again and deleted at its new revision; an item
// already gone counts as deleted. Stops at the first other failure, and
// when `ctx` ends. `progress` (may be empty) hears (deleted, listed so far)
// once each page has all its answers, with the run's lock held: it must not
// wait (every slot would wait with it). Each request ends the run when it is
// not answered within kClearRequestLimit on `ctx`'s clock.
clearHistoryOutcome clearHistoryRun(const runtime::Context& ctx, api::Client& client, int64_t beforeMs,
                                    const std::function<void(int64_t, int64_t)>& progress);

// Starts a run unless one is under way (the window's confirmation handler
// calls it once "history:clear-all" is accepted). Its end reloads the
// history and shows one toast "history-clear".
void clearAllHistory(settingsView& s);
// Ends the run in progress after the deletions in flight.
void cancelClearHistory(settingsView& s);

}  // namespace kivo::desktopui
