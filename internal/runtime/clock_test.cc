#include "internal/runtime/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/base_testutil_test.h"
#include "internal/runtime/context.h"
#include "internal/runtime/signal.h"
#include "internal/runtime/wait_group.h"

namespace kivo::runtime {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(UnixMs, RoundTripsAndFloorsBeforeEpoch) {
  struct Case {
    TimePoint t;
    int64_t ms;
  };
  const Case cases[] = {
      {TimePoint(), 0},
      {TimePoint(milliseconds(1'700'000'000'123)), 1'700'000'000'123},
      {TimePoint(milliseconds(5) + microseconds(999)), 5},
      {TimePoint(std::chrono::nanoseconds(-1)), -1},
      {TimePoint(milliseconds(-2500)), -2500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUnixMs(c.t), c.ms);
    EXPECT_EQ(ToUnixMs(FromUnixMs(c.ms)), c.ms);
  }
  FakeClock clock(FromUnixMs(42));
  EXPECT_EQ(clock.NowMs(), 42);
}

TEST(FakeClock, AdvanceFiresDueTimersInDeadlineOrder) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  std::vector<std::pair<int, TimePoint>> fired;
  auto arm = [&](int id, milliseconds d) {
    return clock.AfterFunc(d, [&, id] { fired.emplace_back(id, clock.Now()); });
  };
  auto t30 = arm(30, milliseconds(30));
  auto t10 = arm(10, milliseconds(10));
  auto t20a = arm(20, milliseconds(20));
  auto t20b = arm(21, milliseconds(20));  // same deadline: arming order
  auto t99 = arm(99, milliseconds(99));
  EXPECT_EQ(clock.PendingTimers(), 5u);
  EXPECT_EQ(clock.UntilNextTimer(), milliseconds(10));

  clock.Advance(milliseconds(9));
  EXPECT_EQ(clock.UntilNextTimer(), milliseconds(1));
  EXPECT_TRUE(fired.empty());
  clock.Advance(milliseconds(41));
  ASSERT_EQ(fired.size(), 4u);
  const int order[] = {10, 20, 21, 30};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(fired[i].first, order[i]);
    // Each callback sees the time it was due, not the end of the advance.
    EXPECT_EQ(fired[i].second - start, milliseconds(order[i] == 21 ? 20 : order[i]));
  }
  EXPECT_EQ(clock.Now() - start, milliseconds(50));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_EQ(clock.UntilNextTimer(), milliseconds(49));
  t99->Stop();
  EXPECT_EQ(clock.UntilNextTimer(), std::nullopt);
}

// A timer armed for a moment fires at that moment, whenever it was armed;
// one armed for a moment already past fires at the next advance.
TEST(FakeClock, ATimerArmedForAMomentFiresThere) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  std::vector<TimePoint> fired;
  auto at = clock.AtFunc(start + milliseconds(30), [&] { fired.push_back(clock.Now()); });
  clock.Advance(milliseconds(10));
  EXPECT_EQ(clock.UntilNextTimer(), milliseconds(20));
  auto past = clock.AtFunc(start, [&] { fired.push_back(clock.Now()); });
  EXPECT_TRUE(fired.empty()) << "never inline";
  clock.Advance(Duration::zero());
  clock.Advance(milliseconds(25));
  EXPECT_EQ(fired, (std::vector<TimePoint>{start + milliseconds(10), start + milliseconds(30)}));
}

TEST(FakeClock, ZeroDelayIsNeverInline) {
  FakeClock clock;
  int runs = 0;
  auto t = clock.AfterFunc(Duration::zero(), [&] { ++runs; });
  EXPECT_EQ(runs, 0);
  clock.Advance(Duration::zero());
  EXPECT_EQ(runs, 1);
}

TEST(FakeClock, CallbackRearmingWithinOneAdvance) {
  FakeClock clock;
  int ticks = 0;
  std::shared_ptr<Timer> t;
  t = clock.AfterFunc(milliseconds(10), [&] {
    ++ticks;
    t->Reset(milliseconds(10));
  });
  clock.Advance(milliseconds(35));
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(t->Stop());
  clock.Advance(seconds(1));
  EXPECT_EQ(ticks, 3);
}

