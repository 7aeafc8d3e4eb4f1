// Housekeeping of the segmented store: clearing into a new generation with a
// receipt, storing the retention, and pruning what is older than it. Whole
// segments past the retention are retired as files; the rest is pruned in
// passes of at most 64 rows, each committed on its own so a large prune
// never holds one long write transaction.
#include "internal/audit/segmented_store.h"

namespace kivo::audit {

namespace {

// One range of times per file, filled from a single query row. An empty optional means the table
// has no rows. Gaps carry only a maximum, so a lone old gap cannot be recognised from this struct;
// pruneBefore allows for that.
struct segmentSpan {
  std::optional<int64_t> traceMin, traceMax, gapMax, sampleMin, sampleMax, sessionMin, sessionMax;
};

std::optional<int64_t> OptInt(const sql::Stmt& st, int col) {
  if (st.IsNull(col)) return std::nullopt;
  return st.Int(col);
}

// An absent value is not before anything here, while the `old` lambda in pruneBefore counts
// absence as old. Swapping the two tests would change which files are retired.
bool Before(const std::optional<int64_t>& v, int64_t cutoff) { return v && *v < cutoff; }

}  // namespace

// Everything up to the commit is one transaction on the catalog, so a failure leaves the old
// generation intact. Memory and segment files change only after the commit, and errors there are
// dropped because the clear is already durable.
Result<TraceDetail> segmentedStore::clear(int64_t g, int64_t now_ms) {
  base::WriterLock l(mu_);
  if (auto st = checkOpen(); !st) return Fail(st.error());
  if (g != generation_) return Fail(kGenerationChanged);
  auto leased = reserveSegmentWrite(*catalog_);
  if (!leased) return Fail(leased.error());
  sql::Pool::Lease c = std::move(*leased);
  // SQLite refuses to change this setting inside a transaction, so it has to run before BeginTx.
  if (auto st = c->Exec("PRAGMA synchronous = FULL"); !st) return Fail(st.error());
  if (auto st = BeginTx(*c); !st) return Fail(st.error());
  auto fail = [&](const Error& e) -> Result<TraceDetail> {
    RollbackTx(*c);
    return Fail(e);
  };
  for (const char* q : {"DELETE FROM audit_traces", "DELETE FROM audit_gaps",
                        "DELETE FROM audit_perf_samples", "DELETE FROM audit_perf_sessions"}) {
    if (auto st = c->Exec(q); !st) return fail(st.error());
  }
  {
    // The stored generation is compared as well as the one in memory. With g = 4 the row must hold
    // '4' and becomes '5'; any other stored value changes no row, and the Changes check below
    // rolls everything back.
    auto st = c->Prepare("UPDATE audit_meta SET v = ?1 WHERE k = 'generation' AND v = ?2");
    if (!st) return fail(st.error());
    if (auto r = st->BindAll(std::to_string(g + 1), std::to_string(g)).Run(); !r) {
      return fail(r.error());
    }
    if (c->Changes() != 1) return fail(Error::Of(kGenerationChanged));
  }
  {
    auto st = c->Prepare("DELETE FROM audit_segments WHERE generation = ?1");
    if (!st) return fail(st.error());
    if (auto r = st->BindAll(g).Run(); !r) return fail(r.error());
  }
  // The receipt is a trace with one step, written to the catalog under the new generation after
  // the deletes, so they cannot remove it.
  writeOp trace;
  trace.kind = opKind::kUpsertTrace;
  trace.generation = g + 1;
  trace.trace.TraceID = NewID("trc_");
  trace.trace.Generation = g + 1;
  trace.trace.Kind = "system";
  trace.trace.Origin = "system";
  trace.trace.EntryType = "audit.cleared";
  trace.trace.SizeBytes = -1;
  trace.trace.Impact = "system";
  trace.trace.CreatedMs = now_ms;
  trace.trace.UpdatedMs = now_ms;
  writeOp step;
  step.kind = opKind::kAppendStep;
  step.generation = g + 1;
  step.step.TraceID = trace.trace.TraceID;
  step.step.Step.Stage = "system";
  step.step.Step.Type = "audit.cleared";
  step.step.Step.Status = "ok";
  step.step.Step.AtMs = now_ms;
  if (auto st = catalog_->applyOpTx(*c, trace); !st) return fail(st.error());
  if (auto st = catalog_->applyOpTx(*c, step); !st) return fail(st.error());
  // Read back on the connection that holds the open transaction, since the rows are not yet
  // visible to others. A receipt without exactly one step undoes the whole clear.
  auto back = catalog_->getTrace(*c, trace.trace.TraceID);
  if (!back) return fail(back.error());
  if (!*back || (*back)->Steps.size() != 1) return fail(Error::Of(kClearReceiptMissing));
  if (auto st = CommitTx(*c); !st) return fail(st.error());
  TraceDetail receipt = std::move(**back);
  receipt.Trace.Generation = g + 1;
  generation_ = g + 1;
  // The registrations are gone by now, so once the segments are detached the orphan clean-up
  // treats their files as unregistered and deletes them.
  std::vector<std::string> ids;
  for (const auto& s : segments_) ids.push_back(s.id);
  (void)detachSegments(ids);
  c.Release();
  (void)cleanupOrphansLocked();
  return receipt;
}

// Pruning comes first, so when it fails the new number of days is not stored, though rows already
// removed stay removed. The caller supplies a cutoff that matches `days`; nothing here compares
// them.
Status segmentedStore::setRetention(int64_t days, int64_t cutoff_ms) {
  base::WriterLock l(mu_);
  if (auto st = checkOpen(); !st) return st;
  auto pr = pruneBefore(cutoff_ms);
  if (pr.error) return Fail(*pr.error);
  auto c = reserveSegmentWrite(*catalog_);
  if (!c) return Fail(c.error());
  auto st = (*c)->Prepare(
      "INSERT INTO audit_meta (k, v) VALUES ('retention_days', ?1)\n"
      "ON CONFLICT(k) DO UPDATE SET v = excluded.v");
  if (!st) return Fail(st.error());
  return st->BindAll(std::to_string(days)).Run();
}

// The cutoff is exclusive: with now_ms 10000 and a retention of 4000 ms, rows stamped 5999 go and
// rows stamped 6000 stay.
pruneResult segmentedStore::prune(int64_t now_ms, Millis retention) {
  base::WriterLock l(mu_);
  if (auto st = checkOpen(); !st) return pruneResult{0, st.error()};
  return pruneBefore(now_ms - retention.count());
}

// Files are first sorted into retire, partial or untouched using reads alone, so an error in that
// loop returns before anything is deleted. The caller must hold the lock exclusively, because
// retiring rebuilds `segments_`.
pruneResult segmentedStore::pruneBefore(int64_t cutoff) {
  std::vector<std::string> retire;
  std::vector<store*> partial;
  int64_t removed = 0;
  for (size_t i = 0; i < segments_.size(); ++i) {
    auto& seg = segments_[i];
    auto c = seg.file->readDB().Acquire();
    if (!c) return pruneResult{0, c.error()};
    // Scalar subqueries yield one row even when the tables are empty, with NULL for each missing
    // value. The column order must match the members of segmentSpan.
    auto st = (*c)->Prepare(
        "SELECT (SELECT MIN(created_ms) FROM audit_traces), (SELECT MAX(created_ms) FROM "
        "audit_traces), (SELECT MAX(ended_ms) FROM audit_gaps), (SELECT MIN(at_ms) FROM "
        "audit_perf_samples), (SELECT MAX(at_ms) FROM audit_perf_samples), (SELECT MIN(at_ms) "
        "FROM audit_perf_sessions), (SELECT MAX(at_ms) FROM audit_perf_sessions)");
    if (!st) return pruneResult{0, st.error()};
    auto row = st->Step();
    if (!row) return pruneResult{0, row.error()};
    segmentSpan s;
    if (*row) {
      s = segmentSpan{OptInt(*st, 0), OptInt(*st, 1), OptInt(*st, 2), OptInt(*st, 3),
                      OptInt(*st, 4), OptInt(*st, 5), OptInt(*st, 6)};
    }
    auto old = [&](const std::optional<int64_t>& v) { return !v || *v < cutoff; };
    // An empty newest segment is kept, as it may just have been created for coming records. An
    // empty older one is retired, and so is a newest one whose rows are all past the cutoff.
    const bool all_absent = !s.traceMax && !s.gapMax && !s.sampleMax && !s.sessionMax;
    const bool newest = i + 1 == segments_.size();
    if (old(s.traceMax) && old(s.gapMax) && old(s.sampleMax) && old(s.sessionMax) &&
        !(newest && all_absent)) {
      // Counted now because the rows disappear with the file. With a cutoff of 1000, a newest
      // trace of 900 and no other rows lead here, while an added sample at 1200 sends the file to
      // the partial list.
      auto n = (*c)->QueryInt("SELECT COUNT(*) FROM audit_traces");
      if (!n) return pruneResult{0, n.error()};
      removed += *n;
      retire.push_back(seg.id);
    } else if (Before(s.traceMin, cutoff) || Before(s.sampleMin, cutoff) ||
               Before(s.sessionMin, cutoff) || s.gapMax) {
      // The raw pointer outlives the rebuild of `segments_` during retirement, since moving a
      // segment moves its unique_ptr and not the file object.
      partial.push_back(seg.file.get());
    }
  }
  if (auto st = retireSegments(retire); !st) return pruneResult{removed, st.error()};
  for (store* f : partial) {
    auto r = prunePartial(*f, cutoff);
    removed += r.removed;
    if (r.error) return pruneResult{removed, r.error};
  }
  auto cat = prunePartial(*catalog_, cutoff);
  removed += cat.removed;
  // Retiring segments already ends with an orphan clean-up, so it is run here only when nothing
  // was retired.
  if (retire.empty()) {
    std::optional<Error> clean;
    if (auto st = cleanupOrphansLocked(); !st) clean = st.error();
    return pruneResult{removed, sql::JoinOpt(cat.error, clean)};
  }
  return pruneResult{removed, cat.error};
}

// A read-only probe comes first, so a file with nothing to prune does not have a write connection
// reserved.
pruneResult segmentedStore::prunePartial(store& f, int64_t cutoff) {
  {
    auto c = f.readDB().Acquire();
    if (!c) return pruneResult{0, c.error()};
    auto st = (*c)->Prepare(
        "SELECT EXISTS (SELECT 1 FROM audit_traces WHERE created_ms < ?1) OR EXISTS (SELECT 1 "
        "FROM audit_gaps WHERE ended_ms < ?1) OR EXISTS (SELECT 1 FROM audit_perf_samples WHERE "
        "at_ms < ?1) OR EXISTS (SELECT 1 FROM audit_perf_sessions WHERE at_ms < ?1)");
    if (!st) return pruneResult{0, st.error()};
    st->BindAll(cutoff);
    auto row = st->Step();
    if (!row) return pruneResult{0, row.error()};
    if (!*row || st->Int(0) == 0) return pruneResult{};
  }
  int64_t removed = 0;
  // The inner SELECT carries the LIMIT because plain SQLite builds do not accept one on DELETE.
  // Ordering by time removes the oldest rows first, so an interrupted prune leaves the newer ones.
  for (const char* q :
       {"DELETE FROM audit_traces WHERE trace_id IN (SELECT trace_id FROM audit_traces WHERE "
        "created_ms < ? ORDER BY created_ms LIMIT ?)",
        "DELETE FROM audit_gaps WHERE id IN (SELECT id FROM audit_gaps WHERE ended_ms < ? ORDER "
        "BY ended_ms LIMIT ?)",
        "DELETE FROM audit_perf_samples WHERE id IN (SELECT id FROM audit_perf_samples WHERE "
        "at_ms < ? ORDER BY at_ms LIMIT ?)",
        "DELETE FROM audit_perf_sessions WHERE id IN (SELECT id FROM audit_perf_sessions WHERE "
        "at_ms < ? ORDER BY at_ms LIMIT ?)"}) {
    for (;;) {
      auto c = reserveSegmentWrite(f);
      if (!c) return pruneResult{removed, c.error()};
      auto st = (*c)->Prepare(q);
      if (!st) return pruneResult{removed, st.error()};
      if (auto r = st->BindAll(cutoff, kPruneBatch).Run(); !r) return pruneResult{removed, r.error()};
      int64_t n = (*c)->Changes();
      removed += n;
      // A short pass means the table is done: 130 old rows go as 64, 64 and 2, and 128 rows need a
      // third pass that deletes none.
      if (n < kPruneBatch) break;
    }
  }
  return pruneResult{removed, std::nullopt};
}

}  // namespace kivo::audit
