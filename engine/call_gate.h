// The engine's two hand-made locks: the hold that the call gate gives out,
// and the runtime-state slot.
//
// CallHold is one operation's shared hold on the engine's call lock: every
// public operation keeps one for its whole run, and closing takes the lock
// exclusively, so nothing ever runs against closed resources. It is moved
// out of Engine::enter, which the thread-safety analysis cannot follow, so
// the hold itself is not annotated; the lock it holds is.
//
// CtlSlot is a one-token lock whose acquisition gives up when a context
// ends: runtime-state changes run one at a time without holding the main
// mutex while a run starts or stops.
//
// Thread-safety: a CallHold belongs to the operation that entered; CtlSlot
// may be used from any thread.
#pragma once

#include <utility>

#include "internal/base/mutex.h"
#include "internal/runtime/context.h"

namespace kivo::engine {

class CallHold {
 public:
  CallHold() = default;
  explicit CallHold(base::SharedMutex* mu) : mu_(mu) {}
  CallHold(CallHold&& o) noexcept : mu_(std::exchange(o.mu_, nullptr)) {}
  CallHold& operator=(CallHold&& o) noexcept {
    if (this != &o) {
      Release();
      mu_ = std::exchange(o.mu_, nullptr);
    }
    return *this;
  }
  CallHold(const CallHold&) = delete;
  CallHold& operator=(const CallHold&) = delete;
  ~CallHold() { Release(); }
  void Release() NO_THREAD_SAFETY_ANALYSIS {
    if (mu_ != nullptr) std::exchange(mu_, nullptr)->UnlockShared();
  }

 private:
  base::SharedMutex* mu_ = nullptr;
};

class CAPABILITY("ctl") CtlSlot {
 public:
  CtlSlot() = default;
  CtlSlot(const CtlSlot&) = delete;
  CtlSlot& operator=(const CtlSlot&) = delete;

  // Takes the token, waiting while another holder has it; false when `ctx`
  // ended first (the token is then not held).
  bool Acquire(const runtime::Context& ctx) TRY_ACQUIRE(true) {
    auto wake = ctx.OnDone([this] {
      base::MutexLock l(mu_);
      cv_.SignalAll();
    });
    base::MutexLock l(mu_);
    while (held_) {
      if (ctx.Done()) return false;
      cv_.Wait(mu_);
    }
    if (ctx.Done()) return false;
    held_ = true;
    return true;
  }
  void Release() RELEASE() {
    base::MutexLock l(mu_);
    held_ = false;
    cv_.SignalAll();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool held_ GUARDED_BY(mu_) = false;
};

}  // namespace kivo::engine
