// Wake: a one-slot signal queue with a reason, and the wait of a relay
// task on it.
//
// Post never waits: when a reason is already pending the new one is
// dropped, so wakes coalesce (the mailbox scanner polls once for a burst of
// reasons, an assembly re-checks its state once for a burst of chunks).
// Wait returns the pending reason, or that the timer given to it ran out
// on the clock, or that the context ended - whichever comes first. Timers
// run on the runtime clock, so tests move time with a FakeClock instead of
// sleeping.
//
// Ownership: shared (tasks, wakers and the coordinator's maps hold it).
// Thread-safety: every method may be called from any thread; one task
// waits at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::engine::relay {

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
  // `timeout` nullopt: no timer.
  Woken Wait(const runtime::Context& ctx, runtime::Clock& clock, std::optional<runtime::Duration> timeout);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace kivo::engine::relay
