// Wake: a one-slot signal with a reason, and a wait on it, the clock and
// any number of contexts at once.
//
// Post never waits: when a reason is already pending the new one is
// dropped, so wakes coalesce (a scanner polls once for a burst of reasons,
// a writer flushes once for a burst of queued messages). Wait returns the
// pending reason (taken), or that the clock reached the time given to it,
// or that a context ended - whichever comes first, a pending reason before
// the others. Time is the runtime clock's, so tests move it with a
// FakeClock instead of sleeping.
//
// Ownership: a Wake may be shared (its callbacks hold its state, not the
// Wake, so a timer that fires after the Wake is gone does nothing).
// Thread-safety: every method may be called from any thread; one thread
// waits at a time.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::runtime {

class Wake {
 public:
  Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // True when the reason was queued, false when one was already pending.
  bool Post(std::string reason = {});
  // The pending reason, taken.
  std::optional<std::string> Take();

  enum class Ended { kPosted, kTimer, kDone };
  struct Woken {
    Ended by = Ended::kDone;
    std::string reason;  // with kPosted
  };
  // `until` nullopt: no timer.
  Woken Wait(std::initializer_list<const Context*> ctxs, Clock& clock, std::optional<TimePoint> until = std::nullopt);
  // `timeout` nullopt: no timer.
  Woken Wait(const Context& ctx, Clock& clock, std::optional<Duration> timeout);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace kivo::runtime
