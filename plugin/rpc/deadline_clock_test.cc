#include "plugin/rpc/deadline_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/runtime/signal.h"

namespace kivo::rpc {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineClock, FiresInDeadlineOrderOnItsOwnThread) {
  base::Mutex mu;
  std::vector<int> order;
  std::thread::id where;
  runtime::Signal all;
  auto note = [&](int i) {
    return [&, i] {
      base::MutexLock l(mu);
      order.push_back(i);
      where = std::this_thread::get_id();
      if (order.size() == 3) all.Fire();
    };
  };
  // Armed latest first, so each arming is earlier than the one before.
  auto a = DeadlineClock().AfterFunc(40ms, note(3));
  auto b = DeadlineClock().AfterFunc(20ms, note(2));
  auto c = DeadlineClock().AfterFunc(0ms, note(1));
  ASSERT_TRUE(all.WaitFor(10s));
  base::MutexLock l(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_FALSE(a->Stop());
  EXPECT_LE(DeadlineClock().Now() - runtime::SystemClock().Now(), 1s);
}

// Only a deadline before the one the watcher waits for wakes it; later
// ones and stops never do. (This is what saves a thread wake-up per
// request.)
TEST(DeadlineClock, OnlyAnEarlierDeadlineWakesTheWatcher) {
  auto first = DeadlineClock().AfterFunc(1h, [] {});
  // Until the watcher sleeps again (it may still be firing an earlier
  // test's timers) no arming needs to wake it.
  while (!DeadlineClockAsleep()) std::this_thread::yield();
  uint64_t woken = DeadlineClockWakeups();
  std::vector<std::shared_ptr<runtime::Timer>> later;
  for (runtime::Duration d : {runtime::Duration(2h), runtime::Duration(1h + 1s), runtime::Duration(3h)}) later.push_back(DeadlineClock().AfterFunc(d, [] {}));
  EXPECT_TRUE(first->Stop());
  for (auto& t : later) EXPECT_TRUE(t->Stop());
  EXPECT_EQ(DeadlineClockWakeups(), woken);
  runtime::Signal fired;
  auto soon = DeadlineClock().AfterFunc(0ms, [&] { fired.Fire(); });
  EXPECT_TRUE(fired.WaitFor(10s));
  EXPECT_GT(DeadlineClockWakeups(), woken);
}

TEST(DeadlineClock, ResetMovesTheDeadline) {
  runtime::Signal fired;
  auto t = DeadlineClock().AfterFunc(1h, [&] { fired.Fire(); });
  EXPECT_TRUE(t->Reset(0ms));
  EXPECT_TRUE(fired.WaitFor(10s));
  EXPECT_FALSE(t->Stop());
}

// Every arming ends exactly one way: it fires, or a Stop that returned
// true cancelled it.
TEST(DeadlineClock, StopRacingFireAccountsForEveryTimer) {
  constexpr int kTimers = 2000;
  std::atomic<int> ran{0};
  int stopped = 0;
  std::mt19937 rng(11);
  std::vector<std::shared_ptr<runtime::Timer>> timers;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(DeadlineClock().AfterFunc(std::chrono::microseconds(rng() % 200), [&] { ran.fetch_add(1); }));
    if (i >= 10 && timers[i - 10]->Stop()) ++stopped;
  }
  for (int i = kTimers - 10; i < kTimers; ++i)
    if (timers[i]->Stop()) ++stopped;
  runtime::Signal last;
  auto marker = DeadlineClock().AfterFunc(1ms, [&] { last.Fire(); });
  // Callbacks run in deadline order on one thread: once the marker (due
  // after every other timer) ran, so has every timer not stopped.
  ASSERT_TRUE(last.WaitFor(20s));
  EXPECT_EQ(ran.load() + stopped, kTimers);
}

}  // namespace
}  // namespace kivo::rpc
