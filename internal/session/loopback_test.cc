/*
 * Exercises the in-memory carrier on its own, first as bare pipes and then through dial and
 * accept. Failures are compared as the words Reason gives, so that mapping is checked along the
 * way. For delays and time-outs a helper thread blocks in a read or write, and the test moves the
 * FakeClock once a timer is pending.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/base_testutil_test.h"
#include "internal/session/loopback_testutil_test.h"
#include "internal/session/observability.h"

namespace kivo::session::testing {
namespace {

using std::chrono::seconds;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Makes one Read of at most 64 bytes. A failure gives an empty string, so callers that need the
// cause pass `err`.
std::string ReadSome(Conn& c, std::optional<runtime::TimePoint> deadline, Result<size_t>* err = nullptr) {
  uint8_t buf[64];
  auto n = c.Read(buf, deadline);
  if (err != nullptr) *err = n;
  return n ? std::string(reinterpret_cast<char*>(buf), *n) : std::string();
}

// Advances the clock once `waiters` timers are armed (a reader waits on its
// deadline), so the time-out fires while it waits.
void AdvanceWhenArmed(runtime::FakeClock& clock, runtime::Duration d) {
  ASSERT_TRUE(base::testing::WaitUntil([&] { return clock.PendingTimers() > 0; }, seconds(10)));
  clock.Advance(d);
}

TEST(LoopConn, CarriesBytesBothWaysAndEndsLikeAStream) {
  runtime::FakeClock clock;
  auto [a, b] = MakePipe(clock);
  ASSERT_TRUE(a->Write(Bytes("ping"), std::nullopt));
  ASSERT_TRUE(b->Write(Bytes("pong"), std::nullopt));
  EXPECT_EQ(ReadSome(*b, std::nullopt), "ping");
  EXPECT_EQ(ReadSome(*a, std::nullopt), "pong");
  ASSERT_TRUE(a->Close());
  Result<size_t> r = 0;
  // The queue to b is drained by now; Read hands out bytes that are due before it reports the
  // peer's close as end of stream.
  ReadSome(*b, std::nullopt, &r);
  ASSERT_FALSE(r);
  EXPECT_EQ(Reason(r.error()), "remote_close");
  ReadSome(*a, std::nullopt, &r);
  EXPECT_EQ(Reason(r.error()), "io_failure");  // closed here
  EXPECT_EQ(Reason(b->Write(Bytes("x"), std::nullopt)), "io_failure");
}

TEST(LoopConn, FaultsStallDropAndDelayOnTheFakeClock) {
  runtime::FakeClock clock;
  auto faults = std::make_shared<Faults>();
  auto [a, b] = MakePipe(clock, faults);

  faults->delay_ns = std::chrono::nanoseconds(seconds(2)).count();
  // The delay is fixed at write time: this chunk is due 2 s from now, so the first 1 s advance
  // leaves it unreadable and the second makes it due exactly.
  ASSERT_TRUE(a->Write(Bytes("late"), std::nullopt));
  Result<size_t> r = 0;
  std::string got;
  std::thread reader([&] { got = ReadSome(*b, std::nullopt, &r); });
  AdvanceWhenArmed(clock, seconds(1));
  EXPECT_TRUE(got.empty());
  clock.Advance(seconds(1));
  reader.join();
  EXPECT_EQ(got, "late");
  faults->delay_ns = 0;

  faults->drop = true;
  ASSERT_TRUE(a->Write(Bytes("lost"), std::nullopt));
  // The dropped write queued nothing, so this read has only its own 3 s deadline to wake it.
  std::thread dropped([&] { ReadSome(*b, clock.Now() + seconds(3), &r); });
  AdvanceWhenArmed(clock, seconds(3));
  dropped.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(Reason(r.error()), "timeout");
  faults->drop = false;

  faults->stall = true;
  Status w = Ok();
  // The deadline is computed inside the thread; the pending timer shows that this was done before
  // the clock moves 5 s.
  std::thread writer([&] { w = a->Write(Bytes("stuck"), clock.Now() + seconds(5)); });
  AdvanceWhenArmed(clock, seconds(5));
  writer.join();
  ASSERT_FALSE(w);
  EXPECT_EQ(Reason(w.error()), "timeout");
  // A stalled write without a deadline ends when the connection is closed.
  std::atomic<bool> started{false};
  std::thread closed([&] {
    started = true;
    w = a->Write(Bytes("stuck"), std::nullopt);
  });
  // Without a deadline there is no timer to wait for, and `started` shows only that the thread
  // runs. Either order passes, as Write checks for its own side's close on entry and again after
  // the stall.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return started.load(); }, seconds(10)));
  (void)a->Close();
  closed.join();
  EXPECT_EQ(Reason(w.error()), "io_failure");
}

TEST(LoopTransport, DialsListenersAndRefusesOnRequest) {
  runtime::FakeClock clock;
  LoopNet net(clock);
  LoopTransport a(net, "loop-a"), b(net, "loop-b");
  ASSERT_TRUE(b.Start());
  EXPECT_EQ(b.Addr(), "loop-b");
  EXPECT_EQ(a.Addr(), "");  // no address before its start
  auto ln = b.Listen(runtime::Context::Background());
  ASSERT_TRUE(ln);
  // The dial finishes before Accept is called, leaving the far end in the listener's queue. The
  // dialling side needs no Start.
  auto c = a.Dial(runtime::Context::Background(), "loop-b");
  ASSERT_TRUE(c);
  auto accepted = (*ln)->Accept();
  ASSERT_TRUE(accepted);
  ASSERT_TRUE((*c)->Write(Bytes("hi"), std::nullopt));
  EXPECT_EQ(ReadSome(**accepted, std::nullopt), "hi");

  auto bad = a.Dial(runtime::Context::Background(), "tcp://b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(Reason(bad.error()), "invalid_address");
  a.refuse_dials = true;
  auto refused = a.Dial(runtime::Context::Background(), "loop-b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(Reason(refused.error()), "io_failure");
  a.refuse_dials = false;
  auto nobody = a.Dial(runtime::Context::Background(), "loop-nobody");
  EXPECT_FALSE(nobody);
  ASSERT_TRUE((*ln)->Close());
  EXPECT_EQ(Reason((*ln)->Accept().error()), "io_failure");
}

}  // namespace
}  // namespace kivo::session::testing
