// Tests of the catalog and day segments: layout, batch routing, day
// segments, the disk cap, queries across files, pruning and the release
// of the files' caches beside the rest.
#include "internal/audit/segmented_store.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "internal/audit/files.h"
#include "internal/audit/audit_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/clock.h"
#include "internal/sqlite/conn.h"

namespace kivo::audit {
namespace {

namespace fs = std::filesystem;
using testing::AttemptOp;
using testing::StepOp;
using testing::TargetOp;
using testing::TraceOp;

constexpr int64_t kNoon = 1767268800000;  // 2026-01-01 12:00 UTC
constexpr int64_t kHour = 3600000;

class SegmentedStoreTest : public ::testing::Test {
 protected:
  SegmentedStoreTest() : clock_(runtime::FromUnixMs(kNoon)) {}
  void SetUp() override { Open(); }

  void Open(int64_t cap = 536870912) {
    s_.reset();
    auto s = SegmentedStore::Open(dir_.path(), 128, 2048, cap, clock_);
    ASSERT_TRUE(s) << s.error().Text();
    s_ = *s;
  }

  void Apply(std::vector<WriteOp> ops) {
    auto r = s_->ApplyBatch(ops);
    ASSERT_FALSE(r.error) << r.error->Text();
    ASSERT_EQ(r.handled, ops.size());
  }

  int64_t Count(const std::string& file, const std::string& sql) {
    auto st = SegmentFile::Open(file, 128, 2048, 0);
    EXPECT_TRUE(st);
    auto c = (*st)->read_pool().Acquire();
    auto n = (*c)->QueryInt(sql);
    EXPECT_TRUE(n) << n.error().Text();
    return n ? *n : -1;
  }
  std::string SegFile(const std::string& id) { return s_->segment_dir() + "/" + id + ".sqlite"; }
  int64_t gen() { return s_->generation(); }

