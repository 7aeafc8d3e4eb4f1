#include "engine/relaysend/handoff_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace kivo::engine::relaysend {
namespace {

using std::chrono::milliseconds;

// A clock whose one timer has already fired when it is stopped: its
// callback is under way on "the clock's thread" (here: whenever the test
// runs it), as on a real clock whose timer fell due just as the wait ended.
class FiredClock final : public runtime::Clock {
 public:
  runtime::TimePoint Now() const override { return runtime::TimePoint{}; }
  std::shared_ptr<runtime::Timer> AfterFunc(runtime::Duration, std::function<void()> fn) override {
    std::lock_guard<std::mutex> g(mu_);
    fn_ = std::move(fn);
    return std::make_shared<Fired>(this);
  }
  bool Stopped() const { return stopped_.load(); }
  void RunCallback() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> g(mu_);
      fn = std::move(fn_);
    }
    fn();
  }

 private:
  struct Fired final : runtime::Timer {
    explicit Fired(FiredClock* c) : c(c) {}
    bool Stop() override {
      c->stopped_.store(true);
      return false;
    }
    bool Reset(runtime::Duration) override { return false; }
    FiredClock* c;
  };
  std::mutex mu_;
  std::function<void()> fn_;
  std::atomic<bool> stopped_{false};
};

// A wait ended by its event returns only once a time-limit callback that
// had already fired has returned: the callback pokes the waiting object,
// which its owner may free as soon as the wait returns.
TEST(WaitPrimitives, AWaitOutlivesItsFiredTimersCallback) {
  struct Case {
    const char* name;
    std::function<void(FiredClock&, EventSignal&, AckQueue<int>&)> wait;
    std::function<void(EventSignal&, AckQueue<int>&)> end;
  };
  const std::vector<Case> cases = {
      {"signal",
       [](FiredClock& c, EventSignal& s, AckQueue<int>&) {
         s.Wait(runtime::Context::Background(), c, 0, runtime::TimePoint{} + std::chrono::hours(1));
       },
       [](EventSignal& s, AckQueue<int>&) { s.Notify(); }},
      {"queue",
       [](FiredClock& c, EventSignal&, AckQueue<int>& q) {
         (void)q.Wait(runtime::Context::Background(), c, std::chrono::hours(1));
       },
       [](EventSignal&, AckQueue<int>& q) { q.Push(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FiredClock clock;
    EventSignal signal;
    AckQueue<int> queue;
    std::atomic<bool> returned{false};
    auto waiter = std::async(std::launch::async, [&] {
      c.wait(clock, signal, queue);
      returned.store(true);
    });
    // The wait is armed once its timer is; then its event ends it.
    while (!clock.Stopped()) {
      c.end(signal, queue);
      std::this_thread::sleep_for(milliseconds(1));
    }
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(returned.load()) << "the wait returned while its timer's callback was still to run";
    clock.RunCallback();
    waiter.get();
    EXPECT_TRUE(returned.load());
  }
}

// A manual clock that another thread moves on to the deadline just as the
// wait arms its timer: the timer then counts from the later time.
class JumpingClock final : public runtime::Clock {
 public:
  explicit JumpingClock(runtime::Duration jump) : jump_(jump) {}
  runtime::TimePoint Now() const override { return fake_.Now(); }
  std::shared_ptr<runtime::Timer> AfterFunc(runtime::Duration d, std::function<void()> fn) override {
    fake_.Advance(jump_);
    return fake_.AfterFunc(d, std::move(fn));
  }

 private:
  runtime::Duration jump_;
  mutable runtime::FakeClock fake_;
};

TEST(WaitPrimitives, AWaitEndsWhenTheClockPassesItsDeadlineAsItArms) {
  JumpingClock clock(std::chrono::seconds(3));
  EventSignal signal;
  const runtime::TimePoint deadline = clock.Now() + std::chrono::seconds(3);
  auto waiter = std::async(std::launch::async,
                           [&] { signal.Wait(runtime::Context::Background(), clock, 0, deadline); });
  const bool ended = waiter.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) signal.Notify();  // lets the stuck wait go before the test fails
  waiter.get();
  EXPECT_TRUE(ended) << "the wait missed its deadline and only an event ended it";
}

}  // namespace
}  // namespace kivo::engine::relaysend
