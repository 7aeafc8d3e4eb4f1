// Tests of one audit file: schema and settings, the restart repair, the
// operation application rules and the reads of one file.
#include "internal/audit/segment_file.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <set>
#include <string>

#include "internal/audit/audit_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/sqlite/txn.h"

namespace kivo::audit {
namespace {

using testing::AttemptOp;
using testing::StepOp;
using testing::TargetOp;
using testing::TraceOp;

// Pads to four digits so that ids up to 9999 sort as text in number order: 7 gives "trc_0007",
// which sorts before "trc_0010". The paging tests rely on this where rows tie on their time.
std::string fmt_id(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "trc_%04d", i);
  return b;
}

// Holds one open audit file in a directory of its own. Tests change the file through the write
// pool and look at it through the read pool or, where a reader must not be opened, through the
// writer.
class SegmentFileTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  // Acts out a service restart: it closes the current file, destroys the object and opens dir_ /
  // file_ again. The time given is what the repair stamps on unfinished rows. A test that changes
  // file_ first gets another file, since the old one is closed through s_ and not by name.
  void Reopen(int64_t now = 5000) {
    // SetUp calls this with nothing open yet. If Close fails, the assertion leaves Reopen here and
    // s_ keeps the old object.
    if (s_) {
      ASSERT_TRUE(s_->Close());
    }
    s_.reset();
    auto s = SegmentFile::Open(dir_ / file_, 128, 2048, now);
    ASSERT_TRUE(s) << s.error().Text();
    s_ = std::move(*s);
  }

  // Runs the whole batch in order in one write transaction, so a trace must come before its
  // attempts and steps, and an attempt before its targets. Each operation must report success,
  // also one that is dropped as an orphan. A failed assertion returns from this helper before the
  // commit, but the calling test goes on.
  void Apply(const std::vector<WriteOp>& ops) {
    auto c = s_->write_pool().Acquire();
    ASSERT_TRUE(c);
    auto tx = sqlite::Txn::Begin(**c, sqlite::Txn::kWrite);
    ASSERT_TRUE(tx);
    for (const auto& op : ops) ASSERT_TRUE(s_->Apply(**c, op)) << static_cast<int>(op.kind);
    ASSERT_TRUE(tx->Commit());
  }

  // Plants or changes rows directly, past the rules that Apply enforces. Tests use it for states
  // no operation here writes, such as a bad setting, a session row or a dropped index.
  void Exec(const std::string& sql) {
    auto c = s_->write_pool().Acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Exec(sql)) << sql;
  }

  // GetTrace gives a result holding an optional: the outer level says whether the read worked, the
  // inner whether the trace exists. The checks are EXPECT because ASSERT needs a function that
  // returns void; a failure yields an empty detail.
  TraceDetail Get(const std::string& id) {
    auto c = s_->read_pool().Acquire();
    EXPECT_TRUE(c);
    auto d = s_->GetTrace(**c, id);
    EXPECT_TRUE(d);
    EXPECT_TRUE(*d) << id;
    return d && *d ? **d : TraceDetail{};
  }

  // With export_gen 0 this is the ordinary list, ordered by updated_ms; the export tests pass
  // generation 1 and get the order by created_ms.
  SegmentFile::Page List(const ListQuery& q, int64_t export_gen = 0) {
    auto c = s_->read_pool().Acquire();
    EXPECT_TRUE(c);
    auto p = s_->ListTraces(**c, export_gen, q);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : SegmentFile::Page{};
  }

  fsutil::testing::TestDir dir_;
  std::string file_ = "a.sqlite";
  // Declared last and so destroyed first, while dir_ still exists.
  std::unique_ptr<SegmentFile> s_;
};

TEST_F(SegmentFileTest, SchemaAndSettings) {
  // No retention is stored in a new file, so the value passed in comes back as it is.
  auto set = s_->Settings(Millis(1234));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->generation, 1);
  EXPECT_EQ(set->retention, Millis(1234));
  Reopen();  // idempotent script
  // The stored generation must outlive an open: a schema script that wrote its starting value
  // again would bring back 1.
  Exec("UPDATE audit_meta SET v = '3' WHERE k = 'generation'");
  Reopen();
  EXPECT_EQ(s_->Settings(Millis(1))->generation, 3);

  Exec("INSERT INTO audit_meta (k, v) VALUES ('retention_days', '90')");
  // A stored retention is counted in days and wins over the argument.
  EXPECT_EQ(s_->Settings(Millis(1))->retention, Millis(90 * kDayMs));
  // A stored value that is not accepted is an error; it does not fall back to the argument.
  Exec("UPDATE audit_meta SET v = '14' WHERE k = 'retention_days'");
  auto bad = s_->Settings(Millis(1));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kInvalidStoredRetention));
  // The retention row still holds the rejected 14, so both settings are bad now. The expected
  // error shows that the generation is reported first.
  Exec("UPDATE audit_meta SET v = '0' WHERE k = 'generation'");
  bad = s_->Settings(Millis(1));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kInvalidGeneration));
  EXPECT_GT(s_->DiskBytes(), 0);
}

