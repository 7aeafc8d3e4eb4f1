/*
 * Exercises the bounded queue from single-threaded calls up to races between many producers and
 * consumers. A fixture parks one producer on a full queue, and its tests then release that
 * producer by a pop, a cancel, a fake deadline or a close. Blocking cases synchronise through
 * signals, waiter counts and joins, so results written by another thread are read after it has
 * been joined. The stress tests give each item a distinct number, which makes lost or repeated
 * items show up in the totals.
 */
#include "internal/runtime/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/runtime/signal.h"
#include "internal/runtime/wait_group.h"

namespace kivo::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(BoundedQueue, TryPushRefusesAtOnceWhenFullOrClosed) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  auto full = q.TryPush(3);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(kQueueFull));
  EXPECT_EQ(q.size(), 2u);
  q.Close();
  // The queue is still full here, so this also pins the precedence: closed is reported ahead of
  // full.
  auto closed = q.TryPush(4);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(kQueueClosed));

  BoundedQueue<int> zero(0);  // rounded up: a queue always holds one
  EXPECT_EQ(zero.capacity(), 1u);
  EXPECT_TRUE(zero.TryPush(1));
}

TEST(BoundedQueue, FifoAndDrain) {
  BoundedQueue<std::string> q(8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.TryPush(std::to_string(i)));
  EXPECT_EQ(q.TryPop(), "0");
  // Four items remain and the limit is three, so "4" is left for Pop; draining an empty queue
  // later returns an empty deque instead of waiting.
  auto some = q.Drain(3);
  EXPECT_EQ(some, (std::deque<std::string>{"1", "2", "3"}));
  auto pop = q.Pop(Context::Background());
  ASSERT_TRUE(pop);
  EXPECT_EQ(*pop, "4");
  EXPECT_FALSE(q.TryPop());
  EXPECT_TRUE(q.Drain(10).empty());
}

// A producer blocked on a full queue, and each way it can be released.
class BlockedPush : public ::testing::Test {
 protected:
  void StartPush(const Context& ctx) {
    ASSERT_TRUE(q_.TryPush(1));
    // The context is captured by value, so the thread holds its own handle. The result is stored
    // before the signal fires, and Finish joins before reading it.
    pusher_ = std::jthread([this, ctx] {
      result_ = q_.Push(ctx, 2);
      done_.Fire();
    });
    // Still blocked after a moment: it must be waiting, not failing fast.
    EXPECT_FALSE(done_.WaitFor(milliseconds(20)));
  }
  Status Finish() {
    EXPECT_TRUE(done_.WaitFor(seconds(10)));
    pusher_.join();
    return result_;
  }

  BoundedQueue<int> q_{1};
  std::jthread pusher_;
  Signal done_;
  Status result_;
};

TEST_F(BlockedPush, ReleasedByPop) {
  StartPush(Context::Background());
  EXPECT_EQ(q_.TryPop(), 1);
  EXPECT_TRUE(Finish());
  EXPECT_EQ(q_.TryPop(), 2);
}

TEST_F(BlockedPush, ReleasedByCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  StartPush(ctx);
  cancel();
  auto st = Finish();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCanceled));
  // The one item left is the 1 from StartPush; the cancelled 2 was never added.
  EXPECT_EQ(q_.size(), 1u);
}

TEST_F(BlockedPush, ReleasedByFakeDeadline) {
  FakeClock clock;
  auto [ctx, cancel] = Context::WithTimeout(Context::BackgroundWithClock(clock), seconds(5));
  StartPush(ctx);
  // Landing exactly on the deadline is enough. The timer callback ends the context on this thread,
  // inside Advance, while the 20 ms of real time spent in StartPush did not move the fake clock.
  clock.Advance(seconds(5));
  auto st = Finish();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kDeadlineExceeded));
}

TEST_F(BlockedPush, ReleasedByClose) {
  StartPush(Context::Background());
  q_.Close();
  auto st = Finish();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kQueueClosed));
}

