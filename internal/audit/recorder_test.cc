// Tests of the recorder: producers never block, losses become gaps and
// incomplete marks, generations, management, closing, restart and the
// performance records.
#include "internal/audit/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>
#include <vector>

#include "internal/audit/segmented_store.h"
#include "internal/audit/audit_testutil_test.h"
#include "internal/base/mutex.h"
#include "internal/base/base_testutil_test.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/signal.h"

namespace kivo::audit {
namespace {

using runtime::Context;


constexpr int64_t kT0 = 1767268800000;  // 2026-01-01 12:00 UTC

// A before-write hook that can hold the writer until released.
struct Gate {
  std::atomic<bool> closed{false};
  // Hold the writer even past the end of its context (a hook that ignores
  // its context), so the writer outlives Close.
  std::atomic<bool> ignore_context{false};
  runtime::Signal entered;
  runtime::Signal release;
  std::atomic<int> failures{0};  // fail this many batches with `fail_with`
  std::optional<Error> fail_with;

  int Calls() {
    base::MutexLock l(mu);
    return calls;
  }

  // Waits until the hook has been entered more than `seen` times; false
  // when that has not happened within 10 s.
  bool WaitCalls(int seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    base::MutexLock l(mu);
    while (calls <= seen) {
      if (!called.WaitUntil(mu, deadline)) return calls > seen;
    }
    return true;
  }

  BeforeWriteHook hook() {
    return [this](const Context& ctx) -> Status {
      {
        base::MutexLock l(mu);
        ++calls;
        called.SignalAll();
      }
      entered.Fire();
      if (closed.load()) {
        if (ignore_context.load()) {
          release.Wait();
        } else {
          (void)release.Wait(ctx);
        }
      }
      if (failures.load() > 0) {
        failures.fetch_sub(1);
        return Fail(*fail_with);
      }
      return Ok();
    };
  }

 private:
  base::Mutex mu;
  base::CondVar called;
  int calls GUARDED_BY(mu) = 0;
};

class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() : clock_(runtime::FromUnixMs(kT0)) {}

  Recorder Open(RecorderOptions o = {}) {
    o.clock = &clock_;
    if (!o.before_write) o.before_write = gate_.hook();
    auto r = Recorder::Open(dir_.path(), o);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? std::move(*r) : Recorder();
  }

  TraceSummary Trace(const std::string& id) {
    TraceSummary t;
    t.TraceID = id;
    return t;
  }
  StepRecord Step(const std::string& type = "commit.stored") {
    StepRecord s;
    s.Stage = "commit";
    s.Type = type;
    s.Status = "ok";
    return s;
  }
  void Flush(Recorder& r) { ASSERT_TRUE(r.Flush(Context::Background())); }
  TraceDetail Get(Recorder& r, const std::string& id) {
    auto d = r.GetTrace(Context::Background(), id);
    EXPECT_TRUE(d && *d) << id;
    return d && *d ? **d : TraceDetail{};
  }

  runtime::FakeClock clock_;
  fsutil::testing::TestDir dir_;
  Gate gate_;
};

TEST_F(RecorderTest, AbsentRecorderDoesNothing) {
  Recorder r;
  r.UpsertTrace(Trace("trc_1"));
  r.AppendStep("trc_1", Step());
  EXPECT_EQ(r.ResolveHistory(1, Trace("x")), "");
  EXPECT_TRUE(r.Flush(Context::Background()));
  auto [list, st] = r.ListTraces(Context::Background(), {});
  EXPECT_TRUE(st);
  EXPECT_TRUE(list.Traces.empty());
  EXPECT_EQ(list.Availability.Status, "unavailable");
  EXPECT_FALSE(*r.GetTrace(Context::Background(), "trc_1"));
  EXPECT_EQ(r.PruneNow(runtime::FromUnixMs(kT0)).first, 0);
  EXPECT_EQ(r.Generation(), 0);
  EXPECT_TRUE(r.Close());
}

// Producers never wait: with the writer held and the queue full, a record
// is dropped at once, counted, and becomes a gap and an incomplete mark once
// the writer is free again.
TEST_F(RecorderTest, FullQueueDropsWithoutBlockingAndRecordsTheGap) {
  gate_.closed = true;
  RecorderOptions o;
  o.queue_len = 4;
  Recorder r = Open(o);
  r.UpsertTrace(Trace("trc_1"));
  ASSERT_TRUE(gate_.entered.WaitFor(std::chrono::seconds(10)));
  const std::string ref = r.TraceRef(r.Generation(), "trc_1");
  for (int i = 0; i < 4; ++i) r.AppendStep(ref, Step());

  const auto start = std::chrono::steady_clock::now();
  r.AppendStep(ref, Step());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(50));

  auto a = r.Availability(Context::Background());
  EXPECT_EQ(a.Status, "degraded");
  EXPECT_EQ(a.DroppedCount, 1);
  EXPECT_EQ(a.LastErrorReason, "queue_overflow");
  ASSERT_EQ(a.Gaps.size(), 1u);
  EXPECT_EQ(a.Gaps[0].StartedMs, kT0);
  EXPECT_EQ(a.Gaps[0].EndedMs, kT0);
  EXPECT_EQ(a.QueueDepth, 4);

  // A second loss of another reason moves the end, keeps the first reason.
  clock_.Advance(std::chrono::seconds(1));
  r.AppendStep(ref, Step());
  a = r.Availability(Context::Background());
  EXPECT_EQ(a.Gaps[0].EndedMs, kT0 + 1000);
  EXPECT_EQ(a.Gaps[0].DroppedCount, 2);

  gate_.closed = false;
  gate_.release.Fire();
  Flush(r);
  Flush(r);
  a = r.Availability(Context::Background());
  EXPECT_FALSE(a.Degraded);
  EXPECT_EQ(a.Status, "degraded");  // stored gap and losses in this run
  ASSERT_EQ(a.Gaps.size(), 1u);
  EXPECT_EQ(a.Gaps[0].Reason, "queue_overflow");
  EXPECT_EQ(a.Gaps[0].DroppedCount, 2);
  TraceDetail d = Get(r, "trc_1");
  EXPECT_EQ(d.Steps.size(), 4u);
  EXPECT_TRUE(d.Trace.Incomplete);
  EXPECT_EQ(d.Trace.IncompleteReason, "queue_overflow");
}

// A failed write keeps its recovery records for the next batch and counts
// its own records as lost with the reason of the failure.
TEST_F(RecorderTest, WriteFailureKeepsTheGapPending) {
  Recorder r = Open();
  r.UpsertTrace(Trace("trc_1"));
  Flush(r);
  gate_.fail_with = Error::Of(kDiskCapacity);
  gate_.failures = 1;
  r.AppendStep(r.TraceRef(r.Generation(), "trc_1"), Step());
  Flush(r);
  auto a = r.Availability(Context::Background());
  EXPECT_EQ(a.LastErrorReason, "disk_cap");
  EXPECT_EQ(a.DroppedCount, 1);

  gate_.fail_with = Error::New("boom");
  gate_.failures = 1;
  r.AppendStep("trc_1", Step());
  Flush(r);
  a = r.Availability(Context::Background());
  EXPECT_EQ(a.LastErrorReason, "write_error");
  EXPECT_EQ(a.DroppedCount, 2);

  // Whichever batch carried them, the losses end up stored exactly once.
  r.AppendStep("trc_1", Step());
  Flush(r);
  a = r.Availability(Context::Background());
  EXPECT_FALSE(a.Degraded);
  int64_t stored = 0;
  for (const auto& g : a.Gaps) stored += g.DroppedCount;
  EXPECT_EQ(stored, 2);
  EXPECT_TRUE(std::any_of(a.Gaps.begin(), a.Gaps.end(),
                          [](const GapWindow& g) { return g.Reason == "disk_cap"; }));
  EXPECT_EQ(Get(r, "trc_1").Trace.IncompleteReason, "disk_cap");
  EXPECT_EQ(Get(r, "trc_1").Steps.size(), 1u);
}