// A restart must not leave anything "in flight".
TEST_F(SegmentFileTest, RestartRepairsInFlightRecords) {
  // Trace a carries each kind of unfinished trace data at once: two pending fields, an open
  // attempt with a target still sending, and an in_flight step.
  auto pending = TraceOp(1, "trc_a", 100);
  pending.trace.Stages.Sync = "pending";
  pending.trace.Impact = "pending";
  // Trace b has nothing but a pending use stage, with no attempt or step that could lead the
  // repair to it.
  auto use_pending = TraceOp(1, "trc_b", 100);
  use_pending.trace.Stages.Use = "pending";
  // Trace c already has a reason, and its attempt a finish time and reason code although it is
  // still in flight. The repair may fill gaps but must not replace what was recorded.
  auto limited = TraceOp(1, "trc_c", 100);
  limited.trace.Incomplete = true;
  limited.trace.IncompleteReason = "step_limit";
  auto finished = AttemptOp(1, "trc_c", "att_done", 100);
  finished.attempt.record.FinishedMs = 1000;
  finished.attempt.record.ReasonCode = "timeout";
  Apply({pending, AttemptOp(1, "trc_a", "att_1", 100),
         TargetOp(1, "trc_a", "att_1", "dev1", 100, "sending"),
         StepOp(1, "trc_a", 100, "sync.attempt_started", "in_flight", "sync", "att_1"), use_pending,
         limited, finished});
  Exec("INSERT INTO audit_perf_sessions (generation, session_id, run_id, status, started_ms, at_ms) "
       "VALUES (1, 's1', 'r1', 'active', 10, 10)");

  Reopen(/*now=*/9000);
  TraceDetail a = Get("trc_a");
  ASSERT_EQ(a.Attempts.size(), 1u);
  EXPECT_FALSE(a.Attempts[0].InFlight);
  EXPECT_EQ(a.Attempts[0].Disposition, "unknown");
  EXPECT_EQ(a.Attempts[0].ReasonCode, "service_restart");
  // The finish time was empty, so it takes the time of the reopening, 9000, as does the trace's
  // UpdatedMs below.
  EXPECT_EQ(a.Attempts[0].FinishedMs, 9000);
  ASSERT_EQ(a.Attempts[0].Targets.size(), 1u);
  EXPECT_EQ(a.Attempts[0].Targets[0].Status, "unknown");
  EXPECT_TRUE(a.Trace.Incomplete);
  EXPECT_EQ(a.Trace.IncompleteReason, "service_restart");
  EXPECT_EQ(a.Trace.Stages.Sync, "unknown");
  EXPECT_EQ(a.Trace.Impact, "unknown");
  EXPECT_EQ(a.Trace.UpdatedMs, 9000);
  ASSERT_EQ(a.Steps.size(), 1u);
  EXPECT_EQ(a.Steps[0].Status, "unknown");
  EXPECT_EQ(a.Steps[0].ReasonCode, "service_restart");

  TraceDetail b = Get("trc_b");
  EXPECT_TRUE(b.Trace.Incomplete);
  EXPECT_EQ(b.Trace.Stages.Use, "unknown");

  TraceDetail c = Get("trc_c");
  // The earlier reason "step_limit" stays; "service_restart" is written where there was none.
  EXPECT_EQ(c.Trace.IncompleteReason, "step_limit");
  EXPECT_EQ(c.Attempts[0].FinishedMs, 1000);
  EXPECT_EQ(c.Attempts[0].ReasonCode, "timeout");

  // Counts over the whole table also cover the attempt of trace c, whose flag must be cleared even
  // though its time and reason are kept.
  auto conn = s_->read_pool().Acquire();
  EXPECT_EQ(*(*conn)->QueryInt("SELECT COUNT(*) FROM audit_attempts WHERE in_flight = 1"), 0);
  EXPECT_EQ(*(*conn)->QueryInt("SELECT COUNT(*) FROM audit_perf_sessions WHERE status = 'interrupted'"), 1);
}

