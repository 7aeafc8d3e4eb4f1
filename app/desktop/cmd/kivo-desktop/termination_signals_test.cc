#include "app/desktop/cmd/kivo-desktop/termination_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/base_testutil_test.h"

namespace kivo::desktop {
namespace {

// A signal raised on this thread reaches `on_signal` on another one,
// once, however often it comes. SIGUSR2 stands in for the termination
// signals, which would end the test program were the handler not there.
TEST(TerminationSignals, TheFirstSignalCallsOnceOnAThreadOfItsOwn) {
  std::atomic<int> calls{0};
  std::atomic<bool> elsewhere{false};
  const std::thread::id self = std::this_thread::get_id();
  ASSERT_TRUE(OnTerminationSignal({SIGUSR2}, [&] {
    elsewhere.store(std::this_thread::get_id() != self);
    calls.fetch_add(1);
  }));
  ASSERT_EQ(::raise(SIGUSR2), 0);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return calls.load() == 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(elsewhere.load());
  ASSERT_EQ(::raise(SIGUSR2), 0);  // caught still, and reported to no one
  EXPECT_NEVER(calls.load() != 1, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace kivo::desktop
