// The road's audit lane: every record reaches the recorder, in the order it
// was posted, even when the recorder's own queue is far smaller than what
// the road records at once; a lane closed with records still queued writes
// them all first; and the engine's Close leaves the road's whole trail on
// disk.
#include "engine/road/audit_lane.h"

#include <fmt/format.h>

#include <thread>

#include <unistd.h>

#include "engine/road/road_testutil_test.h"
#include "internal/audit/audit_testutil_test.h"

namespace kivo::engine::road::testing {
namespace {

constexpr int kSteps = 300;

audit::RecorderOptions SmallQueue() {
  audit::RecorderOptions o;
  o.queue_len = 4;  // a wave of one record
  o.max_steps_per_trace = 4096;
  return o;
}

// Posts a new trace and `n` numbered steps on it; returns its reference.
std::string PostTrace(AuditLane& lane, audit::Recorder& rec, int n) {
  audit::TraceSummary t;
  t.Generation = rec.Generation();
  t.TraceID = audit::NewID("trc_");
  t.Kind = "copy";
  t.Origin = "local_system";
  t.EntryType = "observe";
  const std::string ref = rec.TraceRef(t.Generation, t.TraceID);
  lane.Post(rec, [t](AuditLane::Sink& s) { s.UpsertTrace(t); });
  for (int i = 0; i < n; ++i) {
    lane.Post(rec, [ref, i](AuditLane::Sink& s) {
      audit::StepRecord st;
      st.Stage = "sync";
      st.Type = "sync.target_result";
      st.Status = "ok";
      st.ActorID = fmt::format("n{}", i);
      st.AtMs = 1000 + i;
      s.AppendStep(ref, st);
    });
  }
  return ref;
}

// The actors of the trace's steps, in stored order.
std::vector<std::string> Actors(audit::Recorder& rec, const std::string& ref) {
  const std::string id = ref.substr(ref.rfind(':') + 1);
  auto d = rec.GetTrace(Bg(), id);
  EXPECT_TRUE(d.has_value() && d->has_value()) << ref;
  std::vector<std::string> out;
  if (!d || !*d) return out;
  for (const auto& s : (*d)->Steps) out.push_back(s.ActorID);
  return out;
}

std::vector<std::string> Numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("n{}", i));
  return out;
}

TEST(AuditLane, EveryRecordArrivesInOrderThroughASmallRecorderQueue) {
  fsutil::testing::TestDir dir;
  auto rec = audit::Recorder::Open(dir.path(), SmallQueue());
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  AuditLane lane;
  // Four producers at once, as a submission, backends' reports and an
  // apply record side by side.
  std::vector<std::string> refs(4);
  std::vector<std::thread> producers;
  for (size_t p = 0; p < refs.size(); ++p) {
    producers.emplace_back([&, p] { refs[p] = PostTrace(lane, *rec, kSteps); });
  }
  for (auto& t : producers) t.join();
  lane.Drain();
  for (const auto& ref : refs) EXPECT_EQ(Actors(*rec, ref), Numbered(kSteps)) << ref;
  EXPECT_EQ(rec->Availability(Bg()).DroppedCount, 0);
  lane.Close();
  ASSERT_TRUE(rec->Close().has_value());
}

TEST(AuditLane, CloseWritesWhatIsQueuedAndRefusesLaterRecords) {
  fsutil::testing::TestDir dir;
  std::string ref;
  {
    auto rec = audit::Recorder::Open(dir.path(), SmallQueue());
    ASSERT_TRUE(rec.has_value()) << rec.error().Text();
    AuditLane lane;
    ref = PostTrace(lane, *rec, kSteps);
    lane.Close();  // no Drain first
    std::atomic<bool> ran{false};
    lane.Post(*rec, [&](AuditLane::Sink&) { ran = true; });
    lane.Drain();  // returns: nothing of the refused task is waited for
    EXPECT_FALSE(ran.load());
    ASSERT_TRUE(rec->Close().has_value());
  }
  // What the recorder wrote before it closed is on disk.
  auto again = audit::Recorder::Open(dir.path(), SmallQueue());
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(Actors(*again, ref), Numbered(kSteps));
  EXPECT_TRUE(again->Availability(Bg()).Gaps.empty());
  ASSERT_TRUE(again->Close().has_value());
}

