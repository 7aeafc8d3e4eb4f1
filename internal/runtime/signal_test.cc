/*
 * Exercises the one-shot event with real threads: blocked waiters released together, a wait ended
 * by a context's deadline, and racing firers. Threads that bump a counter are joined when their
 * scope closes, so the totals read afterwards are final.
 */
#include "internal/runtime/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kivo::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Signal, FiresOnceForEveryWaiter) {
  Signal s;
  EXPECT_FALSE(s.Fired());
  EXPECT_FALSE(s.WaitFor(milliseconds(1)));
  std::atomic<int> woke{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i)
      waiters.emplace_back([&] {
        s.Wait();
        woke.fetch_add(1);
      });
    while (s.Waiters() < 4) std::this_thread::yield();
    // All four threads are counted as waiting by now, so this single call has to wake every one.
    EXPECT_TRUE(s.Fire());
    EXPECT_FALSE(s.Fire());
  }
  EXPECT_EQ(woke.load(), 4);
  EXPECT_TRUE(s.WaitFor(Duration::zero()));  // future waiters see it too
  EXPECT_TRUE(s.Wait(Context::Background()));
}

TEST(Signal, WaitWithContext) {
  FakeClock clock;
  Signal s;
  auto [ctx, cancel] = Context::WithTimeout(Context::BackgroundWithClock(clock), seconds(1));
  Status st;
  std::jthread waiter([&] { st = s.Wait(ctx); });
  while (s.Waiters() == 0) std::this_thread::yield();
  // Fake time moves only here, which brings the deadline without a real second passing.
  clock.Advance(seconds(1));
  waiter.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kDeadlineExceeded));

  // Fired wins over an ended context.
  s.Fire();
  // Wait tests fired_ before ctx.Err(), hence Ok.
  EXPECT_TRUE(s.Wait(ctx));
}

TEST(Signal, ExactlyOneFirerUnderContention) {
  for (int round = 0; round < 50; ++round) {
    Signal s;
    std::atomic<int> winners{0};
    {
      std::vector<std::jthread> ts;
      for (int i = 0; i < 4; ++i) ts.emplace_back([&] { winners.fetch_add(s.Fire() ? 1 : 0); });
    }
    EXPECT_EQ(winners.load(), 1);
  }
}

}  // namespace
}  // namespace kivo::runtime