  runtime::FakeClock clock_;
  fsutil::testing::TestDir dir_;
  std::shared_ptr<SegmentedStore> s_;
};

TEST_F(SegmentedStoreTest, FirstOpenLayout) {
  struct stat st {};
  ASSERT_EQ(::stat(s_->segment_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(s_->catalog_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s_->SegmentCount(), 0u);
  EXPECT_EQ(gen(), 1);
}

TEST(SegmentedStoreLayout, RefusesBadLayouts) {
  runtime::FakeClock clock;
  auto open = [&](const std::string& d) {
    return SegmentedStore::Open(d, 128, 2048, 536870912, clock);
  };
  EXPECT_TRUE(open("").error().Is(kMissingProfileDir));
  {
    fsutil::testing::TestDir d;
    fs::create_directory(d / "audit-segments");
    std::ofstream(d / "audit-segments/seg_0123456789abcdef01234567.sqlite") << "x";
    auto r = open(d.path());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kSegmentsWithoutCatalog));
  }
  {
    fsutil::testing::TestDir d;
    fs::create_directory(d / "audit-segments");
    std::ofstream(d / "audit-segments/notes.txt") << "x";
    EXPECT_TRUE(open(d.path()));
  }
  {
    fsutil::testing::TestDir d;
    std::ofstream(d / "audit-segments") << "x";
    EXPECT_TRUE(open(d.path()).error().Is(kInvalidSegmentDir));
  }
  {
    fsutil::testing::TestDir d;
    ASSERT_TRUE(open(d.path()));
    fs::remove(d / "audit-catalog.sqlite-wal");
    fs::create_directory(d / "audit-catalog.sqlite-wal");
    EXPECT_TRUE(open(d.path()).error().Is(kInvalidAuditFile));
  }
}

TEST(SegmentIDs, FileNames) {
  const std::string id = "seg_0123456789abcdef01234567";
  EXPECT_TRUE(ValidAuditSegmentID(id));
  EXPECT_FALSE(ValidAuditSegmentID("seg_0123456789ABCDEF01234567"));
  EXPECT_FALSE(ValidAuditSegmentID("seg_0123456789abcdef0123456"));
  EXPECT_FALSE(ValidAuditSegmentID("seg_0123456789abcdef0123456g"));
  EXPECT_EQ(AuditSegmentFileID(id + ".sqlite-wal"), id);
  EXPECT_EQ(AuditSegmentFileID(id + ".sqlite"), id);
  EXPECT_FALSE(AuditSegmentFileID(id + ".sqlite.bak"));
  EXPECT_FALSE(AuditSegmentFileID("other.sqlite"));
}

TEST_F(SegmentedStoreTest, OrphansAndMissingSegments) {
  auto a = s_->CreateSegmentForTest(kNoon);
  ASSERT_TRUE(a);
  const std::string orphan = "seg_00000000000000000000000a";
  std::ofstream(SegFile(orphan)) << "x";
  std::ofstream(SegFile(orphan) + "-wal") << "x";
  auto [bytes_before, e1] = s_->MeasureDiskBytes();
  EXPECT_FALSE(e1);
  Open();  // the orphan goes, the registered segment stays
  EXPECT_FALSE(fs::exists(SegFile(orphan)));
  EXPECT_FALSE(fs::exists(SegFile(orphan) + "-wal"));
  EXPECT_EQ(s_->SegmentIDs(), std::vector<std::string>{*a});
  auto [bytes_after, e2] = s_->MeasureDiskBytes();
  EXPECT_LT(bytes_after, bytes_before);  // the unregistered file had been counted

  const std::string file = SegFile(*a);
  s_.reset();
  fs::remove(file);
  auto r = SegmentedStore::Open(dir_.path(), 128, 2048, 536870912, clock_);
  EXPECT_FALSE(r);
}

// The disk measure keeps the segment directory's listing between batches:
// a file that appears or goes must still count at once, whether the kept
// listing is settled (the directory unchanged for a while) or fresh (taken
// in the same second as the change).
TEST_F(SegmentedStoreTest, DiskMeasureSeesEveryChangeOfTheSegmentDirectory) {
  ASSERT_TRUE(s_->CreateSegmentForTest(kNoon));
  const std::string extra = SegFile("seg_00000000000000000000000b");
  for (bool settled : {true, false}) {
    SCOPED_TRACE(settled ? "settled listing" : "fresh listing");
    if (settled) {
      fs::last_write_time(s_->segment_dir(), fs::file_time_type::clock::now() - std::chrono::seconds(30));
    }
    auto [before, e1] = s_->MeasureDiskBytes();
    ASSERT_FALSE(e1);
    auto [again, e2] = s_->MeasureDiskBytes();  // served from the kept listing when settled
    ASSERT_FALSE(e2);
    EXPECT_EQ(again, before);
    std::ofstream(extra) << std::string(1000, 'x');
    auto [grown, e3] = s_->MeasureDiskBytes();
    ASSERT_FALSE(e3);
    EXPECT_EQ(grown, before + 1000);
    fs::remove(extra);
    auto [shrunk, e4] = s_->MeasureDiskBytes();
    ASSERT_FALSE(e4);
    EXPECT_EQ(shrunk, before);
  }
}

TEST_F(SegmentedStoreTest, RetireOldestKeepsOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(*s_->CreateSegmentForTest(kNoon + i));
  ASSERT_TRUE(s_->RetireSegmentsForTest({ids[0]}));
  EXPECT_EQ(s_->SegmentIDs(), (std::vector<std::string>{ids[1], ids[2]}));
  EXPECT_FALSE(fs::exists(SegFile(ids[0])));
  EXPECT_EQ(s_->CatalogSegments()->size(), 2u);
}

// A trace upsert followed in the same batch by its step and target lands in
// one file; a later day's records for that trace follow it there.
TEST_F(SegmentedStoreTest, TraceNeverSplitsAcrossFiles) {
  const int64_t g = gen();
  Apply({TraceOp(g, "trc_1", kNoon), StepOp(g, "trc_1", kNoon),
         AttemptOp(g, "trc_1", "att_1", kNoon), TargetOp(g, "trc_1", "att_1", "dev1", kNoon)});
  ASSERT_EQ(s_->SegmentCount(), 1u);
  const std::string day1 = s_->SegmentIDs()[0];

  clock_.Advance(std::chrono::hours(24));
  Apply({TraceOp(g, "trc_2", kNoon + 24 * kHour), StepOp(g, "trc_1", kNoon + 24 * kHour),
         StepOp(g, "@trace:" + std::to_string(g) + ":trc_1", kNoon + 24 * kHour)});
  ASSERT_EQ(s_->SegmentCount(), 2u);
  EXPECT_EQ(Count(SegFile(day1), "SELECT COUNT(*) FROM audit_steps WHERE trace_id = 'trc_1'"), 3);
  EXPECT_EQ(Count(SegFile(s_->SegmentIDs()[1]), "SELECT COUNT(*) FROM audit_steps"), 0);
  EXPECT_EQ(Count(SegFile(s_->SegmentIDs()[1]), "SELECT COUNT(*) FROM audit_traces"), 1);
  auto d = s_->Detail("trc_1");
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->Steps.size(), 3u);
  EXPECT_EQ((*d)->Trace.TargetIDs, std::vector<std::string>{"dev1"});
}

// The first new record after UTC midnight opens a new segment even though
// the latest one is small; before midnight the latest one is reused.
// Every row of the trail's tables in every file of `s`, as text, in a fixed
// order: what two stores fed the same records must agree on.
std::vector<std::string> DumpRows(SegmentedStore& s) {
  std::vector<std::string> files = {s.catalog_path()};
  for (const std::string& id : s.SegmentIDs()) files.push_back(s.segment_dir() + "/" + id + ".sqlite");
  std::vector<std::string> out;
  for (const std::string& f : files) {
    auto c = sqlite::Conn::Open(f, {.read_only = true, .busy_timeout_ms = 1000});
    EXPECT_TRUE(c) << f;
    if (!c) continue;
    for (const char* sql :
         {"SELECT * FROM audit_traces ORDER BY trace_id", "SELECT * FROM audit_steps ORDER BY trace_id, seq",
          "SELECT * FROM audit_attempts ORDER BY attempt_id",
          "SELECT * FROM audit_targets ORDER BY attempt_id, target_id, backend_id"}) {
      auto st = (*c)->Prepare(sql);
      EXPECT_TRUE(st) << sql;
      if (!st) continue;
      Status rows = st->ForEach([&](const sqlite::Row& row) {
        std::string line = std::string(sql).substr(14, 14) + ":";
        for (int i = 0; i < row.Columns(); ++i) line += (row.IsNull(i) ? "NULL" : row.Text(i)) + "|";
        out.push_back(std::move(line));
      });
      EXPECT_TRUE(rows) << sql;
    }
  }
  return out;
}

WriteOp UpdateOp(int64_t gen, const std::string& ref, int64_t at, const std::function<void(TraceUpdate&)>& fill) {
  WriteOp op;
  op.kind = OpKind::kUpdateTrace;
  op.generation = gen;
  op.trace_update.trace_ref = ref;
  fill(op.trace_update.update);
  op.trace_update.update.UpdatedMs = at;
  return op;
}

// A batch writes each trace's row once, before it commits: the step count
// it appended up to and the merge of its trace updates. The rows it leaves
// in every table are those the same records leave when each is a batch of
// its own, through the step cap, a metadata-limit mark and a later reason,
// updates before their trace exists, upserts and incomplete marks between
// updates, and history lookups of an id that only a waiting update sets.
TEST(SegmentedStoreBatch, MergedTraceRowsLeaveTheSameRows) {
  runtime::FakeClock clock(runtime::FromUnixMs(kNoon));
  fsutil::testing::TestDir one_dir, each_dir;
  auto one = SegmentedStore::Open(one_dir.path(), 128, 64, 536870912, clock);
  auto each = SegmentedStore::Open(each_dir.path(), 128, 64, 536870912, clock);
  ASSERT_TRUE(one && each);
  const int64_t g = (*one)->generation();
  ASSERT_EQ((*each)->generation(), g);
  const std::string hist_c = BuildTraceRef("@history", g, g, "hist_c");
  std::vector<WriteOp> ops = {TraceOp(g, "trc_a", kNoon), TraceOp(g, "trc_b", kNoon)};
  for (int i = 0; i < 300; ++i) {
    ops.push_back(StepOp(g, i % 3 == 0 ? "trc_b" : "trc_a", kNoon + (i * 37) % 50));
    if (i == 40) {
      WriteOp big = StepOp(g, "trc_b", kNoon + 7);
      big.step.record.Meta = StepMeta{};
      big.step.record.Meta->TargetID = std::string(100, 'd');  // past the 64-byte limit
      ops.push_back(std::move(big));
      ops.push_back(UpdateOp(g, "trc_b", kNoon + 3, [](TraceUpdate& u) {
        u.Incomplete = true;
        u.IncompleteReason = "timeout";
      }));
    }
    if (i == 60) {
      // Before trc_c exists: changes nothing, one by one or merged.
      ops.push_back(UpdateOp(g, "trc_c", kNoon + 90, [](TraceUpdate& u) { u.Impact = "failed", u.StageUse = "ok"; }));
      ops.push_back(TraceOp(g, "trc_c", kNoon + 1));
      ops.push_back(StepOp(g, "trc_c", kNoon + 2, "capture.admitted", "ok", "capture"));
      ops.push_back(UpdateOp(g, "trc_c", kNoon + 4, [](TraceUpdate& u) {
        u.StageProcessing = "ok", u.PrimaryReason = "policy_blocked";
      }));
      ops.push_back(UpdateOp(g, "trc_c", kNoon + 6, [](TraceUpdate& u) { u.HistoryID = "hist_c", u.StageCommit = "ok"; }));
      // The history upsert finds trc_c by the id the waiting update set, so
      // it adds no trace; the step reaches trc_c by its history reference.
      WriteOp resolve = TraceOp(g, "trc_dup", kNoon + 7, "hist_c");
      resolve.ensure_history = true;
      ops.push_back(std::move(resolve));
      ops.push_back(StepOp(g, hist_c, kNoon + 8, "use.apply_requested", "in_flight", "use", "use_1"));
      ops.push_back(UpdateOp(g, "trc_c", kNoon + 9, [](TraceUpdate& u) {
        u.Impact = "synced", u.Incomplete = true, u.IncompleteReason = "timeout";
      }));
      ops.push_back(AttemptOp(g, "trc_c", "att_c", kNoon + 9));
      ops.push_back(TargetOp(g, "trc_c", "att_c", "dev_1", kNoon + 9));
      // The mark comes after a reason: the first reason stays.
      WriteOp mark;
      mark.kind = OpKind::kIncompleteMark;
      mark.generation = g;
      mark.trace_id = "trc_c";
      mark.reason = "queue_overflow";
      mark.at_ms = kNoon + 10;
      ops.push_back(std::move(mark));
      ops.push_back(UpdateOp(g, "trc_c", kNoon + 11, [](TraceUpdate& u) { u.IncompleteReason = "write_error"; }));
      // A second upsert between updates: its conflict rules read the row.
      WriteOp again = TraceOp(g, "trc_c", kNoon + 1);
      again.trace.Impact = "pending";
      again.trace.Stages = {"ok", "", "unavailable", "pending", "", "active"};
      again.trace.UpdatedMs = kNoon + 12;
      ops.push_back(std::move(again));
      ops.push_back(TargetOp(g, "trc_c", "att_c", "dev_1", kNoon + 13, "sent"));
      ops.push_back(AttemptOp(g, "trc_c", "att_c", kNoon + 9, false, "completed"));
      ops.push_back(StepOp(g, "trc_c", kNoon + 14, "sync.attempt_finished", "ok", "sync", "att_c"));
      ops.push_back(UpdateOp(g, "trc_c", kNoon + 14, [](TraceUpdate& u) { u.StageSync = "ok", u.Impact = "partial"; }));
      // A parent named by the history id.
      ops.push_back(TraceOp(g, "trc_d", kNoon + 15));
      ops.push_back(UpdateOp(g, "trc_d", kNoon + 16, [&](TraceUpdate& u) { u.ParentTraceID = hist_c; }));
    }
  }
  std::vector<WriteOp> all = ops;
  auto r = (*one)->ApplyBatch(all);
  ASSERT_FALSE(r.error) << r.error->Text();
  for (const WriteOp& op : ops) {
    std::vector<WriteOp> single = {op};
    auto r1 = (*each)->ApplyBatch(single);
    ASSERT_FALSE(r1.error) << r1.error->Text();
  }
  const std::vector<std::string> merged = DumpRows(**one), alone = DumpRows(**each);
  EXPECT_EQ(merged, alone);
  // The cases the comparison is meant to cover did happen.
  auto a = (*one)->Detail("trc_a");
  auto b = (*one)->Detail("trc_b");
  auto c = (*one)->Detail("trc_c");
  auto d = (*one)->Detail("trc_d");
  ASSERT_TRUE(a && *a && b && *b && c && *c && d && *d);
  EXPECT_EQ((*a)->Trace.StepCount, 128);
  EXPECT_EQ((*a)->Trace.IncompleteReason, "step_limit");
  EXPECT_EQ((*b)->Trace.StepCount, 101);
  EXPECT_EQ((*b)->Trace.IncompleteReason, "metadata_limit");
  EXPECT_EQ((*b)->Trace.UpdatedMs, kNoon + 49);
  const TraceSummary& tc = (*c)->Trace;
  EXPECT_EQ(tc.HistoryID, "hist_c");
  EXPECT_EQ(tc.StepCount, 3);
  EXPECT_EQ(tc.Impact, "partial");
  EXPECT_EQ(tc.IncompleteReason, "timeout");
  EXPECT_EQ(tc.Stages.Use, "unavailable");  // the update before the trace changed nothing
  EXPECT_EQ(tc.Stages.Sync, "ok");
  EXPECT_EQ(tc.Stages.Commit, "ok");
  EXPECT_EQ((*d)->Trace.ParentTraceID, "trc_c");
  auto dup = (*one)->Detail("trc_dup");
  ASSERT_TRUE(dup);
  EXPECT_FALSE(*dup);
}

TEST_F(SegmentedStoreTest, DaySegmentsFollowUtcDays) {
  const int64_t g = gen();
  clock_.Set(runtime::FromUnixMs(kNoon + 11 * kHour));  // 23:00
  Apply({TraceOp(g, "trc_a", 1)});
  clock_.Set(runtime::FromUnixMs(kNoon + 11 * kHour + 59 * 60000));  // 23:59
  Apply({TraceOp(g, "trc_b", 2)});
  EXPECT_EQ(s_->SegmentCount(), 1u);
  clock_.Set(runtime::FromUnixMs(kNoon + 12 * kHour));  // 00:00 next day
  Apply({TraceOp(g, "trc_c", 3)});
  ASSERT_EQ(s_->SegmentCount(), 2u);
  auto regs = s_->CatalogSegments();
  ASSERT_TRUE(regs);
  EXPECT_EQ((*regs)[1].created_ms, kNoon + 12 * kHour);
  EXPECT_EQ(Count(SegFile((*regs)[1].id), "SELECT COUNT(*) FROM audit_traces"), 1);
}

// A start opens every day file of the trail; the older ones, which are no
// longer written, are left unread until their first use, which then does
// what the open did: the restart repair as of the open's time, and the
// check that the file belongs to the store's generation.
TEST_F(SegmentedStoreTest, OlderDayFilesAreRepairedAndCheckedAtTheirFirstUse) {
  const int64_t g = gen();
  Apply({TraceOp(g, "trc_1", kNoon), AttemptOp(g, "trc_1", "att_1", kNoon)});
  clock_.Advance(std::chrono::hours(24));
  Apply({TraceOp(g, "trc_2", kNoon + 24 * kHour)});
  ASSERT_EQ(s_->SegmentCount(), 2u);
  const std::string day1 = SegFile(s_->SegmentIDs()[0]);
  const auto raw = [&](const std::string& sql) {
    auto c = sqlite::Conn::Open(day1, {.read_only = true, .busy_timeout_ms = 1000});
    EXPECT_TRUE(c);
    auto n = c ? (*c)->QueryInt(sql) : Result<int64_t>(-1);
    EXPECT_TRUE(n) << sql;
    return n ? *n : -1;
  };
  const int64_t opened = kNoon + 25 * kHour;
  clock_.Set(runtime::FromUnixMs(opened));
  Open();
  EXPECT_EQ(raw("SELECT in_flight FROM audit_attempts WHERE attempt_id = 'att_1'"), 1) << "the open read day 1";

  clock_.Advance(std::chrono::hours(1));
  auto d = s_->Detail("trc_1");
  ASSERT_TRUE(d && *d) << (d ? "" : d.error().Text());
  ASSERT_EQ((*d)->Attempts.size(), 1u);
  EXPECT_FALSE((*d)->Attempts[0].InFlight);
  EXPECT_EQ((*d)->Attempts[0].FinishedMs, opened) << "repaired as of the open";
  EXPECT_EQ(raw("SELECT finished_ms FROM audit_attempts WHERE attempt_id = 'att_1'"), opened);

  // A day file of another store's generation is refused when it is read.
  s_.reset();
  {
    auto c = sqlite::Conn::Open(day1, {.busy_timeout_ms = 1000});
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->ExecScript("UPDATE audit_meta SET v = '99' WHERE k = 'generation'"));
  }
  Open();
  auto bad = s_->Detail("trc_1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kSegmentGenerationMismatch)) << bad.error().Text();
}

TEST_F(SegmentedStoreTest, RoutingDropsAndResolves) {
  const int64_t g = gen();
  auto h1 = TraceOp(g, "trc_h1", 10, "hist");
  h1.ensure_history = true;
  auto h2 = TraceOp(g, "trc_h2", 11, "hist");
  h2.ensure_history = true;
  auto child = TraceOp(g, "trc_child", 12);
  child.trace.ParentTraceID = "@history:" + std::to_string(g) + ":hist";
  auto stale = StepOp(g, "trc_h1", 13);
  stale.generation = g + 5;  // another generation: skipped
  auto other_gen_ref = StepOp(g, "@trace:" + std::to_string(g + 6) + ":trc_h1", 14);
  std::vector<WriteOp> ops = {h1, h2, child, StepOp(g, "trc_nowhere", 1), stale, other_gen_ref,
                              StepOp(g, "@history:" + std::to_string(g) + ":hist", 15)};
  auto r = s_->ApplyBatch(ops);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.handled, ops.size());
  EXPECT_EQ(s_->FindHistory("hist"), std::optional<std::string>("trc_h1"));
  auto d = s_->Detail("trc_h1");
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->Steps.size(), 1u);
  EXPECT_EQ((*d)->ChildTraceIDs, std::vector<std::string>{"trc_child"});
  EXPECT_FALSE(s_->Detail("trc_h2").value());
  auto c = s_->Detail("trc_child");
  EXPECT_EQ((*c)->Trace.ParentTraceID, "trc_h1");
  EXPECT_TRUE((*c)->ParentTraceAvailable);
}

