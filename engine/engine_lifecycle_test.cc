/*
 * Takes a real Engine through start, stop, close, suspension and resumption, and checks the
 * states, error codes, events and generation numbers a caller can see. Lifecycle and runtime state
 * are separate: an engine can be running while suspended, and then has generation 0 and an ended
 * send context. Failures and awkward timings are produced through NewSeams, by a fail_at hook or a
 * peer double that blocks. After closing, several tests take the data directory lock themselves or
 * count open files, which shows what the engine has let go.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/engine_testutil_test.h"
#include "internal/store/store.h"

namespace kivo::engine {
namespace {

using testing::Bg;
using testing::NextEvents;
using testing::OpenFilesUnder;
using testing::TestDir;
using testing::TestOptions;

// The dir argument counts only when the options name no directory. As a failure is recorded
// without ending the test, callers check the returned pointer for null.
std::unique_ptr<Engine> MustNew(const std::string& dir, NewSeams seams = {}, Options o = {}) {
  if (o.data_dir.empty()) o.data_dir = dir;
  auto e = Engine::New(Bg(), std::move(o), std::move(seams));
  EXPECT_TRUE(e) << e.error().Text();
  return e ? std::move(*e) : nullptr;
}

// Walks the states in order: created, running, stopped, closed. A second Start fails without
// disturbing the running engine, and a stopped one cannot be started again.
TEST(EngineLifecycle, StartStopAndTheStatesBetween) {
  TestDir tmp;
  auto e = MustNew(tmp / "d");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->lifecycle(), kLifecycleCreated);
  ASSERT_TRUE(e->Start(Bg()));
  EXPECT_EQ(e->lifecycle(), kLifecycleRunning);
  auto again = e->Start(Bg());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the engine was already started");
  EXPECT_EQ(e->lifecycle(), kLifecycleRunning);
  ASSERT_TRUE(e->Stop(Bg()));
  EXPECT_EQ(e->lifecycle(), kLifecycleStopped);
  EXPECT_FALSE(e->Start(Bg()));
  ASSERT_TRUE(e->Close(Bg()));
  EXPECT_EQ(e->lifecycle(), kLifecycleClosed);
}

// Stop moves even an engine that never ran to stopped, and a later Start gets the same refusal as
// a second Start would.
TEST(EngineLifecycle, StopBeforeStartIsFinal) {
  TestDir tmp;
  auto e = MustNew(tmp / "d");
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->Stop(Bg()));
  EXPECT_EQ(e->lifecycle(), kLifecycleStopped);
  auto s = e->Start(Bg());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "the engine was already started");
}

TEST(EngineLifecycle, MigrationModeCannotStart) {
  TestDir tmp;
  Options o;
  o.migration_mode = true;
  auto e = MustNew(tmp / "d", {}, o);
  ASSERT_TRUE(e);
  // An offline migration engine has no audit trail, already before Start is tried.
  EXPECT_FALSE(e->audit().present());
  auto s = e->Start(Bg());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "an offline migration session cannot start");
}

TEST(EngineLifecycle, CloseReleasesEverythingAndRefusesLaterCalls) {
  TestDir tmp;
  const std::string dir = tmp / "d";
  auto e = MustNew(dir);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->Start(Bg()));
  ASSERT_TRUE(e->Close(Bg()));
  ASSERT_TRUE(e->Close(Bg())) << "Close is idempotent";
  EXPECT_EQ(OpenFilesUnder(dir), 0);
  // Taking the lock from the test succeeds only if the engine has given it up.
  EXPECT_TRUE(LockDataDir(dir));
  auto st = e->GetState(Bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), kClosed);
  EXPECT_EQ(st.error().message(), "the engine is closed");
  // The error matches the shared closed error as well as its code, so callers may test for either.
  EXPECT_TRUE(st.error().Is(ErrClosed()));
  // Here and in the next two lines the error is read straight away, which relies on the call being
  // refused.
  EXPECT_EQ(e->SetRuntimeState(Bg(), kRuntimeSuspended).error().code(), kClosed);
  EXPECT_EQ(e->UpdateSettings(Bg(), {}).error().code(), kClosed);
  EXPECT_EQ(e->SubscribeEvents(Bg()).error().code(), kClosed);
}

TEST(EngineLifecycle, CloseWithEndedContextStillCloses) {
  TestDir tmp;
  const std::string dir = tmp / "d";
  auto e = MustNew(dir);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->Start(Bg()));
  auto [ctx, cancel] = runtime::Context::WithCancel(Bg());
  // Cancelled before Close is called, so the call gives up its wait from the outset.
  cancel();
  auto s = e->Close(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), kCancelled);
  // The earlier call did not undo the closing. This one has a live context, so it waits for the
  // end and reports the real outcome.
  ASSERT_TRUE(e->Close(Bg()));
  EXPECT_TRUE(e->closed());
  EXPECT_TRUE(LockDataDir(dir));
}

// Closing never stops half-way: a storage or lock failure is reported
// after every step ran, and the lock is released all the same.
TEST(EngineLifecycle, CloseFailuresReportedAfterEveryStep) {
  struct Case {
    // Names of the closing steps that the injected hook makes fail in this case.
    std::vector<std::string> failing;
    const char* message;
  };
  // Each step fails alone and then both together; the joint case must name both in one message,
  // not just the first.
  const Case cases[] = {
      {{"storage_close"}, "cannot confirm engine storage closure"},
      {{"lock_release"}, "cannot confirm engine lock release"},
      {{"storage_close", "lock_release"}, "cannot confirm engine storage closure and lock release"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TestDir tmp;
    const std::string dir = tmp / "d";
    NewSeams seams;
    // The list is captured by copy, so the hook does not depend on the loop's data. Steps not in
    // the list succeed as usual.
    seams.fail_at = [failing = c.failing](std::string_view step) -> Status {
      for (const auto& f : failing) {
        if (f == step) return Fail(Error::New("injected"));
      }
      return Ok();
    };
    auto e = MustNew(dir, std::move(seams));
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->Start(Bg()));
    auto s = e->Close(Bg());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), kUnavailable);
    EXPECT_EQ(s.error().message(), c.message);
    // The outcome of the first Close is kept, so a second call does not turn a failure into
    // success.
    auto again = e->Close(Bg());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), c.message) << "a later Close reports the same failure";
    // Holds in every case, even where the release itself was reported as failed.
    EXPECT_TRUE(LockDataDir(dir));
    EXPECT_EQ(OpenFilesUnder(dir), 0);
  }
}

// A subscription open at Close sees "stopping" and "stopped", never
// "closed", and then the end of its stream.
TEST(EngineLifecycle, SubscriberAtCloseSeesStopThenEnd) {
  TestDir tmp;
  auto e = MustNew(tmp / "d");
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->Start(Bg()));
  // Must come before Close; a closed engine refuses new subscriptions.
  auto sub = e->SubscribeEvents(Bg());
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)->Snapshot().lifecycle, kLifecycleRunning);
  ASSERT_TRUE(e->Close(Bg()));
  std::vector<std::string> kinds;
  std::vector<uint64_t> revs;
  Result<Event> ev;
  // Reads until Next fails. The failure is the expected way out, and its kind is checked after the
  // loop.
  while ((ev = (*sub)->Next(Bg()))) {
    kinds.push_back(ev->kind);
    revs.push_back(ev->revision);
  }
  EXPECT_TRUE(ev.error().Is(kEndOfStream)) << ev.error().Text();
  // Stopping and stopped may or may not still be queued when the stream
  // ends; whatever arrived is lifecycle only, in revision order.
  for (const auto& k : kinds) EXPECT_EQ(k, kEventLifecycle);
  // Starting at 1 lets an empty or one-element list pass. With more, each revision must be exactly
  // one above the last, such as 7 then 8, so a gap fails.
  for (size_t i = 1; i < revs.size(); ++i) EXPECT_EQ(revs[i], revs[i - 1] + 1);
}

// Many callers, subscribers and closers at once: no deadlock, every call
// either works or reports the closed engine, and Close returns once.
TEST(EngineLifecycle, ConcurrentCallsSubscribersAndCloses) {
  TestDir tmp;
  auto e = MustNew(tmp / "d");
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->Start(Bg()));
  // Set from several threads, hence atomic. It is read once all of them have been joined.
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is copied since the loop variable moves on; the other captures are references,
    // which hold because every thread is joined before the test ends. Even indexes read the state,
    // odd ones switch it.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 50; ++n) {
        Status s = Ok();
        if (i % 2 == 0) {
          auto st = e->GetState(Bg());
          if (!st) s = Fail(st.error());
        } else {
          s = e->SetRuntimeState(Bg(), n % 2 ? kRuntimeSuspended : kRuntimeActive);
        }
        // Losing the race against Close is allowed, and kClosed is the one error that says so.
        if (!s && s.error().code() != kClosed) {
          ADD_FAILURE() << "call: " << s.error().Text();
          bad = true;
        }
      }
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      auto sub = e->SubscribeEvents(Bg());
      if (!sub) {
        if (sub.error().code() != kClosed) {
          ADD_FAILURE() << "subscribe: " << sub.error().Text();
          bad = true;
        }
        return;
      }
      Result<Event> ev;
      // The snapshot marks where the stream begins, so the first event must carry the next
      // revision.
      uint64_t last = (*sub)->Snapshot().revision;
      while ((ev = (*sub)->Next(Bg()))) {
        if (ev->revision != last + 1) {
          ADD_FAILURE() << "revision " << ev->revision << " after " << last;
          bad = true;
        }
        last = ev->revision;
      }
      // Besides the normal end, a subscriber may be told to resync when it cannot be given every
      // event.
      if (!ev.error().Is(kEndOfStream) && ev.error().code() != kResyncRequired) {
        ADD_FAILURE() << "stream end: " << ev.error().Text();
        bad = true;
      }
    });
  }
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      // All three closers must succeed, whichever of them did the work.
      if (auto c = e->Close(Bg()); !c) {
        ADD_FAILURE() << "close: " << c.error().Text();
        bad = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(e->lifecycle(), kLifecycleClosed);
}

// Stopping waits for commits in flight: a commit holding the gate keeps
// the engine from reaching "stopped" until it finishes.
TEST(EngineLifecycle, StopWaitsForCommitsInFlight) {
  TestDir tmp;
  auto e = MustNew(tmp / "d");
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->Start(Bg()));
  // Stands in for a commit under way: CommitHistory holds the same gate in shared mode.
  e->commit_gate().LockShared();
  auto [ctx, cancel] = runtime::Context::WithCancel(Bg());
  cancel();
  // Begins the stop without waiting for it.
  EXPECT_EQ(e->Stop(ctx).error().code(), kCancelled);
  // Claims no more than that the stop is unfinished.
  EXPECT_NE(e->lifecycle(), kLifecycleStopped);
  // Must precede the next Stop, which has a live context and would otherwise wait for a gate this
  // very thread holds.
  e->commit_gate().UnlockShared();
  ASSERT_TRUE(e->Stop(Bg()));
  EXPECT_EQ(e->lifecycle(), kLifecycleStopped);
}

TEST(EngineLifecycle, CloseDuringStartFailsStart) {
  TestDir tmp;
  // The run's start-up pushes peer state; this double holds it until the
  // engine is closing, so Close lands while Start is under way.
  struct GatedPeers final : PeerSlot {
    // The first signal tells the test that start-up has reached the peers, the second lets it
    // continue.
    runtime::Signal entered, release;
    bool HasPeerProcessBackend() const override { return false; }
    bool SupportsRuntimeGenerations() const override { return false; }
    void PushState() override {
      // Only the push that fires the signal first waits; later pushes return at once, so closing
      // is not held up by this double.
      if (entered.Fire()) release.Wait();
    }
    bool Probe(const runtime::Context&, std::string_view) override { return false; }
    void StopLANTransfersLocked(std::string_view) override {}
  };
  auto peers = std::make_unique<GatedPeers>();
  auto* p = peers.get();
  NewSeams seams;
  seams.slots.peers = std::move(peers);
  auto e = MustNew(tmp / "d", std::move(seams));
  ASSERT_TRUE(e);
  Status start = Ok();
  std::thread starter([&] { start = e->Start(Bg()); });
  // Makes sure Start is in the middle of its work before the closer begins.
  p->entered.Wait();
  std::thread closer([&] { EXPECT_TRUE(e->Close(Bg())); });
  while (e->lifecycle() == kLifecycleStarting) std::this_thread::yield();
  // Released once the lifecycle has left starting. Doing it earlier could let Start finish
  // normally, and the case would not be tested.
  p->release.Fire();
  starter.join();
  closer.join();
  // The result is written by the other thread, so it is read after the join.
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().code(), kCancelled);
  EXPECT_EQ(start.error().message(), "the engine was stopped while starting");
  EXPECT_EQ(e->lifecycle(), kLifecycleClosed);
}

// ---- runtime state ----

TEST(EngineRuntime, SuspendAndResume) {
  TestDir tmp;
  const std::string dir = tmp / "d";
  auto peers = std::make_unique<testing::CountingPeers>();
  auto* p = peers.get();
  NewSeams seams;
  seams.slots.peers = std::move(peers);
  auto e = MustNew(dir, std::move(seams));
  ASSERT_TRUE(e);
  {
    // A stored 41 becomes 42 when the run starts.
    store::Bytes b(8, 0);
    // Eight bytes with the highest first, so the last byte alone holds 41. It has to be stored
    // before Start, which reads it and counts up.
    b[7] = 41;
    ASSERT_TRUE(e->db().SetMeta(kMetaRuntimeGeneration, b));
  }
  ASSERT_TRUE(e->Start(Bg()));
  EXPECT_EQ(e->runtime_generation(), 42u);
  EXPECT_FALSE(e->send_context().Err()) << "sync is on by default";

  auto sub = e->SubscribeEvents(Bg());
  ASSERT_TRUE(sub);
  ASSERT_TRUE(e->SetRuntimeState(Bg(), kRuntimeActive));  // no change, no event
  // Taken after the call that changes nothing, so the comparison below measures the suspension
  // alone.
  const int pushes = p->pushes.load();
  ASSERT_TRUE(e->SetRuntimeState(Bg(), kRuntimeSuspended));
  // Zero means that there is no current run.
  EXPECT_EQ(e->runtime_generation(), 0u);
  EXPECT_TRUE(e->send_context().Err());
  EXPECT_GT(p->pushes.load(), pushes);
  auto evs = NextEvents(**sub, 2);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].kind, kEventRuntime);
  EXPECT_EQ(evs[1].kind, kEventCapabilities);
  // Ties the first event to the snapshot: had setting the same state published anything, the
  // suspension's event would be at least two revisions on.
  EXPECT_EQ(evs[0].revision, (*sub)->Snapshot().revision + 1) << "setting the same state published something";

  auto net = e->NotifyNetworkChanged(Bg());
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().code(), kSuspended);

  ASSERT_TRUE(e->SetRuntimeState(Bg(), kRuntimeActive));
  // Resuming begins a new run with the next number, 42 to 43, and does not take up the old one.
  EXPECT_EQ(e->runtime_generation(), 43u);
  const uint64_t gen = e->network_generation();
  ASSERT_TRUE(e->NotifyNetworkChanged(Bg()));
  EXPECT_EQ(e->network_generation(), gen + 1);
  auto bad = e->SetRuntimeState(Bg(), "sleeping");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown runtime state");
}

// Start succeeds and the lifecycle says running, yet no run begins until the host resumes the
// engine.
TEST(EngineRuntime, StartWhileSuspendedHasNoRun) {
  TestDir tmp;
  NewSeams seams;
  seams.slots.peers = std::make_unique<testing::CountingPeers>();
  auto e = MustNew(tmp / "d", std::move(seams));
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->SetRuntimeState(Bg(), kRuntimeSuspended));
  ASSERT_TRUE(e->Start(Bg()));
  EXPECT_EQ(e->lifecycle(), kLifecycleRunning);
  EXPECT_EQ(e->runtime_generation(), 0u);
  EXPECT_TRUE(e->send_context().Err());
}

TEST(EngineRuntime, BadStoredGenerationRunsWithZero) {
  TestDir tmp;
  NewSeams seams;
  seams.slots.peers = std::make_unique<testing::CountingPeers>();
  auto e = MustNew(tmp / "d", std::move(seams));
  ASSERT_TRUE(e);
  // One byte short of the eight a generation takes, so it cannot be read as a number. The engine
  // still starts, with generation 0, and leaves the stored bytes as they were.
  const store::Bytes seven(7, 1);
  ASSERT_TRUE(e->db().SetMeta(kMetaRuntimeGeneration, seven));
  ASSERT_TRUE(e->Start(Bg()));
  EXPECT_EQ(e->lifecycle(), kLifecycleRunning);
  EXPECT_EQ(e->runtime_generation(), 0u);
  auto stored = e->db().Meta(kMetaRuntimeGeneration);
  // Two conditions: the read worked, and a value is there. The double dereference below needs
  // both.
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ(**stored, seven);
}

// Shows the order of the checks: before Start the lifecycle is the reason given, and only
// afterwards does the missing peer backend show.
TEST(EngineRuntime, NetworkHintsNeedARunningEngineWithPeers) {
  TestDir tmp;
  auto e = MustNew(tmp / "d");
  ASSERT_TRUE(e);
  auto s = e->NotifyNetworkChanged(Bg());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "the engine is not running");
  ASSERT_TRUE(e->Start(Bg()));
  s = e->NotifyNetworkChanged(Bg());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), kUnsupported);
  auto r = e->RefreshConnections(Bg(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no peer-to-peer backend is installed");
}

TEST(EngineRuntime, RefreshConnectionsUnknownDeviceAndAll) {
  TestDir tmp;
  NewSeams seams;
  seams.slots.peers = std::make_unique<testing::CountingPeers>();
  auto e = MustNew(tmp / "d", std::move(seams));
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->Start(Bg()));
  auto one = e->RefreshConnections(Bg(), "aaaaaaaaaaaaaaaaaaaaaaaaaa");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().code(), kNotFound);
  // Read after the refused call, so the increase by one belongs to the refresh of all devices.
  const uint64_t gen = e->network_generation();
  auto all = e->RefreshConnections(Bg(), "");
  ASSERT_TRUE(all);
  // An empty device id means all of them, and with none paired the answer is an empty list, not an
  // error.
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(e->network_generation(), gen + 1) << "a backend without probes bumps the network generation";
}

}  // namespace
}  // namespace kivo::engine
