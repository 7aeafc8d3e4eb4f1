#include "plugin/rpc/deadline_clock.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/base/thread_name.h"

namespace kivo::rpc {
namespace {

using runtime::Duration;
using Steady = std::chrono::steady_clock;

// Timers longer than a century are a century long, so that now + d cannot
// overflow for callers meaning "forever".
Duration Clamp(Duration d) {
  constexpr Duration kForever = std::chrono::hours(24 * 365 * 100);
  return d > kForever ? kForever : d;
}

class LazyClock final : public runtime::Clock {
 public:
  LazyClock() {
    // Detached: the clock is never destroyed (see Instance), so the watcher cannot outlive it.
    std::thread([this] { base::NameThread("rpc-deadlines"); Run(); }).detach();
  }

  runtime::TimePoint Now() const override { return runtime::SystemClock().Now(); }

  std::shared_ptr<runtime::Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto e = std::make_shared<Entry>(std::move(fn));
    Steady::time_point at = Steady::now() + std::chrono::duration_cast<Steady::duration>(Clamp(d));
    {
      base::MutexLock l(mu_);
      ArmLocked(e, at);
    }
    return std::make_shared<Handle>(this, std::move(e));
  }

  uint64_t Wakeups() const {
    base::MutexLock l(mu_);
    return wakeups_;
  }
  bool Asleep() const {
    base::MutexLock l(mu_);
    return asleep_;
  }

 private:
  using Key = std::pair<Steady::time_point, uint64_t>;  // deadline, arming sequence
  struct Entry {
    explicit Entry(std::function<void()> f) : fn(std::make_shared<const std::function<void()>>(std::move(f))) {}
    const std::shared_ptr<const std::function<void()>> fn;
    std::optional<Key> key;  // where it sits in pending_ while armed; under the clock's mu_
  };

  class Handle final : public runtime::Timer {
   public:
    Handle(LazyClock* c, std::shared_ptr<Entry> e) : c_(c), e_(std::move(e)) {}
    bool Stop() override {
      base::MutexLock l(c_->mu_);
      if (!e_->key) return false;
      c_->pending_.erase(*e_->key);
      e_->key.reset();
      return true;
    }
    bool Reset(Duration d) override {
      Steady::time_point at = Steady::now() + std::chrono::duration_cast<Steady::duration>(Clamp(d));
      base::MutexLock l(c_->mu_);
      bool was = e_->key.has_value();
      if (was) c_->pending_.erase(*e_->key);
      c_->ArmLocked(e_, at);
      return was;
    }

   private:
    LazyClock* const c_;  // lives for the whole process
    const std::shared_ptr<Entry> e_;
  };

  void ArmLocked(const std::shared_ptr<Entry>& e, Steady::time_point at) REQUIRES(mu_) {
    Key k{at, next_seq_++};
    pending_.emplace(k, e);
    e->key = k;
    // The watcher re-reads the earliest deadline whenever it wakes; only
    // one before the time it waits for needs it awake now.
    if (at < wake_at_) {
      wake_at_ = at;
      ++wakeups_;
      cv_.Signal();
    }
  }

  [[noreturn]] void Run() {
    mu_.Lock();
    for (;;) {
      if (pending_.empty()) {
        wake_at_ = Steady::time_point::max();
        asleep_ = true;
        cv_.Wait(mu_);
        asleep_ = false;
        continue;
      }
      auto it = pending_.begin();
      Steady::time_point at = it->first.first;
      if (at > Steady::now()) {
        wake_at_ = at;
        asleep_ = true;
        cv_.WaitUntil(mu_, at);
        asleep_ = false;
        continue;
      }
      auto fn = it->second->fn;
      it->second->key.reset();
      pending_.erase(it);
      mu_.Unlock();
      (*fn)();
      mu_.Lock();
    }
  }

  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::map<Key, std::shared_ptr<Entry>> pending_ GUARDED_BY(mu_);
  uint64_t next_seq_ GUARDED_BY(mu_) = 1;
  // When the watcher wakes on its own next (max: only when signalled).
  Steady::time_point wake_at_ GUARDED_BY(mu_) = Steady::time_point::min();
  uint64_t wakeups_ GUARDED_BY(mu_) = 0;
  bool asleep_ GUARDED_BY(mu_) = false;
};

LazyClock& Instance() {
  // Never destroyed: contexts made on it may be stopped during static
  // destruction, and the watcher thread must not outlive it.
  static LazyClock* clock = new LazyClock();
  return *clock;
}

}  // namespace

runtime::Clock& DeadlineClock() { return Instance(); }

uint64_t DeadlineClockWakeups() { return Instance().Wakeups(); }

bool DeadlineClockAsleep() { return Instance().Asleep(); }

}  // namespace kivo::rpc
