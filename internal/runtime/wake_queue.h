// WakeQueue: a BoundedQueue with one consumer that waits on it and on a
// Wake at once, so the consumer's run loop sleeps until an entry arrives,
// its own timeout passes, or something else it watches asks it to look
// again (Wake) - one wait for all three.
//
// Every push and every Wake posts the one Wake: they coalesce, and Pop
// takes whatever is pending, with or without an entry, so a wake that
// came with an entry does not end the next wait early as well. Close ends
// the current wait; entries still queued are popped as before, and pushes
// fail with kQueueClosed.
//
// Time is `clock`'s, so a test moves a FakeClock instead of sleeping.
// Ownership: the clock outlives the queue.
// Thread-safety: pushes, Wake, Close and closed from any thread; Pop from
// one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "internal/base/error.h"
#include "internal/runtime/bounded_queue.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/runtime/wake.h"

namespace kivo::runtime {

template <class T>
class WakeQueue {
 public:
  explicit WakeQueue(size_t capacity, Clock& clock = SystemClock()) : q_(capacity), clock_(clock) {}
  WakeQueue(const WakeQueue&) = delete;
  WakeQueue& operator=(const WakeQueue&) = delete;

  // Adds without waiting; kQueueFull or kQueueClosed when it cannot.
  Status TryPush(T v) {
    Status st = q_.TryPush(std::move(v));
    if (st) wake_.Post();
    return st;
  }

  // Adds, waiting for room until the context ends (its error) or the
  // queue closes (kQueueClosed).
  Status Push(const Context& ctx, T v) {
    Status st = q_.Push(ctx, std::move(v));
    if (st) wake_.Post();
    return st;
  }

  // The oldest entry; without one, waits at most `wait` for an entry, a
  // Wake or Close, and returns the entry that came, if any.
  std::optional<T> Pop(Duration wait) {
    if (std::optional<T> v = q_.TryPop()) {
      wake_.Take();
      return v;
    }
    if (!q_.closed() && wait > Duration::zero()) {
      wake_.Wait(Context::Background(), clock_, wait);
    } else {
      wake_.Take();
    }
    return q_.TryPop();
  }

  // Ends the current or the next wait of Pop early, without an entry.
  void Wake() { wake_.Post(); }

  void Close() {
    q_.Close();
    wake_.Post();
  }

  bool closed() const { return q_.closed(); }

 private:
  BoundedQueue<T> q_;
  runtime::Wake wake_;
  Clock& clock_;
};

}  // namespace kivo::runtime
