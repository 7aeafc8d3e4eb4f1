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

 private:
  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool fired_ GUARDED_BY(mu_) = false;
};

}  // namespace kivo::runtime
