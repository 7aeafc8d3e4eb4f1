// Debouncer: runs an action once, a fixed delay after the last of a burst
// of touches. Touching again while the delay runs moves the run later.
//
// Time comes from the clock seam, so tests drive it with a FakeClock.
// Thread-safety: Touch and Stop may be called from any thread; the action
// runs on the clock's timer thread and never twice at once.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"

namespace kivo::runtime {

class Debouncer {
 public:
  Debouncer(Clock& clock, Duration delay, std::function<void()> action);
  ~Debouncer() { Stop(); }
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  void Touch();
  // No run begins afterwards; waits for a run in progress. Never call it
  // from the action.
  void Stop();

 private:
  struct Shared {
    base::Mutex mu;
    bool stopped GUARDED_BY(mu) = false;
    base::Mutex run_mu;  // one run at a time
    std::function<void()> action;
  };
  Clock& clock_;
  const Duration delay_;
  std::shared_ptr<Shared> shared_;
  base::Mutex mu_;
  std::shared_ptr<Timer> timer_ GUARDED_BY(mu_);
};

}  // namespace kivo::runtime