// A service's start opens every day file of the trail, nearly all of them
// with nothing left in flight: such a file opens without a reader (each new
// connection reads the file's whole schema) and without preparing the
// repair's statements. Any one unfinished state is enough for the repair to
// run, so a look that missed one would leave it unrepaired.
TEST_F(SegmentFileTest, TheRepairRunsWhenAnyOneStateIsLeftUnfinishedAndOnlyThen) {
  // Writes a trace with nothing left to repair. Its updated_ms of 100 is the witness: a repair
  // that touched it would move the time to 9000.
  auto finished = [&] {
    Apply({TraceOp(1, "trc_done", 100), AttemptOp(1, "trc_done", "att_done", 100, /*in_flight=*/false, "delivered"),
           StepOp(1, "trc_done", 100)});
  };
  // Asks through the write connection, so the question itself opens no reader. A failed query
  // gives -1, which matches no expected count.
  auto on_writer = [&](const char* sql) {
    auto c = s_->write_pool().Acquire();
    EXPECT_TRUE(c);
    auto n = c ? (*c)->QueryInt(sql) : Result<int64_t>(-1);
    EXPECT_TRUE(n) << sql;
    return n ? *n : -1;
  };
  // The repair's statements stay in the writer's cache once prepared, so the size of the cache
  // tells whether the repair ran.
  auto cached_on_writer = [&] {
    auto c = s_->write_pool().Acquire();
    EXPECT_TRUE(c);
    return c ? (*c)->CachedStatements() : size_t{0};
  };
  file_ = "clean.sqlite";
  Reopen();
  finished();
  Reopen(/*now=*/9000);
  EXPECT_EQ(s_->read_pool().Opened(), 0) << "a reader opened with the file";
  // Taken before on_writer runs a query, which might itself add to the cache. This is the baseline
  // the cases below are compared with.
  const size_t clean = cached_on_writer();
  EXPECT_EQ(on_writer("SELECT updated_ms FROM audit_traces WHERE trace_id = 'trc_done'"), 100);

  // One way to leave a file unfinished. Each case leaves a single kind of state, so a look that
  // forgets that kind fails in its own case and is not hidden by another.
  struct Case {
    const char* what;
    std::function<void()> leave;
    const char* repaired;  // counts 1 once the repair ran
  };
  const Case cases[] = {
      {"a use pending",
       [&] {
         auto t = TraceOp(1, "trc_left", 100);
         t.trace.Stages.Use = "pending";
         Apply({t});
       },
       "SELECT COUNT(*) FROM audit_traces WHERE stage_use = 'unknown' AND incomplete_reason = 'service_restart'"},
      {"an attempt in flight", [&] { Apply({TraceOp(1, "trc_left", 100), AttemptOp(1, "trc_left", "att_left", 100)}); },
       "SELECT COUNT(*) FROM audit_attempts WHERE attempt_id = 'att_left' AND in_flight = 0 AND finished_ms = 9000"},
      {"a step in flight",
       [&] { Apply({TraceOp(1, "trc_left", 100), StepOp(1, "trc_left", 100, "sync.attempt_started", "in_flight", "sync")}); },
       "SELECT COUNT(*) FROM audit_steps WHERE status = 'unknown' AND reason_code = 'service_restart'"},
      {"an active session",
       [&] {
         Exec("INSERT INTO audit_perf_sessions (generation, session_id, run_id, status, started_ms, at_ms) "
              "VALUES (1, 's1', 'r1', 'active', 10, 10)");
       },
       "SELECT COUNT(*) FROM audit_perf_sessions WHERE status = 'interrupted'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A file for each case keeps the rows of one case from setting off the repair in the next.
    file_ = std::string(c.what) + ".sqlite";
    Reopen();
    finished();
    c.leave();
    Reopen(/*now=*/9000);
    // RecoverySql also lists the look that precedes the repair. A clean open has already prepared
    // that one, so it is part of the baseline and is taken off: with a list of six statements, at
    // least five more must be cached.
    EXPECT_GE(cached_on_writer(), clean + SegmentFile::RecoverySql().size() - 1) << "the repair's statements";
    EXPECT_EQ(on_writer(c.repaired), 1);
    // The repair ran this time, and still must not touch the finished trace in the same file.
    EXPECT_EQ(on_writer("SELECT updated_ms FROM audit_traces WHERE trace_id = 'trc_done'"), 100);
  }
}

// The repair runs at every open of every file: it must look up only the
// rows left unfinished, never walk a table, also on a file made before the
// indexes it reads (which the open adds, keeping every row).
TEST_F(SegmentFileTest, RestartRepairReadsOnlyUnfinishedRowsAlsoOnAnOlderFile) {
  // Each statement's plan (on the write connection, which runs the repair
  // and sees its own schema changes at once), and the lines that walk a
  // table without an index.
  auto walks = [&](std::string& plans) {
    // Collects the plan lines that walk a table; the caller's string gets every line for the
    // failure message. It appends, so callers clear the string before using it again.
    std::vector<std::string> out;
    auto c = s_->write_pool().Acquire();
    EXPECT_TRUE(c);
    if (!c) return out;
    for (const char* sql : SegmentFile::RecoverySql()) {
      // EXPLAIN QUERY PLAN only describes a statement, so the repair is not carried out here and
      // the rows stay unfinished for the reopening.
      auto st = (*c)->PrepareUncached(std::string("EXPLAIN QUERY PLAN ") + sql);
      EXPECT_TRUE(st) << st.error().Text();
      if (!st) continue;
      EXPECT_TRUE(st->ForEach([&](const sqlite::Row& r) {
        // Column 3 of the plan is its readable text. "SCAN audit_steps" counts as a walk, while
        // "SCAN audit_steps USING INDEX ..." and the SEARCH lines do not.
        std::string line = r.Text(3);
        plans += line + "\n";
        // The look before the repair selects one constant row: no table.
        if (line.starts_with("SCAN ") && line.find(" USING ") == std::string::npos && line != "SCAN CONSTANT ROW") {
          out.push_back(line);
        }
      }));
    }
    return out;
  };
  const char* const kRepairIndexes[] = {"idx_audit_traces_use_pending", "idx_audit_attempts_in_flight",
                                        "idx_audit_steps_in_flight", "idx_audit_perf_sessions_active"};
  std::string plans;
  EXPECT_TRUE(walks(plans).empty()) << plans;

  // An older file: the same tables without the repair's indexes, holding
  // finished and unfinished rows.
  for (const char* idx : kRepairIndexes) Exec(std::string("DROP INDEX ") + idx);
  // The open leaves version 1 in a file, as checked below; with 0 the file no longer claims to
  // have the current schema.
  Exec("PRAGMA user_version = 0");
  plans.clear();
  // A counter-check: without the indexes the lambda must find walks. Otherwise its empty answers
  // before and after would prove nothing.
  EXPECT_FALSE(walks(plans).empty()) << "the check sees a walk of a table:\n" << plans;
  // Fifty traces, each with an attempt and a step; every tenth is left
  // unfinished, the rest finished before the restart.
  std::vector<WriteOp> ops;
  // created_ms runs from 100 to 149. The multiples of ten, 100, 110, 120, 130 and 140, are the
  // five unfinished traces; the other 45 are finished. The counts below come from this.
  for (int i = 0; i < 50; ++i) ops.push_back(TraceOp(1, fmt_id(i), 100 + i));
  Apply(ops);
  // The time decides the row: 110 gives a queued attempt with finish time 0 and in_flight 1, 111 a
  // delivered one with finish time 200 and in_flight 0. The last column is the comparison itself,
  // which SQLite yields as 1 or 0.
  Exec("INSERT INTO audit_attempts (attempt_id, trace_id, disposition, started_ms, finished_ms, in_flight) "
       "SELECT 'att_' || trace_id, trace_id, "
       "CASE WHEN created_ms % 10 = 0 THEN 'queued' ELSE 'delivered' END, created_ms, "
       "CASE WHEN created_ms % 10 = 0 THEN 0 ELSE 200 END, created_ms % 10 = 0 FROM audit_traces");
  Exec("INSERT INTO audit_steps (trace_id, seq, stage, step_type, status, at_ms) "
       "SELECT trace_id, 1, 'sync', 'sync.attempt_started', "
       "CASE WHEN created_ms % 10 = 0 THEN 'in_flight' ELSE 'ok' END, created_ms FROM audit_traces");
  // One active and one ended session: the repair must interrupt the first and leave the second as
  // it is.
  Exec("INSERT INTO audit_perf_sessions (generation, session_id, run_id, status, started_ms, at_ms) "
       "VALUES (1, 's1', 'r1', 'active', 10, 10), (1, 's2', 'r1', 'ended', 10, 10)");

  Reopen(/*now=*/9000);
  auto conn = s_->read_pool().Acquire();
  ASSERT_TRUE(conn);
  // The open must have put back each index dropped above, not just raised the version number.
  for (const char* idx : kRepairIndexes) {
    EXPECT_EQ(*(*conn)->QueryInt(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '") +
                                 idx + "'"),
              1)
        << idx;
  }
  struct Count {
    const char* what;
    const char* sql;
    int64_t want;
  };
  // The "kept" rows show that the upgrade loses nothing; the others split each table into rows
  // repaired at 9000 and rows left alone. Finished traces still have their times of 100 to 149,
  // hence the test for less than 9000.
  const Count counts[] = {
      {"traces kept", "SELECT COUNT(*) FROM audit_traces", 50},
      {"steps kept", "SELECT COUNT(*) FROM audit_steps", 50},
      {"attempts kept", "SELECT COUNT(*) FROM audit_attempts", 50},
      {"sessions kept", "SELECT COUNT(*) FROM audit_perf_sessions", 2},
      {"unfinished traces marked", "SELECT COUNT(*) FROM audit_traces WHERE incomplete_reason = 'service_restart'", 5},
      {"finished traces untouched", "SELECT COUNT(*) FROM audit_traces WHERE incomplete = 0 AND updated_ms < 9000", 45},
      {"no attempt in flight", "SELECT COUNT(*) FROM audit_attempts WHERE in_flight = 1", 0},
      {"unfinished attempts closed", "SELECT COUNT(*) FROM audit_attempts WHERE finished_ms = 9000", 5},
      {"finished attempts kept", "SELECT COUNT(*) FROM audit_attempts WHERE disposition = 'delivered'", 45},
      {"no step in flight", "SELECT COUNT(*) FROM audit_steps WHERE status = 'in_flight'", 0},
      {"unfinished steps settled", "SELECT COUNT(*) FROM audit_steps WHERE status = 'unknown'", 5},
      {"active session interrupted", "SELECT COUNT(*) FROM audit_perf_sessions WHERE status = 'interrupted'", 1},
  };
  for (const auto& c : counts) EXPECT_EQ(*(*conn)->QueryInt(c.sql), c.want) << c.what;
  EXPECT_EQ(*(*conn)->QueryInt("PRAGMA user_version"), 1) << "the upgraded file says so";
  conn->Release();
  plans.clear();
  EXPECT_TRUE(walks(plans).empty()) << plans;
}

TEST_F(SegmentFileTest, UpsertTraceMergeRules) {
  auto first = TraceOp(1, "trc_t", 100, "h1");
  first.trace.SizeBytes = 50;
  first.trace.Stages.Capture = "ok";
  Apply({first});
  // A second upsert of the same trace with poorer data. The empty history id, the size -1 and the
  // "unavailable" stage must not erase what is known, and the new kind, origin and creation time
  // are ignored. UpdatedMs is the larger of 100 and 50.
  auto second = TraceOp(1, "trc_t", 50, "");
  second.trace.Kind = "system";
  second.trace.Origin = "remote";
  second.trace.SizeBytes = -1;
  second.trace.Stages.Capture = "unavailable";
  Apply({second});
  TraceDetail d = Get("trc_t");
  EXPECT_EQ(d.Trace.HistoryID, "h1");
  EXPECT_EQ(d.Trace.SizeBytes, 50);
  EXPECT_EQ(d.Trace.UpdatedMs, 100);  // an earlier update does not win
  EXPECT_EQ(d.Trace.Kind, "copy");
  EXPECT_EQ(d.Trace.Origin, "local_system");
  EXPECT_EQ(d.Trace.CreatedMs, 100);
  EXPECT_EQ(d.Trace.Stages.Capture, "ok");

  // An update operation follows other rules than an upsert: it writes the fields it names, so the
  // same word "unavailable" that the upsert could not put over "ok" now goes in.
  WriteOp upd;
  upd.kind = OpKind::kUpdateTrace;
  upd.generation = 1;
  upd.trace_update.trace_ref = "trc_t";
  upd.trace_update.update.StageCapture = "unavailable";
  upd.trace_update.update.IncompleteReason = "timeout";
  upd.trace_update.update.UpdatedMs = 300;
  Apply({upd});
  d = Get("trc_t");
  EXPECT_EQ(d.Trace.Stages.Capture, "unavailable");  // an update does overwrite
  EXPECT_FALSE(d.Trace.Incomplete);                  // the flag is not set by the reason
  EXPECT_EQ(d.Trace.IncompleteReason, "timeout");
  EXPECT_EQ(d.Trace.UpdatedMs, 300);
}

TEST_F(SegmentFileTest, StepCapNeverStoresStep129) {
  std::vector<WriteOp> ops = {TraceOp(1, "trc_s", 1)};
  // Steps come at times 10 to 138. The first 128 end at 137; the one at 138 is not stored, but it
  // still marks the trace incomplete and moves UpdatedMs to 138.
  for (int i = 0; i < 129; ++i) ops.push_back(StepOp(1, "trc_s", 10 + i));
  Apply(ops);
  TraceDetail d = Get("trc_s");
  EXPECT_EQ(d.Steps.size(), 128u);
  EXPECT_EQ(d.Trace.StepCount, 128);
  EXPECT_EQ(d.Steps.back().Seq, 128);
  EXPECT_TRUE(d.Trace.Incomplete);
  EXPECT_EQ(d.Trace.IncompleteReason, "step_limit");
  EXPECT_EQ(d.Trace.UpdatedMs, 138);
  // A detail read can shorten a list, as DetailLimits shows for attempts, so the table itself is
  // asked for the highest number.
  auto c = s_->read_pool().Acquire();
  EXPECT_EQ(*(*c)->QueryInt("SELECT MAX(seq) FROM audit_steps"), 128);
}

TEST_F(SegmentFileTest, StepMetadataLimitAndSequence) {
  auto big = StepOp(1, "trc_m", 10);
  big.step.record.Seq = 77;  // the caller's own number is not used
  big.step.record.Meta = StepMeta{};
  // 128 characters fit the limit of 2048 that the fixture's file has, but not the 64 of the file
  // opened next.
  big.step.record.Meta->TargetID = std::string(128, 'x');
  auto small = SegmentFile::Open(dir_ / "small.sqlite", 128, 64, 1);
  ASSERT_TRUE(small);
  // The same lease serves the writes and, after the inner block has ended the transaction, the
  // read.
  auto c = (*small)->write_pool().Acquire();
  {
    auto tx = sqlite::Txn::Begin(**c, sqlite::Txn::kWrite);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*small)->Apply(**c, TraceOp(1, "trc_m", 1)));
    ASSERT_TRUE((*small)->Apply(**c, big));
    ASSERT_TRUE(tx->Commit());
  }
  auto d = (*small)->GetTrace(**c, "trc_m");
  ASSERT_TRUE(d && *d);
  // The step gets the next number of its trace, 1 and not 77. Oversized metadata is dropped as a
  // whole while the step itself is kept, and the trace says why it is incomplete.
  EXPECT_EQ((*d)->Steps[0].Seq, 1);
  EXPECT_FALSE((*d)->Steps[0].Meta);
  EXPECT_EQ((*d)->Trace.IncompleteReason, "metadata_limit");
}

