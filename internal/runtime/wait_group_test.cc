#include "internal/runtime/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/runtime/signal.h"

namespace kivo::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(WaitGroup, WaitsForEveryTask) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(Duration::zero()));  // nothing in flight
  std::atomic<int> finished{0};
  Signal release;
  std::vector<std::jthread> ts;
  wg.Add(8);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      release.Wait();
      finished.fetch_add(1);
      wg.Done();
    });
  }
  std::atomic<bool> returned{false};
  std::jthread waiter([&] {
    wg.Wait();
    returned.store(true);
  });
  // The tasks end only once the waiter observably waits, so the wake-up
  // path is what lets it return.
  while (wg.Waiters() == 0) std::this_thread::yield();
  EXPECT_FALSE(returned.load());
  release.Fire();
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(wg.Count(), 0);
}

TEST(WaitGroup, WaitForTimesOutWhileTasksRun) {
  WaitGroup wg;
  wg.Add();
  EXPECT_FALSE(wg.WaitFor(milliseconds(2)));
  EXPECT_EQ(wg.Count(), 1);
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(seconds(1)));
}

TEST(WaitGroupDeathTest, DoneWithoutAddAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests leave the timer thread running
  WaitGroup wg;
  EXPECT_DEATH(wg.Done(), "negative");
}

}  // namespace
}  // namespace kivo::runtime
