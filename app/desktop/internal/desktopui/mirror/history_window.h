// historyWindowLoader: the loader of a window's history window (how it is
// read: live_browsing.h; its reads and their application:
// live_history_load.cc).
//
// It owns what the window knows of the history list: the service's
// records of the rows (`items`), the selected entry kept while it is not
// listed (`retained`), where the window sits in the result (offset,
// checkpoints, cursor), the search it was read for and the one shown, the
// load in flight (its generation, cancel and permit, the quiet offer of a
// revalidation), the refresh moments, the error line and the serial views
// compare to see that a new window was applied. The rows themselves, the
// selection and the panes a result opens or closes are the history room's
// (historyRows); the loader writes them and nothing else of the window.
//
// A load runs on its mirror's request tasks; its plan is taken on the UI
// thread from the room it is handed, and its results are applied there,
// when they are still current, to that room as it is then (the room's
// reenter: the frame's historyRowsOf of the same window).
// The mirror (liveState) holds one loader as `history` and lends it its
// core, its frame time and the neighbouring feeds a load touches (the
// details, the snapshot read with each window, the counts a new window
// voids).
//
// Thread-safety: the UI thread only; the load task reaches only its plan,
// its result and the mirror's core.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/history_entry.h"
#include "app/desktop/internal/desktopui/mirror/live_search.h"
#include "internal/localapi/records_history.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

struct liveState;
struct LiveCore;
struct liveSnapshot;

// historyRows: what the window's history loaders write of the room that
// shows the window, and the little they read of it. It borrows the
// room's fields (a const record still writes them); whoever shows the rows
// builds it for one call (the main window's frame: historyRowsOf,
// view_state.h) and drops it when the call returns.
struct historyRows {
  // The rows listed, in order, and the selected id (empty: none).
  std::vector<entry>& entries;
  const std::string& selected;
  // The detail's Quick Look and the detail pane's and inspector's open
  // flags: a result without rows closes them.
  bool& quickLook;
  bool& detailOpen;
  bool& inspector;
  // The list's scroll requests a new result sets: to its top, or to a row.
  bool& scrollTop;
  std::string& scrollToID;
  // Selects `id` (empty: none) as the room does it (its list and what
  // follows the selection).
  std::function<void(const std::string& id)> select;
  // The search the room asks for at a moment.
  std::function<HistorySearchQuery(runtime::TimePoint)> search;
  // The navigation value the search is made in: a new result under
  // another value is a change of scope, not a refinement.
  std::string_view nav;
  // The search is set by its owner rather than built from the room's
  // conditions (the Quick Panel's): its first window comes before the
  // service status is read.
  bool overridden = false;
  // The workspace shown: only the history page reads the selection at
  // full size.
  std::string_view page;
  // Whether the snapshot `mirror` shows still stands for what the window
  // shows (the frame's shownSnapshotHolds): a revalidation may then end
  // quietly. Unset: it never does.
  std::function<bool(const liveState& mirror)> snapshotHolds;
  // The snapshot `mirror` read with a window, applied for the window's
  // other screens (the frame's applySnapshot).
  std::function<void(liveState& mirror, std::shared_ptr<const liveSnapshot> snap)> showSnapshot;
  // Calls `k` on the UI thread with the same room as it is then: a result
  // posted by a load or a detail read lands there. The window outlives
  // its mirror's queue.
  std::function<void(const std::function<void(const historyRows&)>& k)> reenter;
};

// A load's hold on its mirror's single load permit (LiveCore::searchSlots):
// whoever ends it first (its task, or the UI thread superseding it) gives
// the permit back, once. Any thread.
struct historyLoadPermit {
  explicit historyLoadPermit(std::shared_ptr<LiveCore> c) : core(std::move(c)) {}
  void GiveBack();
  const std::shared_ptr<LiveCore> core;
  std::atomic<bool> held{true};
};

struct historyWindowLoader {
  historyWindowLoader() = default;
  historyWindowLoader(const historyWindowLoader&) = delete;
  historyWindowLoader& operator=(const historyWindowLoader&) = delete;

  // --- serials ---
  // Moves with each window applied (views project again when it moved).
  uint64_t appliedSerial = 0;
  // Moves with each new result set shown.
  uint64_t resultEpoch = 0;
  // The load a result belongs to: a result of an older one is dropped.
  uint64_t loadGeneration = 0;

  // --- the load in flight ---
  runtime::CancelFunc searchCancel;
  // The last load's permit (held while its task runs).
  std::shared_ptr<historyLoadPermit> searchPermit;
  bool loading = false;
  bool foregroundLoading = false;
  runtime::TimePoint loadingSince{};
  // The generation the running revalidation offered to end quietly
  // (LiveCore::quietLoad); 0 when none.
  uint64_t quietOffer = 0;
  // The next load reads the page above the window.
  bool previousPage = false;

  // --- what the window shows ---
  std::string pendingSelectID;
  bool connected = false;
  bool loaded = false;  // a history window was applied
  // The first window went up before the configuration read that follows
  // it landed (a load posts its page first): until a configuration is in,
  // the interface language is still the view's own, not the empty
  // setting of a configuration never read.
  bool configPending = false;
  std::string readError;
  // The window shown was read while some search indexes were unavailable:
  // a revalidation that keeps that window keeps its notice.
  bool windowIndexIncomplete = false;
  std::string cursor;
  // The search the last load was started for, and the one whose window is
  // shown; none before the first. Compared by value with the room's
  // search of the frame.
  std::optional<HistorySearchQuery> query;
  std::optional<HistorySearchQuery> displayedQuery;
  std::string displayedScope;
  std::string lastResultKind;
  runtime::TimePoint nextRefresh{};
  runtime::TimePoint pageRetry{};
  uint64_t historyRevision = 0;
  bool historyInvalid = false;
  std::string serviceID;
  int64_t windowOffset = 0;
  std::vector<historyCheckpoint> checkpoints;
  std::optional<entry> retained;
  std::map<std::string, api::HistoryItem> items;

  // --- operations (the UI thread) ---
  // Starts a load of the room's search (`more`: the next page) unless one
  // runs or the permit is still held.
  void load(liveState& mirror, const historyRows& room, bool more);
  // The frame's history step: a changed search cancels what it supersedes
  // and loads; else a revalidation that is due. `changed`: the service
  // said so.
  void follow(liveState& mirror, const historyRows& room, bool changed);
  // The rows first..last of `count` are in view: near the window's top
  // the page above is read, near its end the next page.
  void browse(liveState& mirror, const historyRows& room, int first, int last, int count);
  // The frame's first step: the quiet offer of the running revalidation
  // is withdrawn; when the load had taken it (it read nothing new and
  // posted nothing), the load ends here.
  void settleQuietOffer(liveState& mirror);
  // The loading indicator of a new result shows (once it has lasted
  // busyDelay's time).
  bool showForegroundLoading(runtime::TimePoint now) const;
};

}  // namespace kivo::desktopui