TEST_F(SegmentFileTest, ClosingStepsSettleEarlierInFlightSteps) {
  // The finishing step passes its "ok" to the earlier in_flight steps of att_A in the sync stage.
  // The use step has the same attempt but another stage, so it stays in_flight.
  Apply({TraceOp(1, "trc_f", 1),
         StepOp(1, "trc_f", 2, "sync.attempt_started", "in_flight", "sync", "att_A"),
         StepOp(1, "trc_f", 3, "sync.target_route", "in_flight", "sync", "att_A"),
         StepOp(1, "trc_f", 4, "use.apply_requested", "in_flight", "use", "att_A"),
         StepOp(1, "trc_f", 5, "sync.attempt_finished", "ok", "sync", "att_A")});
  TraceDetail d = Get("trc_f");
  ASSERT_EQ(d.Steps.size(), 4u);
  EXPECT_EQ(d.Steps[0].Status, "ok");
  EXPECT_EQ(d.Steps[1].Status, "ok");
  EXPECT_EQ(d.Steps[2].Status, "in_flight");
}

TEST_F(SegmentFileTest, TargetRanksOnlyMoveUp) {
  Apply({TraceOp(1, "trc_g", 1), AttemptOp(1, "trc_g", "att_1", 1),
         TargetOp(1, "trc_g", "att_1", "dev", 1, "queued")});
  // Updates the same target again and returns what is stored afterwards. The empty status passed
  // here must leave "queued" in place, which is checked after the last call.
  auto t = [&](std::string receipt, std::string p2p) {
    auto op = TargetOp(1, "trc_g", "att_1", "dev", 2, "");
    op.target.record.ReceiptStage = receipt;
    op.target.record.P2POutcome = p2p;
    Apply({op});
    auto d = Get("trc_g");
    return std::make_pair(d.Attempts[0].Targets[0].ReceiptStage, d.Attempts[0].Targets[0].P2POutcome);
  };
  EXPECT_EQ(t("remote_received", "failed"), std::make_pair(std::string("remote_received"), std::string("failed")));
  // A late "relay_stored" ranks below "remote_received" and is ignored, while the outcome in the
  // same update is judged on its own and goes from "failed" to "timeout".
  EXPECT_EQ(t("relay_stored", "timeout").first, "remote_received");
  // Empty words change nothing, so this reads back the "timeout" of the call before.
  EXPECT_EQ(t("", "").second, "timeout");
  EXPECT_EQ(t("remote_discarded", "local_written"), std::make_pair(std::string("remote_discarded"), std::string("local_written")));
  // Once "local_written" is stored, a later "failed" cannot take its place.
  EXPECT_EQ(t("", "failed").second, "local_written");
  EXPECT_EQ(Get("trc_g").Attempts[0].Targets[0].Status, "queued");

  // An unknown word replaces an empty outcome but not "attempted".
  Apply({AttemptOp(1, "trc_g", "att_2", 1)});
  auto op = TargetOp(1, "trc_g", "att_2", "dev2", 2);
  op.target.record.RelayOutcome = "weird";
  Apply({op});
  EXPECT_EQ(Get("trc_g").Attempts[1].Targets[0].RelayOutcome, "weird");
  // The order shown is empty, then an unknown word, then "attempted": "weird" fills the empty
  // field, "attempted" replaces it, and the second "weird" is ignored.
  op.target.record.RelayOutcome = "attempted";
  Apply({op});
  op.target.record.RelayOutcome = "weird";
  Apply({op});
  EXPECT_EQ(Get("trc_g").Attempts[1].Targets[0].RelayOutcome, "attempted");
}