TEST_F(SegmentedStoreTest, SegmentCountCapRetiresOldest) {
  const int64_t g = gen();
  for (size_t i = 0; i < kMaxSegments; ++i) {
    ASSERT_TRUE(s_->CreateSegmentForTest(kNoon - static_cast<int64_t>(200 - i) * 24 * kHour));
  }
  const std::string oldest = s_->SegmentIDs().front();
  Apply({TraceOp(g, "trc_new", kNoon)});
  EXPECT_EQ(s_->SegmentCount(), kMaxSegments);
  EXPECT_NE(s_->SegmentIDs().front(), oldest);
  EXPECT_FALSE(fs::exists(SegFile(oldest)));
}

// A batch that must open a segment at the count cap retires the oldest
// one; operations after that in the same batch must not reach the retired
// file through what the batch located before (it is closed and freed):
// its traces are gone with it.
TEST_F(SegmentedStoreTest, RetiringMidBatchForgetsTheRetiredFile) {
  const int64_t g = gen();
  const int64_t day0 = kNoon - 200 * 24 * kHour;
  clock_.Set(runtime::FromUnixMs(day0));
  ASSERT_TRUE(s_->CreateSegmentForTest(day0));
  Apply({TraceOp(g, "trc_old", day0)});
  for (size_t i = 1; i < kMaxSegments; ++i) {
    ASSERT_TRUE(s_->CreateSegmentForTest(day0 + static_cast<int64_t>(i) * 24 * kHour));
  }
  const std::string oldest = s_->SegmentIDs().front();
  clock_.Set(runtime::FromUnixMs(kNoon));
  Apply({StepOp(g, "trc_old", kNoon), TraceOp(g, "trc_new", kNoon), StepOp(g, "trc_old", kNoon + 1)});
  EXPECT_FALSE(fs::exists(SegFile(oldest)));
  EXPECT_FALSE(s_->Detail("trc_old").value());
  auto fresh = s_->Detail("trc_new");
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_TRUE((*fresh)->Steps.empty());
}

