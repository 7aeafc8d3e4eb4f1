#include "internal/runtime/wake.h"

#include <vector>

#include "internal/base/mutex.h"

namespace kivo::runtime {

struct Wake::State {
  base::Mutex mu;
  base::CondVar cv;
  std::optional<std::string> pending GUARDED_BY(mu);
  uint64_t wait_gen GUARDED_BY(mu) = 0;
  bool timer_fired GUARDED_BY(mu) = false;
  bool ctx_done GUARDED_BY(mu) = false;
};

Wake::Wake() : s_(std::make_shared<State>()) {}

bool Wake::Post(std::string reason) {
  {
    base::MutexLock l(s_->mu);
    if (s_->pending) return false;
    s_->pending = std::move(reason);
  }
  s_->cv.SignalAll();
  return true;
}

std::optional<std::string> Wake::Take() {
  base::MutexLock l(s_->mu);
  return std::exchange(s_->pending, std::nullopt);
}

Wake::Woken Wake::Wait(std::initializer_list<const Context*> ctxs, Clock& clock, std::optional<TimePoint> until) {
  auto any_done = [&] {
    for (const Context* c : ctxs) {
      if (c->Done()) return true;
    }
    return false;
  };
  uint64_t gen = 0;
  {
    base::MutexLock l(s_->mu);
    if (s_->pending) return {Ended::kPosted, *std::exchange(s_->pending, std::nullopt)};
    gen = ++s_->wait_gen;
    s_->timer_fired = false;
    s_->ctx_done = false;
  }
  // The callbacks hold the state, not the Wake, and name the wait they
  // belong to, so a timer that fires late wakes no later wait.
  std::weak_ptr<State> weak = s_;
  auto poke = [weak, gen](bool timer) {
    auto s = weak.lock();
    if (!s) return;
    {
      base::MutexLock l(s->mu);
      if (s->wait_gen != gen) return;
      (timer ? s->timer_fired : s->ctx_done) = true;
    }
    s->cv.SignalAll();
  };
  std::shared_ptr<Timer> timer;
  if (until) timer = clock.AtFunc(*until, [poke] { poke(true); });
  std::vector<Context::Registration> regs;
  regs.reserve(ctxs.size());
  for (const Context* c : ctxs) regs.push_back(c->OnDone([poke] { poke(false); }));
  Woken out;
  {
    base::MutexLock l(s_->mu);
    // Time may have passed `until` before the timer was armed (a clock
    // other than the fake one arms from its own now): the clock is read
    // again.
    while (!s_->pending && !s_->timer_fired && !s_->ctx_done && !any_done() && !(until && clock.Now() >= *until))
      s_->cv.Wait(s_->mu);
    if (s_->pending) {
      out = {Ended::kPosted, *std::exchange(s_->pending, std::nullopt)};
    } else if (s_->ctx_done || any_done()) {
      out = {Ended::kDone, {}};
    } else {
      out = {Ended::kTimer, {}};
    }
    ++s_->wait_gen;
  }
  if (timer) (void)timer->Stop();
  return out;
}

Wake::Woken Wake::Wait(const Context& ctx, Clock& clock, std::optional<Duration> timeout) {
  std::optional<TimePoint> until;
  if (timeout) until = clock.Now() + *timeout;
  return Wait({&ctx}, clock, until);
}

}  // namespace kivo::runtime
