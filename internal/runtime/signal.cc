#include "internal/runtime/signal.h"

#include "internal/runtime/timer_queue.h"

namespace kivo::runtime {

bool Signal::Fire() {
  base::MutexLock l(mu_);
  if (fired_) return false;
  fired_ = true;
  cv_.SignalAll();
  return true;
}

bool Signal::Fired() const {
  base::MutexLock l(mu_);
  return fired_;
}

void Signal::Wait() {
  base::MutexLock l(mu_);
  ++waiters_;
  while (!fired_) cv_.Wait(mu_);
  --waiters_;
}

bool Signal::WaitFor(Duration d) {
  const auto until = std::chrono::steady_clock::now() + internal::ClampWait(d);
  base::MutexLock l(mu_);
  ++waiters_;
  while (!fired_) {
    if (std::chrono::steady_clock::now() >= until) {
      --waiters_;
      return false;
    }
    cv_.WaitUntil(mu_, until);
  }
  --waiters_;
  return true;
}

Status Signal::Wait(const Context& ctx) {
  // The wake-up takes mu_ before signalling, so a context that ends between
  // our check and cv_.Wait cannot slip past: it waits for us to sleep.
  auto reg = ctx.OnDone([this] {
    base::MutexLock l(mu_);
    cv_.SignalAll();
  });
  base::MutexLock l(mu_);
  ++waiters_;
  Status st = Ok();
  for (;;) {
    if (fired_) break;
    if (auto err = ctx.Err()) {
      st = Fail(*err);
      break;
    }
    cv_.Wait(mu_);
  }
  --waiters_;
  return st;
}

size_t Signal::Waiters() const {
  base::MutexLock l(mu_);
  return waiters_;
}

}  // namespace kivo::runtime
