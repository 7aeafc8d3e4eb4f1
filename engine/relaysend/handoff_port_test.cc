#include "engine/relaysend/handoff_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/base_testutil_test.h"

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
    armed_.store(true);
    return std::make_shared<Fired>(this);
  }
  bool Armed() const { return armed_.load(); }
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
  std::atomic<bool> armed_{false};
  std::atomic<bool> stopped_{false};
};

// A queue's wait ended by its item returns only once a time-limit callback
// that had already fired has returned: the callback pokes the queue, which
// its owner may free as soon as the wait returns.
TEST(WaitPrimitives, AWaitOutlivesItsFiredTimersCallback) {
  FiredClock clock;
  AckQueue<int> queue;
  std::atomic<bool> returned{false};
  auto waiter = std::async(std::launch::async, [&] {
    (void)queue.Wait(runtime::Context::Background(), clock, std::chrono::hours(1));
    returned.store(true);
  });
  // The wait is armed once its timer is; then its item ends it.
  while (!clock.Stopped()) {
    queue.Push(1);
    std::this_thread::sleep_for(milliseconds(1));
  }
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(returned.load()) << "the wait returned while its timer's callback was still to run";
  clock.RunCallback();
  waiter.get();
  EXPECT_TRUE(returned.load());
}

// The loops' wake, ended by a queue it listens to, may be freed while the
// timer callback of that wait is still to run: the late callback then
// touches nothing of it (the sanitizers would say so).
TEST(WaitPrimitives, AWakeFreedBeforeItsFiredTimersCallbackRuns) {
  FiredClock clock;
  auto wake = std::make_shared<runtime::Wake>();
  AckQueue<int> queue;
  queue.Listen(wake);
  (void)wake->Take();  // Listen's own post
  auto waiter = std::async(std::launch::async, [&] {
    const runtime::Context bg = runtime::Context::Background();
    return wake->Wait({&bg}, clock, runtime::TimePoint{} + std::chrono::hours(1)).by;
  });
  // Once the wait armed its timer, a push ends it.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return clock.Armed(); }, std::chrono::seconds(60)));
  queue.Push(1);
  EXPECT_EQ(waiter.get(), runtime::Wake::Ended::kPosted);
  EXPECT_TRUE(clock.Stopped());
  queue.Listen(nullptr);
  wake.reset();
  clock.RunCallback();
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
  runtime::Wake signal;
  const runtime::TimePoint deadline = clock.Now() + std::chrono::seconds(3);
  auto waiter = std::async(std::launch::async, [&] {
    const runtime::Context bg = runtime::Context::Background();
    (void)signal.Wait({&bg}, clock, deadline);
  });
  const bool ended = waiter.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) signal.Post();  // lets the stuck wait go before the test fails
  waiter.get();
  EXPECT_TRUE(ended) << "the wait missed its deadline and only an event ended it";
}

}  // namespace
}  // namespace kivo::engine::relaysend
