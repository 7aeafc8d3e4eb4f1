#include "internal/runtime/errands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "internal/base/base_testutil_test.h"
#include "internal/runtime/signal.h"

namespace kivo::runtime {
namespace {

// Join, and the end of the Errands, wait for tasks still running.
TEST(Errands, JoinAndTheEndWaitForEveryTask) {
  for (bool by_join : {true, false}) {
    std::atomic<int> finished{0};
    Signal release;
    {
      Errands errands;
      for (int i = 0; i < 6; ++i) {
        errands.Run([&] {
          release.Wait();
          finished.fetch_add(1);
        });
      }
      EXPECT_EQ(errands.Held(), 6u);
      release.Fire();
      if (by_join) {
        errands.Join();
        EXPECT_EQ(finished.load(), 6);
        EXPECT_EQ(errands.Held(), 0u);
      }
    }
    EXPECT_EQ(finished.load(), 6) << (by_join ? "joined" : "ended");
  }
}

// A finished task's thread goes at a later Run, while one still running
// stays held (joining it there would block the caller until it ends).
TEST(Errands, ALaterRunJoinsOnlyFinishedTasks) {
  Errands errands;
  Signal release;
  std::atomic<bool> slow_done{false};
  errands.Run([&] {
    release.Wait();
    slow_done.store(true);
  });
  errands.Run([] {});
  // Each Run holds its own new thread; the quick ones are let go once
  // they have finished, the slow one never while it waits.
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] {
        errands.Run([] {});
        return errands.Held() == 2;
      },
      std::chrono::seconds(10)));
  EXPECT_FALSE(slow_done.load());
  release.Fire();
  errands.Join();
  EXPECT_TRUE(slow_done.load());
  EXPECT_EQ(errands.Held(), 0u);
}

}  // namespace
}  // namespace kivo::runtime
