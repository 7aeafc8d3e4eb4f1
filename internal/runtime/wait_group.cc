/*
 * Keeps a count under one mutex and wakes all waiters when a change leaves it at zero; waits
 * recheck the count, so a stray wake-up does not end them.
 */
#include "internal/runtime/wait_group.h"

#include <cstdio>
#include <cstdlib>

#include "internal/runtime/timer_queue.h"

namespace kivo::runtime {

void WaitGroup::Add(int64_t n) {
  base::MutexLock l(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fputs("kivo: WaitGroup count went negative\n", stderr);
    std::abort();
  }
  if (count_ == 0) cv_.SignalAll();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  base::MutexLock l(mu_);
  ++waiters_;
  while (count_ != 0) cv_.Wait(mu_);
  --waiters_;
}

bool WaitGroup::WaitFor(Duration d) {
  // Fixed once, so repeated wake-ups do not extend the wait.
  const auto until = std::chrono::steady_clock::now() + internal::ClampWait(d);
  base::MutexLock l(mu_);
  ++waiters_;
  // Zero is tested before the time, so an expired wait still returns true.
  while (count_ != 0) {
    if (std::chrono::steady_clock::now() >= until) {
      --waiters_;
      return false;
    }
    cv_.WaitUntil(mu_, until);
  }
  --waiters_;
  return true;
}

int64_t WaitGroup::Count() const {
  base::MutexLock l(mu_);
  return count_;
}

size_t WaitGroup::Waiters() const {
  base::MutexLock l(mu_);
  return waiters_;
}

}  // namespace kivo::runtime
