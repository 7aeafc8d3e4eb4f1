#include "internal/runtime/debounce.h"

namespace kivo::runtime {

Debouncer::Debouncer(Clock& clock, Duration delay, std::function<void()> action)
    : clock_(clock), delay_(delay), shared_(std::make_shared<Shared>()) {
  shared_->action = std::move(action);
}

void Debouncer::Touch() {
  {
    base::MutexLock l(shared_->mu);
    if (shared_->stopped) return;
  }
  base::MutexLock l(mu_);
  // Re-arming moves a pending run later and arms a fired timer again.
  if (timer_) {
    timer_->Reset(delay_);
    return;
  }
  std::weak_ptr<Shared> weak = shared_;
  timer_ = clock_.AfterFunc(delay_, [weak] {
    auto s = weak.lock();
    if (!s) return;
    {
      base::MutexLock l(s->mu);
      if (s->stopped) return;
    }
    base::MutexLock run(s->run_mu);
    s->action();
  });
}

void Debouncer::Stop() {
  {
    base::MutexLock l(shared_->mu);
    shared_->stopped = true;
  }
  {
    base::MutexLock l(mu_);
    if (timer_) timer_->Stop();
  }
  // A run in progress finishes before Stop returns, so what the action
  // touches may go away afterwards.
  base::MutexLock run(shared_->run_mu);
}

}  // namespace kivo::runtime
