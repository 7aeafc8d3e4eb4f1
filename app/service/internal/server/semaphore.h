// Semaphore: a counting semaphore taken without waiting. Request limits
// refuse at once (429) instead of queueing; the holder gives its token back
// when its handler returns.
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <atomic>

namespace kivo::server {

class Semaphore {
 public:
  explicit Semaphore(int tokens) : free_(tokens) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  bool TryAcquire() {
    int n = free_.load(std::memory_order_relaxed);
    while (n > 0) {
      if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void Release() { free_.fetch_add(1, std::memory_order_release); }
  int Free() const { return free_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> free_;
};

// Holds one token for a scope.
class SemaphoreToken {
 public:
  explicit SemaphoreToken(Semaphore& s) : s_(s), held_(s.TryAcquire()) {}
  ~SemaphoreToken() {
    if (held_) s_.Release();
  }
  SemaphoreToken(const SemaphoreToken&) = delete;
  SemaphoreToken& operator=(const SemaphoreToken&) = delete;
  explicit operator bool() const { return held_; }
  // Gives the token back before the scope ends (once; the end of the scope
  // then gives nothing back).
  void Release() {
    if (held_) s_.Release();
    held_ = false;
  }

 private:
  Semaphore& s_;
  bool held_;
};

}  // namespace kivo::server
