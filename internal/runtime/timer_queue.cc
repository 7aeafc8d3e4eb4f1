#include "internal/runtime/timer_queue.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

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
  if (earliest) SetKernelTimer();
}

void TimerQueue::SetKernelTimer() {
  if (timer_fd_ < 0) return;
  itimerspec when{};
  if (!pending_.empty()) {
    // An all-zero value would disarm: a deadline at or before the clock's
    // epoch is due at once all the same.
    const auto ns = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             pending_.begin()->first.first).count());
    when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  // Cannot fail for a valid descriptor and value; a failure would leave
  // timers unfired, so it is not let pass quietly.
  if (::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &when, nullptr) != 0) {
    std::perror("timer queue: timerfd_settime");
    std::abort();
  }
}

std::shared_ptr<Timer> TimerQueue::Add(Duration d, std::function<void()> fn) {
  return AddAt(Now() + ClampWait(d), std::move(fn));
}

std::shared_ptr<Timer> TimerQueue::AddAt(Duration deadline, std::function<void()> fn) {
  auto e = std::make_shared<Entry>(std::move(fn));
  {
    base::MutexLock l(mu_);
    Arm(e, deadline);
  }
  return std::make_shared<Handle>(weak_from_this(), std::move(e));
}

bool TimerQueue::Stop(Entry& e) {
  base::MutexLock l(mu_);
  if (!e.key) return false;
  const bool earliest = pending_.begin()->first == *e.key;
  pending_.erase(*e.key);
  e.key.reset();
  if (earliest) SetKernelTimer();
  return true;
}

bool TimerQueue::Reset(const std::shared_ptr<Entry>& e, Duration d) {
  Duration deadline = Now() + ClampWait(d);
  base::MutexLock l(mu_);
  bool was_pending = e->key.has_value();
  bool was_earliest = false;
  if (was_pending) {
    was_earliest = pending_.begin()->first == *e->key;
    pending_.erase(*e->key);
  }
  Arm(e, deadline);
  // Moved later: the kernel timer follows whichever entry is now first.
  if (was_earliest && pending_.begin()->second != e) SetKernelTimer();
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
  SetKernelTimer();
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
  const int tfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  const int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (tfd < 0 || efd < 0) {
    // Without them no timer would ever fire: every timeout and deadline of
    // the program hangs on this loop.
    std::perror("timer queue: timerfd_create/eventfd");
    std::abort();
  }
  {
    base::MutexLock l(mu_);
    timer_fd_ = tfd;
    SetKernelTimer();  // whatever was armed before the loop came up
  }
  {
    // Gone before the descriptors close: a stop on another thread may be
    // writing to it still, and its destruction waits for that.
    std::stop_callback wake(stop, [efd] {
      const uint64_t one = 1;
      (void)!::write(efd, &one, sizeof one);
    });
    pollfd fds[2] = {{tfd, POLLIN, 0}, {efd, POLLIN, 0}};
    while (!stop.stop_requested()) {
      if (::poll(fds, 2, -1) < 0) continue;  // EINTR
      if (stop.stop_requested()) break;
      uint64_t expirations = 0;
      (void)!::read(tfd, &expirations, sizeof expirations);
      // Each due entry taken (it may have been stopped meanwhile) and run
      // unlocked; taking one sets the kernel timer to the next.
      while (auto due = PopDue(Now())) (*due->fn)();
    }
  }
  {
    base::MutexLock l(mu_);
    timer_fd_ = -1;
  }
  ::close(tfd);
  ::close(efd);
}

}  // namespace kivo::runtime::internal
