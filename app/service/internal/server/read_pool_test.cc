/*
 * Drives the pool from std::async threads and checks who runs, who is refused and in what order. A
 * signal keeps the pool's threads busy, so that later requests have to queue, and the tests poll
 * Waiting() or the signal's waiter count before each next step instead of trusting to timing.
 * Futures from std::async block in their destructors, so the signal has to fire before they are
 * destroyed, also when an assertion leaves a test early. The last test reads thread names and time
 * slices, which ties it to Linux.
 */
#include "app/service/internal/server/read_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/runtime/signal.h"

namespace kivo::server {
namespace {

using Outcome = ReadPool::Outcome;

// Waits (bounded) until `pred` holds; false when it never did.
template <class Pred>
bool Eventually(Pred pred) {
  // Up to 5000 sleeps of 1 ms, so about five seconds at least before giving up. The predicate is
  // asked once more for the result and should therefore stay true once it is.
  for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return pred();
}

// One thread held by a first request until `release` fires.
struct HeldPool {
  explicit HeldPool(int threads = 1) : pool(ReadPool::Options{.threads = threads}) {
    for (int i = 0; i < threads; ++i) {
      held.push_back(std::async(std::launch::async, [this] {
        return pool.Run(runtime::Context::Background(), [this] { release.Wait(); });
      }));
    }
    // Once each thread waits inside its work none is free, so the next request has to queue.
    EXPECT_TRUE(Eventually([&] { return release.Waiters() == held.size(); }));
  }
  // Fires before the members go: `held` is destroyed first and blocks until its requests end, then
  // the pool, then the signal their work waits on.
  ~HeldPool() { release.Fire(); }
  runtime::Signal release;
  ReadPool pool;
  std::vector<std::future<Outcome>> held;
};

// Fires `release` when a test ends early, before the requests it started
// are waited for.
struct ReleaseOnExit {
  runtime::Signal& release;
  ~ReleaseOnExit() { release.Fire(); }
};

// The bound turns a stuck request into a failed test instead of a hang.
bool ReadySoon(std::future<Outcome>& f) { return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready; }

TEST(ReadPool, ARequestBeyondTheThreadsWaitsItsTurnAndOneBeyondTheQueueIsRefused) {
  HeldPool p;
  std::vector<int> order;
  std::mutex order_mu;
  auto note = [&](int n) {
    std::lock_guard l(order_mu);
    order.push_back(n);
  };
  std::atomic<bool> ran{false};
  std::future<Outcome> second, third, refused, unbounded;
  // Declared after the futures and so destroyed before them. Otherwise a failed assertion would
  // block on `second`, which waits for a thread that `p`, destroyed later, still holds.
  ReleaseOnExit guard{p.release};
  auto run = [&](int n, size_t queue) {
    // `n` and `queue` are copied because the new thread may read them after `run` has returned.
    return std::async(std::launch::async, [&, n, queue] {
      return p.pool.Run(runtime::Context::Background(), [&, n] { n > 0 ? note(n) : void(ran = true); }, queue);
    });
  };
  second = run(2, 2);
  // Waiting for each request to be queued before starting the next fixes their order of arrival.
  ASSERT_TRUE(Eventually([&] { return p.pool.Waiting() == 1; }));
  third = run(3, 2);
  ASSERT_TRUE(Eventually([&] { return p.pool.Waiting() == 2; }));
  // With no thread free and two waiting, 2 - 0 >= 2 refuses it; `third` passed because only one
  // waited then. Its number 0 makes the work set `ran`, which has to stay false.
  refused = run(0, 2);
  ASSERT_TRUE(ReadySoon(refused)) << "it waits instead of being refused";
  EXPECT_EQ(refused.get(), Outcome::kFull);
  // Without a bound a request always waits.
  unbounded = run(4, ReadPool::kNoBound);
  ASSERT_TRUE(Eventually([&] { return p.pool.Waiting() == 3; }));
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout) << "it ran before its turn";
  p.release.Fire();
  EXPECT_EQ(p.held[0].get(), Outcome::kRan);
  EXPECT_EQ(second.get(), Outcome::kRan);
  EXPECT_EQ(third.get(), Outcome::kRan);
  EXPECT_EQ(unbounded.get(), Outcome::kRan);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4})) << "in the order they came";
  EXPECT_FALSE(ran);
  // A free thread takes a request even with no room to wait.
  ASSERT_TRUE(Eventually([&] { return p.pool.Waiting() == 0; }));
  EXPECT_EQ(p.pool.Run(runtime::Context::Background(), [&] { ran = true; }, 0), Outcome::kRan);
  EXPECT_TRUE(ran);
}

