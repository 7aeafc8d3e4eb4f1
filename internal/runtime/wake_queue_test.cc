#include "internal/runtime/wake_queue.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace kivo::runtime {
namespace {

using std::chrono::seconds;

// A consumer blocked in Pop with a long wait on a clock that never moves
// returns as soon as something ends the wait; whichever way it ends, it
// returns what the queue holds then.
TEST(WakeQueue, AnEntryAWakeOrCloseEndsAWaitingPop) {
  struct Case {
    const char* name;
    int end;  // 0: an entry, 1: a wake, 2: close
    std::optional<int> want;
  };
  for (const Case& c : {Case{"entry", 0, 7}, Case{"wake", 1, std::nullopt}, Case{"close", 2, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    WakeQueue<int> q(4, clock);
    std::optional<int> got = -1;
    std::thread consumer([&] { got = q.Pop(seconds(3600)); });
    // Waiting for the wait's timer is not needed for the outcome (a push
    // before the wait is found by it), only to exercise the blocked path.
    while (clock.PendingTimers() == 0) std::this_thread::yield();
    switch (c.end) {
      case 0: ASSERT_TRUE(q.TryPush(7)); break;
      case 1: q.Wake(); break;
      default: q.Close(); break;
    }
    consumer.join();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
}

TEST(WakeQueue, APopWithoutAnythingEndsOnTheClock) {
  FakeClock clock;
  WakeQueue<int> q(1, clock);
  std::optional<int> got = -1;
  std::thread consumer([&] { got = q.Pop(seconds(5)); });
  while (clock.PendingTimers() == 0) std::this_thread::yield();
  EXPECT_EQ(clock.UntilNextTimer(), seconds(5));
  clock.Advance(seconds(5));
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
  // A zero wait looks once and returns at once.
  EXPECT_EQ(q.Pop(Duration::zero()), std::nullopt);
}

// The wake an entry posted is taken with the entry: the next wait runs its
// full time instead of returning empty at once. A Wake with nothing queued
// ends exactly one wait, however many were posted.
TEST(WakeQueue, WakesAreTakenWithTheEntryAndCoalesce) {
  FakeClock clock;
  WakeQueue<int> q(4, clock);
  ASSERT_TRUE(q.TryPush(1));
  ASSERT_TRUE(q.TryPush(2));
  EXPECT_EQ(q.Pop(Duration::zero()), 1);
  EXPECT_EQ(q.Pop(Duration::zero()), 2);
  q.Wake();
  q.Wake();
  EXPECT_EQ(q.Pop(seconds(3600)), std::nullopt);  // returns at once: woken
  std::optional<int> got = -1;
  std::thread consumer([&] { got = q.Pop(seconds(5)); });
  while (clock.PendingTimers() == 0) std::this_thread::yield();  // the second wake was coalesced
  clock.Advance(seconds(5));
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(WakeQueue, AFullQueueRefusesOrWaitsForRoomAndAClosedOneDrainsThenRefuses) {
  FakeClock clock;
  WakeQueue<int> q(1, clock);
  ASSERT_TRUE(q.TryPush(1));
  Status full = q.TryPush(2);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(kQueueFull));

  // A waiting Push gets in once the consumer makes room.
  Status pushed = Fail(Error::New("not run"));
  std::thread producer([&] { pushed = q.Push(Context::Background(), 2); });
  EXPECT_EQ(q.Pop(seconds(3600)), 1);
  producer.join();
  EXPECT_TRUE(pushed);

  // A Push that cannot get in ends with its context.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(q.Push(ctx, 3));

  q.Close();
  EXPECT_TRUE(q.closed());
  EXPECT_TRUE(q.TryPush(4).error().Is(kQueueClosed));
  EXPECT_TRUE(q.Push(Context::Background(), 4).error().Is(kQueueClosed));
  EXPECT_EQ(q.Pop(seconds(3600)), 2) << "what was queued before Close is still popped";
  EXPECT_EQ(q.Pop(seconds(3600)), std::nullopt) << "a closed, empty queue does not wait";
}

}  // namespace
}  // namespace kivo::runtime