// With a cap smaller than one segment, the writer must neither retire the
// segment it is filling nor wipe the others to make room: it fails with the
// disk-capacity error and the trail stays. Operations before the first new
// record count as handled.
TEST_F(SegmentedStoreTest, DiskCapNeverWipesTheTrail) {
  const int64_t g = gen();
  Apply({TraceOp(g, "trc_old", kNoon - 48 * kHour)});
  ASSERT_TRUE(s_->CreateSegmentForTest(kNoon - 24 * kHour));
  const auto before = s_->SegmentIDs();
  ASSERT_EQ(before.size(), 2u);
  Open(/*cap=*/1024 * 1024);
  std::vector<WriteOp> ops = {StepOp(g, "trc_nowhere", kNoon), TraceOp(g, "trc_x", kNoon),
                              StepOp(g, "trc_x", kNoon)};
  auto r = s_->ApplyBatch(ops);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(kDiskCapacity));
  EXPECT_EQ(r.error->Text().find("audit disk capacity reached"), 0u);
  EXPECT_EQ(r.handled, 1u);
  EXPECT_EQ(s_->SegmentIDs(), before);
  Open();
  auto d = s_->Detail("trc_old");
  ASSERT_TRUE(d && *d);
}

TEST_F(SegmentedStoreTest, ListAcrossSegmentsNeitherSkipsNorRepeats) {
  const int64_t g = gen();
  std::set<std::string> all;
  for (int day = 0; day < 4; ++day) {
    clock_.Set(runtime::FromUnixMs(kNoon + day * 24 * kHour));
    std::vector<WriteOp> ops;
    for (int i = 0; i < 9; ++i) {
      std::string id = "trc_d" + std::to_string(day) + "_" + std::to_string(i);
      // Equal update times across files force ties on page boundaries.
      auto op = TraceOp(g, id, 1000 + i % 3);
      ops.push_back(op);
      all.insert(id);
    }
    Apply(ops);
  }
  ASSERT_EQ(s_->SegmentCount(), 4u);
  std::set<std::string> seen;
  ListQuery q;
  q.Limit = 5;
  for (int guard = 0; guard < 20; ++guard) {
    auto page = s_->List(q);
    ASSERT_TRUE(page);
    for (auto& t : page->traces) EXPECT_TRUE(seen.insert(t.TraceID).second) << t.TraceID;
    if (page->next_cursor.empty()) break;
    q.Cursor = page->next_cursor;
  }
  EXPECT_EQ(seen, all);

  // The same trace present in two files (a stale copy) is listed once on a
  // page, from the file where its key is greater.
  {
    auto st = SegmentFile::Open(SegFile(s_->SegmentIDs()[0]), 128, 2048, 0);
    auto c = (*st)->write_pool().Acquire();
    ASSERT_TRUE((*c)->Exec(
        "INSERT INTO audit_traces (trace_id, generation, kind, origin, created_ms, updated_ms) "
        "VALUES ('trc_d3_0', 1, 'copy', 'local_system', 1, 1)"));
  }
  auto page = s_->List(ListQuery{});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->traces.size(), all.size());
  for (auto& t : page->traces) {
    if (t.TraceID == "trc_d3_0") {
      EXPECT_EQ(t.UpdatedMs, 1000);
    }
  }
}