// Two recovery records and five queued records in one write that fails
// after the first three were committed: no recovery record comes back and
// the last four queued records are lost.
TEST_F(RecorderTest, PartialCommitAccountsExactlyForTheLoss) {
  Recorder r = Open();
  auto receipt = r.Clear(Context::Background());
  ASSERT_TRUE(receipt);
  const std::string R = receipt->Trace.TraceID;  // lives in the catalog
  r.UpsertTrace(Trace("trc_A"));                 // lives in a day segment
  Flush(r);
  {
    auto cat = SegmentFile::Open(dir_ / "audit-catalog.sqlite", 128, 2048, kT0);
    ASSERT_TRUE(cat);
    auto c = (*cat)->write_pool().Acquire();
    ASSERT_TRUE((*c)->Exec(
        "CREATE TRIGGER boom BEFORE INSERT ON audit_steps WHEN NEW.step_type = 'test.boom' "
        "BEGIN SELECT RAISE(ABORT, 'boom'); END"));
  }
  gate_.closed = true;
  gate_.fail_with = Error::New("hook failed");
  gate_.failures = 1;
  const int seen = gate_.Calls();
  r.AppendStep("trc_A", Step());  // held, then lost: a gap and a mark for trc_A
  ASSERT_TRUE(gate_.WaitCalls(seen));
  r.AppendStep("trc_A", Step());
  r.AppendStep(R, Step());
  r.AppendStep(R, Step("test.boom"));
  r.AppendStep(R, Step());
  r.AppendStep(R, Step());
  gate_.closed = false;
  gate_.release.Fire();
  Flush(r);
  auto a = r.Availability(Context::Background());
  EXPECT_EQ(a.DroppedCount, 5);
  EXPECT_EQ(a.LastErrorReason, "write_error");
  EXPECT_TRUE(a.Degraded);  // four new losses wait to be written
  TraceDetail A = Get(r, "trc_A");
  EXPECT_EQ(A.Steps.size(), 1u);
  EXPECT_TRUE(A.Trace.Incomplete);
  EXPECT_EQ(Get(r, R).Steps.size(), 1u);
  ASSERT_FALSE(a.Gaps.empty());
  EXPECT_EQ(a.Gaps.back().DroppedCount, 1);  // the first window, stored
}

TEST_F(RecorderTest, ClearStartsANewGenerationAndDropsOldRecords) {
  int changes = 0;
  RecorderOptions o;
  o.on_change = [&] { ++changes; };
  Recorder r = Open(o);
  r.UpsertTrace(Trace("trc_1"));
  Flush(r);
  const int64_t g = r.Generation();
  const std::string old_ref = r.TraceRef(g, "trc_1");
  auto receipt = r.Clear(Context::Background());
  ASSERT_TRUE(receipt) << receipt.error().Text();
  EXPECT_EQ(r.Generation(), g + 1);
  EXPECT_EQ(receipt->Steps.size(), 1u);
  EXPECT_EQ(receipt->Steps[0].Type, "audit.cleared");
  EXPECT_EQ(r.TraceRef(g, "trc_1"), "");  // no references into the old trail

  r.AppendStep(old_ref, Step());  // old generation: dropped, not a loss
  Flush(r);
  EXPECT_EQ(r.Availability(Context::Background()).DroppedCount, 0);
  ASSERT_TRUE(r.Clear(Context::Background()));
  EXPECT_EQ(r.Generation(), g + 2);
  auto [list, st] = r.ListTraces(Context::Background(), {});
  ASSERT_TRUE(st);
  ASSERT_EQ(list.Traces.size(), 1u);
  EXPECT_EQ(list.Traces[0].EntryType, "audit.cleared");
  EXPECT_GE(changes, 3);
}

TEST_F(RecorderTest, ExportBatchStaysInItsGeneration) {
  Recorder r = Open();
  for (int i = 0; i < 10; ++i) {
    TraceSummary t = Trace("trc_" + std::to_string(i));
    t.CreatedMs = kT0 + i;
    r.UpsertTrace(t);
  }
  Flush(r);
  const int64_t g = r.Generation();
  EXPECT_TRUE(r.ExportBatch(Context::Background(), 0, {}).error().Is(kGenerationChanged));
  auto first = r.ExportBatch(Context::Background(), g, {});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->first.size(), 8u);
  EXPECT_EQ(first->first[0].Trace.TraceID, "trc_9");  // newest creation first
  ListQuery q;
  q.Cursor = first->second;
  auto second = r.ExportBatch(Context::Background(), g, q);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first.size(), 2u);
  EXPECT_TRUE(second->second.empty());
  ASSERT_TRUE(r.Clear(Context::Background()));
  EXPECT_TRUE(r.ExportBatch(Context::Background(), g, q).error().Is(kGenerationChanged));

  // An absent recorder has no generation of its own: an export asked of it
  // is one from a generation that no longer holds.
  const Recorder absent;
  for (int64_t asked : {int64_t{0}, g}) {
    auto page = absent.ExportBatch(Context::Background(), asked, {});
    ASSERT_FALSE(page) << asked;
    EXPECT_TRUE(page.error().Is(kGenerationChanged)) << asked << ": " << page.error().Text();
  }
}

TEST_F(RecorderTest, ChangeCallbackSkipsPerfOnlyBatches) {
  std::atomic<int> changes{0};
  RecorderOptions o;
  o.on_change = [&] { ++changes; };
  Recorder r = Open(o);
  PerfSample s;
  s.RunID = "run1";
  s.Seq = 1;
  s.AtMs = kT0;
  ASSERT_TRUE(r.RecordPerfSample(s));
  Flush(r);
  EXPECT_EQ(changes.load(), 0);
  r.UpsertTrace(Trace("trc_1"));
  Flush(r);
  EXPECT_EQ(changes.load(), 1);
}

TEST_F(RecorderTest, RetentionIsValidatedStoredAndPrunesOnTheTicker) {
  {
    Recorder r = Open();
    auto bad = r.SetRetention(Context::Background(), 14);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(kInvalidRetention));
    ASSERT_TRUE(r.SetRetention(Context::Background(), 7));
    EXPECT_EQ(r.Availability(Context::Background()).RetentionDays, 7);
    r.UpsertTrace(Trace("trc_old"));
    Flush(r);
  }
  Recorder r = Open();
  EXPECT_EQ(r.Availability(Context::Background()).RetentionDays, 7);
  // The jump fires the 5-minute prune tick. A fake clock shows a firing
  // timer its own deadline as the time until the whole advance is done, so
  // the writer may prune as of five minutes after opening (nothing is old
  // then) and arm the next tick before the clock reaches its target. The
  // tick armed after that is the one that must prune: wait until the writer
  // has armed it (the pending count comes back), then let it fire.
  clock_.Advance(std::chrono::hours(24 * 8));
  base::testing::WaitUntil([&] { return clock_.PendingTimers() != 0; }, std::chrono::seconds(30));
  ASSERT_EQ(clock_.PendingTimers(), 1u) << "the writer never armed the next prune tick";
  clock_.Advance(std::chrono::minutes(5));
  r.UpsertTrace(Trace("trc_new"));
  Flush(r);
  auto [list, st] = r.ListTraces(Context::Background(), {});
  ASSERT_TRUE(st);
  ASSERT_EQ(list.Traces.size(), 1u);
  EXPECT_EQ(list.Traces[0].TraceID, "trc_new");
}