// A road killed mid-round, its records still in the lane (the recorder's
// writer is held, so it takes one and no more): the next open of the trail
// records them as a gap.
TEST(AuditLane, KilledRoundLeavesAGapForWhatTheLaneHeld) {
  fsutil::testing::TestDir dir;
  audit::testing::KillMidRound(dir.path(), [](const std::string& crash_dir, const std::function<void()>& ready) {
    audit::RecorderOptions o = SmallQueue();
    o.before_write = [](const runtime::Context&) -> Status {
      for (;;) ::pause();
    };
    auto rec = audit::Recorder::Open(crash_dir, o);
    if (!rec) ::_exit(2);
    AuditLane lane;
    (void)PostTrace(lane, *rec, 17);
    ready();
  });
  if (::testing::Test::HasFatalFailure()) return;

  auto rec = audit::Recorder::Open(dir.path(), SmallQueue());
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  auto gaps = rec->Availability(Bg()).Gaps;
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].Reason, "service_restart");
  // The trace and its 17 steps; a task that was being handed over at the
  // kill may count twice (rather once too often than not at all).
  EXPECT_GE(gaps[0].DroppedCount, 18);
  EXPECT_LE(gaps[0].DroppedCount, 19);
  ASSERT_TRUE(rec->Close().has_value());
}

// Observations made faster than the trail is written (the recorder takes
// one record at a time), then the engine closes at once: every
// observation's trace is complete on disk, and nothing else written at the
// close (the performance tracker's last sample) is crowded out.
TEST(AuditLane, EngineCloseLeavesTheRoadsWholeTrail) {
  constexpr int kCopies = 40;
  AuditOptions tiny;
  tiny.max_queue_len = 4;
  Rig rig({std::make_shared<TestBackend>("b.one")}, nullptr, {}, {}, tiny);
  ASSERT_TRUE(rig.e->ObserveClipboard(Bg(), Obs("e", 1, "baseline")).has_value());
  for (int i = 0; i < kCopies; ++i) {
    const std::string lease = rig.content->Text(rig.inst(), fmt::format("copy {}", i));
    auto r = rig.e->ObserveClipboard(Bg(), Obs("e", static_cast<uint64_t>(i) + 2, "change", lease));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(r->disposition, kDispSubmitted);
    rig.content->Release(lease);
  }
  ASSERT_TRUE(rig.e->Close(Bg()).has_value());
  // The trail as the engine left it on disk.
  auto rec = audit::Recorder::Open(rig.dir.path(), audit::RecorderOptions{});
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  int traces = 0;
  audit::ListQuery q;
  q.Limit = 100;
  for (;;) {
    auto [page, st] = rec->ListTraces(Bg(), q);
    ASSERT_TRUE(st.has_value());
    for (const auto& t : page.Traces) {
      if (t.EntryType != "observe") continue;
      ++traces;
      auto d = rec->GetTrace(Bg(), t.TraceID);
      ASSERT_TRUE(d.has_value() && d->has_value());
      std::vector<std::string> types;
      for (const auto& s : (*d)->Steps) types.push_back(s.Type);
      const std::vector<std::string> want = {"capture.admitted", "commit.stored", "sync.attempt_started",
                                             "sync.target_result", "sync.attempt_finished"};
      EXPECT_EQ(types, want) << t.TraceID;
      EXPECT_EQ((*d)->Trace.Impact, "synced") << t.TraceID;
    }
    if (page.NextCursor.empty()) break;
    q.Cursor = page.NextCursor;
  }
  EXPECT_EQ(traces, kCopies);
  for (const auto& g : rec->Availability(Bg()).Gaps) {
    ADD_FAILURE() << "gap: " << g.Reason << ", " << g.DroppedCount << " records";
  }
  // The performance tracker's last sample, queued as the engine closes
  // while the lane may still be catching up, is kept too.
  auto samples = rec->QueryPerfSamples(Bg(), 0, INT64_MAX, "", 100);
  ASSERT_TRUE(samples.has_value()) << samples.error().Text();
  ASSERT_FALSE(samples->samples.empty());
  EXPECT_EQ(samples->samples.back().Kind, "stop");
  ASSERT_TRUE(rec->Close().has_value());
}

}  // namespace
}  // namespace kivo::engine::road::testing
