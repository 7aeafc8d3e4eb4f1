/*
 * Drives SessionChunkWriter and EndContinuationRun against a fake session whose chunk writes block
 * until the test opens a gate or the write's context ends. Each write task records its call, waits
 * at the gate and logs how it ended, and the test thread reads both logs under the same mutex. The
 * end step's unregister action notes itself in that event log too, so a write's end and the
 * waiter's release can be compared in order. The fake clocks are never advanced, so no wait of the
 * writer ends by its time limit.
 */
#include "engine/relaysend/continuation_tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "internal/base/base_testutil_test.h"

namespace kivo::engine::relaysend {
namespace {

// A session whose chunk writes wait for Open() or their context's end.
class GatedSession final : public HandoffPort {
 public:
  struct Call {
    std::string peer, transfer;
    int64_t index;
    size_t bytes;
  };
  // Filled by the test without mu_, so it must be complete before the first Start lets a write
  // task read it.
  std::set<int64_t> failing;  // these writes fail "unavailable"

  // The gate never closes again: every write waiting at it is let go, and one started later passes
  // without blocking.
  void Open() {
    base::MutexLock l(mu_);
    open_ = true;
    cv_.SignalAll();
  }
  std::vector<Call> Calls() {
    base::MutexLock l(mu_);
    return calls_;
  }
  // What happened in order: "write <i> ok|cancelled|failed", and whatever
  // the test notes.
  std::vector<std::string> Events() {
    base::MutexLock l(mu_);
    return events_;
  }
  void Note(std::string e) {
    base::MutexLock l(mu_);
    events_.push_back(std::move(e));
  }

  plugin::HandoffCaps PeerHandoffCaps(const std::string&) override { return {}; }
  bool SupportsLargeFiles(const std::string&) override { return false; }
  Result<plugin::RelayHandoffAck> SendRelayHandoffOffer(const runtime::Context&, const std::string&,
                                                        const plugin::RelayHandoffOffer&) override {
    return Fail(NewErr(kUnavailable, "no offers here"));
  }
  Status SendRelayChunk(const runtime::Context& ctx, const std::string& peer, const std::string& transfer,
                        int64_t index, std::span<const uint8_t> chunk) override {
    // The context's end has to signal cv_, or a write at a closed gate would sleep on. The
    // callback takes mu_ first, so a write that has just found ctx not done is already waiting and
    // cannot miss the signal.
    auto reg = ctx.OnDone([this] {
      base::MutexLock l(mu_);
      cv_.SignalAll();
    });
    base::MutexLock l(mu_);
    // Recorded under the same lock that is held up to the wait, so a test that sees this call
    // knows the write has reached the gate.
    calls_.push_back({peer, transfer, index, chunk.size()});
    while (!open_ && !ctx.Done()) cv_.Wait(mu_);
    // An open gate wins over an ended context: only a write still shut out counts as cancelled.
    if (!open_) {
      events_.push_back("write " + std::to_string(index) + " cancelled");
      return Fail(NewErr(kCancelled, "context canceled"));
    }
    const bool fail = failing.contains(index);
    events_.push_back("write " + std::to_string(index) + (fail ? " failed" : " ok"));
    if (fail) return Fail(NewErr(kUnavailable, "session closed"));
    return Ok();
  }
  AckWaiter<std::string> RegisterRelayClipAckWaiter(const std::string&, const std::string&) override { return {}; }
  AckWaiter<plugin::RelayChunkAck> RegisterRelayChunkAckWaiter(const std::string&, const std::string&) override {
    return {};
  }
  std::pair<std::shared_ptr<AckQueue<char>>, std::function<void()>> WatchPeerUp(const std::string&) override {
    return {nullptr, nullptr};
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  std::vector<Call> calls_ GUARDED_BY(mu_);
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

std::vector<uint8_t> Bytes(size_t n) { return std::vector<uint8_t>(n, 7); }

TEST(ChunkWriterTest, OneWriteAtATimeEachResultTakenOnce) {
  GatedSession s;
  s.failing = {1};
  runtime::FakeClock clock;
  const auto bg = runtime::Context::Background();
  {
    SessionChunkWriter w(s, "dev-a", "tr-1");
    EXPECT_FALSE(w.InFlight());
    EXPECT_FALSE(w.TryTake());
    EXPECT_FALSE(w.Wait(bg, clock)) << "nothing to wait for";
    ASSERT_TRUE(w.Start(bg, 0, Bytes(10)));
    EXPECT_TRUE(w.InFlight());
    EXPECT_FALSE(w.Start(bg, 1, Bytes(10))) << "a second write while one is in flight";
    EXPECT_FALSE(w.TryTake()) << "the write has not answered";
    s.Open();
    auto r = w.Wait(bg, clock);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->has_value());
    EXPECT_FALSE(w.InFlight());
    EXPECT_FALSE(w.TryTake()) << "a result is taken once";

    ASSERT_TRUE(w.Start(bg, 1, Bytes(4)));
    ASSERT_TRUE(base::testing::WaitUntil([&] { return s.Events().size() == 2; }, std::chrono::seconds(10)));
    auto failed = w.TryTake();
    ASSERT_TRUE(failed.has_value());
    ASSERT_FALSE(failed->has_value()) << "a failed write is delivered as its result";
    EXPECT_EQ(failed->error().message(), "session closed");
  }
  auto calls = s.Calls();
  // Three Starts but two calls: the refused one never reached the session. It carried 10 bytes, so
  // the 4 below ties calls[1] to the accepted one.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].peer, "dev-a");
  EXPECT_EQ(calls[1].transfer, "tr-1");
  EXPECT_EQ(calls[1].index, 1);
  EXPECT_EQ(calls[1].bytes, 4u);
}

TEST(ChunkWriterTest, AForgottenWritesResultNeverReachesALaterWrite) {
  GatedSession s;
  s.failing = {0};
  runtime::FakeClock clock;
  const auto bg = runtime::Context::Background();
  SessionChunkWriter w(s, "dev-a", "tr-1");
  ASSERT_TRUE(w.Start(bg, 0, Bytes(1)));
  // Only the waiter's context is cancelled; write 0 runs under bg, so it stays blocked at the gate
  // and in flight.
  auto [ctx, cancel] = runtime::Context::WithCancel(bg);
  cancel();
  EXPECT_FALSE(w.Wait(ctx, clock)) << "the waiter's context ended first";
  EXPECT_TRUE(w.InFlight());
  // The task keeps its own reference to the first queue, so chunk 0's failure lands there while
  // the next Start makes a fresh one.
  w.Forget();
  ASSERT_TRUE(w.Start(bg, 1, Bytes(1)));
  // One Open frees both writes, which may answer in either order.
  s.Open();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return s.Events().size() == 2; }, std::chrono::seconds(10)));
  auto r = w.Wait(bg, clock);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value()) << "chunk 0 failed, chunk 1 did not";
}