TEST_F(RecorderTest, ResolveHistoryAndReferences) {
  Recorder r = Open();
  const int64_t g = r.Generation();
  TraceSummary t;
  t.HistoryID = "hist1";
  std::string ref = r.ResolveHistory(g, t);
  EXPECT_EQ(ref, "@history:" + std::to_string(g) + ":hist1");
  EXPECT_EQ(r.ResolveHistory(g, t), ref);  // second one is dropped by the store
  EXPECT_EQ(r.ResolveHistory(g + 1, t), "");
  r.AppendStep(ref, Step());
  Flush(r);
  auto id = r.FindTraceByHistoryID(Context::Background(), "hist1");
  ASSERT_TRUE(id);
  EXPECT_EQ(Get(r, *id).Steps.size(), 1u);
  auto [list, st] = r.ListTraces(Context::Background(), {});
  EXPECT_EQ(list.Traces.size(), 1u);
}

// Spent operations are reused for later records: nothing of an earlier
// record may reach a later one, whatever the kinds.
TEST_F(RecorderTest, ReusedOperationsCarryNothingOver) {
  Recorder r = Open();
  const int64_t g = r.Generation();
  TraceSummary t;
  t.HistoryID = "hist1";
  ASSERT_NE(r.ResolveHistory(g, t), "");
  Flush(r);
  // A plain upsert of a trace for the same history item is written, even
  // when it reuses the operation of the history resolution (which is
  // dropped once the item has a trace).
  TraceSummary plain = Trace("trc_plain");
  plain.HistoryID = "hist1";
  r.UpsertTrace(plain);
  Flush(r);
  EXPECT_EQ(Get(r, "trc_plain").Trace.HistoryID, "hist1");

  // After a clear, records reusing operations of the old generation belong
  // to the new one.
  ASSERT_TRUE(r.Clear(Context::Background()));
  r.UpsertTrace(Trace("trc_new"));
  StepRecord full = Step("sync.attempt_finished");
  full.ActorID = "dev_1";
  full.AttemptID = "att_1";
  full.ReasonCode = "timeout";
  full.DurationMs = 40;
  full.Meta = StepMeta{};
  full.Meta->TargetID = "dev_2";
  r.AppendStep("trc_new", full);
  Flush(r);
  r.AppendStep("trc_new", Step());
  Flush(r);
  TraceDetail d = Get(r, "trc_new");
  ASSERT_EQ(d.Steps.size(), 2u);
  EXPECT_EQ(d.Steps[0].ActorID, "dev_1");
  const StepRecord& bare = d.Steps[1];
  EXPECT_EQ(bare.Type, "commit.stored");
  EXPECT_EQ(bare.ActorID, "");
  EXPECT_EQ(bare.AttemptID, "");
  EXPECT_EQ(bare.ReasonCode, "");
  EXPECT_EQ(bare.DurationMs, 0);
  EXPECT_FALSE(bare.Meta && !bare.Meta->TargetID.empty());
  EXPECT_EQ(r.Availability(Context::Background()).DroppedCount, 0);
}

// Attempts left in flight by a run that ended are settled by the next open.
TEST_F(RecorderTest, RestartLeavesNothingInFlight) {
  {
    Recorder r = Open();
    r.UpsertTrace(Trace("trc_1"));
    AttemptRecord a;
    a.AttemptID = "att_1";
    a.Disposition = "queued";
    a.InFlight = true;
    r.UpsertAttempt("trc_1", a);
    TargetRecord t;
    t.TargetID = "dev1";
    t.Status = "sending";
    r.UpsertTarget("trc_1", "att_1", t);
    Flush(r);
    EXPECT_TRUE(Get(r, "trc_1").Attempts[0].InFlight);
  }
  clock_.Advance(std::chrono::minutes(1));
  Recorder r = Open();
  TraceDetail d = Get(r, "trc_1");
  ASSERT_EQ(d.Attempts.size(), 1u);
  EXPECT_FALSE(d.Attempts[0].InFlight);
  EXPECT_EQ(d.Attempts[0].Disposition, "unknown");
  EXPECT_EQ(d.Attempts[0].Targets[0].Status, "unknown");
  EXPECT_EQ(d.Trace.IncompleteReason, "service_restart");
  EXPECT_EQ(r.Availability(Context::Background()).DroppedCount, 0);
}

// The records of a run killed before they were written: the next open
// writes a gap record that counts them, from the first of them to the
// restart. The child's writer is held in its hook, so nothing of its round
// reaches the store; three more records wait in a producer's own queue.
TEST_F(RecorderTest, KilledRoundLeavesAGapAtTheNextOpen) {
  testing::KillMidRound(dir_.path(), [&](const std::string& dir, const std::function<void()>& ready) {
    RecorderOptions o;
    o.clock = &clock_;
    o.before_write = [](const Context&) -> Status {
      for (;;) ::pause();
    };
    auto r = Recorder::Open(dir, o);
    if (!r) ::_exit(2);
    r->Reserve(3);
    for (int i = 0; i < 18; ++i) r->UpsertTrace(Trace("trc_" + std::to_string(i)));
    ready();
  });
  if (HasFatalFailure()) return;

  clock_.Advance(std::chrono::minutes(1));
  {
    Recorder r = Open();
    auto a = r.Availability(Context::Background());
    ASSERT_EQ(a.Gaps.size(), 1u);
    EXPECT_EQ(a.Gaps[0].Reason, "service_restart");
    EXPECT_EQ(a.Gaps[0].DroppedCount, 21);
    EXPECT_EQ(a.Gaps[0].StartedMs, kT0);
    EXPECT_EQ(a.Gaps[0].EndedMs, kT0 + 60000);
    EXPECT_EQ(a.DroppedCount, 0);  // nothing was lost in this run
    EXPECT_EQ(r.LostAtOpenSince(), std::optional<int64_t>(kT0)) << "the start of the gap this open wrote";
    auto d = r.GetTrace(Context::Background(), "trc_0");
    ASSERT_TRUE(d);
    EXPECT_FALSE(*d);
    EXPECT_TRUE(r.Close());
  }
  // Written once: the open after that finds nothing left.
  Recorder r = Open();
  EXPECT_EQ(r.Availability(Context::Background()).Gaps.size(), 1u);
  EXPECT_EQ(r.LostAtOpenSince(), std::nullopt) << "the stored gap is an earlier open's";
}

