// operationsFeed: the loader of a window's operations feed (what it reads
// and when: live_operations.h).
//
// It owns all the window knows of the service's operations: the snapshot
// one list read makes (the newest send of each history item, the sends in
// flight or finished within 8 s, the transfer centre's cards, the speed
// samples), the centre's dismissals and discarded receives, its auto-hide
// moment, whether a read is in flight and the schedule of the next one.
// Views read the snapshot and the const accessors; what they ask of the
// feed goes through the requests below, never through its fields.
//
// The read itself runs on its mirror's tasks (liveState::loadOperations):
// the mirror asks loadDue, calls started, and on the UI thread ended, then
// apply or failed with the answer. liveState holds one feed.
//
// Thread-safety: the UI thread only.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/live_operations.h"
#include "app/desktop/internal/desktopui/roomkit/feed_schedule.h"
#include "internal/localapi/records_operations.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {

// What one list read shows, as the views read it.
struct operationsSnapshot {
  std::vector<api::Operation> active;                 // sends in flight or finished within 8 s
  std::vector<api::Operation> transfers;              // the transfer centre's cards, newest first
  std::map<std::string, api::Operation> byHistory;    // the newest send of each history item
  std::map<std::string, transferSpeedSample> speeds;  // by operation id, of transfers that run
};

class operationsFeed {
 public:
  // Due at once: the window's first frame reads.
  operationsFeed() { schedule_.Invalidate("first frame"); }
  operationsFeed(const operationsFeed&) = delete;
  operationsFeed& operator=(const operationsFeed&) = delete;

  // --- what the views read ---
  const operationsSnapshot& snapshot() const { return shown_; }
  // The card of an operation; none when the centre shows none.
  const api::Operation* card(const std::string& id) const;
  // The speed to show for a transfer (0: no sample yet).
  double speedOf(const std::string& id) const;
  // Cards the user removed (kept hidden while the service lists them) and
  // receives being discarded (hidden while they run).
  const std::set<std::string>& dismissed() const { return dismissed_; }
  const std::set<std::string>& discarded() const { return discarded_; }
  bool loading() const { return loading_; }
  const feedSchedule& schedule() const { return schedule_; }
  // When the centre's finished cards hide on their own; zero: not counting.
  runtime::TimePoint autoHideAt() const { return autoHideAt_; }

  // --- what views and callers ask ---
  // Read at the next chance (`why`: a literal naming the cause).
  void Invalidate(std::string_view why) { schedule_.Invalidate(why); }
  // Read again no later than `at` (a countdown on show needs its frames).
  void refreshBy(runtime::TimePoint at) { schedule_.DueBy(at); }
  // The auto-hide counts down to `at` (kept when already counting).
  runtime::TimePoint countDownTo(runtime::TimePoint at);
  void stopCountdown() { autoHideAt_ = {}; }
  // Hides the card of `id` for as long as the service lists it.
  void dismiss(const std::string& id);
  // Hides every card (the countdown ran out), or every finished one.
  void dismissAll();
  void dismissFinished();
  // The user discards the receive `id`: hidden while it runs. Returns the
  // card it had, for restore.
  std::optional<api::Operation> discard(const std::string& id);
  // The service refused the discard: the receive goes on and shows again,
  // with `card` when the list does not hold it yet.
  void restore(const std::string& id, const std::optional<api::Operation>& card);

  // --- the loader (its mirror's) ---
  // None in flight, a client, and invalidated or past the moment set.
  bool loadDue(bool hasClient, runtime::TimePoint now) const;
  // A read starts; it ends (its answer reached the UI thread) before its
  // apply or failed.
  void started();
  void ended() { loading_ = false; }
  // A read failed at `at` (the frame's moment): the lists stay; a refresh
  // moment still ahead is kept, else the read is tried 2 s later.
  void failed(runtime::TimePoint at);
  // Merges a list read at `t` (newest first). `sendRequest`: the send this
  // window is submitting; `retryTargets`: the history send's retry
  // records, whose targets and lifetimes the list updates.
  void apply(const std::vector<api::Operation>& ops, runtime::TimePoint t, const std::string& sendRequest,
             std::map<std::string, historyRetry>& retryTargets);
  // The speed to show for a transfer's byte counter; updates its sample
  // (a transfer no longer active loses it).
  double updateTransferSpeed(const std::string& id, int64_t bytes, runtime::TimePoint at, bool active);

  // Views and benchmarks that draw a given feed write the snapshot here.
  operationsSnapshot& snapshotForTesting() { return shown_; }

 private:
  operationsSnapshot shown_;
  std::set<std::string> dismissed_, discarded_;
  runtime::TimePoint autoHideAt_{};
  bool loading_ = false;
  // A failed read is tried again after a fixed 2 s; the moments of what is
  // in flight or leaving its 8 s window come from each read.
  feedSchedule schedule_{std::chrono::seconds(2), std::chrono::seconds(2)};
};

}  // namespace kivo::desktopui