TEST_F(SegmentedStoreTest, ExportPagesAndGenerationChange) {
  const int64_t g = gen();
  std::vector<WriteOp> ops;
  for (int i = 0; i < 10; ++i) ops.push_back(TraceOp(g, "trc_" + std::to_string(i), 100 + i));
  Apply(ops);
  auto p1 = s_->ExportPage(g, ListQuery{});
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->first.size(), 8u);
  ASSERT_FALSE(p1->second.empty());
  ASSERT_TRUE(s_->Clear(g, kNoon));
  ListQuery q;
  q.Cursor = p1->second;
  auto p2 = s_->ExportPage(g, q);
  ASSERT_FALSE(p2);
  EXPECT_TRUE(p2.error().Is(kGenerationChanged));
}

TEST_F(SegmentedStoreTest, ClearTwiceLeavesOnlyReceipt) {
  Apply({TraceOp(gen(), "trc_a", 1), StepOp(gen(), "trc_a", 1)});
  for (int i = 0; i < 2; ++i) {
    const int64_t g = gen();
    auto r = s_->Clear(g, kNoon + i);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(gen(), g + 1);
    EXPECT_EQ(r->Trace.EntryType, "audit.cleared");
    auto page = s_->List(ListQuery{});
    ASSERT_EQ(page->traces.size(), 1u);
    EXPECT_EQ(page->traces[0].TraceID, r->Trace.TraceID);
    EXPECT_EQ(page->traces[0].StepCount, 1);
    EXPECT_EQ(s_->SegmentCount(), 0u);
  }
  EXPECT_EQ(gen(), 3);
  EXPECT_TRUE(s_->Clear(1, kNoon).error().Is(kGenerationChanged));
  EXPECT_TRUE(fs::is_empty(s_->segment_dir()));
  Open();
  EXPECT_EQ(gen(), 3);
}