// A machine that loses power keeps on its disk only what reached it of the
// count file; the next boot's open cannot trust a count from a run that
// never closed. Each row runs a first recorder in its own directory and
// gives the next open the copy of the file the disk may hold; the gap it
// writes starts where that copy says the trail was last settled.
TEST_F(RecorderTest, AMachineThatStoppedUnderARunLeavesAGapFromWhatReachedItsDisk) {
  struct Row {
    const char* name;
    // The first run, from its open at t0; returns the disk's copy.
    std::function<std::string(const std::string& dir, Recorder& r, Gate& gate)> run;
    std::optional<int64_t> gap_after_t0;  // none: no restart gap
    int64_t dropped;
  };
  const Row rows[] = {
      {"records held after the open, the disk holds the open's copy",
       [&](const std::string& dir, Recorder& r, Gate& gate) {
         const std::string image = testing::UnwrittenImage(dir);
         clock_.Advance(std::chrono::seconds(10));
         gate.closed = true;
         for (int i = 0; i < 3; ++i) r.UpsertTrace(Trace("trc_held" + std::to_string(i)));
         return image;
       },
       0, 0},
      {"a batch written, then records held: the copy from after the batch",
       [&](const std::string& dir, Recorder& r, Gate& gate) {
         clock_.Advance(std::chrono::seconds(20));
         r.UpsertTrace(Trace("trc_written"));
         Flush(r);
         const std::string image = testing::UnwrittenImage(dir);
         clock_.Advance(std::chrono::seconds(10));
         gate.closed = true;
         r.UpsertTrace(Trace("trc_held"));
         return image;
       },
       20000, 0},
      {"the copy caught the held records' count",
       [&](const std::string& dir, Recorder& r, Gate& gate) {
         clock_.Advance(std::chrono::seconds(5));
         gate.closed = true;
         for (int i = 0; i < 3; ++i) r.UpsertTrace(Trace("trc_held" + std::to_string(i)));
         EXPECT_TRUE(gate.entered.WaitFor(std::chrono::seconds(10)));
         clock_.Advance(std::chrono::seconds(5));
         r.UpsertTrace(Trace("trc_later"));
         return testing::UnwrittenImage(dir);
       },
       5000, 4},
      {"closed cleanly before the machine stopped",
       [&](const std::string& dir, Recorder& r, Gate&) {
         r.UpsertTrace(Trace("trc_written"));
         EXPECT_TRUE(r.Close());
         r = Recorder();
         return testing::UnwrittenImage(dir);
       },
       std::nullopt, 0},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = dir_.path() + "/run" + std::to_string(n++);
    std::filesystem::create_directories(dir);
    Gate gate;
    const int64_t t0 = clock_.NowMs();
    std::string image;
    {
      RecorderOptions o;
      o.clock = &clock_;
      o.before_write = gate.hook();
      // The gate is open again when the handle closes, so the close waits
      // for the writer to end: a writer left running would still write
      // into the directory while the next open reads it, which a machine
      // that stopped never does.
      o.close_wait = std::chrono::seconds(30);
      auto r = Recorder::Open(dir, o);
      ASSERT_TRUE(r) << r.error().Text();
      image = row.run(dir, *r, gate);
      gate.closed = false;
      gate.release.Fire();
    }
    ASSERT_NO_FATAL_FAILURE(testing::PlaceUnwrittenFromAnotherBoot(dir, image));
    clock_.Advance(std::chrono::minutes(1));
    for (int open = 0; open < 2; ++open) {
      RecorderOptions o;
      o.clock = &clock_;
      auto r = Recorder::Open(dir, o);
      ASSERT_TRUE(r) << r.error().Text();
      std::vector<GapWindow> gaps;
      for (const auto& g : r->Availability(Context::Background()).Gaps) {
        if (g.Reason == "service_restart") gaps.push_back(g);
      }
      // Written once: a clean close in this boot leaves nothing to repeat.
      ASSERT_EQ(gaps.size(), row.gap_after_t0 ? 1u : 0u) << "open " << open;
      if (row.gap_after_t0) {
        EXPECT_EQ(gaps[0].StartedMs, t0 + *row.gap_after_t0);
        EXPECT_EQ(gaps[0].DroppedCount, row.dropped);
      }
      EXPECT_TRUE(r->Close());
    }
  }
}

// After a power loss, a run that has not yet written the restart gap (its
// store refused it) has not taken the count file over: closing, it leaves
// the loss for the next open, dated from the same checkpoint; once a run
// has claimed the file, its clean close ends the loss.
TEST_F(RecorderTest, AnUncertainLossStaysOnTheCountFileUntilARunClaimsIt) {
  const int64_t t0 = clock_.NowMs();
  std::string image;
  {
    Recorder r = Open();
    image = testing::UnwrittenImage(dir_.path());
    clock_.Advance(std::chrono::seconds(10));
    r.UpsertTrace(Trace("trc_1"));
    Flush(r);
  }
  ASSERT_NO_FATAL_FAILURE(testing::PlaceUnwrittenFromAnotherBoot(dir_.path(), image));
  const std::string boot = UnwrittenCount::KernelBootID();
  for (const bool claim : {false, false, true}) {
    SCOPED_TRACE(claim ? "claimed" : "left unclaimed");
    clock_.Advance(std::chrono::minutes(1));
    auto c = UnwrittenCount::Open(dir_.path(), clock_, boot);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_TRUE((*c)->uncertain());
    EXPECT_EQ((*c)->left_since_ms(), t0);
    // Unclaimed, the writer's checkpoints leave the loss's start alone.
    (*c)->Checkpoint(clock_.NowMs());
    if (claim) (*c)->Claim(clock_.NowMs());
    EXPECT_EQ((*c)->claimed(), claim);
  }
  auto c = UnwrittenCount::Open(dir_.path(), clock_, boot);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_FALSE((*c)->uncertain());
}

// A count file from before the run marks holds the count and its start
// only: the next open still writes its gap, and the file then takes the
// marks.
TEST_F(RecorderTest, ACountFileWithoutRunMarksIsStillRead) {
  const int64_t words[2] = {7, kT0 - 30000};
  {
    std::ofstream out(dir_.path() + "/" + kUnwrittenFileName, std::ios::binary);
    out.write(reinterpret_cast<const char*>(words), sizeof(words));
  }
  {
    Recorder r = Open();
    auto a = r.Availability(Context::Background());
    ASSERT_EQ(a.Gaps.size(), 1u);
    EXPECT_EQ(a.Gaps[0].StartedMs, kT0 - 30000);
    EXPECT_EQ(a.Gaps[0].DroppedCount, 7);
    EXPECT_TRUE(r.Close());
  }
  EXPECT_GT(std::filesystem::file_size(dir_.path() + "/" + kUnwrittenFileName), sizeof(words));
  Recorder r = Open();
  EXPECT_EQ(r.Availability(Context::Background()).Gaps.size(), 1u);
}

// Whatever a run lost and then recorded (an overflow, a failed write, a
// loss in a trail that was cleared), a run that closes cleanly leaves
// nothing unwritten: the next open adds no restart gap.
TEST_F(RecorderTest, CleanCloseLeavesNoRestartGap) {
  {
    gate_.closed = true;
    RecorderOptions o;
    o.queue_len = 2;
    Recorder r = Open(o);
    r.UpsertTrace(Trace("trc_1"));
    ASSERT_TRUE(gate_.entered.WaitFor(std::chrono::seconds(10)));
    for (int i = 0; i < 4; ++i) r.AppendStep("trc_1", Step());  // two lost
    gate_.fail_with = Error::New("boom");
    gate_.failures = 1;
    gate_.closed = false;
    gate_.release.Fire();
    Flush(r);  // the held batch failed: one more lost
    r.Reserve(2);
    r.AppendStep("trc_1", Step());
    r.Unreserve(2);
    Flush(r);
    gate_.failures = 1;
    r.AppendStep("trc_1", Step());
    Flush(r);  // lost again, pending when the trail is cleared
    ASSERT_TRUE(r.Clear(Context::Background()));
    r.UpsertTrace(Trace("trc_2"));
    EXPECT_TRUE(r.Close());
  }
  Recorder r = Open();
  for (const auto& g : r.Availability(Context::Background()).Gaps) EXPECT_NE(g.Reason, "service_restart");
}

TEST_F(RecorderTest, FlushAndManageAroundClose) {
  gate_.closed = true;
  Recorder r = Open();
  r.UpsertTrace(Trace("trc_1"));
  ASSERT_TRUE(gate_.entered.WaitFor(std::chrono::seconds(10)));
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
    auto st = r.Flush(ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(runtime::kDeadlineExceeded));
    cancel();
  }
  // A flush queued now waits for trc_1 even while later records queue
  // behind it.
  Recorder::FlushTicket ticket = r.FlushStart(Context::Background());
  ASSERT_TRUE(ticket);
  r.UpsertTrace(Trace("trc_after"));
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
    auto st = r.FlushWait(ctx, ticket);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(runtime::kDeadlineExceeded));
    cancel();
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    auto st = r.SetRetention(ctx, 30);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(runtime::kCanceled));
  }
  gate_.closed = false;
  gate_.release.Fire();
  ASSERT_TRUE(r.FlushWait(Context::Background(), ticket));
  Get(r, "trc_1");
  EXPECT_TRUE(r.Close());
  EXPECT_TRUE(r.Flush(Context::Background()));
  EXPECT_FALSE(r.FlushStart(Context::Background()));  // closed: nothing to wait for
  EXPECT_TRUE(r.FlushWait(Context::Background(), nullptr));
  auto m = r.SetRetention(Context::Background(), 30);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(kRecorderClosed));
  r.UpsertTrace(Trace("trc_2"));  // ignored
}

