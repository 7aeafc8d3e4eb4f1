#include "internal/runtime/timer_queue.h"

#include <chrono>

namespace kivo::runtime::internal {

struct TimerQueue::Entry {
  explicit Entry(std::function<void()> f) : fn(std::make_shared<const std::function<void()>>(std::move(f))) {}
  const std::shared_ptr<const std::function<void()>> fn;
  // Where the entry sits in pending_ while armed. Read and written only with
  // the owning queue's mu_ held (the analysis cannot name that mutex here).
  std::optional<Key> key;
};

class TimerQueue::Handle final : public Timer {
 public:
  Handle(std::weak_ptr<TimerQueue> q, std::shared_ptr<Entry> e) : q_(std::move(q)), e_(std::move(e)) {}
  bool Stop() override {
    auto q = q_.lock();
    return q && q->Stop(*e_);
  }
  bool Reset(Duration d) override {
    auto q = q_.lock();
    return q && q->Reset(e_, d);
  }

 private:
  const std::weak_ptr<TimerQueue> q_;
  const std::shared_ptr<Entry> e_;
};

void TimerQueue::Arm(const std::shared_ptr<Entry>& e, Duration deadline) {
  Key k{deadline, next_seq_++};
  bool earliest = pending_.empty() || k < pending_.begin()->first;
  pending_.emplace(k, e);
  e->key = k;
  if (earliest) changed_.SignalAll();
}

std::shared_ptr<Timer> TimerQueue::Add(Duration d, std::function<void()> fn) {
  auto e = std::make_shared<Entry>(std::move(fn));
  Duration deadline = Now() + ClampWait(d);
  {
    base::MutexLock l(mu_);
    Arm(e, deadline);
  }
  return std::make_shared<Handle>(weak_from_this(), std::move(e));
}

bool TimerQueue::Stop(Entry& e) {
  base::MutexLock l(mu_);
  if (!e.key) return false;
  pending_.erase(*e.key);
  e.key.reset();
  return true;
}

bool TimerQueue::Reset(const std::shared_ptr<Entry>& e, Duration d) {
  Duration deadline = Now() + ClampWait(d);
  base::MutexLock l(mu_);
  bool was_pending = e->key.has_value();
  if (was_pending) pending_.erase(*e->key);
  Arm(e, deadline);
  return was_pending;
}

std::optional<TimerQueue::Due> TimerQueue::PopDue(Duration limit) {
  base::MutexLock l(mu_);
  if (pending_.empty()) return std::nullopt;
  auto it = pending_.begin();
  if (it->first.first > limit) return std::nullopt;
  Due due{it->first.first, it->second->fn};
  it->second->key.reset();
  pending_.erase(it);
  return due;
}

size_t TimerQueue::Pending() const {
  base::MutexLock l(mu_);
  return pending_.size();
}

std::optional<Duration> TimerQueue::NextDeadline() const {
  base::MutexLock l(mu_);
  if (pending_.empty()) return std::nullopt;
  return pending_.begin()->first.first;
}

void TimerQueue::RunLoop(std::stop_token stop) {
  std::stop_callback wake(stop, [this] {
    base::MutexLock l(mu_);
    changed_.SignalAll();
  });
  for (;;) {
    std::optional<Duration> next;
    {
      base::MutexLock l(mu_);
      if (stop.stop_requested()) return;
      if (!pending_.empty()) next = pending_.begin()->first.first;
      if (!next) {
        changed_.Wait(mu_);
        continue;
      }
      if (*next > Now()) {
        changed_.WaitUntil(mu_, std::chrono::steady_clock::time_point(
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(*next)));
        continue;
      }
    }
    // Due: take it (it may have been stopped meanwhile) and run it unlocked.
    if (auto due = PopDue(Now())) (*due->fn)();
  }
}

}  // namespace kivo::runtime::internal
