// Audit store benchmarks. Prints one JSON object per line:
//   audit.enqueue_at_10k_per_s   producer-side cost of one AppendStep while
//                                records arrive at 10,000/s (median, p99);
//   audit.floor_enqueue_deque    its floor, in the same loop: the same step
//                                record moved into a mutex-guarded deque;
//   audit.writer_throughput      records/s the writer task commits in
//                                batches (mixed trace/step/attempt/target);
//   sqlite.floor_insert_64       the floor: bare SQLite inserting the same
//                                number of rows, 64 per transaction, WAL,
//                                synchronous=FULL, into one small table;
//   sqlite.floor_audit_schema_64 the fair floor: bare SQLite writing the
//                                writer benchmark's records (same random
//                                trace ids, same order) into the audit
//                                schema with the fewest statements that
//                                schema allows, 64 per transaction, WAL,
//                                synchronous=FULL;
//   audit.list_128_segments      one list page (50 traces) with 128 day
//                                segments present, availability included.
//   audit.writer_vs_schema_floor the median over the rounds of the writer's
//                                throughput over the fair floor's, each
//                                round measuring the two back to back.
// Usage: audit_bench [--dir DIR] [--only enqueue|writer|list] [--rounds N]
//   (N rounds of writer and fair floor, default 3)
//   (default: every benchmark, in a fresh directory under /tmp)
//        audit_bench --fill DIR N
//   adds N finished copy trails (a trace, eight steps, an attempt and its
//   target each) to the audit store in DIR (a profile's data directory),
//   for kivod_bench's start with a long audit trail; prints the fill rate.
//        audit_bench --open DIR N
//   opens and closes the store in DIR N times: the open's median and p99.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/audit/bench_trails.h"
#include "internal/audit/recorder.h"
#include "internal/audit/segmented_store.h"
#include "internal/audit/segment_file.h"
#include "internal/benchstat/stats.h"
#include "internal/runtime/clock.h"