// The release runs whenever a burst ends, so it may meet producers, the
// writer's batches and the close. Records made beside it, some from the
// operations it dropped and some from fresh ones, are all written whole;
// a release after the close does nothing.
TEST_F(RecorderTest, ReleaseBesideProducersAndTheClose) {
  Recorder r = Open();
  std::atomic<bool> stop{false};
  std::atomic<int> releases{0};
  std::thread releaser([&] {
    while (!stop.load()) {
      r.ReleaseMemory();
      releases++;
      std::this_thread::yield();
    }
  });
  constexpr int kProducers = 3, kTraces = 200;
  auto id = [](int p, int i) { return "trc_" + std::to_string(p) + "_" + std::to_string(i); };
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kTraces; ++i) {
        r.UpsertTrace(Trace(id(p, i)));
        r.AppendStep(id(p, i), Step());
        // Within the queue's bound, so that nothing is dropped for room.
        if (i % 50 == 49) {
          EXPECT_TRUE(r.Flush(Context::Background()));
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  Flush(r);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return releases.load() >= 100; }, std::chrono::seconds(30)));
  for (int p = 0; p < kProducers; ++p) {
    for (int i = 0; i < kTraces; ++i) {
      const TraceDetail d = Get(r, id(p, i));
      EXPECT_EQ(d.Steps.size(), 1u) << id(p, i);
    }
  }
  EXPECT_TRUE(r.Close());
  const int after_close = releases.load();
  EXPECT_TRUE(base::testing::WaitUntil([&] { return releases.load() >= after_close + 50; }, std::chrono::seconds(30)));
  stop = true;
  releaser.join();
}

// Close gives up waiting after its bound, but the writer that is still
// running keeps the store alive and closes it itself (no use after free).
TEST_F(RecorderTest, WriterOutlivingCloseIsSafe) {
  gate_.closed = true;
  gate_.ignore_context = true;
  RecorderOptions o;
  o.close_wait = std::chrono::milliseconds(1000);
  std::chrono::steady_clock::time_point dropped_at;
  {
    Recorder r = Open(o);
    r.UpsertTrace(Trace("trc_1"));
    ASSERT_TRUE(gate_.entered.WaitFor(std::chrono::seconds(10)));
    r.AppendStep("trc_1", Step());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(r.Close());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    dropped_at = std::chrono::steady_clock::now();
  }  // the handle is gone; the writer still runs
  // Close already waited its bound once: dropping the handle does not wait
  // for the writer again.
  EXPECT_LT(std::chrono::steady_clock::now() - dropped_at, std::chrono::milliseconds(500));

  // The store is still open: its write-ahead logs exist. SQLite removes a
  // log when the last connection to its file closes, so their removal is
  // what shows that the writer closed the store.
  const std::vector<std::string> logs = testing::WriteAheadLogs(dir_.path());
  ASSERT_FALSE(logs.empty());
  const int seen = gate_.Calls();
  gate_.release.Fire();
  // The writer calls the hook once more for the queued step, then closes
  // the store and ends.
  EXPECT_TRUE(gate_.WaitCalls(seen));
  EXPECT_TRUE(testing::WaitUntilRemoved(logs, std::chrono::seconds(10)));
  auto again = Recorder::Open(dir_.path(), RecorderOptions{.clock = &clock_});
  ASSERT_TRUE(again) << again.error().Text();
  // Close gave up, so the writer's later batches were refused, not written.
  auto d = again->GetTrace(Context::Background(), "trc_1");
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);
}

TEST_F(RecorderTest, PerfSampleValidation) {
  Recorder r = Open();
  auto good = [] {
    PerfSample s;
    s.RunID = " run-1 ";
    s.Seq = 1;
    s.AtMs = kT0;
    s.Kind = "weird";
    PerfEntry e;
    e.ID = "plugin.lua_x-1";
    e.Runtime = " LUA ";
    e.MemoryBasis = "nope";
    e.CPUPercent = -3;
    e.CPUValid = true;
    e.Name = "Secret";
    s.Entries.push_back(e);
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(PerfSample&)> change;
  } rejects[] = {
      {"seq 0", [](PerfSample& s) { s.Seq = 0; }},
      {"at 0", [](PerfSample& s) { s.AtMs = 0; }},
      {"empty run", [](PerfSample& s) { s.RunID = ""; }},
      {"space in run", [](PerfSample& s) { s.RunID = "a b"; }},
      {"slash in run", [](PerfSample& s) { s.RunID = "a/b"; }},
      {"entry without dot", [](PerfSample& s) { s.Entries[0].ID = "core"; }},
      {"capital in entry", [](PerfSample& s) { s.Entries[0].ID = "Core.x"; }},
      {"runtime", [](PerfSample& s) { s.Entries[0].Runtime = "jvm"; }},
      {"too many", [](PerfSample& s) { s.Entries.resize(1025, s.Entries[0]); }},
  };
  int64_t dropped = 0;
  for (auto& c : rejects) {
    PerfSample s = good();
    c.change(s);
    EXPECT_FALSE(r.RecordPerfSample(s)) << c.name;
    EXPECT_EQ(r.Availability(Context::Background()).DroppedCount, ++dropped) << c.name;
  }
  EXPECT_EQ(r.Availability(Context::Background()).LastErrorReason, "metadata_limit");
  ASSERT_TRUE(r.RecordPerfSample(good()));
  PerfSample dup = good();
  dup.AtMs = kT0 + 5;
  ASSERT_TRUE(r.RecordPerfSample(dup));  // same (run, seq): the first stays
  Flush(r);
  auto page = r.QueryPerfSamples(Context::Background(), 0, kT0 + 10, "", 10);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->samples.size(), 1u);
  const PerfSample& s = page->samples[0];
  EXPECT_EQ(s.RunID, "run-1");
  EXPECT_EQ(s.AtMs, kT0);
  EXPECT_EQ(s.Kind, "tick");
  EXPECT_EQ(s.Entries[0].Runtime, "lua");
  EXPECT_EQ(s.Entries[0].MemoryBasis, "");
  EXPECT_EQ(s.Entries[0].CPUPercent, 0);
  EXPECT_FALSE(s.Entries[0].CPUValid);
  EXPECT_EQ(s.Entries[0].Name, "");
}

