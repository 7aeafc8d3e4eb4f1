/*
 * Drives a Debouncer on a FakeClock to check a burst, a later touch and a Stop without sleeping.
 */
#include "internal/runtime/debounce.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

namespace kivo::runtime {
namespace {

using std::chrono::milliseconds;

TEST(DebouncerTest, ABurstRunsOnceAfterTheLastTouch) {
  FakeClock clock;
  std::atomic<int> runs{0};
  Debouncer d(clock, milliseconds(150), [&] { runs++; });
  d.Touch();
  clock.Advance(milliseconds(50));
  d.Touch();
  clock.Advance(milliseconds(50));
  d.Touch();
  // The last touch came at 100 ms, so the run is due at 250; this stops at 249.
  clock.Advance(milliseconds(149));
  EXPECT_EQ(runs, 0);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(runs, 1);
  d.Touch();
  clock.Advance(milliseconds(150));
  EXPECT_EQ(runs, 2);
  d.Touch();
  d.Stop();
  clock.Advance(milliseconds(150));
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace kivo::runtime
