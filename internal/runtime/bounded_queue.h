// BoundedQueue: a FIFO with a fixed capacity between producers and consumers.
//
// Producers that must not wait use TryPush, which refuses at once when the
// queue is full (the caller counts, records or drops the entry). Producers
// that may wait use Push with a context. Close() wakes every waiter: pushes
// then fail, pops drain what is left and then report the queue closed.
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/context.h"

namespace kivo::runtime {

inline constexpr ErrorKind kQueueClosed{"queue closed"};
inline constexpr ErrorKind kQueueFull{"queue full"};

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds without waiting. Fails with kQueueFull or kQueueClosed.
  Status TryPush(T v) {
    base::MutexLock l(mu_);
    if (closed_) return Fail(kQueueClosed);
    if (items_.size() >= capacity_) return Fail(kQueueFull);
    items_.push_back(std::move(v));
    not_empty_.Signal();
    return Ok();
  }

  // Adds, waiting for room until the context ends or the queue closes.
  Status Push(const Context& ctx, T v) {
    {
      // Fast path: no callback registration when there is room already.
      base::MutexLock l(mu_);
      if (closed_) return Fail(kQueueClosed);
      if (auto err = ctx.Err()) return Fail(*err);
      if (items_.size() < capacity_) {
        items_.push_back(std::move(v));
        not_empty_.Signal();
        return Ok();
      }
    }
    // No wake-up is lost: the context's callback (registered before we lock)
    // takes mu_ to broadcast, so an end between our check and Wait waits for
    // us to sleep. A waiter that leaves on its context's error may have taken
    // a Signal meant for another, but the end that made it leave always
    // broadcasts too, so every other waiter re-checks the room.
    auto reg = ctx.OnDone([this] { WakeAll(); });
    base::MutexLock l(mu_);
    WaiterCount counted(waiters_);
    for (;;) {
      if (closed_) return Fail(kQueueClosed);
      if (auto err = ctx.Err()) return Fail(*err);
      if (items_.size() < capacity_) break;
      not_full_.Wait(mu_);
    }
    items_.push_back(std::move(v));
    not_empty_.Signal();
    return Ok();
  }

  std::optional<T> TryPop() {
    base::MutexLock l(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.Signal();
    return v;
  }

  // Takes the oldest entry, waiting until one arrives, the context ends
  // (its error) or the queue is closed and empty (kQueueClosed).
  Result<T> Pop(const Context& ctx) {
    if (auto v = TryPop()) return std::move(*v);
    auto reg = ctx.OnDone([this] { WakeAll(); });
    base::MutexLock l(mu_);
    WaiterCount counted(waiters_);
    for (;;) {
      if (!items_.empty()) break;
      if (closed_) return Fail(kQueueClosed);
      if (auto err = ctx.Err()) return Fail(*err);
      not_empty_.Wait(mu_);
    }
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.Signal();
    return v;
  }

  // Takes up to `max` entries without waiting, oldest first.
  std::deque<T> Drain(size_t max) {
    base::MutexLock l(mu_);
    std::deque<T> out;
    while (!items_.empty() && out.size() < max) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    if (!out.empty()) not_full_.SignalAll();
    return out;
  }

  void Close() {
    base::MutexLock l(mu_);
    closed_ = true;
    not_empty_.SignalAll();
    not_full_.SignalAll();
  }

  bool closed() const {
    base::MutexLock l(mu_);
    return closed_;
  }
  size_t size() const {
    base::MutexLock l(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }
  // Callers blocked in Push or Pop right now, so a test can wait until a
  // waiter observably waits instead of sleeping.
  size_t Waiters() const {
    base::MutexLock l(mu_);
    return waiters_;
  }

 private:
  // Counts one blocked caller for as long as it holds mu_ in Push or Pop.
  class WaiterCount {
   public:
    explicit WaiterCount(size_t& n) : n_(n) { ++n_; }
    ~WaiterCount() { --n_; }
    WaiterCount(const WaiterCount&) = delete;
    WaiterCount& operator=(const WaiterCount&) = delete;

   private:
    size_t& n_;
  };

  void WakeAll() {
    base::MutexLock l(mu_);
    not_empty_.SignalAll();
    not_full_.SignalAll();
  }

  const size_t capacity_;
  mutable base::Mutex mu_;
  base::CondVar not_empty_;
  base::CondVar not_full_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  size_t waiters_ GUARDED_BY(mu_) = 0;
};

}  // namespace kivo::runtime