TEST(FakeClock, SetBackwardsFiresNothing) {
  FakeClock clock;
  int runs = 0;
  auto t = clock.AfterFunc(milliseconds(1), [&] { ++runs; });
  clock.Set(clock.Now() - seconds(10));
  EXPECT_EQ(runs, 0);
  clock.Advance(seconds(10) + milliseconds(1));
  EXPECT_EQ(runs, 1);
}

TEST(Timer, StopAndResetReportWhetherPending) {
  FakeClock clock;
  int runs = 0;
  auto t = clock.AfterFunc(milliseconds(10), [&] { ++runs; });

  EXPECT_TRUE(t->Stop());   // pending: will not run
  EXPECT_FALSE(t->Stop());  // already stopped
  clock.Advance(seconds(1));
  EXPECT_EQ(runs, 0);

  EXPECT_FALSE(t->Reset(milliseconds(10)));  // was stopped; now armed again
  EXPECT_TRUE(t->Reset(milliseconds(20)));   // moves the pending deadline
  clock.Advance(milliseconds(15));
  EXPECT_EQ(runs, 0);
  clock.Advance(milliseconds(5));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(t->Stop());  // fired

  EXPECT_FALSE(t->Reset(milliseconds(1)));  // once per arming
  clock.Advance(milliseconds(1));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Timer, HandleOutlivesItsClock) {
  std::shared_ptr<Timer> t;
  {
    FakeClock clock;
    t = clock.AfterFunc(seconds(1), [] { FAIL() << "a destroyed clock fired a timer"; });
  }
  EXPECT_FALSE(t->Stop());
  EXPECT_FALSE(t->Reset(seconds(1)));
}

TEST(SystemClock, FiresOnItsTimerThread) {
  Signal fired;
  std::thread::id where;
  auto t = SystemClock().AfterFunc(milliseconds(1), [&] {
    where = std::this_thread::get_id();
    fired.Fire();
  });
  ASSERT_TRUE(fired.WaitFor(seconds(10)));
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_FALSE(t->Stop());
}

size_t ThreadsOfThisProcess() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// A program that reads the clock and opens a background context, as most
// runs of kivo do, starts no thread; the first timer starts one and the
// next ones reuse it. Run in a fresh process (the other tests here leave
// the timer thread running), whose exit code says which step failed.
TEST(SystemClockDeathTest, StartsItsThreadWithTheFirstTimer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto steps = [] {
    const size_t before = ThreadsOfThisProcess();
    (void)SystemClock().Now();
    (void)Context::Background().Done();
    if (ThreadsOfThisProcess() != before) std::_Exit(1);
    for (int i = 0; i < 3; ++i) {
      Signal fired;
      auto t = SystemClock().AfterFunc(milliseconds(1), [&] { fired.Fire(); });
      if (!fired.WaitFor(seconds(10))) std::_Exit(2);
      if (ThreadsOfThisProcess() != before + 1) std::_Exit(3);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(steps(), ::testing::ExitedWithCode(0), "");
}

// The voluntary context switches of thread `tid` of this process: each
// time it went to sleep again after being woken.
long VoluntarySwitches(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::atol(line.c_str() + line.find(':') + 1);
  }
  return -1;
}

std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(t.path().filename());
  return ids;
}