TEST_F(SegmentFileTest, OrphansAreDroppedWithoutError) {
  // Two records name a missing trace and one a missing attempt. The last names a trace and an
  // attempt that both exist but do not belong together. All four are accepted and leave no row, so
  // one of them cannot fail the batch around it.
  Apply({TraceOp(1, "trc_1", 1), TraceOp(1, "trc_2", 1), AttemptOp(1, "trc_1", "att_1", 1),
         StepOp(1, "trc_missing", 1), AttemptOp(1, "trc_missing", "att_x", 1),
         TargetOp(1, "trc_1", "att_missing", "dev", 1),
         TargetOp(1, "trc_2", "att_1", "dev", 1)});  // attempt of another trace
  auto c = s_->read_pool().Acquire();
  EXPECT_EQ(*(*c)->QueryInt("SELECT COUNT(*) FROM audit_targets"), 0);
  EXPECT_EQ(*(*c)->QueryInt("SELECT COUNT(*) FROM audit_steps"), 0);
  EXPECT_EQ(*(*c)->QueryInt("SELECT COUNT(*) FROM audit_attempts"), 1);

  // A record naming a missing parent updates nothing either, not even a row
  // it would conflict with.
  Apply({TargetOp(1, "trc_1", "att_1", "dev", 1)});
  // att_1 exists, but under trc_1. An upsert that looked at the attempt id alone would turn the
  // stored row into "sent" with finish time 9. The target below tries the same through the wrong
  // trace.
  auto attempt = AttemptOp(1, "trc_missing", "att_1", 9, /*in_flight=*/false, "sent");
  attempt.attempt.record.FinishedMs = 9;
  auto target = TargetOp(1, "trc_2", "att_1", "dev", 9);
  target.target.record.Status = "failed";
  Apply({attempt, target});
  auto d = Get("trc_1");
  ASSERT_EQ(d.Attempts.size(), 1u);
  EXPECT_EQ(d.Attempts[0].Disposition, "queued");
  EXPECT_TRUE(d.Attempts[0].InFlight);
  EXPECT_EQ(d.Attempts[0].FinishedMs, 0);
  ASSERT_EQ(d.Attempts[0].Targets.size(), 1u);
  EXPECT_NE(d.Attempts[0].Targets[0].Status, "failed");
  EXPECT_EQ(*(*c)->QueryInt("SELECT COUNT(*) FROM audit_targets"), 1);
}

