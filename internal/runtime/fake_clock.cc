#include <atomic>

#include "internal/runtime/clock.h"
#include "internal/runtime/timer_queue.h"

namespace kivo::runtime {

// The fake time lives with the queue so that a Timer handle that outlives
// its FakeClock can still compute (and ignore) a Reset safely.
struct FakeClock::State final : internal::TimerQueue {
  explicit State(TimePoint start) : now(start.time_since_epoch()) {}
  Duration Now() const override { return now.load(); }
  std::atomic<Duration> now;
};

FakeClock::FakeClock(TimePoint start) : state_(std::make_shared<State>(start)) {}

FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() const {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(state_->Now()));
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  return state_->Add(d, std::move(fn));
}

std::shared_ptr<Timer> FakeClock::AtFunc(TimePoint at, std::function<void()> fn) {
  return state_->AddAt(at.time_since_epoch(), std::move(fn));
}

void FakeClock::Advance(Duration d) {
  Set(TimePoint(std::chrono::duration_cast<TimePoint::duration>(state_->Now() + d)));
}

void FakeClock::Set(TimePoint t) {
  const Duration target = t.time_since_epoch();
  // Each timer sees Now() equal to its own deadline while it runs, so a
  // callback that re-arms itself (or arms another timer) relative to Now()
  // is fired in this same call when the new deadline is still <= target.
  while (auto due = state_->PopDue(target)) {
    if (due->deadline > state_->now.load()) state_->now.store(due->deadline);
    (*due->fn)();
  }
  state_->now.store(target);
}

size_t FakeClock::PendingTimers() const { return state_->Pending(); }

std::optional<Duration> FakeClock::UntilNextTimer() const {
  const auto next = state_->NextDeadline();
  if (!next) return std::nullopt;
  return *next - state_->Now();
}

}  // namespace kivo::runtime
