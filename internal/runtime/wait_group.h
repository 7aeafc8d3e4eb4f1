// WaitGroup: counts tasks in flight so an owner can wait for all of them.
// Add before starting a task, Done when it ends, Wait for zero.
//
// Thread-safety: all methods may be called from any thread. Done without a
// matching Add is a programming error and aborts.
#pragma once

#include <cstdint>

#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"

namespace kivo::runtime {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t n = 1);
  void Done();
  void Wait();
  // True when the count reached zero, false when `d` passed first.
  bool WaitFor(Duration d);
  int64_t Count() const;
  // Threads blocked in Wait or WaitFor right now (for tests that must know
  // a waiter is waiting before they let the count reach zero).
  size_t Waiters() const;

 private:
  mutable base::Mutex mu_;
  base::CondVar cv_;
  int64_t count_ GUARDED_BY(mu_) = 0;
  size_t waiters_ GUARDED_BY(mu_) = 0;
};

}  // namespace kivo::runtime