namespace {

using namespace kivo::audit;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using kivo::benchstat::Percentile;
using kivo::benchstat::PrintLatency;
using kivo::benchstat::PrintRate;
using kivo::benchstat::Summarize;

std::string FreshDir(const std::string& root, const std::string& name) {
  std::string d = root + "/" + name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

void BenchEnqueue(const std::string& root) {
  RecorderOptions o;
  auto r = Recorder::Open(FreshDir(root, "enqueue"), o);
  if (!r) {
    std::fprintf(stderr, "open: %s\n", r.error().Text().c_str());
    std::exit(1);
  }
  TraceSummary t;
  t.TraceID = "trc_bench";
  r->UpsertTrace(t);
  const std::string ref = r->TraceRef(r->Generation(), "trc_bench");
  constexpr int kN = 20000;
  std::vector<double> cost, floor;
  cost.reserve(kN);
  floor.reserve(kN);
  std::mutex floor_mu;
  std::deque<StepRecord> floor_q;
  const auto start = Clock::now();
  const auto period = std::chrono::microseconds(100);  // 10,000 records/s
  for (int i = 0; i < kN; ++i) {
    std::this_thread::sleep_until(start + i * period);
    StepRecord s;
    s.Stage = "sync";
    s.Type = "sync.target_result";
    s.Status = "ok";
    s.ActorID = "dev_0123456789";
    s.ReasonCode = "timeout";
    const auto t0 = Clock::now();
    r->AppendStep(ref, StepRecord(s));
    cost.push_back(Ms(Clock::now() - t0));
    const auto f0 = Clock::now();
    {
      std::lock_guard<std::mutex> l(floor_mu);
      floor_q.push_back(std::move(s));
      if (floor_q.size() > 1024) floor_q.pop_front();
    }
    floor.push_back(Ms(Clock::now() - f0));
  }
  (void)r->Flush(kivo::runtime::Context::Background());
  auto a = r->Availability(kivo::runtime::Context::Background());
  PrintLatency("audit.floor_enqueue_deque", kN, Summarize(std::move(floor)));
  PrintLatency("audit.enqueue_at_10k_per_s", kN, Summarize(std::move(cost)));
  if (a.DroppedCount != 0) std::fprintf(stderr, "note: %lld records dropped\n", (long long)a.DroppedCount);
}

double BenchWriter(const std::string& root) {
  constexpr int kTraces = 10000;  // 6 records each
  RecorderOptions o;
  o.queue_len = kTraces * 6 + 16;
  auto r = Recorder::Open(FreshDir(root, "writer"), o);
  if (!r) std::exit(1);
  const int64_t g = r->Generation();
  // Build the records first so that only the writer is timed.
  std::vector<std::string> ids;
  for (int i = 0; i < kTraces; ++i) ids.push_back(NewID("trc_"));
  const auto start = Clock::now();
  for (int i = 0; i < kTraces; ++i) {
    TraceSummary t;
    t.TraceID = ids[i];
    t.ContentType = "text";
    t.SizeBytes = 42;
    r->UpsertTrace(t);
    const std::string ref = r->TraceRef(g, ids[i]);
    for (const char* type : {"capture.admitted", "commit.stored", "sync.attempt_started"}) {
      StepRecord s;
      s.Stage = "commit";
      s.Type = type;
      s.Status = "ok";
      r->AppendStep(ref, s);
    }
    AttemptRecord a;
    a.AttemptID = "att_" + std::to_string(i);
    a.Disposition = "queued";
    a.InFlight = true;
    r->UpsertAttempt(ref, a);
    TargetRecord tr;
    tr.TargetID = "dev1";
    tr.BackendID = "peer";
    tr.Status = "sent";
    r->UpsertTarget(ref, a.AttemptID, tr);
  }
  (void)r->Flush(kivo::runtime::Context::Background());
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  auto av = r->Availability(kivo::runtime::Context::Background());
  if (av.DroppedCount != 0) std::fprintf(stderr, "note: %lld records dropped\n", (long long)av.DroppedCount);
  PrintRate("audit.writer_throughput", kTraces * 6, kTraces * 6 / secs);
  return kTraces * 6 / secs;
}

void BenchFloor(const std::string& root) {
  constexpr int kRows = 60000;
  std::string path = FreshDir(root, "floor") + "/floor.sqlite";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
               "CREATE TABLE t (id TEXT PRIMARY KEY, seq INTEGER, a TEXT, b TEXT, at INTEGER);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)", -1, &st, nullptr);
  const auto start = Clock::now();
  for (int i = 0; i < kRows; ++i) {
    if (i % 64 == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    std::string id = "trc_" + std::to_string(i);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, i);
    sqlite3_bind_text(st, 3, "commit", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, "commit.stored", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 5, i);
    sqlite3_step(st);
    sqlite3_reset(st);
    if (i % 64 == 63 || i == kRows - 1) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(st);
  sqlite3_close(db);
  PrintRate("sqlite.floor_insert_64", kRows, kRows / secs);
}

// The writer benchmark's workload written straight through the C API into a
// file that carries the audit schema: one insert per trace, attempt and
// target, and per step a read of the step count, an insert and an update
// of the count. No routing, no upsert merging, no disk-cap checks: what is
// left is the cost of the schema's indexes and of the commits.
double BenchSchemaFloor(const std::string& root) {
  constexpr int kTraces = 10000;
  const std::string path = FreshDir(root, "floor-schema") + "/floor.sqlite";
  {
    auto st = SegmentFile::Open(path, 128, 2048, 0);
    if (!st) std::exit(1);
  }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;",
               nullptr, nullptr, nullptr);
  auto prep = [&](const char* q) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, q, -1, &st, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "floor: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    return st;
  };
  sqlite3_stmt* trace = prep(
      "INSERT INTO audit_traces (trace_id, generation, kind, origin, content_type, size_bytes,"
      " impact, created_ms, updated_ms) VALUES (?1, 1, 'copy', 'local_system', 'text', 42,"
      " 'local_only', ?2, ?2)");
  sqlite3_stmt* count = prep("SELECT step_count FROM audit_traces WHERE trace_id = ?1");
  sqlite3_stmt* step = prep(
      "INSERT INTO audit_steps (trace_id, seq, stage, step_type, status, at_ms)"
      " VALUES (?1, ?2, 'commit', ?3, 'ok', ?4)");
  sqlite3_stmt* bump = prep(
      "UPDATE audit_traces SET step_count = ?2, updated_ms = MAX(updated_ms, ?3)"
      " WHERE trace_id = ?1");
  sqlite3_stmt* attempt = prep(
      "INSERT INTO audit_attempts (attempt_id, trace_id, disposition, started_ms, in_flight)"
      " VALUES (?1, ?2, 'queued', ?3, 1)");
  sqlite3_stmt* target = prep(
      "INSERT INTO audit_targets (attempt_id, trace_id, target_id, backend_id, status, updated_ms)"
      " VALUES (?1, ?2, 'dev1', 'peer', 'sent', ?3)");
  auto run = [](sqlite3_stmt* st) {
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
    sqlite3_reset(st);
  };
  std::vector<std::string> ids;
  for (int i = 0; i < kTraces; ++i) ids.push_back(NewID("trc_"));
  int64_t records = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kTraces; ++i) {
    const std::string& id = ids[i];
    const int64_t now = kivo::runtime::SystemClock().NowMs();
    auto record = [&](sqlite3_stmt* st) {
      if (records % 64 == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      run(st);
      if (++records % 64 == 0) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    };
    sqlite3_bind_text(trace, 1, id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(trace, 2, now);
    record(trace);
    for (const char* type : {"capture.admitted", "commit.stored", "sync.attempt_started"}) {
      if (records % 64 == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_bind_text(count, 1, id.c_str(), -1, SQLITE_STATIC);
      int64_t n = 0;
      if (sqlite3_step(count) == SQLITE_ROW) n = sqlite3_column_int64(count, 0);
      sqlite3_reset(count);
      sqlite3_bind_text(step, 1, id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(step, 2, n + 1);
      sqlite3_bind_text(step, 3, type, -1, SQLITE_STATIC);
      sqlite3_bind_int64(step, 4, now);
      run(step);
      sqlite3_bind_text(bump, 1, id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(bump, 2, n + 1);
      sqlite3_bind_int64(bump, 3, now);
      run(bump);
      if (++records % 64 == 0) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    const std::string att = "att_" + std::to_string(i);
    sqlite3_bind_text(attempt, 1, att.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(attempt, 2, id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(attempt, 3, now);
    record(attempt);
    sqlite3_bind_text(target, 1, att.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(target, 2, id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(target, 3, now);
    record(target);
  }
  if (records % 64 != 0) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (sqlite3_stmt* st : {trace, count, step, bump, attempt, target}) sqlite3_finalize(st);
  sqlite3_close(db);
  PrintRate("sqlite.floor_audit_schema_64", records, static_cast<double>(records) / secs);
  return static_cast<double>(records) / secs;
}

void BenchList(const std::string& root) {
  const std::string dir = FreshDir(root, "list");
  constexpr int64_t kDay = 86400000;
  const int64_t day0 = 1767268800000;
  kivo::runtime::FakeClock clock(kivo::runtime::FromUnixMs(day0));
  {
    auto s = SegmentedStore::Open(dir, 128, 2048, 536870912, clock);
    if (!s) std::exit(1);
    const int64_t g = (*s)->generation();
    for (int day = 0; day < 128; ++day) {
      clock.Set(kivo::runtime::FromUnixMs(day0 + day * kDay));
      std::vector<WriteOp> ops;
      for (int i = 0; i < 40; ++i) {
        WriteOp op;
        op.kind = OpKind::kUpsertTrace;
        op.generation = g;
        op.trace.TraceID = NewID("trc_");
        op.trace.Kind = "copy";
        op.trace.Origin = "local_system";
        op.trace.Impact = "local_only";
        op.trace.CreatedMs = day0 + day * kDay + i;
        op.trace.UpdatedMs = op.trace.CreatedMs;
        ops.push_back(std::move(op));
      }
      auto res = (*s)->ApplyBatch(ops);
      if (res.error) {
        std::fprintf(stderr, "batch: %s\n", res.error->Text().c_str());
        std::exit(1);
      }
    }
    if ((*s)->SegmentCount() != 128) std::fprintf(stderr, "note: %zu segments\n", (*s)->SegmentCount());
  }
  RecorderOptions o;
  o.clock = &clock;
  o.retention = std::chrono::milliseconds(90 * kDay);
  auto r = Recorder::Open(dir, o);
  if (!r) std::exit(1);
  std::vector<double> lat;
  ListQuery q;
  q.Limit = 50;
  for (int i = 0; i < 200; ++i) {
    const auto t0 = Clock::now();
    auto [page, st] = r->ListTraces(kivo::runtime::Context::Background(), q);
    lat.push_back(Ms(Clock::now() - t0));
    if (!st || page.Traces.size() != 50) {
      std::fprintf(stderr, "list failed\n");
      std::exit(1);
    }
  }
  PrintLatency("audit.list_128_segments", 200, Summarize(std::move(lat)));
}

// Finished trails only: what a long-running service leaves behind, and
// what the restart repair must not walk.
int Fill(const std::string& dir, int64_t n) {
  auto r = bench::FillFinishedTrails(dir, n);
  if (!r) {
    std::fprintf(stderr, "fill: %s\n", r.error().Text().c_str());
    return 1;
  }
  if (r->dropped != 0) std::fprintf(stderr, "note: %lld records dropped\n", (long long)r->dropped);
  PrintRate("audit.fill_traces", n, static_cast<double>(n) / std::max(r->seconds, 1e-9));
  return 0;
}

// Opening the store in DIR as the service's start does, closed between
// rounds: the median open time.
int TimeOpen(const std::string& dir, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    auto r = Recorder::Open(dir, RecorderOptions{});
    if (!r) {
      std::fprintf(stderr, "open: %s\n", r.error().Text().c_str());
      return 1;
    }
    ms.push_back(Ms(Clock::now() - t0));
    if (!r->Close()) return 1;
  }
  PrintLatency("audit.open", rounds, Summarize(std::move(ms)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--fill") return Fill(argv[2], std::atoll(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "--open") return TimeOpen(argv[2], std::max(1, std::atoi(argv[3])));
  std::string root, only;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--dir") root = argv[i + 1];
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (root.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "kivo-audit-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
  }
  auto want = [&](const char* name) { return only.empty() || only == name; };
  if (want("enqueue")) BenchEnqueue(root);
  if (want("writer")) {
    // The disk is shared and its sync latency drifts: each round runs the
    // writer and its fair floor back to back, and the ratio reported is the
    // median of the rounds' ratios.
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
      const double writer = BenchWriter(root);
      const double floor = BenchSchemaFloor(root);
      ratios.push_back(writer / floor);
    }
    kivo::benchstat::PrintValue("audit.writer_vs_schema_floor", rounds, "ratio", Percentile(ratios, 0.5), 3);
    BenchFloor(root);
  }
  if (want("list")) BenchList(root);
  fs::remove_all(root);
  return 0;
}
