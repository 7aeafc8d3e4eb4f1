#include "app/desktop/internal/desktopui/mirror/live_image_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/base_testutil_test.h"

namespace kivo::desktopui {
namespace {

using base::testing::WaitUntil;
using runtime::Context;
constexpr auto kHung = std::chrono::seconds(20);

// Reads that record the order in which they got the slot.
struct Order {
  base::Mutex mu;
  std::vector<std::string> got GUARDED_BY(mu);
  void add(std::string name) {
    base::MutexLock l(mu);
    got.push_back(std::move(name));
  }
  std::vector<std::string> seen() {
    base::MutexLock l(mu);
    return got;
  }
};

TEST(ImageRequestQueue, SelectedWaiterOvertakesThumbnailsWhichKeepArrivalOrder) {
  imageRequestQueue q;
  ASSERT_TRUE(q.acquire(Context::Background(), false));
  Order order;
  std::vector<std::thread> readers;
  auto start = [&](std::string name, bool selected) {
    const size_t before = q.waiting();
    readers.emplace_back([&q, &order, name, selected] {
      ASSERT_TRUE(q.acquire(Context::Background(), selected));
      order.add(name);
      q.release();
    });
    // The next reader starts only once this one observably waits, so the
    // arrival order is the order of these calls.
    ASSERT_TRUE(WaitUntil([&] { return q.waiting() == before + 1; }, kHung));
  };
  start("thumb-1", false);
  start("thumb-2", false);
  start("full-1", true);
  start("thumb-3", false);
  start("full-2", true);
  q.release();
  for (auto& t : readers) t.join();
  EXPECT_EQ(order.seen(), (std::vector<std::string>{"full-1", "full-2", "thumb-1", "thumb-2", "thumb-3"}));
  // Everyone released: the slot is free again.
  EXPECT_TRUE(q.acquire(Context::Background(), false));
  q.release();
}

TEST(ImageRequestQueue, EndedContextsNeverHoldTheSlot) {
  imageRequestQueue q;
  // Ended before the call: refused at once, even with the slot free.
  auto [done, cancel_done] = Context::WithCancel(Context::Background());
  cancel_done();
  auto refused = q.acquire(done, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(runtime::kCanceled));
  EXPECT_EQ(q.waiting(), 0u);

  // Ended while waiting: it leaves the queue; the holder's release then
  // frees the slot instead of handing it to nobody.
  ASSERT_TRUE(q.acquire(Context::Background(), false));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> failed{false};
  std::thread waiter([&, ctx = ctx] { failed = !q.acquire(ctx, true); });
  ASSERT_TRUE(WaitUntil([&] { return q.waiting() == 1; }, kHung));
  cancel();
  waiter.join();
  EXPECT_TRUE(failed);
  EXPECT_EQ(q.waiting(), 0u);
  q.release();
  std::atomic<bool> got{false};
  std::thread next([&] {
    auto [bounded, stop] = Context::WithTimeout(Context::Background(), kHung);
    got = static_cast<bool>(q.acquire(bounded, false));
    stop();
    q.release();
  });
  next.join();
  EXPECT_TRUE(got) << "the slot was free after the last holder released";
}

// Releases race with waiters whose contexts end: whichever wins, the slot
// passes on or is freed, so a last reader always gets it.
TEST(ImageRequestQueue, HandOverRacingAnEndingContextPassesTheSlotOn) {
  imageRequestQueue q;
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(q.acquire(Context::Background(), false));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<int> outcome{-1};
    std::thread waiter([&, ctx = ctx] {
      const bool ok = static_cast<bool>(q.acquire(ctx, round % 2 == 0));
      if (ok) q.release();
      outcome = ok ? 1 : 0;
    });
    ASSERT_TRUE(WaitUntil([&] { return q.waiting() == 1; }, kHung));
    std::thread canceller([cancel = cancel] { cancel(); });
    q.release();
    canceller.join();
    waiter.join();
    ASSERT_NE(outcome.load(), -1);
    std::atomic<bool> last{false};
    std::thread after([&] {
      // The timeout only bounds a hang: a slot left taken fails the round.
      auto [bounded, stop] = Context::WithTimeout(Context::Background(), kHung);
      last = static_cast<bool>(q.acquire(bounded, false));
      stop();
      q.release();
    });
    after.join();
    ASSERT_TRUE(last) << "round " << round;
    EXPECT_EQ(q.waiting(), 0u);
  }
}

TEST(ImageRequestQueue, OneProcessGate) { EXPECT_EQ(&imageRequests(), &imageRequests()); }

}  // namespace
}  // namespace kivo::desktopui
