// Clock: the seam through which Kivo reads time and schedules timers.
//
// Production code takes a `Clock&` (usually `SystemClock()`); tests pass a
// `FakeClock` and move time forward by hand, so nothing in a test sleeps to
// make a deadline or timer fire.
//
// Thread-safety: every Clock method may be called from any thread. Timer
// callbacks run on a clock-owned thread (SystemClock) or on the thread that
// calls FakeClock::Advance; they must not block for long.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kivo::runtime {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// A one-shot timer handle returned by Clock::AfterFunc. Destroying the handle
// does not stop the timer; call Stop.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the callback from running. Returns true when the timer was
  // pending (so the callback will not run), false when it had already fired
  // or been stopped.
  virtual bool Stop() = 0;
  // Re-arms the timer to fire `d` from now. Returns true when it was still
  // pending. The callback runs once per arming.
  virtual bool Reset(Duration d) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Unix milliseconds of Now(): the form every stored time takes.
  int64_t NowMs() const;
  // Runs `fn` once, `d` from now (at once when d <= 0, but never inline).
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
  // Runs `fn` once when the clock reaches `at`. Waiting for a deadline
  // through AfterFunc(at - Now()) reads the clock twice, once for the
  // duration and once to arm it, and lands late by whatever time passed
  // between the two; a fake clock moved on meanwhile shows it. The real
  // clock's time line is another, so it arms from now.
  virtual std::shared_ptr<Timer> AtFunc(TimePoint at, std::function<void()> fn) {
    return AfterFunc(at - Now(), std::move(fn));
  }
};

// The process-wide real clock. Its timers share one timer thread.
Clock& SystemClock();

// A manual clock for tests. Time moves only through Advance/Set, which fire
// due timers in deadline order on the calling thread; while a timer runs,
// Now() reads its deadline, so timers armed from a callback that fall due
// within the same Advance fire in it too. A timer armed with d <= 0 fires on
// the next Advance/Set (Advance(0) will do). Timers still pending when the
// FakeClock is destroyed never run; their handles then report "not pending".
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::milliseconds(1'700'000'000'000)));
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TimePoint Now() const override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  std::shared_ptr<Timer> AtFunc(TimePoint at, std::function<void()> fn) override;

  void Advance(Duration d);
  void Set(TimePoint t);
  // Number of armed timers: lets a test wait until code under test has
  // scheduled what it should before advancing time.
  size_t PendingTimers() const;
  // How long from Now() until the earliest armed timer is due; absent when
  // none is armed. Lets a test see which period code under test chose.
  std::optional<Duration> UntilNextTimer() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

int64_t ToUnixMs(TimePoint t);
TimePoint FromUnixMs(int64_t ms);

}  // namespace kivo::runtime