TEST_F(SegmentedStoreTest, PruneInPassesAndRetiresOldSegments) {
  const int64_t g = gen();
  const int64_t cutoff = kNoon - 10 * 24 * kHour;
  // An old segment holding only old records: retired whole.
  clock_.Set(runtime::FromUnixMs(kNoon - 40 * 24 * kHour));
  Apply({TraceOp(g, "trc_ancient", kNoon - 40 * 24 * kHour)});
  const std::string ancient = s_->SegmentIDs().back();
  // A segment with 130 old traces and newer ones: pruned in part.
  clock_.Set(runtime::FromUnixMs(kNoon - 20 * 24 * kHour));
  std::vector<WriteOp> ops;
  for (int i = 0; i < 130; ++i) ops.push_back(TraceOp(g, "trc_o" + std::to_string(i), cutoff - 1000 + i));
  ops.push_back(TraceOp(g, "trc_keep", cutoff + 5));
  for (size_t i = 0; i < ops.size(); i += 64) {
    Apply(std::vector<WriteOp>(ops.begin() + i, ops.begin() + std::min(ops.size(), i + 64)));
  }
  const std::string mixed = s_->SegmentIDs().back();
  // The newest segment, empty, survives.
  ASSERT_TRUE(s_->CreateSegmentForTest(kNoon));
  const std::string empty_newest = s_->SegmentIDs().back();

  auto r = s_->Prune(kNoon, Millis(10 * kDayMs));
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.removed, 131);
  EXPECT_EQ(s_->SegmentIDs(), (std::vector<std::string>{mixed, empty_newest}));
  EXPECT_FALSE(fs::exists(SegFile(ancient)));
  EXPECT_EQ(Count(SegFile(mixed), "SELECT COUNT(*) FROM audit_traces"), 1);

  // An older empty segment is retired; the newest empty one still stays.
  ASSERT_TRUE(s_->CreateSegmentForTest(kNoon + 1));
  r = s_->Prune(kNoon + 30 * 24 * kHour, Millis(10 * kDayMs));
  ASSERT_FALSE(r.error);
  EXPECT_EQ(s_->SegmentCount(), 1u);
}

