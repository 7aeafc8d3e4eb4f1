// TimerQueue: the pending timers of one clock, ordered by deadline.
//
// Internal to the runtime package: SystemClock and FakeClock both keep their
// timers here and differ only in how time is read (Now) and who fires due
// entries (a timer thread, or FakeClock::Advance on the caller's thread).
// Deadlines are nanosecond offsets on the owning clock's own time line.
//
// Ownership: always held by std::shared_ptr; Timer handles keep a weak
// reference, so a handle outliving its clock just reports "not pending".
// Thread-safety: all methods may be called from any thread. Callbacks always
// run with no queue lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"

namespace kivo::runtime::internal {

// Waits and timers longer than this are treated as this long, so that
// "now + d" cannot overflow for callers that pass Duration::max() to mean
// "forever" (a century is forever for a clipboard service).
inline Duration ClampWait(Duration d) {
  constexpr Duration kForever = std::chrono::hours(24 * 365 * 100);
  return d > kForever ? kForever : d;
}

class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  TimerQueue() = default;
  virtual ~TimerQueue() = default;
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Current position on this queue's time line.
  virtual Duration Now() const = 0;

  // Arms a new timer `d` from Now().
  std::shared_ptr<Timer> Add(Duration d, std::function<void()> fn) EXCLUDES(mu_);
  // Arms a new timer at `deadline` on this queue's time line.
  std::shared_ptr<Timer> AddAt(Duration deadline, std::function<void()> fn) EXCLUDES(mu_);

  // One due timer taken off the queue: run `fn` outside any lock.
  struct Due {
    Duration deadline;
    std::shared_ptr<const std::function<void()>> fn;
  };
  // Removes the earliest timer whose deadline is <= `limit`.
  std::optional<Due> PopDue(Duration limit) EXCLUDES(mu_);

  size_t Pending() const EXCLUDES(mu_);
  // Deadline of the earliest armed timer; absent when none is armed.
  std::optional<Duration> NextDeadline() const EXCLUDES(mu_);

  // Fires timers as Now() reaches their deadlines until `stop` is requested.
  // Now() must be steady_clock's time since its epoch (see SystemClock).
  // The loop sleeps on a kernel timer that the arming and stopping threads
  // move themselves, so it wakes only when a timer is due: a timer stopped
  // or moved later before its deadline costs the loop no wake-up at all.
  void RunLoop(std::stop_token stop) EXCLUDES(mu_);

 private:
  struct Entry;
  class Handle;
  using Key = std::pair<Duration, uint64_t>;  // deadline, arming sequence

  bool Stop(Entry& e) EXCLUDES(mu_);
  bool Reset(const std::shared_ptr<Entry>& e, Duration d) EXCLUDES(mu_);
  void Arm(const std::shared_ptr<Entry>& e, Duration deadline) REQUIRES(mu_);
  // Sets the loop's kernel timer to the earliest deadline (disarmed when
  // none is pending); nothing before RunLoop opens it.
  void SetKernelTimer() REQUIRES(mu_);

  mutable base::Mutex mu_;
  int timer_fd_ GUARDED_BY(mu_) = -1;
  uint64_t next_seq_ GUARDED_BY(mu_) = 1;
  std::map<Key, std::shared_ptr<Entry>> pending_ GUARDED_BY(mu_);
};

}  // namespace kivo::runtime::internal
