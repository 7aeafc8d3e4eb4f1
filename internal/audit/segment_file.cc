#include "internal/audit/segment_file.h"

#include <charconv>

#include <fmt/format.h>

#include "internal/audit/files.h"
#include "internal/audit/perf_rollup_rows.h"
#include "internal/sqlite/txn.h"

namespace kivo::audit {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS audit_meta (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS audit_traces (
  trace_id TEXT PRIMARY KEY,
  generation INTEGER NOT NULL DEFAULT 1,
  kind TEXT NOT NULL,
  origin TEXT NOT NULL,
  entry_type TEXT NOT NULL DEFAULT '',
  history_id TEXT NOT NULL DEFAULT '',
  parent_trace_id TEXT NOT NULL DEFAULT '',
  source_app_id TEXT NOT NULL DEFAULT '',
  source_app_platform TEXT NOT NULL DEFAULT '',
  os_marker TEXT NOT NULL DEFAULT '',
  content_type TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT -1,
  item_count INTEGER NOT NULL DEFAULT 0,
  impact TEXT NOT NULL DEFAULT 'local_only',
  primary_reason TEXT NOT NULL DEFAULT '',
  incomplete INTEGER NOT NULL DEFAULT 0,
  incomplete_reason TEXT NOT NULL DEFAULT '',
  created_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL,
  stage_capture TEXT NOT NULL DEFAULT 'unavailable',
  stage_processing TEXT NOT NULL DEFAULT 'unavailable',
  stage_commit TEXT NOT NULL DEFAULT 'unavailable',
  stage_sync TEXT NOT NULL DEFAULT 'unavailable',
  stage_use TEXT NOT NULL DEFAULT 'unavailable',
  stage_end TEXT NOT NULL DEFAULT 'unavailable',
  step_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_audit_traces_updated ON audit_traces(updated_ms DESC, trace_id DESC);
-- An export walks (created_ms, trace_id) newest first a page at a time; the
-- trace id in the index lets each page start where the last ended instead of
-- sorting a whole millisecond's traces again. A file made before it had only
-- created_ms here: the old index goes, the new one is built on open.
DROP INDEX IF EXISTS idx_audit_traces_created;
CREATE INDEX IF NOT EXISTS idx_audit_traces_created_id ON audit_traces(created_ms DESC, trace_id DESC);
CREATE INDEX IF NOT EXISTS idx_audit_traces_history ON audit_traces(history_id) WHERE history_id <> '';
CREATE INDEX IF NOT EXISTS idx_audit_traces_parent ON audit_traces(parent_trace_id) WHERE parent_trace_id <> '';
CREATE INDEX IF NOT EXISTS idx_audit_traces_impact ON audit_traces(impact, updated_ms DESC);
CREATE INDEX IF NOT EXISTS idx_audit_traces_reason ON audit_traces(primary_reason, updated_ms DESC) WHERE primary_reason <> '';
-- The restart repair looks rows up by their unfinished states. Partial
-- indexes hold only the few rows in such a state (none once the repair has
-- run), so the repair costs what was left in flight instead of a walk of
-- every table, and the writes they add are to entries that soon go away.
-- A file made before them gets them on its next open.
CREATE INDEX IF NOT EXISTS idx_audit_traces_use_pending ON audit_traces(trace_id) WHERE stage_use = 'pending';
CREATE TABLE IF NOT EXISTS audit_steps (
  trace_id TEXT NOT NULL REFERENCES audit_traces(trace_id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  stage TEXT NOT NULL,
  step_type TEXT NOT NULL,
  status TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL DEFAULT -1,
  actor_id TEXT NOT NULL DEFAULT '',
  attempt_id TEXT NOT NULL DEFAULT '',
  operation_id TEXT NOT NULL DEFAULT '',
  reason_code TEXT NOT NULL DEFAULT '',
  meta_json TEXT NOT NULL DEFAULT '{}',
  PRIMARY KEY (trace_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_audit_steps_in_flight ON audit_steps(trace_id) WHERE status = 'in_flight';
CREATE TABLE IF NOT EXISTS audit_attempts (
  attempt_id TEXT PRIMARY KEY,
  trace_id TEXT NOT NULL REFERENCES audit_traces(trace_id) ON DELETE CASCADE,
  operation_id TEXT NOT NULL DEFAULT '',
  trigger TEXT NOT NULL DEFAULT 'auto',
  disposition TEXT NOT NULL DEFAULT 'queued',
  reason_code TEXT NOT NULL DEFAULT '',
  started_ms INTEGER NOT NULL,
  finished_ms INTEGER NOT NULL DEFAULT 0,
  in_flight INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_audit_attempts_trace ON audit_attempts(trace_id, started_ms ASC);
CREATE INDEX IF NOT EXISTS idx_audit_attempts_op ON audit_attempts(operation_id) WHERE operation_id <> '';
CREATE INDEX IF NOT EXISTS idx_audit_attempts_in_flight ON audit_attempts(trace_id) WHERE in_flight = 1;
CREATE TABLE IF NOT EXISTS audit_targets (
  attempt_id TEXT NOT NULL REFERENCES audit_attempts(attempt_id) ON DELETE CASCADE,
  trace_id TEXT NOT NULL REFERENCES audit_traces(trace_id) ON DELETE CASCADE,
  target_id TEXT NOT NULL,
  target_kind TEXT NOT NULL DEFAULT 'device',
  backend_id TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'queued',
  receipt_stage TEXT NOT NULL DEFAULT '',
  p2p_outcome TEXT NOT NULL DEFAULT '',
  relay_outcome TEXT NOT NULL DEFAULT '',
  reason_code TEXT NOT NULL DEFAULT '',
  updated_ms INTEGER NOT NULL,
  PRIMARY KEY (attempt_id, target_id, backend_id)
);
CREATE INDEX IF NOT EXISTS idx_audit_targets_trace ON audit_targets(trace_id);
CREATE INDEX IF NOT EXISTS idx_audit_targets_target ON audit_targets(target_id, trace_id);
CREATE TABLE IF NOT EXISTS audit_gaps (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  started_ms INTEGER NOT NULL,
  ended_ms INTEGER NOT NULL,
  reason TEXT NOT NULL,
  dropped_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_audit_gaps_ended ON audit_gaps(ended_ms DESC);
CREATE TABLE IF NOT EXISTS audit_perf_samples (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  generation INTEGER NOT NULL,
  run_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  at_ms INTEGER NOT NULL,
  elapsed_ns INTEGER NOT NULL DEFAULT 0,
  go_elapsed_ns INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL,
  gui_absent INTEGER NOT NULL DEFAULT 0,
  background_session_id TEXT NOT NULL DEFAULT '',
  entries_bin BLOB,
  entries_json TEXT NOT NULL,
  UNIQUE (generation, run_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_audit_perf_samples_time ON audit_perf_samples(at_ms, id);
CREATE INDEX IF NOT EXISTS idx_audit_perf_samples_boot ON audit_perf_samples(generation, run_id, elapsed_ns, seq);
CREATE INDEX IF NOT EXISTS idx_audit_perf_samples_go ON audit_perf_samples(generation, run_id, go_elapsed_ns, seq);
CREATE INDEX IF NOT EXISTS idx_audit_perf_samples_session ON audit_perf_samples(background_session_id, id) WHERE background_session_id <> '';
CREATE TABLE IF NOT EXISTS audit_perf_rollups (
  first_id INTEGER PRIMARY KEY,
  last_id INTEGER NOT NULL,
  generation INTEGER NOT NULL,
  run_id TEXT NOT NULL,
  span INTEGER NOT NULL,
  count INTEGER NOT NULL,
  first_at_ms INTEGER NOT NULL,
  last_at_ms INTEGER NOT NULL,
  first_seq INTEGER NOT NULL,
  last_seq INTEGER NOT NULL,
  first_elapsed_ns INTEGER NOT NULL,
  last_elapsed_ns INTEGER NOT NULL,
  first_go_ns INTEGER NOT NULL,
  last_go_ns INTEGER NOT NULL,
  body BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS audit_perf_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  generation INTEGER NOT NULL,
  session_id TEXT NOT NULL,
  run_id TEXT NOT NULL,
  status TEXT NOT NULL,
  started_ms INTEGER NOT NULL,
  ended_ms INTEGER NOT NULL DEFAULT 0,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  started_elapsed_ns INTEGER NOT NULL DEFAULT 0,
  ended_elapsed_ns INTEGER NOT NULL DEFAULT 0,
  at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_perf_sessions_time ON audit_perf_sessions(at_ms, id);
CREATE INDEX IF NOT EXISTS idx_audit_perf_sessions_session ON audit_perf_sessions(session_id, id);
CREATE INDEX IF NOT EXISTS idx_audit_perf_sessions_active ON audit_perf_sessions(id) WHERE status = 'active';
)sql";

// The version of kSchema (with the column and index changes Open makes
// beside it); raise it with every change, which must only add.
// 1: the restart repair's partial indexes.
constexpr int64_t kSchemaVersion = 1;

// Whether the repair below has anything to do (1) or not (0): a row in any
// of the unfinished states it mends. Targets are mended only under an
// attempt in flight, so the attempts stand for them.
constexpr const char* kRecoverAnyLeft = R"sql(
SELECT EXISTS (SELECT 1 FROM audit_traces WHERE stage_use = 'pending')
    OR EXISTS (SELECT 1 FROM audit_attempts WHERE in_flight = 1)
    OR EXISTS (SELECT 1 FROM audit_steps WHERE status = 'in_flight')
    OR EXISTS (SELECT 1 FROM audit_perf_sessions WHERE status = 'active'))sql";

// The first two statements find their traces through attempts still in
// flight, which the third clears; the order matters.
// The traces are named by one list of ids rather than three conditions
// joined by OR: with the OR, SQLite walks the whole table.
constexpr const char* kRecoverTraces = R"sql(
UPDATE audit_traces SET
  incomplete = 1,
  incomplete_reason = CASE WHEN incomplete_reason = '' THEN 'service_restart' ELSE incomplete_reason END,
  stage_sync = CASE WHEN stage_sync = 'pending' THEN 'unknown' ELSE stage_sync END,
  stage_use = CASE WHEN stage_use = 'pending' THEN 'unknown' ELSE stage_use END,
  impact = CASE WHEN impact = 'pending' THEN 'unknown' ELSE impact END,
  updated_ms = MAX(updated_ms, ?1)
WHERE trace_id IN (
  SELECT trace_id FROM audit_traces WHERE stage_use = 'pending'
  UNION ALL SELECT trace_id FROM audit_attempts WHERE in_flight = 1
  UNION ALL SELECT trace_id FROM audit_steps WHERE status = 'in_flight'))sql";
constexpr const char* kRecoverTargets = R"sql(
UPDATE audit_targets SET status = 'unknown', updated_ms = ?1
WHERE status IN ('queued', 'sending')
  AND attempt_id IN (SELECT attempt_id FROM audit_attempts WHERE in_flight = 1))sql";
constexpr const char* kRecoverAttempts = R"sql(
UPDATE audit_attempts SET
  in_flight = 0,
  disposition = CASE WHEN disposition IN ('queued', '') THEN 'unknown' ELSE disposition END,
  reason_code = CASE WHEN reason_code = '' THEN 'service_restart' ELSE reason_code END,
  finished_ms = CASE WHEN finished_ms = 0 THEN ?1 ELSE finished_ms END
WHERE in_flight = 1)sql";
constexpr const char* kRecoverSteps = R"sql(
UPDATE audit_steps SET
  status = 'unknown',
  reason_code = CASE WHEN reason_code = '' THEN 'service_restart' ELSE reason_code END
WHERE status = 'in_flight')sql";
constexpr const char* kRecoverSessions =
    "UPDATE audit_perf_sessions SET status = 'interrupted' WHERE status = 'active'";

// The page cache of each read connection, in KiB.
constexpr int kReadCacheKiB = 256;

}  // namespace

SegmentFile::~SegmentFile() { (void)Close(); }

Result<std::unique_ptr<SegmentFile>> SegmentFile::Open(const std::string& path, int64_t max_steps,
                                                       int64_t max_meta_bytes, int64_t now_ms,
                                                       const PerfRollupProgress& rollups) {
  auto s = OpenOnFirstUse(path, max_steps, max_meta_bytes, now_ms, std::nullopt, rollups);
  // The writer's first connection does the open's work; its errors are
  // the open's.
  if (auto c = s->write_->Acquire(); !c) {
    (void)s->Close();
    return Fail(c.error());
  }
  return s;
}

std::unique_ptr<SegmentFile> SegmentFile::OpenOnFirstUse(const std::string& path, int64_t max_steps,
                                                         int64_t max_meta_bytes, int64_t now_ms,
                                                         std::optional<int64_t> generation,
                                                         const PerfRollupProgress& rollups) {
  std::unique_ptr<SegmentFile> s(new SegmentFile(path, max_steps, max_meta_bytes));
  s->open_ms_ = now_ms;
  s->generation_ = generation;
  s->rollups_ = rollups;
  SegmentFile* self = s.get();
  s->write_ = std::make_unique<sqlite::Pool>(
      path,
      // The write connection keeps a transaction's pages in memory until it
      // commits (no spill into the log mid-transaction) and its temporary
      // tables in memory.
      sqlite::OpenOptions{.busy_timeout_ms = 5000,
                          .pragmas = {"journal_mode = WAL", "foreign_keys = ON", "cache_spill = OFF",
                                      "temp_store = MEMORY"}},
      1, [self](sqlite::Conn& c) { return self->Ready(c); });
  // Reads walk rows once in index order, and a store keeps up to a few
  // months of day files open, each with up to 4 readers: at SQLite's
  // default of 2 MiB a connection, one history read across every day kept
  // about 1 MiB a file resident for good. A small cache per reader keeps
  // the pages a walk revisits (the index's upper levels); the rest comes
  // back from the system's file cache.
  //
  // The readers open on the first read, not here: each new connection
  // parses the file's whole schema, and opening one per file made the
  // service's start grow with the number of day files the trail had. A
  // reader never sees the file before the open's work is done (the
  // restart repair above all).
  s->read_ = std::make_unique<sqlite::Pool>(
      path,
      sqlite::OpenOptions{.read_only = true,
                          .busy_timeout_ms = 1000,
                          .pragmas = {"foreign_keys = ON", "query_only = ON",
                                      "cache_size = -" + std::to_string(kReadCacheKiB)}},
      4, [self](sqlite::Conn&) { return self->AwaitReady(); });
  return s;
}

bool SegmentFile::IsReady() const {
  base::MutexLock l(ready_mu_);
  return ready_;
}

Status SegmentFile::AwaitReady() {
  if (IsReady()) return Ok();
  // Taking the writer's connection does the work (once; a writer holding
  // it has done it already).
  auto c = write_->Acquire();
  if (!c) return Fail(c.error());
  return Ok();
}

Status SegmentFile::Ready(sqlite::Conn& c) {
  base::MutexLock l(ready_mu_);
  if (ready_) return Ok();
  // The whole schema goes in as one transaction: statement by statement
  // each CREATE is a commit of its own, and at synchronous FULL every
  // commit syncs the log, which made creating a new file cost tens of
  // syncs. On an existing file the statements change nothing.
  Status st = Ok();
  {
    auto tx = sqlite::Txn::Begin(c, sqlite::Txn::kWrite);
    if (!tx) st = Fail(tx.error());
    // The file's schema version says which of the changes below it has:
    // a file at this version (or a later one) skips them, which on a
    // store of many day files was much of the service's start. The
    // changes only add, so an older file moves up in place, keeping its
    // rows.
    auto version = st ? c.QueryInt("PRAGMA user_version") : Result<int64_t>(0);
    if (!version) st = Fail(version.error());
    const bool upgrade = st && *version < kSchemaVersion;
    if (upgrade) st = c.ExecScript(kSchema);
    if (st) st = c.ExecScript("INSERT OR IGNORE INTO audit_meta (k, v) VALUES ('generation', '1')");
    if (st && upgrade) {
      // A file from before the binary entries gets the column (NULL in
      // its rows, which are read from their JSON).
      auto has =
          c.QueryInt("SELECT COUNT(*) FROM pragma_table_info('audit_perf_samples') WHERE name = 'entries_bin'");
      if (!has) st = Fail(has.error());
      else if (*has == 0) st = c.ExecScript("ALTER TABLE audit_perf_samples ADD COLUMN entries_bin BLOB");
    }
    if (st && upgrade) st = c.ExecScript(fmt::format("PRAGMA user_version = {}", kSchemaVersion));
    // A file written before performance rollups gets them here, once,
    // as does one a retention pass left unrepaired.
    if (st) st = CheckPerfRollups(c, rollups_);
    if (st) st = tx->Commit();
  }
  if (st && generation_) {
    // A file opened on its first use is checked then against the store
    // it belongs to.
    auto set = SettingsOn(c, Millis(30 * kDayMs));
    if (!set) st = Fail(JoinErrors(Error::Of(kSegmentGenerationMismatch), set.error()));
    else if (set->generation != *generation_) st = Fail(kSegmentGenerationMismatch);
  }
  if (st) st = RecoverInFlight(c, open_ms_);
  // Opening walked the file's tables (schema, rollup check, recovery of
  // unfinished rows); only the newest file is written to again, so the
  // writer gives that cache back rather than keep it, file after file,
  // for as long as the store is open.
  if (st) st = c.ExecScript("PRAGMA shrink_memory");
  if (st) ready_ = true;
  return st;
}

std::span<const char* const> SegmentFile::RecoverySql() {
  static constexpr const char* kAll[] = {kRecoverAnyLeft, kRecoverTraces, kRecoverTargets, kRecoverAttempts,
                                         kRecoverSteps, kRecoverSessions};
  return kAll;
}

Status SegmentFile::RecoverInFlight(sqlite::Conn& c, int64_t now_ms) {
  // A file the last run closed cleanly has nothing in flight, and every
  // file but the newest usually has not: one look through the partial
  // indexes instead of preparing five updates, file after file.
  auto left = c.QueryInt(kRecoverAnyLeft);
  if (!left) return Fail(left.error());
  if (*left == 0) return Ok();
  auto tx = sqlite::Txn::Begin(c, sqlite::Txn::kWrite);
  if (!tx) return Fail(tx.error());
  for (const char* q : {kRecoverTraces, kRecoverTargets, kRecoverAttempts}) {
    if (auto r = c.Exec(q, {now_ms}); !r) return Fail(r.error());
  }
  for (const char* q : {kRecoverSteps, kRecoverSessions}) {
    if (auto r = c.Exec(q); !r) return Fail(r.error());
  }
  return tx->Commit();
}

Result<FileSettings> SegmentFile::Settings(Millis default_retention) {
  // Read as the file opens, on the writer's connection, which has the
  // schema already; a reader would be opened for this one row.
  auto c = write_->Acquire();
  if (!c) return Fail(c.error());
  return SettingsOn(**c, default_retention);
}

Result<FileSettings> SegmentFile::SettingsOn(sqlite::Conn& c, Millis default_retention) {
  auto st = c.Prepare(
      "SELECT (SELECT v FROM audit_meta WHERE k = 'generation'),"
      " COALESCE((SELECT v FROM audit_meta WHERE k = 'retention_days'), '0'),"
      " EXISTS(SELECT 1 FROM audit_meta WHERE k = 'generation')");
  if (!st) return Fail(st.error());
  struct Stored {
    std::string generation, days;
    bool has_generation = false;
  };
  auto stored = st->One([](const sqlite::Row& r) { return Stored{r.Text(0), r.Text(1), r.Bool(2)}; });
  if (!stored) return Fail(stored.error());
  if (!stored->has_generation) return Fail(sqlite::kNoRows);
  auto parse = [](const std::string& s, int64_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
  };
  int64_t gen = 0, days = 0;
  const std::string& gtext = stored->generation;
  const std::string& dtext = stored->days;
  if (!parse(gtext, gen)) {
    return Fail(Error::New("converting audit generation \"" + SanitizeToken(gtext, 32) +
                           "\" to an integer"));
  }
  if (!parse(dtext, days)) {
    return Fail(Error::New("converting audit retention \"" + SanitizeToken(dtext, 32) +
                           "\" to an integer"));
  }
  if (gen <= 0) return Fail(kInvalidGeneration);
  FileSettings out;
  out.generation = gen;
  if (days == 0) {
    out.retention = default_retention;
  } else if (days == 7 || days == 30 || days == 90) {
    out.retention = Millis(days * kDayMs);
  } else {
    return Fail(kInvalidStoredRetention);
  }
  return out;
}

int64_t SegmentFile::DiskBytes() const {
  int64_t total = 0;
  for (auto suffix : kAuditFileSuffixes) {
    auto r = AuditFileBytes(path_ + std::string(suffix));
    if (r) total += *r;
  }
  return total;
}

void SegmentFile::ReleaseMemory() {
  if (write_) (void)write_->Shrink(1);
  // Every reader closes: a reader opens on whichever thread reads first,
  // and what it keeps (the parsed schema, its statements) held pages of
  // that thread's heap long after the thread had gone. The next read opens
  // one again.
  if (read_) (void)read_->Shrink(0);
}

Status SegmentFile::Close() {
  std::optional<Error> err;
  if (read_) {
    if (auto st = read_->Close(); !st) err = st.error();
  }
  if (write_) {
    if (auto st = write_->Close(); !st) err = JoinOpt(err, st.error());
  }
  if (err) return Fail(*err);
  return Ok();
}

std::optional<std::pair<int64_t, std::string>> ParseCursor(std::string_view cursor) {
  size_t c = cursor.find(':');
  if (c == std::string_view::npos || c + 1 >= cursor.size()) return std::nullopt;
  std::string_view num = cursor.substr(0, c);
  int64_t v = 0;
  const char* b = num.data();
  const char* e = num.data() + num.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return std::nullopt;
  return std::make_pair(v, std::string(cursor.substr(c + 1)));
}

}  // namespace kivo::audit
