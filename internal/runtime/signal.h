// Signal: a one-shot event. Fire() once; every waiter, present and future,
// sees it fired. Firing again has no effect.
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::runtime {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Returns true for the call that fired it, false when already fired.
  bool Fire();
  bool Fired() const;
  void Wait();
  // True when fired, false when `d` passed first.
  bool WaitFor(Duration d);
  // Waits for the signal or the context's end; Ok when fired, the
  // context's error otherwise.
  Status Wait(const Context& ctx);

  // Threads blocked in a Wait right now. Lets a test wait until a waiter
  // observably waits instead of sleeping and hoping it does.
  size_t Waiters() const;

 private:
  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool fired_ GUARDED_BY(mu_) = false;
  size_t waiters_ GUARDED_BY(mu_) = 0;
};

}  // namespace kivo::runtime