TEST_F(SegmentFileTest, AttemptUpsertAndIncompleteMark) {
  auto a = AttemptOp(1, "trc_1", "att_1", 1);
  a.attempt.record.FinishedMs = 50;
  Apply({TraceOp(1, "trc_1", 1), a});
  // The repeat has a later start, no finish time and no disposition. The stored 1, 50 and "queued"
  // must survive; the in-flight flag is what it changes.
  auto again = AttemptOp(1, "trc_1", "att_1", 999, /*in_flight=*/false, "");
  Apply({again});
  auto d = Get("trc_1");
  EXPECT_EQ(d.Attempts[0].FinishedMs, 50);
  EXPECT_EQ(d.Attempts[0].StartedMs, 1);
  EXPECT_EQ(d.Attempts[0].Disposition, "queued");
  EXPECT_FALSE(d.Attempts[0].InFlight);

  WriteOp mark;
  mark.kind = OpKind::kIncompleteMark;
  mark.generation = 1;
  mark.trace_id = "trc_1";
  // The reason is stored in a normalized form, "api_token" for "Token". The first reason stays:
  // the later "timeout" does not replace it.
  mark.reason = "Token";
  mark.at_ms = 77;
  Apply({mark});
  d = Get("trc_1");
  EXPECT_TRUE(d.Trace.Incomplete);
  EXPECT_EQ(d.Trace.IncompleteReason, "api_token");
  mark.reason = "timeout";
  Apply({mark});
  EXPECT_EQ(Get("trc_1").Trace.IncompleteReason, "api_token");
}

TEST_F(SegmentFileTest, ListLimitsAndCursorNeitherSkipNorRepeat) {
  std::vector<WriteOp> ops;
  // Integer division gives two neighbours the same time: 36 and 37 are both at 1018. The 51 traces
  // thus hold 25 pairs and a single one at 1025.
  for (int i = 0; i < 51; ++i) ops.push_back(TraceOp(1, fmt_id(i), 1000 + i / 2));
  Apply(ops);
  ListQuery q;
  auto p = List(q);
  EXPECT_EQ(p.traces.size(), 50u);
  // The cursor names the last row of the page by time and id. The id is needed because the time
  // alone cannot tell the rows of a pair apart.
  EXPECT_EQ(p.next_cursor, std::to_string(p.traces.back().UpdatedMs) + ":" + p.traces.back().TraceID);
  q.Limit = 500;
  EXPECT_EQ(List(q).traces.size(), 51u);

  // Walk pages of 7 (ties on updated_ms cross page boundaries).
  std::set<std::string> seen;
  // Newest first, the second page ends with trc_0037 and the third starts with trc_0036, both at
  // 1018. A cursor made of the time alone would skip or repeat a row there. Seven pages of 7 and
  // one of 2 make the eight pages expected.
  q.Limit = 7;
  q.Cursor.clear();
  int pages = 0;
  for (;;) {
    auto page = List(q);
    for (auto& t : page.traces) EXPECT_TRUE(seen.insert(t.TraceID).second) << t.TraceID;
    ++pages;
    if (page.next_cursor.empty()) break;
    q.Cursor = page.next_cursor;
  }
  EXPECT_EQ(seen.size(), 51u);
  EXPECT_EQ(pages, 8);

  // A cursor that cannot be parsed is treated as none, so the list starts from its first row and
  // gives no error.
  for (std::string bad : {"nocolon", "123:", "abc:trc_x"}) {
    q.Cursor = bad;
    q.Limit = 0;
    EXPECT_EQ(List(q).traces.front().TraceID, List(ListQuery{}).traces.front().TraceID) << bad;
  }
}

// Many traces created in one millisecond (a burst of copies, or an import)
// share the export's order key. Each export page must seek to its cursor in
// the (created_ms, trace_id) index: sorting the millisecond's traces again
// per page, or scanning down past every row already exported, made a long
// export quadratic and ran it past its deadline. The plan of every page read
// is checked on a new file and on a file made with the old created_ms-only
// index, which opening must replace.
TEST_F(SegmentFileTest, PageReadsSeekTheirCursorInTheOrderIndex) {
  // Explains the statement that PageSql builds for a page and returns the plan as text, one line
  // for each step.
  auto plan = [&](int64_t export_gen, const ListQuery& q, bool keys_only) {
    ListArgs args;
    std::string sql = SegmentFile::PageSql(export_gen, q, keys_only, args);
    auto c = s_->read_pool().Acquire();
    EXPECT_TRUE(c);
    auto st = (*c)->PrepareUncached("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(st) << st.error().Text();
    std::string out;
    if (!st) return out;
    for (size_t i = 0; i < args.size(); ++i) {
      // SQLite counts parameters from 1 and the argument list from 0. The visit binds each
      // argument with the type it holds.
      std::visit([&](const auto& v) { st->Bind(static_cast<int>(i + 1), v); }, args[i]);
    }
    EXPECT_TRUE(st->ForEach([&](const sqlite::Row& r) { out += r.Text(3) + "\n"; }));
    return out;
  };
  struct Case {
    const char* name;
    int64_t export_gen;
    int64_t export_before;
    const char* cursor;
    const char* seek;  // the index range the read must use
  };
  // Where a cursor is given, the range must be on the (time, id) pair even if the export's start
  // is given too. SQLite prints "<" for "<=" as well, so the first case does not tell whether the
  // start itself is included; the walk below does.
  const Case cases[] = {
      {"export first page", 1, 5000, "", "idx_audit_traces_created_id (created_ms<?)"},
      {"export later page", 1, 5000, "1000:trc_0500",
       "idx_audit_traces_created_id ((created_ms,trace_id)<(?,?))"},
      {"export without a start", 1, 0, "1000:trc_0500",
       "idx_audit_traces_created_id ((created_ms,trace_id)<(?,?))"},
      {"list later page", 0, 0, "1000:trc_0500",
       "idx_audit_traces_updated ((updated_ms,trace_id)<(?,?))"},
  };
  auto check_plans = [&](const char* file) {
    for (const auto& c : cases) {
      ListQuery q;
      q.Limit = 200;
      q.ExportBeforeMs = c.export_before;
      q.Cursor = c.cursor;
      for (bool keys_only : {false, true}) {
        std::string p = plan(c.export_gen, q, keys_only);
        // "TEMP B-TREE" is how a plan shows a separate sort. Finding none means that the index
        // already delivers the rows in page order.
        EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << file << ": " << c.name << "\n" << p;
        EXPECT_NE(p.find(c.seek), std::string::npos) << file << ": " << c.name << "\n" << p;
      }
    }
  };
  check_plans("new file");
  Exec("DROP INDEX idx_audit_traces_created_id");
  Exec("CREATE INDEX idx_audit_traces_created ON audit_traces(created_ms DESC)");
  Exec("PRAGMA user_version = 0");  // a file from before schema versions
  Reopen();
  check_plans("file with the old index");

  // The seek keeps the walk whole: 1000 traces of one millisecond between
  // two others, in pages of 200, each exactly once and newest first; and
  // the start still bounds a page whose cursor lies past it.
  std::vector<WriteOp> ops;
  // trc_late lies after the export's start of 1000 and must stay out, while rows at exactly 1000
  // belong to it. That leaves 1000 + 1 rows: five full pages of 200 and a sixth with trc_early.
  ops.push_back(TraceOp(1, "trc_late", 1001));
  ops.push_back(TraceOp(1, "trc_early", 999));
  for (int i = 0; i < 1000; ++i) ops.push_back(TraceOp(1, fmt_id(i), 1000));
  Apply(ops);
  ListQuery q;
  q.Limit = 200;
  q.ExportBeforeMs = 1000;
  std::vector<std::string> got;
  int pages = 0;
  for (;;) {
    auto page = List(q, 1);
    for (auto& t : page.traces) got.push_back(t.TraceID);
    ++pages;
    // The page limit ends the loop if a cursor ever stops moving forward; the count of pages then
    // fails the test.
    if (page.next_cursor.empty() || pages > 10) break;
    q.Cursor = page.next_cursor;
  }
  ASSERT_EQ(got.size(), 1001u);
  EXPECT_EQ(pages, 6);
  // Rows of one millisecond come in falling id order, so the first is trc_0999 and the last of
  // them trc_0000.
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], fmt_id(999 - i));
  EXPECT_EQ(got.back(), "trc_early");
  // By the cursor alone trc_late at 1001 would come next, since its id sorts before "trc_zzzz".
  // The start of 1000 has to rule it out as well.
  q.Cursor = "1001:trc_zzzz";
  q.Limit = 1;
  auto past = List(q, 1);
  ASSERT_EQ(past.traces.size(), 1u);
  EXPECT_EQ(past.traces[0].TraceID, fmt_id(999));
}