TEST_F(RecorderTest, PerfQueries) {
  Recorder r = Open();
  for (uint64_t i = 1; i <= 5; ++i) {
    PerfSample s;
    s.RunID = "run1";
    s.Seq = i;
    s.AtMs = kT0 + static_cast<int64_t>(i) * 1000;
    s.ElapsedNs = static_cast<int64_t>(i) * 1000000000;
    s.BackgroundSessionID = "bg1";
    ASSERT_TRUE(r.RecordPerfSample(s));
  }
  PerfSession active;
  active.SessionID = "bg1";
  active.RunID = "run1";
  active.Status = "active";
  active.StartedAtMs = kT0 + 500;
  active.StartedElapsedNs = 500000000;
  ASSERT_TRUE(r.RecordPerfSession(active));
  PerfSession live = active;
  live.SessionID = "bg2";
  live.StartedAtMs = kT0 + 600;
  ASSERT_TRUE(r.RecordPerfSession(live));
  PerfSession done = active;
  done.SessionID = "bg3";
  done.Status = "completed";
  done.StartedAtMs = kT0 + 700;
  done.EndedAtMs = kT0 + 800;
  done.DurationMs = 100;
  ASSERT_TRUE(r.RecordPerfSession(done));
  Flush(r);

  // Pages of 2 walk all five; a page ending on the last sample still has a cursor.
  std::string cursor;
  std::vector<uint64_t> seqs;
  for (int guard = 0; guard < 10; ++guard) {
    auto p = r.QueryPerfSamples(Context::Background(), 0, kT0 + 10000, cursor, 0 + 2);
    ASSERT_TRUE(p);
    for (auto& s : p->samples) seqs.push_back(s.Seq);
    if (p->next_cursor.empty()) break;
    cursor = p->next_cursor;
  }
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  // Not base64, then well-formed base64 around cursors that are not ours.
  for (const std::string& bad_cursor :
       {std::string("!!"), encoding::Base64UrlEncode("[1]"), encoding::Base64UrlEncode(R"({"s":"x"})"),
        encoding::Base64UrlEncode(R"({"s":1,"r":1})"), encoding::Base64UrlEncode(R"({"s":"x","r":0})"),
        encoding::Base64UrlEncode(R"({"s":"x","r":1,"r":2})"), encoding::Base64UrlEncode(R"({"s":"x","r":1} x)")}) {
    auto bad = r.QueryPerfSamples(Context::Background(), 0, 1, bad_cursor, 1);
    ASSERT_FALSE(bad) << bad_cursor;
    EXPECT_TRUE(bad.error().Is(kPerfCursorExpired)) << bad_cursor;
  }

  auto before = r.QueryPerfSampleBefore(Context::Background(), kT0 + 3000);
  ASSERT_TRUE(before && *before);
  EXPECT_EQ((*before)->Seq, 2u);
  auto run = r.QueryPerfRunSampleBeforeElapsed(Context::Background(), "run1", 3000000000, true);
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->Seq, 3u);

  auto sessions = r.QueryPerfSessions(Context::Background(), 0, kT0 + 9000, 0);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 3u);
  EXPECT_EQ((*sessions)[0].SessionID, "bg3");
  EXPECT_EQ((*sessions)[0].EndedAtMs, kT0 + 800);
  EXPECT_EQ((*sessions)[1].EndedAtMs, kT0 + 9000);  // still running: ends at "until"
}

TEST_F(RecorderTest, PerfSampleWindowsAreReadInStoreOrderWhateverTheClockDid) {
  // Stored in this order (ids ascending). The wall clock goes back an
  // hour after the fourth sample, so ids and times part; a background
  // session runs from the sixth; a day later (another file) more follow.
  struct Written {
    int64_t at;
    bool gui_absent;
    const char* session;
  };
  const int64_t h = 3'600'000;
  const std::vector<Written> first = {
      {kT0, false, ""},          {kT0 + 5000, false, ""},  {kT0 + 10000, false, ""},
      {kT0 + 15000, false, ""},  {kT0 - h, false, ""},     {kT0 - h + 5000, true, "bg1"},
      {kT0 - h + 10000, true, "bg1"}, {kT0 - h + 15000, true, ""},  // no session: not background
      {kT0 - h + 20000, false, "bg1"},                               // window back: not background
      {kT0 + 20000, true, "bg1"},
  };
  const std::vector<Written> second = {{kT0 + 86'400'000, true, "bg2"}, {kT0 + 86'405'000, false, ""}};
  Recorder r = Open();
  std::vector<Written> all;
  uint64_t seq = 0;
  const auto write = [&](const std::vector<Written>& ws) {
    for (const auto& w : ws) {
      PerfSample s;
      s.RunID = "run1";
      s.Seq = ++seq;
      s.AtMs = w.at;
      s.GUIAbsent = w.gui_absent;
      s.BackgroundSessionID = w.session;
      PerfEntry e;
      e.ID = "system.kivod";
      e.Runtime = "core";
      e.Calls = seq;
      s.Entries = {e};
      ASSERT_TRUE(r.RecordPerfSample(s));
      all.push_back(w);
    }
    Flush(r);
  };
  write(first);
  clock_.Advance(std::chrono::hours(25));
  write(second);
  const struct {
    const char* name;
    int64_t since, until;
  } windows[] = {
      {"everything", 0, INT64_MAX / 2},
      {"bounds on samples", kT0 - h + 5000, kT0 + 10000},
      {"only the hour back", kT0 - h, kT0 - h + 20000},
      {"only before the jump", kT0, kT0 + 15000},
      {"between samples", kT0 + 1, kT0 + 4999},
      {"the second day", kT0 + 86'400'000, kT0 + 86'400'000},
      {"across both days", kT0 + 15000, kT0 + 86'400'000},
  };
  for (const auto& w : windows) {
    for (bool background : {false, true}) {
      std::vector<uint64_t> want;
      for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].at < w.since || all[i].at > w.until) continue;
        if (background && !(all[i].gui_absent && std::string_view(all[i].session) != "")) continue;
        want.push_back(i + 1);
      }
      for (int64_t limit : {1, 2, 3, 2048}) {
        std::vector<uint64_t> got;
        std::string cursor;
        for (int guard = 0; guard < 100; ++guard) {
          auto p = r.QueryPerfSamples(Context::Background(), w.since, w.until, cursor, limit, background);
          ASSERT_TRUE(p) << w.name;
          EXPECT_LE(static_cast<int64_t>(p->samples.size()), limit) << w.name;
          for (const auto& s : p->samples) {
            got.push_back(s.Seq);
            EXPECT_EQ(s.Entries.size(), 1u) << w.name;
            if (!s.Entries.empty()) {
              EXPECT_EQ(s.Entries[0].Calls, s.Seq) << w.name;
            }
            EXPECT_EQ(s.AtMs, all[s.Seq - 1].at) << w.name;
          }
          if (p->next_cursor.empty()) break;
          cursor = p->next_cursor;
        }
        EXPECT_EQ(got, want) << w.name << (background ? " background" : "") << " by " << limit;
      }
    }
  }
}

TEST_F(RecorderTest, InterruptedSessionEndsAtItsLastSample) {
  {
    Recorder r = Open();
    PerfSession s;
    s.SessionID = "bg1";
    s.RunID = "run1";
    s.Status = "active";
    s.StartedAtMs = kT0;
    s.StartedElapsedNs = 1000000000;
    ASSERT_TRUE(r.RecordPerfSession(s));
    PerfSample p;
    p.RunID = "run1";
    p.Seq = 1;
    p.AtMs = kT0 + 4000;
    p.ElapsedNs = 4500000000;
    p.BackgroundSessionID = "bg1";
    ASSERT_TRUE(r.RecordPerfSample(p));
    Flush(r);
  }
  Recorder r = Open();
  auto sessions = r.QueryPerfSessions(Context::Background(), 0, kT0 + 100000, 0);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].Status, "interrupted");
  EXPECT_EQ((*sessions)[0].EndedAtMs, kT0 + 4000);
  EXPECT_EQ((*sessions)[0].DurationMs, 3500);
}

}  // namespace
}  // namespace kivo::audit