TEST(EndContinuationRunTest, WhatTheRunWaitsForBeforeItEnds) {
  struct Case {
    const char* name;
    std::string stage, route;
    bool stop_run_first;  // the run context ends before the end step
    std::vector<std::string> events;  // the order is kept unless the write was forgotten
  };
  const Case cases[] = {
      {"received over the session: the last write finishes", "remote_received", "p2p", false,
       {"write 0 ok", "unregister"}},
      {"received, but the run ended: the write is forgotten and cancelled", "remote_received", "p2p", true,
       {"unregister", "write 0 cancelled"}},
      {"stored on the relay: the write is cancelled", "relay_stored", "hybrid", false,
       {"write 0 cancelled", "unregister"}},
      {"failed over the session: the write is cancelled", "", "p2p", false, {"write 0 cancelled", "unregister"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatedSession s;
    runtime::FakeClock clock;
    auto [run, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    // Held by pointer so the test can destroy it, and so join its tasks, before the last look at
    // the events.
    auto w = std::make_unique<SessionChunkWriter>(s, "dev-a", "tr-1");
    ASSERT_TRUE(w->Start(run, 0, Bytes(3)));
    ASSERT_TRUE(base::testing::WaitUntil([&] { return s.Calls().size() == 1; }, std::chrono::seconds(10)));
    // The session answers only when something waits for it past the run's
    // end; a write that is cancelled answers at once.
    std::thread opener;
    // The gate opens in the first case alone, from a second thread because EndContinuationRun
    // blocks this one. Elsewhere it stays shut, so only the run's cancellation can end the write.
    if (c.route == "p2p" && c.stage == "remote_received" && !c.stop_run_first) opener = std::thread([&] { s.Open(); });
    if (c.stop_run_first) cancel();
    RunEnd e;
    e.stage = c.stage;
    e.route = c.route;
    e.writer = w.get();
    e.run_ctx = run;
    e.cancel_run = cancel;
    e.unregister = [&] { s.Note("unregister"); };
    e.clock = &clock;
    EndContinuationRun(e);
    if (opener.joinable()) opener.join();
    EXPECT_TRUE(run.Done()) << "the run context is always cancelled";
    EXPECT_FALSE(w->InFlight());
    if (!c.stop_run_first) {
      EXPECT_EQ(s.Events(), c.events) << "a write in flight ends before the waiter is released";
    }
    w.reset();  // joins a forgotten write
    auto events = s.Events();
    // The cancelled write may answer before or after the waiter is released, so the order is not
    // fixed. Sorting puts "unregister" ahead of "write 0 cancelled", as the case lists them.
    if (c.stop_run_first) std::sort(events.begin(), events.end());
    EXPECT_EQ(events, c.events);
  }
}

}  // namespace
}  // namespace kivo::engine::relaysend
