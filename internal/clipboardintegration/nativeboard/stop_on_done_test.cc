/*
 * Checks that StopOnDone's descriptor becomes readable when its context ends, whether that happens
 * before or after construction, and that destroying the object removes its callback.
 */
#include "internal/clipboardintegration/nativeboard/stop_on_done.h"

#include <poll.h>

#include <gtest/gtest.h>

namespace kivo::nativeboard {
namespace {

// The zero timeout makes this a look at the present state, so it can also show that a descriptor
// is not readable yet.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(StopOnDone, BecomesReadableWhenTheContextEndsAndNotBefore) {
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  StopOnDone stop(ctx);
  ASSERT_TRUE(stop.ok());
  EXPECT_FALSE(Readable(stop.fd()));
  cancel();
  EXPECT_TRUE(Readable(stop.fd()));
  // A wait after the end returns at once (the test would hang otherwise).
  stop.WaitFor(std::chrono::hours(1));
}

TEST(StopOnDone, AnEndedContextIsReadableAtOnceAndTheCallbackGoesWithTheObject) {
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  StopOnDone stop(ctx);
  ASSERT_TRUE(stop.ok());
  EXPECT_TRUE(Readable(stop.fd()));

  auto [live, end] = runtime::Context::WithCancel(runtime::Context::Background());
  // The count is compared with a baseline, and the context is still live when the inner object
  // goes, so only its destructor can have removed the callback.
  const size_t before = live.PendingCallbacks();
  { StopOnDone s(live); EXPECT_EQ(live.PendingCallbacks(), before + 1); }
  EXPECT_EQ(live.PendingCallbacks(), before);
  end();
}

}  // namespace
}  // namespace kivo::nativeboard
