// Helpers for tests of any package.
#pragma once

#include <chrono>
#include <thread>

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

}  // namespace kivo::base::testing