namespace kivo::audit {
namespace {

// What the store's rollups hold, checked against its samples: every
// sample of the generation in exactly one rollup, and each rollup's body
// the fold of its own samples.
void ExpectRollupsHoldEverySample(Recorder& r, int64_t want) {
  const auto ctx = Context::Background();
  int64_t samples = 0, held = 0;
  std::string cursor;
  do {
    auto p = r.QueryPerfSamples(ctx, 0, INT64_MAX / 2, cursor, 2048);
    ASSERT_TRUE(p);
    samples += static_cast<int64_t>(p->samples.size());
    cursor = p->next_cursor;
  } while (!cursor.empty());
  EXPECT_EQ(samples, want);
  do {
    auto p = r.QueryPerfRollups(ctx, 0, INT64_MAX / 2, cursor, 2048);
    ASSERT_TRUE(p);
    for (const auto& roll : p->rollups) {
      auto own = r.QueryPerfRollupSamples(ctx, roll);
      ASSERT_TRUE(own);
      ASSERT_EQ(static_cast<int64_t>(own->size()), roll.count) << roll.first_id;
      procmetrics::PerfRollup again;
      for (size_t i = 0; i < own->size(); i++) {
        if (i == 0) procmetrics::StartPerfRollup(again, roll.first_id, (*own)[0]);
        else procmetrics::AddToPerfRollup(again, roll.first_id + static_cast<int64_t>(i), (*own)[i]);
      }
      EXPECT_EQ(procmetrics::EncodePerfRollupBody(again), procmetrics::EncodePerfRollupBody(roll)) << roll.first_id;
      EXPECT_EQ(again.last_id, roll.last_id);
      // Read from its newest back, the same samples in the other order,
      // and a read ended early ends there.
      std::vector<uint64_t> backwards;
      ASSERT_TRUE(r.ForEachPerfRollupSample(ctx, roll, true, [&](procmetrics::PerfStoredSample&& s) {
        backwards.push_back(s.seq);
        return true;
      }));
      ASSERT_EQ(static_cast<int64_t>(backwards.size()), roll.count);
      for (size_t i = 0; i < own->size(); i++) EXPECT_EQ(backwards[own->size() - 1 - i], (*own)[i].seq);
      int64_t taken = 0;
      ASSERT_TRUE(r.ForEachPerfRollupSample(ctx, roll, false, [&](procmetrics::PerfStoredSample&& s) {
        EXPECT_EQ(s.seq, (*own)[static_cast<size_t>(taken)].seq);
        return ++taken < 2;
      }));
      EXPECT_EQ(taken, std::min<int64_t>(2, roll.count));
      held += roll.count;
    }
    cursor = p->next_cursor;
  } while (!cursor.empty());
  EXPECT_EQ(held, want);
}

TEST_F(RecorderTest, PerfRollupsHoldEverySampleThroughWritesReopenRetentionAndClear) {
  // 7-day retention; samples from 2 minutes before the cutoff the prune
  // tick (5 minutes after opening) applies to 8 minutes after it.
  const int64_t first = kT0 - 7 * 86'400'000 - 2 * 60'000 + 5 * 60'000 + 1234;
  const auto entries = [](uint64_t i) {
    PerfEntry e;
    e.ID = "system.kivod";
    e.Runtime = "core";
    e.Running = e.Sampled = e.CPUValid = e.MemorySupported = true;
    e.MemoryBasis = "pss";
    e.CPUPercent = static_cast<double>(i % 300) / 100;
    e.MemoryBytes = 1000 + i;
    e.Calls = i * 3;
    return std::vector<PerfEntry>{e};
  };
  const auto write = [&](Recorder& r, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i <= to; ++i) {
      if (i == 40) continue;  // a lost sample
      PerfSample s;
      s.RunID = "run1";
      s.Seq = i;
      s.AtMs = first + static_cast<int64_t>(i) * 5000;
      s.ElapsedNs = static_cast<int64_t>(i) * 5'000'000'000;
      s.Entries = entries(i);
      ASSERT_TRUE(r.RecordPerfSample(s));
    }
  };
  {
    Recorder r = Open();
    ASSERT_TRUE(r.SetRetention(Context::Background(), 7));
    write(r, 1, 60);
    Flush(r);
    ExpectRollupsHoldEverySample(r, 59);
    auto p = r.QueryPerfRollups(Context::Background(), 0, INT64_MAX / 2, "", 2048);
    ASSERT_TRUE(p);
    // Two-minute spans from 186 s to 481 s past an aligned time: four, and
    // one more where the lost sample breaks a span.
    EXPECT_EQ(p->rollups.size(), 5u);
  }
  // A file written before rollups and binary entries: the rows and the
  // column go; the next open folds the samples from their JSON, and reads
  // of them fall back to it.
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir_.path())) {
    const std::string name = f.path().filename().string();
    if (f.path().extension() != ".sqlite") continue;
    auto seg = SegmentFile::Open(f.path().string(), 128, 2048, kT0);
    ASSERT_TRUE(seg) << name;
    auto c = (*seg)->write_pool().Acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Exec("DROP TABLE audit_perf_rollups")) << name;
    for (uint64_t i = 1; i <= 60; ++i) {
      auto json = EncodePerfEntries(entries(i));
      ASSERT_TRUE(json);
      ASSERT_TRUE((*c)->Exec("UPDATE audit_perf_samples SET entries_json = ?1 WHERE seq = ?2",
                             {*json, static_cast<int64_t>(i)}));
    }
    ASSERT_TRUE((*c)->Exec("ALTER TABLE audit_perf_samples DROP COLUMN entries_bin")) << name;
    ASSERT_TRUE((*c)->Exec("PRAGMA user_version = 0")) << name;  // from before schema versions
  }
  clock_.Advance(std::chrono::seconds(30));  // so that the prune's cutoff falls inside a minute
  Recorder r = Open();
  ExpectRollupsHoldEverySample(r, 59);
  write(r, 61, 70);
  Flush(r);
  ExpectRollupsHoldEverySample(r, 69);
  // The prune tick (cutoff 7 days before 5.5 minutes past kT0) removes the
  // first 29 samples, the last 19 of them from a span that keeps 5 more.
  clock_.Advance(std::chrono::minutes(5));
  base::testing::WaitUntil([&] { return clock_.PendingTimers() != 0; }, std::chrono::seconds(30));
  Flush(r);
  ExpectRollupsHoldEverySample(r, 69 - 29);
  ASSERT_TRUE(r.Clear(Context::Background()));
  ExpectRollupsHoldEverySample(r, 0);
}

// Drops every rollup row of the store's files, as a store written before
// rollups has none.
void DropPerfRollups(const std::filesystem::path& dir) {
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
    if (f.path().extension() != ".sqlite") continue;
    auto seg = SegmentFile::Open(f.path().string(), 128, 2048, kT0);
    ASSERT_TRUE(seg) << f.path();
    auto c = (*seg)->write_pool().Acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Exec("DELETE FROM audit_perf_rollups")) << f.path();
  }
}

TEST_F(RecorderTest, TheOneTimeRollupBuildOfAnOlderStoreReportsHowFarItHasCome) {
  const auto write = [&](Recorder& r, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i <= to; ++i) {
      PerfSample s;
      s.RunID = "run1";
      s.Seq = i;
      s.AtMs = kT0 + static_cast<int64_t>(i) * 5000;
      s.ElapsedNs = static_cast<int64_t>(i) * 5'000'000'000;
      PerfEntry e;
      e.ID = "system.kivod";
      e.Runtime = "core";
      e.Running = e.Sampled = e.CPUValid = true;
      e.CPUPercent = 1.5;
      s.Entries = {e};
      ASSERT_TRUE(r.RecordPerfSample(s));
    }
  };
  std::vector<std::pair<int64_t, int64_t>> heard;
  RecorderOptions o;
  o.on_rollup_progress = [&](int64_t folded, int64_t total) { heard.emplace_back(folded, total); };
  o.rollup_progress_every = 10;
  {
    Recorder r = Open(o);
    write(r, 1, 25);
    Flush(r);
  }
  // A store whose rollups are all there reports nothing at open.
  EXPECT_TRUE(heard.empty());
  DropPerfRollups(dir_.path());
  {
    Recorder r = Open(o);
    // Counted, every ten, and the end, in one file.
    const std::vector<std::pair<int64_t, int64_t>> want = {{0, 25}, {10, 25}, {20, 25}, {25, 25}};
    EXPECT_EQ(heard, want);
    ExpectRollupsHoldEverySample(r, 25);
    write(r, 26, 30);
    Flush(r);
  }
  // Only the samples no row holds are counted: the rollup of samples 24
  // to 30 goes, the one of the first 23 (its two-minute span) stays. A
  // fold that ends on a report is not reported twice.
  heard.clear();
  {
    Recorder r = Open(o);
    EXPECT_TRUE(heard.empty());
  }
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (f.path().extension() != ".sqlite") continue;
    auto seg = SegmentFile::Open(f.path().string(), 128, 2048, kT0);
    ASSERT_TRUE(seg);
    auto c = (*seg)->write_pool().Acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Exec("DELETE FROM audit_perf_rollups WHERE first_id > 20"));
  }
  o.rollup_progress_every = 7;
  Recorder r = Open(o);
  const std::vector<std::pair<int64_t, int64_t>> want = {{0, 7}, {7, 7}};
  EXPECT_EQ(heard, want);
  ExpectRollupsHoldEverySample(r, 30);
}