TEST(ReadPool, ARequestEndingWhileItWaitsIsDroppedUnrunAndTheQueueGoesOn) {
  HeldPool p;
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::atomic<bool> dropped_ran{false}, next_ran{false};
  std::future<Outcome> dropped, next;
  ReleaseOnExit guard{p.release};
  // The init-capture gives the lambda a context of its own, as not every compiler captures a
  // structured binding directly.
  dropped = std::async(std::launch::async, [&, ctx = ctx] {
    return p.pool.Run(ctx, [&] { dropped_ran = true; }, 1);
  });
  ASSERT_TRUE(Eventually([&] { return p.pool.Waiting() == 1; }));
  cancel();
  ASSERT_TRUE(ReadySoon(dropped)) << "it still waits";
  EXPECT_EQ(dropped.get(), Outcome::kCancelled);
  EXPECT_EQ(p.pool.Waiting(), 0u);
  // Its place is free: the next waits and runs.
  next = std::async(std::launch::async, [&] {
    // With a queue of 1 this would be refused as full if the cancelled request still held its
    // place.
    return p.pool.Run(runtime::Context::Background(), [&] { next_ran = true; }, 1);
  });
  ASSERT_TRUE(Eventually([&] { return p.pool.Waiting() == 1; }));
  p.release.Fire();
  EXPECT_EQ(next.get(), Outcome::kRan);
  EXPECT_TRUE(next_ran);
  EXPECT_FALSE(dropped_ran);
  EXPECT_EQ(p.pool.Run(ctx, [&] { dropped_ran = true; }), Outcome::kCancelled) << "an ended request is not taken";
  EXPECT_FALSE(dropped_ran);
}

TEST(ReadPool, ClosingRefusesWhatWaitsAndLetsTheRunningEnd) {
  runtime::Signal release;
  auto pool = std::make_unique<ReadPool>(ReadPool::Options{.threads = 1});
  std::atomic<bool> ended{false}, waiting_ran{false};
  std::future<Outcome> running, waiting;
  std::future<void> closing;
  ReleaseOnExit guard{release};
  running = std::async(std::launch::async, [&] {
    return pool->Run(runtime::Context::Background(), [&] {
      release.Wait();
      ended = true;
    });
  });
  ASSERT_TRUE(Eventually([&] { return release.Waiters() == 1; }));
  waiting = std::async(std::launch::async, [&] {
    return pool->Run(runtime::Context::Background(), [&] { waiting_ran = true; });
  });
  ASSERT_TRUE(Eventually([&] { return pool->Waiting() == 1; }));
  // Runs on another thread because the destructor blocks. Both callers are already inside Run, so
  // neither reads the pointer while it is reset.
  closing = std::async(std::launch::async, [&] { pool.reset(); });
  // Has to end while the first request still holds the thread: the destructor drops the queue
  // before it joins.
  ASSERT_TRUE(ReadySoon(waiting)) << "it still waits";
  EXPECT_EQ(waiting.get(), Outcome::kClosed);
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
      << "closed before the running request ended";
  release.Fire();
  closing.get();
  EXPECT_EQ(running.get(), Outcome::kRan);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(waiting_ran);
}

TEST(ReadPool, AFaultIsRethrownOnTheCallersThreadAndTheThreadServesOn) {
  ReadPool pool(ReadPool::Options{.threads = 1});
  EXPECT_THROW(pool.Run(runtime::Context::Background(), [] { throw std::runtime_error("boom"); }),
               std::runtime_error);
  bool ran = false;
  // The pool has a single thread, so this shows that the loop went on after the exception.
  EXPECT_EQ(pool.Run(runtime::Context::Background(), [&] { ran = true; }), Outcome::kRan);
  EXPECT_TRUE(ran);
}

// The threads of this process named as the pool names its own.
int PoolThreads() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "kivo-reads";
  }
  return n;
}

TEST(ReadPool, ItsThreadsStartWhenNeededAndAskForALongerSliceThanTheCallers) {
  const uint64_t my_slice = ThreadSlice();
  ReadPool pool(ReadPool::Options{.threads = 2, .slice_factor = 4});
  EXPECT_EQ(PoolThreads(), 0) << "an idle pool has no thread";
  uint64_t their_slice = 0;
  std::string name(16, '\0');
  pid_t tid = 0;
  ASSERT_EQ(pool.Run(runtime::Context::Background(), [&] {
    their_slice = ThreadSlice();
    tid = static_cast<pid_t>(::gettid());
    ::pthread_getname_np(::pthread_self(), name.data(), name.size());
  }), Outcome::kRan);
  EXPECT_NE(tid, static_cast<pid_t>(::gettid()));
  EXPECT_EQ(PoolThreads(), 1) << "one request needs one thread";
  // Going through c_str() cuts off the zero bytes that pad the 16-byte buffer.
  EXPECT_EQ(std::string(name.c_str()), "kivo-reads");
  EXPECT_EQ(ThreadSlice(), my_slice) << "the caller's own slice is left as it was";
  if (my_slice == 0) GTEST_SKIP() << "this kernel lets no thread choose its slice";
  // Holds up to a starting slice of 25 ms, as the pool caps the product at 100 ms: 3 ms becomes 12
  // ms.
  EXPECT_EQ(their_slice, my_slice * 4);
}

}  // namespace
}  // namespace kivo::server
