#include "internal/runtime/wake.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

namespace kivo::runtime {
namespace {

using std::chrono::seconds;

TEST(Wake, PostsCoalesceAndAPendingReasonWinsOverEverythingElse) {
  FakeClock clock;
  Wake w;
  EXPECT_TRUE(w.Post("first"));
  EXPECT_FALSE(w.Post("second"));  // dropped: one is pending
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The context has ended and the time is past, yet the pending reason is
  // what the wait returns, taken.
  Wake::Woken got = w.Wait({&ctx}, clock, clock.Now() - seconds(1));
  EXPECT_EQ(got.by, Wake::Ended::kPosted);
  EXPECT_EQ(got.reason, "first");
  EXPECT_EQ(w.Take(), std::nullopt);
  EXPECT_TRUE(w.Post("third"));
  EXPECT_EQ(w.Take(), "third");
}

TEST(Wake, EndsOnTheClockOrOnAnyOfItsContexts) {
  struct Case {
    const char* name;
    int end;  // 0: the timer, 1: the first context, 2: the second, 3: a post
    Wake::Ended want;
  };
  for (const Case& c : {Case{"timer", 0, Wake::Ended::kTimer}, Case{"first context", 1, Wake::Ended::kDone},
                        Case{"second context", 2, Wake::Ended::kDone}, Case{"post", 3, Wake::Ended::kPosted}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Wake w;
    auto [a, cancel_a] = Context::WithCancel(Context::Background());
    auto [b, cancel_b] = Context::WithCancel(Context::Background());
    Wake::Woken got;
    std::thread waiter([&] { got = w.Wait({&a, &b}, clock, clock.Now() + seconds(5)); });
    while (clock.PendingTimers() == 0) std::this_thread::yield();
    switch (c.end) {
      case 0: clock.Advance(seconds(5)); break;
      case 1: cancel_a(); break;
      case 2: cancel_b(); break;
      default: w.Post("go"); break;
    }
    waiter.join();
    EXPECT_EQ(got.by, c.want);
    // Whatever ended it, the wait's timer is gone with it.
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
}

TEST(Wake, ATimeReachedBeforeTheTimerIsArmedStillEndsTheWait) {
  FakeClock clock;
  Wake w;
  // `until` is already past: the timer's own delay would count from now.
  EXPECT_EQ(w.Wait({}, clock, clock.Now()).by, Wake::Ended::kTimer);
  EXPECT_EQ(w.Wait(Context::Background(), clock, Duration::zero()).by, Wake::Ended::kTimer);
}

// A clock that moves on by a second between being read and arming a timer,
// as a test's clock does when another thread advances it meanwhile.
class MovingClock final : public Clock {
 public:
  TimePoint Now() const override { return fake.Now(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    fake.Advance(seconds(1));
    return fake.AfterFunc(d, std::move(fn));
  }
  std::shared_ptr<Timer> AtFunc(TimePoint at, std::function<void()> fn) override {
    fake.Advance(seconds(1));
    return fake.AtFunc(at, std::move(fn));
  }
  FakeClock fake;
};

TEST(Wake, ItsTimerIsArmedAtItsDeadlineWhateverTimeArmingTakes) {
  MovingClock clock;
  const TimePoint until = clock.Now() + seconds(5);
  Wake w;
  Wake::Woken got;
  std::thread waiter([&] { got = w.Wait({}, clock, until); });
  while (clock.fake.PendingTimers() == 0) std::this_thread::yield();
  EXPECT_EQ(clock.fake.Now() + *clock.fake.UntilNextTimer(), until);
  clock.fake.Set(until + seconds(1));  // a late timer would end it too
  waiter.join();
  EXPECT_EQ(got.by, Wake::Ended::kTimer);
}

}  // namespace
}  // namespace kivo::runtime
