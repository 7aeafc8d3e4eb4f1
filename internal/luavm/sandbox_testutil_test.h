// Clocks for sandbox tests: a call's deadline and the compile limit read
// the clock seam, so a test chooses whether time matters at all.
//
// A test of a budget that counts work (steps, native units, bytes,
// allocations) or of an ordinary result runs on a clock that stands still:
// with the real clock, a loaded machine can pass the 200 ms deadline before
// the budget under test trips, or before a correct script ends. A test of a
// deadline moves time itself, so the order of events is the test's own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "internal/luavm/sandbox.h"
#include "internal/runtime/clock.h"

namespace kivo::luavm::testing {

// `l` with a clock that never moves: no deadline and no compile limit can
// be reached, so only the counted budgets end a call.
inline Limits StandingLimits(Limits l = {}) {
  static runtime::FakeClock standing;
  l.clock = &standing;
  return l;
}

// A clock that moves forward by `step` every time it is read, so that a
// call's deadline passes after a known number of budget polls.
class SteppingClock final : public runtime::Clock {
 public:
  explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
  runtime::TimePoint Now() const override {
    now_ += step_;
    return now_;
  }
  std::shared_ptr<runtime::Timer> AfterFunc(runtime::Duration, std::function<void()>) override {
    return nullptr;
  }

 private:
  std::chrono::milliseconds step_;
  mutable runtime::TimePoint now_{std::chrono::hours(1)};
};

}  // namespace kivo::luavm::testing