TEST_F(SegmentFileTest, Filters) {
  // trc_sys has no attempt or target and is tied to devD only by the actor of its step. The target
  // filter must find it there, next to trc_tgt with its real target.
  auto sys = TraceOp(1, "trc_sys", 10);
  sys.trace.Kind = "system";
  auto sys_step = StepOp(1, "trc_sys", 10, "trust.device_trusted", "ok", "system");
  sys_step.step.record.ActorID = "devD";
  auto app = TraceOp(1, "trc_app", 11, "hist1");
  app.trace.SourceAppID = "Org.Editor";
  app.trace.PrimaryReason = "size_limit";
  Apply({sys, sys_step, app, TraceOp(1, "trc_tgt", 12), AttemptOp(1, "trc_tgt", "att_1", 12),
         TargetOp(1, "trc_tgt", "att_1", "devD", 12)});
  auto ids = [&](ListQuery q) {
    std::set<std::string> out;
    for (auto& t : List(q).traces) out.insert(t.TraceID);
    return out;
  };
  ListQuery q;
  q.TargetID = "devD";
  EXPECT_EQ(ids(q), (std::set<std::string>{"trc_sys", "trc_tgt"}));
  q = {};
  // The search ignores case and outer spaces and matches a part of the text: this finds
  // "Org.Editor" in the app id, and "HIST" below finds "hist1" in the history id.
  q.Search = " ORG.ed ";
  EXPECT_EQ(ids(q), (std::set<std::string>{"trc_app"}));
  q.Search = "HIST";
  EXPECT_EQ(ids(q), (std::set<std::string>{"trc_app"}));
  q = {};
  q.ReasonCode = "size_limit";
  EXPECT_EQ(ids(q), (std::set<std::string>{"trc_app"}));
  // A filter is data, never SQL.
  q = {};
  q.TraceID = "x' OR '1'='1";
  EXPECT_TRUE(ids(q).empty());
  q = {};
  q.Kind = "system";
  EXPECT_EQ(ids(q), (std::set<std::string>{"trc_sys"}));
  // A list row carries target ids and an attempt count, though these come from the records below
  // the trace.
  auto page = List(ListQuery{});
  for (auto& t : page.traces) {
    if (t.TraceID == "trc_tgt") {
      EXPECT_EQ(t.TargetIDs, std::vector<std::string>{"devD"});
      EXPECT_EQ(t.AttemptCount, 1);
    }
  }
}

// The search text is matched as text: "%" and "_" are not wildcards, and
// a backslash is an ordinary character too.
TEST_F(SegmentFileTest, SearchMatchesWildcardCharactersLiterally) {
  // Each special id has a twin that a careless pattern would match too: "%" would also find
  // 50xoff, "_" would find axb, and a backslash read as an escape would find cd.
  Apply({TraceOp(1, "trc_50%off", 1), TraceOp(1, "trc_50xoff", 2), TraceOp(1, "trc_a_b", 3),
         TraceOp(1, "trc_axb", 4), TraceOp(1, "trc_c\\d", 5), TraceOp(1, "trc_cd", 6)});
  auto ids = [&](const std::string& search) {
    ListQuery q;
    q.Search = search;
    std::set<std::string> out;
    for (auto& t : List(q).traces) out.insert(t.TraceID);
    return out;
  };
  EXPECT_EQ(ids("50%off"), (std::set<std::string>{"trc_50%off"}));
  EXPECT_EQ(ids("a_b"), (std::set<std::string>{"trc_a_b"}));
  EXPECT_EQ(ids("c\\d"), (std::set<std::string>{"trc_c\\d"}));
  EXPECT_EQ(ids("%"), (std::set<std::string>{"trc_50%off"}));
  // The underscore is found as a plain character in all six ids.
  EXPECT_EQ(ids("trc_"), (std::set<std::string>{"trc_50%off", "trc_50xoff", "trc_a_b", "trc_axb",
                                                 "trc_c\\d", "trc_cd"}));
}

