#include "internal/runtime/clock.h"

#include <mutex>
#include <thread>

#include "internal/base/thread_name.h"
#include "internal/runtime/timer_queue.h"

namespace kivo::runtime {

int64_t ToUnixMs(TimePoint t) {
  // floor, not truncation: times before 1970 still map to the millisecond
  // that contains them.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint FromUnixMs(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

int64_t Clock::NowMs() const { return ToUnixMs(Now()); }

namespace {

// Timer deadlines follow the monotonic clock, so a wall-clock step (NTP,
// suspend/resume adjustments, the user changing the time) neither fires
// timers early nor holds them back.
class SteadyQueue final : public internal::TimerQueue {
 public:
  Duration Now() const override { return std::chrono::steady_clock::now().time_since_epoch(); }
};

// The timer thread starts with the first timer: most runs of a short
// program (`kivo help`, `kivo status`) read the clock and a background
// context but never arm one, and should not pay for a thread they never use.
class RealClock final : public Clock {
 public:
  RealClock() : queue_(std::make_shared<SteadyQueue>()) {}

  TimePoint Now() const override { return std::chrono::system_clock::now(); }

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    std::call_once(started_, [this] {
      thread_ = std::jthread([q = queue_](std::stop_token st) {
        base::NameThread("clock-timers");
        q->RunLoop(st);
      });
    });
    return queue_->Add(d, std::move(fn));
  }

 private:
  std::shared_ptr<SteadyQueue> queue_;
  std::once_flag started_;
  std::jthread thread_;
};

}  // namespace

Clock& SystemClock() {
  // Never destroyed: objects torn down during static destruction may still
  // stop or arm timers, and the timer thread must not outlive its queue.
  static RealClock* clock = new RealClock();
  return *clock;
}

}  // namespace kivo::runtime