TEST_F(SegmentedStoreTest, SetRetentionPrunesThenStores) {
  ASSERT_TRUE(s_->SetRetention(7, kNoon - 7 * kDayMs));
  auto set = s_->Settings(Millis(1));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->retention, Millis(7 * kDayMs));
}

TEST_F(SegmentedStoreTest, GapsMergeNewestFirst) {
  const int64_t g = gen();
  auto gap = [&](int64_t end) {
    WriteOp op;
    op.kind = OpKind::kGapRecord;
    op.generation = g;
    op.gap = GapWindow{end - 1, end, "queue_overflow", 1};
    return op;
  };
  Apply({gap(5), gap(30)});
  clock_.Advance(std::chrono::hours(24));
  Apply({gap(20)});
  auto gs = s_->Gaps(0);
  ASSERT_TRUE(gs);
  ASSERT_EQ(gs->size(), 3u);
  EXPECT_EQ((*gs)[0].EndedMs, 30);
  EXPECT_EQ((*gs)[1].EndedMs, 20);
}

// The release runs whenever a burst ends, so it may meet a batch, reads of
// every file and the store's close at once. Beside a writer and readers
// (lists across the day files, details) and a close that comes while they
// all run, every call answers, or fails with the closed error once the
// close has begun, and a release after the close does nothing.
TEST_F(SegmentedStoreTest, ReleaseBesideBatchesReadsAndTheClose) {
  const int64_t g = gen();
  for (int day = 0; day < 3; ++day) {
    clock_.Set(runtime::FromUnixMs(kNoon + day * 24 * kHour));
    std::vector<WriteOp> ops;
    for (int i = 0; i < 50; ++i) ops.push_back(TraceOp(g, fmt::format("trc_d{}_{}", day, i), 1000 + i));
    Apply(ops);
  }
  ASSERT_EQ(s_->SegmentCount(), 3u);

  std::atomic<bool> closing{false};
  std::mutex errors_mu;
  std::vector<std::string> errors;
  // A failure is one unless it is the closed error after the close began.
  auto check = [&](const char* call, const std::optional<Error>& err) {
    if (!err) return;
    if (closing.load() && err->Is(kStoreClosed)) return;
    std::lock_guard l(errors_mu);
    errors.push_back(fmt::format("{}: {}", call, err->Text()));
  };
  std::atomic<int> written{0}, listed{0}, detailed{0};
  // Each caller makes a bounded number of calls: readers that never pause
  // would keep the store's lock shared, and the batches and the close wait
  // for it exclusively.
  constexpr int kCalls = 40;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kCalls; ++i) {
      std::vector<WriteOp> ops{TraceOp(g, fmt::format("trc_w{}", i), 5000 + i),
                               StepOp(g, fmt::format("trc_w{}", i), 5000 + i)};
      auto r = s_->ApplyBatch(ops);
      check("batch", r.error);
      if (!r.error) written++;
    }
  });
  for (int k = 0; k < 3; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < kCalls; ++i) {
        if ((i + k) % 2 == 0) {
          ListQuery q;
          q.Limit = 20;
          auto page = s_->List(q);
          check("list", page ? std::nullopt : std::optional<Error>(page.error()));
          if (page) listed++;
        } else {
          auto d = s_->Detail(fmt::format("trc_d{}_{}", i % 3, i % 50));
          check("detail", d ? std::nullopt : std::optional<Error>(d.error()));
          if (d && *d) detailed++;
        }
      }
    });
  }
  std::atomic<bool> stop{false};
  std::atomic<int> releases{0};
  std::thread releaser([&] {
    while (!stop.load()) {
      s_->ReleaseMemory();
      releases++;
      std::this_thread::yield();
    }
  });
  const bool busy = base::testing::WaitUntil(
      [&] { return written.load() >= 10 && listed.load() >= 10 && detailed.load() >= 10 && releases.load() >= 50; },
      std::chrono::seconds(120));
  closing = true;
  EXPECT_TRUE(s_->Close());
  for (auto& t : threads) t.join();
  const int after_close = releases.load();
  EXPECT_TRUE(base::testing::WaitUntil([&] { return releases.load() >= after_close + 50; }, std::chrono::seconds(30)));
  stop = true;
  releaser.join();

  EXPECT_TRUE(busy) << "written " << written.load() << ", listed " << listed.load() << ", detailed "
                    << detailed.load() << ", releases " << releases.load();
  std::lock_guard l(errors_mu);
  EXPECT_TRUE(errors.empty()) << fmt::format("{}", fmt::join(errors, "\n"));
}

}  // namespace
}  // namespace kivo::audit
