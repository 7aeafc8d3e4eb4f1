// DeadlineClock: the system clock, with timers for deadlines that almost
// never fire.
//
// Every request served on a connection gets a context with the peer's time
// limit. On the system clock each such context would arm a timer, and
// because the timer queue is usually empty between calls, every arming
// wakes the timer thread only for the timer to be stopped a moment later.
// Here one watcher thread keeps the deadlines in order and is woken only
// when a new deadline comes before the time it already waits for; a later
// one (the common case: calls keep arriving with the same time limit) is
// just put in the ordered set, and stopping a timer never wakes anyone.
// The watcher wakes at the earliest deadline it knew of, fires what is
// due and waits again for the next one.
//
// Now() is the system clock's; deadlines follow the monotonic clock, as
// the system clock's timers do. Callbacks run on the watcher thread and
// must not block for long.
//
// Thread-safety: every method may be called from any thread; the clock
// lives for the whole process.
#pragma once

#include <cstdint>

#include "internal/runtime/clock.h"

namespace kivo::rpc {

runtime::Clock& DeadlineClock();

// How often an arming has woken the watcher so far (for tests).
uint64_t DeadlineClockWakeups();
// Whether the watcher is asleep, waiting for its next deadline or arming
// (for tests: while it is busy firing, an arming never needs to wake it).
bool DeadlineClockAsleep();

}  // namespace kivo::rpc
