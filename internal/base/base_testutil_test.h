// Helpers for tests of any package.
#pragma once

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace kivo::base::testing {

// Polls `pred` until it holds or `timeout` passes; returns whether it held.
// The timeout is a bound against a hung system, not a timing a test relies
// on: a test waits with it for another thread or process to reach a state,
// then asserts on that state. `pred` is called once more at the deadline, so
// a state reached just then still counts.
template <class Pred, class Rep, class Period>
bool WaitUntil(Pred&& pred, std::chrono::duration<Rep, Period> timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A state another thread is about to reach is usually seen after a few
  // yields; past those, short sleeps leave the machine to the others.
  for (int tries = 0; std::chrono::steady_clock::now() < deadline; ++tries) {
    if (pred()) return true;
    if (tries < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return static_cast<bool>(pred());
}

// Checks `pred` throughout `window` (every `every`, and once at its end)
// and returns whether it never held: for a test that proves something does
// not happen (no second item stored, no request sent), which one look after
// a sleep cannot show, since what it rules out may come just after the look.
// The window is how long the test keeps looking; choose it from the time
// the unwanted thing would take to show if it were coming.
template <class Pred, class Rep, class Period>
bool NeverHolds(Pred&& pred, std::chrono::duration<Rep, Period> window,
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return false;
    std::this_thread::sleep_for(every);
  }
  return !static_cast<bool>(pred());
}

}  // namespace kivo::base::testing

// EXPECT_NEVER(condition, window): `condition` stays false for the whole
// window (see NeverHolds).
#define EXPECT_NEVER(condition, window)                                                         \
  EXPECT_TRUE(::kivo::base::testing::NeverHolds([&] { return static_cast<bool>(condition); }, window)) \
      << "held within the window: " #condition