// The statement cache is keyed by the text of the statement, never by where
// that text lives: one buffer holding two statements in turn gives two.
TEST_F(SegmentFileTest, StatementCacheKeysBySqlText) {
  auto c = s_->read_pool().Acquire();
  ASSERT_TRUE(c);
  char sql[32];
  for (int i = 1; i <= 3; ++i) {
    std::snprintf(sql, sizeof sql, "SELECT %d", i);
    // The pointer is the same in each round while the text changes. A cache keyed by address would
    // return the statement for 1 in the second round, and the value read would not be 2.
    auto st = (*c)->Prepare(static_cast<const char*>(sql));
    ASSERT_TRUE(st);
    auto row = st->Step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(st->Int(0), i);
  }
}

TEST_F(SegmentFileTest, DetailLimits) {
  std::vector<WriteOp> ops = {TraceOp(1, "trc_many", 1)};
  // 130 attempts are two more than a detail returns. The count in the returned trace is that of
  // the attempts returned, 128, not of those stored.
  for (int i = 0; i < 130; ++i) ops.push_back(AttemptOp(1, "trc_many", "att_" + std::to_string(1000 + i), i));
  Apply(ops);
  auto d = Get("trc_many");
  EXPECT_EQ(d.Attempts.size(), 128u);
  EXPECT_EQ(d.Trace.AttemptCount, 128);
  EXPECT_EQ(d.Trace.IncompleteReason, "detail_limit");
  auto c = s_->read_pool().Acquire();
  // The "detail_limit" mark belongs to the answer: reading a trace must not write to it. The table
  // holds a single trace here, so the query needs no condition.
  EXPECT_EQ(*(*c)->QueryInt("SELECT incomplete FROM audit_traces"), 0);  // stored trace unchanged

  Apply({TraceOp(1, "trc_empty", 1), StepOp(1, "trc_empty", 2)});
  auto e = Get("trc_empty");
  EXPECT_TRUE(e.Attempts.empty());
  EXPECT_TRUE(e.Trace.TargetIDs.empty());
  EXPECT_FALSE(e.Steps[0].Meta);
}

TEST_F(SegmentFileTest, GapsNewestFirst) {
  std::vector<WriteOp> ops;
  // The gaps end at 100 to 124. Twenty come back, the latest first, so those ending at 100 to 104
  // are left out.
  for (int i = 0; i < 25; ++i) {
    WriteOp g;
    g.kind = OpKind::kGapRecord;
    g.gap = GapWindow{i, 100 + i, "queue_overflow", 1};
    ops.push_back(g);
  }
  Apply(ops);
  auto gaps = s_->ListGaps(0);
  ASSERT_TRUE(gaps);
  ASSERT_EQ(gaps->size(), 20u);
  EXPECT_EQ(gaps->front().EndedMs, 124);
}

// After a burst of records a file the trail has moved on from is read
// rarely, if ever: its idle connections give their memory back (the
// writer's full cache, every reader closed), and the file answers reads
// and takes writes as before.
TEST_F(SegmentFileTest, ReleaseMemoryEmptiesIdleCachesAndTheFileKeepsWorking) {
  constexpr int kTraces = 3000;
  std::vector<WriteOp> ops;
  for (int i = 0; i < kTraces; ++i) {
    ops.push_back(TraceOp(1, fmt_id(i), 1000 + i));
    ops.push_back(StepOp(1, fmt_id(i), 1000 + i));
  }
  // One transaction for all 6000 records leaves many pages in the writer's cache, which the
  // release is measured against.
  Apply(ops);
  auto cache_used = [](sqlite::Conn& c) {
    int cur = 0, high = 0;
    // Reads the memory held by this connection's page cache. The final 0 asks for no reset of the
    // counter.
    sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_USED, &cur, &high, 0);
    return cur;
  };
  // The condition on kind makes SQLite look at the rows; a bare COUNT(*) could be answered from a
  // smaller index and would fill less of the cache.
  constexpr char kWalk[] = "SELECT COUNT(*) FROM audit_traces WHERE kind <> ''";
  int writer_filled = 0;
  {
    auto w = s_->write_pool().Acquire();
    ASSERT_TRUE(w);
    writer_filled = cache_used(**w);
    // Three readers at once, each walking the table into its cache.
    std::vector<sqlite::Pool::Lease> readers;
    // The leases are kept in the vector until the block ends. A reader given back at once could be
    // handed out again, and the pool would not need to open three.
    for (int i = 0; i < 3; ++i) {
      auto r = s_->read_pool().Acquire();
      ASSERT_TRUE(r);
      auto n = (*r)->QueryInt(kWalk);
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(*n, kTraces);
      readers.push_back(std::move(*r));
    }
  }
  ASSERT_GT(writer_filled, 256 * 1024) << "the batch left too little in the writer's cache to tell a release";
  ASSERT_EQ(s_->read_pool().Opened(), 3);

  // The block above has ended, so the writer and the readers are back in their pools and count as
  // idle.
  s_->ReleaseMemory();
  EXPECT_EQ(s_->read_pool().Opened(), 0);
  // The writer stays open with its cache emptied, while the readers are closed and opened again
  // when the next read needs one.
  EXPECT_EQ(s_->write_pool().Opened(), 1);
  {
    auto w = s_->write_pool().Acquire();
    ASSERT_TRUE(w);
    EXPECT_LT(cache_used(**w), writer_filled / 4) << "the writer's cache went from " << writer_filled;
  }

  const TraceDetail mid = Get(fmt_id(kTraces / 2));
  EXPECT_EQ(mid.Trace.TraceID, fmt_id(kTraces / 2));
  EXPECT_EQ(mid.Steps.size(), 1u);
  Apply({TraceOp(1, fmt_id(kTraces), 1000 + kTraces)});
  auto r = s_->read_pool().Acquire();
  ASSERT_TRUE(r);
  auto n = (*r)->QueryInt(kWalk);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, kTraces + 1);
}

}  // namespace
}  // namespace kivo::audit
