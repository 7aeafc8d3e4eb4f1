#include "app/desktop/internal/uigtk/main_loop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/base_testutil_test.h"

namespace kivo::uigtk {
namespace {

// Iterates the default context (as GTK's loop does) until `pred` holds.
template <class Pred>
bool IterateUntil(Pred pred) {
  return base::testing::WaitUntil(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return pred();
      },
      std::chrono::seconds(10));
}

// Work posted from the loop's own thread waits for the next iteration;
// work posted from another thread runs on the loop's thread; each runs
// once and its callable is released after it ran.
TEST(PostToMainLoop, RunsOnceOnTheLoopsThreadNeverInline) {
  const std::thread::id loop = std::this_thread::get_id();
  auto held = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  PostToMainLoop([&ran, held] { ran.fetch_add(1); });
  EXPECT_EQ(ran.load(), 0) << "run inline";
  ASSERT_TRUE(IterateUntil([&] { return ran.load() == 1; }));
  EXPECT_EQ(held.use_count(), 1) << "the work outlived its run";

  std::atomic<bool> on_loop{false};
  std::thread poster([&] {
    PostToMainLoop([&] {
      on_loop.store(std::this_thread::get_id() == loop);
      ran.fetch_add(1);
    });
  });
  poster.join();
  ASSERT_TRUE(IterateUntil([&] { return ran.load() == 2; }));
  EXPECT_TRUE(on_loop.load());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace kivo::uigtk