// An idle program arms and stops timeouts all the time (each call with a
// limit that answers in time): the timer thread must sleep through the
// deadlines of stopped and postponed timers and wake only for one that is
// due. Run in a fresh process, where the timer thread is the one new.
TEST(SystemClockDeathTest, StoppedAndPostponedTimersDoNotWakeTheTimerThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto steps = [] {
    const std::set<std::string> before = ThreadIds();
    Signal first;
    auto t0 = SystemClock().AfterFunc(milliseconds(1), [&] { first.Fire(); });
    if (!first.WaitFor(seconds(10))) std::_Exit(1);
    std::string timer_thread;
    for (const std::string& id : ThreadIds()) {
      if (!before.contains(id)) timer_thread = id;
    }
    if (timer_thread.empty()) std::_Exit(2);
    std::this_thread::sleep_for(milliseconds(20));  // let it settle asleep
    std::atomic<int> ran{0};
    auto later = SystemClock().AfterFunc(seconds(3600), [&] { ran.fetch_add(1); });
    const long asleep = VoluntarySwitches(timer_thread);
    std::vector<std::shared_ptr<Timer>> stopped;
    for (int i = 0; i < 50; ++i) {
      stopped.push_back(SystemClock().AfterFunc(milliseconds(150 + i), [&] { ran.fetch_add(1); }));
    }
    for (auto& t : stopped) {
      if (!t->Stop()) std::_Exit(3);
    }
    // Past every stopped deadline: nothing was due, so the thread never woke.
    std::this_thread::sleep_for(milliseconds(300));
    if (ran.load() != 0) std::_Exit(4);
    if (VoluntarySwitches(timer_thread) != asleep) std::_Exit(5);
    auto postponed = SystemClock().AfterFunc(milliseconds(150), [&] { ran.fetch_add(1); });
    if (!postponed->Reset(seconds(3600))) std::_Exit(6);
    std::this_thread::sleep_for(milliseconds(250));
    if (ran.load() != 0) std::_Exit(7);
    if (VoluntarySwitches(timer_thread) != asleep) std::_Exit(8);
    // A timer that is due still fires after all that.
    Signal due;
    auto t1 = SystemClock().AfterFunc(milliseconds(5), [&] { due.Fire(); });
    if (!due.WaitFor(seconds(10))) std::_Exit(9);
    if (!later->Stop() || !postponed->Stop()) std::_Exit(10);
    std::_Exit(0);
  };
  EXPECT_EXIT(steps(), ::testing::ExitedWithCode(0), "");
}

TEST(SystemClock, LaterTimerDoesNotHoldBackEarlierOne) {
  Signal early;
  auto late = SystemClock().AfterFunc(seconds(3600), [] {});
  auto t = SystemClock().AfterFunc(milliseconds(1), [&] { early.Fire(); });
  EXPECT_TRUE(early.WaitFor(seconds(10)));
  EXPECT_TRUE(late->Stop());
}

// Every arming ends exactly one way: it fires, or a Stop/Reset that
// returned true cancelled it. Racing Stop against the timer thread must
// never lose a callback or run a cancelled one.
TEST(SystemClock, StopRacingFireAccountsForEveryTimer) {
  constexpr int kTimers = 2000;
  std::atomic<int> ran{0};
  int stopped = 0;
  std::mt19937 rng(7);
  std::vector<std::shared_ptr<Timer>> timers;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(SystemClock().AfterFunc(microseconds(rng() % 200), [&] { ran.fetch_add(1); }));
    if (i % 3 == 0) std::this_thread::sleep_for(microseconds(rng() % 50));
    if (i >= 10 && timers[i - 10]->Stop()) ++stopped;
  }
  for (int i = kTimers - 10; i < kTimers; ++i) {
    if (timers[i]->Stop()) ++stopped;
  }
  // A Stop that returned false means the callback has run or is running.
  base::testing::WaitUntil([&] { return ran.load() + stopped >= kTimers; }, seconds(20));
  EXPECT_EQ(ran.load() + stopped, kTimers);
}

TEST(FakeClock, ResetRacingAdvanceAccountsForEveryArming) {
  FakeClock clock;
  std::atomic<int> ran{0};
  auto t = clock.AfterFunc(milliseconds(5), [&] { ran.fetch_add(1); });
  std::atomic<bool> stop{false};
  std::jthread advancer([&] {
    while (!stop.load()) clock.Advance(milliseconds(1));
  });
  int resets = 0, reset_true = 0;
  const auto until = std::chrono::steady_clock::now() + milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    ++resets;
    if (t->Reset(milliseconds(static_cast<int>(resets % 7)))) ++reset_true;
  }
  stop.store(true);
  advancer.join();
  const int stop_true = t->Stop() ? 1 : 0;
  clock.Advance(seconds(1));
  EXPECT_GT(resets, 0);
  EXPECT_EQ(ran.load(), 1 + resets - reset_true - stop_true);
}

}  // namespace
}  // namespace kivo::runtime