TEST(BoundedQueue, PushFailsFastOnEndedContext) {
  // There is room for four, so the failure can come only from the ended context, which is honoured
  // even when the push would not have to wait.
  BoundedQueue<int> q(4);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto st = q.Push(ctx, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCanceled));
  EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueue, PopWaitsAndCloseDrainsFirst) {
  BoundedQueue<int> q(4);
  // Seeded with an error, so the later check passes only if the consumer really stored a value.
  Result<int> got = Fail(Error::New("unset"));
  std::jthread consumer([&] { got = q.Pop(Context::Background()); });
  while (q.Waiters() == 0) std::this_thread::yield();
  // The consumer is already counted as waiting, so this push has to wake it.
  ASSERT_TRUE(q.TryPush(7));
  consumer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);

  ASSERT_TRUE(q.TryPush(8));
  q.Close();
  EXPECT_EQ(q.Pop(Context::Background()), 8);  // left-overs still come out
  auto end = q.Pop(Context::Background());
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(kQueueClosed));

  BoundedQueue<int> idle(1);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(5));
  auto timed = idle.Pop(ctx);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(kDeadlineExceeded));
}

// Producers on a one-slot queue, half of which give up part-way. The ones
// giving up must not leave the others asleep with room in the queue, and
// every item whose Push succeeded arrives exactly once.
TEST(BoundedQueue, StressProducersGivingUpPartWay) {
  constexpr int kProducers = 6;
  constexpr int kItems = 300;
  BoundedQueue<int> q(1);
  std::vector<std::pair<Context, CancelFunc>> ctxs;
  for (int p = 0; p < kProducers; ++p) ctxs.push_back(Context::WithCancel(Context::Background()));
  std::atomic<int> pushed{0};
  WaitGroup producers;
  std::vector<std::jthread> threads;
  for (int p = 0; p < kProducers; ++p) {
    producers.Add();
    threads.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) {
        // Numbers are unique across producers: with p = 2 and i = 5 the item is 605, and the whole
        // range is 0 to 1799.
        if (!q.Push(ctxs[p].first, p * kItems + i)) break;
        pushed.fetch_add(1);
      }
      producers.Done();
    });
  }
  // A multiset keeps duplicates, so comparing its size with that of a plain set reveals any item
  // delivered twice.
  std::multiset<int> seen;
  std::jthread consumer([&] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(30));
    for (int n = 0;; ++n) {
      auto v = q.Pop(ctx);
      if (!v) break;
      seen.insert(*v);
      // True once, at the 301st pop; producers 0, 2 and 4 are then cancelled, possibly in the
      // middle of a blocked Push.
      if (n == kItems) {
        for (int p = 0; p < kProducers; p += 2) ctxs[p].second();
      }
    }
  });
  const bool finished = producers.WaitFor(seconds(30));
  EXPECT_TRUE(finished) << "producers stuck on a queue with room";
  if (!finished) {
    // Frees any stuck producer, so the joins below return and the test fails instead of hanging.
    for (auto& c : ctxs) c.second();
  }
  // Clearing joins the producers before the close, so no Push is refused by it and the pushed
  // count is final.
  threads.clear();
  q.Close();
  consumer.join();
  EXPECT_EQ(static_cast<int>(seen.size()), pushed.load());
  EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), seen.size());
  // The survivors pushed everything.
  for (int p = 1; p < kProducers; p += 2) EXPECT_EQ(seen.count(p * kItems + kItems - 1), 1u);
}

TEST(BoundedQueue, StressManyConsumersAllItemsOnce) {
  constexpr int kItems = 5000;
  BoundedQueue<int> q(8);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::jthread> consumers;
  for (int c = 0; c < 4; ++c) {
    consumers.emplace_back([&] {
      // The background context never ends, so the loop stops only when the queue is closed and
      // empty.
      while (auto v = q.Pop(Context::Background())) {
        sum.fetch_add(*v);
        count.fetch_add(1);
      }
    });
  }
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 2; ++p) {
      producers.emplace_back([&, p] {
        // Producer 0 pushes the even numbers and producer 1 the odd ones, together covering 0 to
        // 4999 once.
        for (int i = p; i < kItems; i += 2) ASSERT_TRUE(q.Push(Context::Background(), i));
      });
    }
  }
  q.Close();
  consumers.clear();
  EXPECT_EQ(count.load(), kItems);
  // The expected sum is 12,497,500; it catches one item replacing another, which the count alone
  // would miss.
  EXPECT_EQ(sum.load(), static_cast<long>(kItems) * (kItems - 1) / 2);
}

}  // namespace
}  // namespace kivo::runtime
