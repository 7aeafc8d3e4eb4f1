// detailsLoader: the loader of a window's item details (which entries get
// them and how one is read: live_details.h; the pass that starts and drops
// the reads: live_detail_pass.cc).
//
// It owns the details read so far (`content`, by history id), the reads in
// flight, the detail window (the ids of the rows in view and around them,
// in priority order), the selection's loading state, and the serials and
// the memo of the last whole pass. A detail read's content is copied into
// the room's rows and the history window's retained entry as it lands;
// the records it reads come from the history window's loader.
//
// The mirror (liveState) holds one loader as `details` and lends it its
// core and its frame time; the history window's loader drops details and
// voids the reads of an old result through it. As with the history
// window's loads, a read lands in the room it was started from, as that
// room is then (historyRows::reenter).
//
// Thread-safety: the UI thread only; a read task reaches only its copies
// and the mirror's core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/history_entry.h"
#include "app/desktop/internal/desktopui/mirror/history_window.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {

struct liveState;

struct detailsLoader {
  detailsLoader() = default;
  detailsLoader(const detailsLoader&) = delete;
  detailsLoader& operator=(const detailsLoader&) = delete;

  // --- the detail window ---
  std::vector<std::string> window;
  size_t visible = 0;  // the first ids of `window`, the rows in view
  int windowRow = -1;  // the row window's first id had in the rows it was made from

  // --- reads and what they made ---
  std::map<std::string, detailRead> reads;
  std::map<std::string, entry> content;
  uint64_t serial = 0;  // the last detailRead serial handed out
  // Moves whenever `content` changes what a row shows.
  uint64_t contentSerial = 0;
  // Moves with each new result set: a read of an older one is dropped.
  uint64_t epoch = 0;

  // --- the selection ---
  std::string key;    // the id the last pass took as selected
  bool busy = false;  // the selection is listed and its detail not read yet
  runtime::TimePoint loadingSince{};

  // What the last whole pass read (passInputs; 0: none since its inputs
  // last moved), in which frame, and until when none of the previews it
  // left for later was due for a retry.
  uint64_t passMark = 0;
  runtime::TimePoint passFrame{};
  runtime::TimePoint passQuietUntil{};

  // --- operations (the UI thread) ---
  // The pass: drops what is no longer wanted and starts the reads that
  // are (the selection first, then the window in its order).
  void pass(liveState& mirror, const historyRows& room);
  // The pass again later in the same frame (the list's, once it knows its
  // rows, and once its clicks are taken): skipped when nothing the pass
  // reads has moved since the frame's last whole pass, which would do
  // nothing again; the next frame's pass is whole.
  void passAgain(liveState& mirror, const historyRows& room);
  uint64_t passInputs(const liveState& mirror, const historyRows& room) const;
  // The rows first..last of `rows` are in view: the detail window follows
  // them, and the pass runs again.
  void prefetch(liveState& mirror, const historyRows& room, const std::vector<entry>& rows, int first, int last);
  // Drops the detail of `id` (its read, still listed until it reports
  // back, is voided). The room-less drop is for a caller that rebuilds
  // the rows itself; the other also empties the content `id` shows in the
  // room's rows and in the retained entry.
  void drop(const std::string& id);
  void drop(historyWindowLoader& history, const historyRows& room, const std::string& id);
  // The selection's full-size picture is let go (the window left the
  // history page): its reads are voided and its details dropped.
  void releaseSelectedOriginal(historyWindowLoader& history, const historyRows& room);
  // A new result set: every read is voided (still listed until it reports
  // back, so that it still counts against the reads a window may have in
  // flight), the window empties and the selection's load ends.
  void reset();
  // The continuation of one detail read; `olderPreviews` is the detail a
  // previews-only read started from.
  void finishRead(liveState& mirror, const historyRows& room, const std::string& id, uint64_t readSerial,
                  uint64_t readEpoch, const std::optional<HistorySearchQuery>& k, uint64_t revision, entry got,
                  const std::optional<entry>& olderPreviews);
};

}  // namespace kivo::desktopui