// Runs `sql` on every file of the store, as something that went wrong
// between two opens.
void OnEveryFile(const std::filesystem::path& dir, const std::vector<std::string>& sql) {
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
    if (f.path().extension() != ".sqlite") continue;
    auto seg = SegmentFile::Open(f.path().string(), 128, 2048, kT0);
    ASSERT_TRUE(seg) << f.path();
    auto c = (*seg)->write_pool().Acquire();
    ASSERT_TRUE(c);
    for (const auto& q : sql) ASSERT_TRUE((*c)->Exec(q)) << q;
  }
}

TEST_F(RecorderTest, AnOpenMendsRollupsLeftBehindByAnUnfinishedPruneOrAWriterWithoutThem) {
  const auto write = [&](Recorder& r, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i <= to; ++i) {
      PerfSample s;
      s.RunID = "run1";
      s.Seq = i;
      s.AtMs = kT0 + static_cast<int64_t>(i) * 5000;
      s.ElapsedNs = static_cast<int64_t>(i) * 5'000'000'000;
      PerfEntry e;
      e.ID = "system.kivod";
      e.Runtime = "core";
      e.Running = e.Sampled = e.CPUValid = true;
      e.CPUPercent = static_cast<double>(i) / 10;
      s.Entries = {e};
      ASSERT_TRUE(r.RecordPerfSample(s));
    }
  };
  std::vector<std::pair<int64_t, int64_t>> heard;
  RecorderOptions o;
  o.on_rollup_progress = [&](int64_t folded, int64_t total) { heard.emplace_back(folded, total); };
  {
    Recorder r = Open(o);
    write(r, 1, 60);
    Flush(r);
    ExpectRollupsHoldEverySample(r, 60);
  }
  // A retention pass that ended after removing samples from inside the
  // file (the clock had gone back: they were the oldest by time) and
  // before repairing their rollups: the ends still match, the missing
  // mark sends the next open to the repair.
  OnEveryFile(dir_.path(), {"DELETE FROM audit_meta WHERE k = 'perf_rollups'",
                            "DELETE FROM audit_perf_samples WHERE seq BETWEEN 30 AND 33"});
  {
    Recorder r = Open(o);
    ExpectRollupsHoldEverySample(r, 56);
    write(r, 61, 64);
    Flush(r);
  }
  // The samples left of the rollup the removal cut into were folded anew.
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back().first, heard.back().second);
  EXPECT_GT(heard.back().first, 0);
  // A writer that stores samples without their rows (a build from before
  // rollups) leaves the mark but moves the newest sample past the newest
  // rollup.
  heard.clear();
  OnEveryFile(dir_.path(), {"DELETE FROM audit_perf_rollups WHERE first_id = (SELECT MAX(first_id) FROM "
                            "audit_perf_rollups)"});
  {
    Recorder r = Open(o);
    ASSERT_FALSE(heard.empty());
    ExpectRollupsHoldEverySample(r, 60);
  }
  // A whole file opens without a fold.
  heard.clear();
  Recorder r = Open(o);
  EXPECT_TRUE(heard.empty());
  ExpectRollupsHoldEverySample(r, 60);
}

// A retention pass stopped at each of its steps (a fault in the file makes
// the statement there fail, as a crash would end the pass): the next open
// finds rollups that answer exactly what their samples say, and a later
// pass completes. The samples that go lie inside the file by id (the clock
// had gone back when they were taken), so the file's first and last
// samples stay and only the missing whole mark tells the open to repair.
TEST_F(RecorderTest, ARetentionPassStoppedAtAnyStepLeavesRollupsThatMatchTheirSamplesAtTheNextOpen) {
  // Ids 1-30 and 131-160 now, 31-130 eight days ago: more than one batch.
  const auto at = [](uint64_t i) {
    return i >= 31 && i <= 130 ? kT0 - 8 * 86'400'000 + static_cast<int64_t>(i) * 5000
                               : kT0 + static_cast<int64_t>(i) * 5000;
  };
  const auto write = [&](Recorder& r) {
    for (uint64_t i = 1; i <= 160; ++i) {
      PerfSample s;
      s.RunID = "run1";
      s.Seq = i;
      s.AtMs = at(i);
      s.ElapsedNs = static_cast<int64_t>(i) * 5'000'000'000;
      PerfEntry e;
      e.ID = "system.kivod";
      e.Runtime = "core";
      e.Running = e.Sampled = e.CPUValid = true;
      e.CPUPercent = static_cast<double>(i % 7) / 10;
      s.Entries = {e};
      ASSERT_TRUE(r.RecordPerfSample(s));
    }
  };
  static_assert(kPruneBatch < 100, "the old samples take more than one batch");
  const struct {
    const char* step;
    const char* fault;  // a trigger that fails the statement at that step
    int64_t left;       // samples the stopped pass left
  } cases[] = {
      {"removing the first old sample",
       "CREATE TRIGGER fault BEFORE DELETE ON audit_perf_samples WHEN old.seq = 31 BEGIN SELECT RAISE(ABORT, "
       "'fault'); END",
       160},
      {"the second batch of samples",
       "CREATE TRIGGER fault BEFORE DELETE ON audit_perf_samples WHEN old.seq = 130 BEGIN SELECT RAISE(ABORT, "
       "'fault'); END",
       160 - kPruneBatch},
      {"mending the rollups after every old sample went",
       "CREATE TRIGGER fault BEFORE DELETE ON audit_perf_rollups BEGIN SELECT RAISE(ABORT, 'fault'); END", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    {
      Recorder r = Open();
      ASSERT_TRUE(r.SetRetention(Context::Background(), 7));
      write(r);
      Flush(r);
      ExpectRollupsHoldEverySample(r, 160);
    }
    OnEveryFile(dir_.path(), {c.fault});
    {
      Recorder r = Open();
      auto [removed, st] = r.PruneNow(clock_.Now());
      EXPECT_FALSE(st) << "the fault stops the pass";
    }
    // The fault goes with the crash. Opened bare: opening the file as the
    // store does would already run into the fault.
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (f.path().extension() != ".sqlite") continue;
      auto conn = sqlite::Conn::Open(f.path().string());
      ASSERT_TRUE(conn) << f.path();
      ASSERT_TRUE((*conn)->Exec("DROP TRIGGER fault")) << f.path();
    }
    {
      Recorder r = Open();
      ExpectRollupsHoldEverySample(r, c.left);
      auto [removed, st] = r.PruneNow(clock_.Now());
      EXPECT_TRUE(st);
      EXPECT_EQ(removed, c.left - 60);
      ExpectRollupsHoldEverySample(r, 60);
    }
    // Mended and marked: the next open has nothing to fold.
    std::vector<std::pair<int64_t, int64_t>> heard;
    RecorderOptions o;
    o.on_rollup_progress = [&](int64_t folded, int64_t total) { heard.emplace_back(folded, total); };
    Recorder r = Open(o);
    EXPECT_TRUE(heard.empty());
    ExpectRollupsHoldEverySample(r, 60);
  }
}

}  // namespace
}  // namespace kivo::audit
