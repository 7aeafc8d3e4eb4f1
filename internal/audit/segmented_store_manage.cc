// Housekeeping of the segmented store: clearing into a new generation with a
// receipt, storing the retention, and pruning what is older than it. Whole
// segments past the retention are retired as files; the rest is pruned in
// passes of at most 64 rows, each committed on its own so a large prune
// never holds one long write transaction.
#include "internal/audit/segmented_store.h"
#include "internal/audit/perf_rollup_rows.h"
#include "internal/sqlite/txn.h"

namespace kivo::audit {

namespace {

// Times found in one segment file. MIN and MAX over an empty table give NULL, so an empty field
// means the table has no rows. Gaps have only a maximum, so PruneBefore cannot tell from the span
// whether old gaps sit beside newer ones.
struct SegmentSpan {
  std::optional<int64_t> trace_min, trace_max, gap_max, sample_min, sample_max, session_min, session_max;
};

// False for an absent value, since a table without rows has nothing to prune. The `old` lambda in
// PruneBefore takes the opposite view.
bool Before(const std::optional<int64_t>& v, int64_t cutoff) { return v && *v < cutoff; }

}  // namespace

// The deletes, the generation step and the receipt share one catalog transaction, so a failure
// before the commit leaves the old trail and generation in force. Segment files are touched only
// after the commit.
Result<TraceDetail> SegmentedStore::Clear(int64_t g, int64_t now_ms) {
  base::WriterLock l(mu_);
  if (auto st = CheckOpen(); !st) return Fail(st.error());
  if (g != generation_) return Fail(kGenerationChanged);
  auto leased = ReserveWrite(*catalog_);
  if (!leased) return Fail(leased.error());
  sqlite::Pool::Lease c = std::move(*leased);
  // Set before the transaction begins, because SQLite refuses to change the synchronous level
  // inside one.
  if (auto st = c->Pragma("synchronous = FULL"); !st) return Fail(st.error());
  auto tx = sqlite::Txn::Begin(*c, sqlite::Txn::kWrite);
  if (!tx) return Fail(tx.error());
  // The transaction rolls back when it ends without a commit.
  auto fail = [](const Error& e) -> Result<TraceDetail> { return Fail(e); };
  // These empty the catalog's own tables; rows in segment files go with their files further down.
  for (const char* q : {"DELETE FROM audit_traces", "DELETE FROM audit_gaps",
                        "DELETE FROM audit_perf_samples", "DELETE FROM audit_perf_rollups",
                        "DELETE FROM audit_perf_sessions"}) {
    if (auto st = c->Exec(q); !st) return fail(st.error());
  }
  {
    // Compare and set: the row changes only if it still holds g. With g = 4 it goes from '4' to
    // '5'; if the file holds another value, no row changes and the clear ends with
    // kGenerationChanged.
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
  // The receipt belongs to the new generation, so g + 1 is written out here: generation_ still
  // holds g until the commit succeeds.
  WriteOp trace;
  trace.kind = OpKind::kUpsertTrace;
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
  WriteOp step;
  step.kind = OpKind::kAppendStep;
  step.generation = g + 1;
  // The step names its trace by plain id, so the trace has to be applied before it.
  step.step.trace_ref = trace.trace.TraceID;
  step.step.record.Stage = "system";
  step.step.record.Type = "audit.cleared";
  step.step.record.Status = "ok";
  step.step.record.AtMs = now_ms;
  if (auto st = catalog_->Apply(*c, trace); !st) return fail(st.error());
  if (auto st = catalog_->Apply(*c, step); !st) return fail(st.error());
  // Read on the connection that holds the transaction, which sees its own uncommitted rows. A
  // receipt without its single step undoes the whole clear.
  auto back = catalog_->GetTrace(*c, trace.trace.TraceID);
  if (!back) return fail(back.error());
  if (!*back || (*back)->Steps.size() != 1) return fail(Error::Of(kClearReceiptMissing));
  if (auto st = tx->Commit(); !st) return fail(st.error());
  TraceDetail receipt = std::move(**back);
  receipt.Trace.Generation = g + 1;
  // Moved only once the file has the new value. From here ApplyBatch skips queued operations that
  // still carry g.
  generation_ = g + 1;
  // The clear is already committed, so a failure to detach or clean up files is ignored and the
  // receipt is still returned.
  std::vector<std::string> ids;
  for (const auto& s : segments_) ids.push_back(s.id);
  (void)DetachSegments(ids);
  c.Release();
  (void)CleanupOrphansLocked();
  return receipt;
}

// Prunes first and stores the setting last, so a failed prune leaves the stored retention as it
// was, though rows already pruned stay gone. Nothing here derives cutoff_ms from days; the caller
// must make them agree.
Status SegmentedStore::SetRetention(int64_t days, int64_t cutoff_ms) {
  base::WriterLock l(mu_);
  if (auto st = CheckOpen(); !st) return st;
  auto pr = PruneBefore(cutoff_ms);
  if (pr.error) return Fail(*pr.error);
  auto c = ReserveWrite(*catalog_);
  if (!c) return Fail(c.error());
  auto st = (*c)->Prepare(
      "INSERT INTO audit_meta (k, v) VALUES ('retention_days', ?1)\n"
      "ON CONFLICT(k) DO UPDATE SET v = excluded.v");
  if (!st) return Fail(st.error());
  return st->BindAll(std::to_string(days)).Run();
}

PruneResult SegmentedStore::Prune(int64_t now_ms, Millis retention) {
  base::WriterLock l(mu_);
  if (auto st = CheckOpen(); !st) return PruneResult{0, st.error()};
  // With now_ms 10000 and a retention of 3000 the cutoff is 7000: a row at 6999 goes, one at 7000
  // stays.
  return PruneBefore(now_ms - retention.count());
}

// Sorts the segments into whole files to retire and files to prune by row, and acts only after all
// have been read. The caller must hold mu_.
PruneResult SegmentedStore::PruneBefore(int64_t cutoff) {
  std::vector<std::string> retire;
  std::vector<SegmentFile*> partial;
  int64_t removed = 0;
  // The spans are read on each file's write connection: pruning runs
  // between batches, and a read connection would read the pages the last
  // batch wrote again instead of finding them in its cache.
  for (size_t i = 0; i < segments_.size(); ++i) {
    auto& seg = segments_[i];
    // The lease ends with each turn of the loop, so none is held when files are retired or
    // PrunePartial takes its own.
    auto c = seg.file->write_pool().Acquire();
    if (!c) return PruneResult{0, c.error()};
    auto st = (*c)->Prepare(
        "SELECT (SELECT MIN(created_ms) FROM audit_traces), (SELECT MAX(created_ms) FROM "
        "audit_traces), (SELECT MAX(ended_ms) FROM audit_gaps), (SELECT MIN(at_ms) FROM "
        "audit_perf_samples), (SELECT MAX(at_ms) FROM audit_perf_samples), (SELECT MIN(at_ms) "
        "FROM audit_perf_sessions), (SELECT MAX(at_ms) FROM audit_perf_sessions)");
    if (!st) return PruneResult{0, st.error()};
    auto span = st->One([](const sqlite::Row& row) {
      return SegmentSpan{row.OptInt(0), row.OptInt(1), row.OptInt(2), row.OptInt(3),
                         row.OptInt(4), row.OptInt(5), row.OptInt(6)};
    });
    if (!span) return PruneResult{0, span.error()};
    const SegmentSpan& s = *span;
    auto old = [&](const std::optional<int64_t>& v) { return !v || *v < cutoff; };
    const bool all_absent = !s.trace_max && !s.gap_max && !s.sample_max && !s.session_max;
    // An empty newest segment is kept, as it may have just been opened for writing; an empty older
    // one is retired. With cutoff 1000, a segment with traces from 700 to 900 and nothing else is
    // retired, while one with traces from 900 to 1200 is pruned by row.
    const bool newest = i + 1 == segments_.size();
    if (old(s.trace_max) && old(s.gap_max) && old(s.sample_max) && old(s.session_max) &&
        !(newest && all_absent)) {
      // Counted now, because the rows cannot be read once the file is retired.
      auto n = (*c)->QueryInt("SELECT COUNT(*) FROM audit_traces");
      if (!n) return PruneResult{0, n.error()};
      removed += *n;
      retire.push_back(seg.id);
    } else if (Before(s.trace_min, cutoff) || Before(s.sample_min, cutoff) ||
               Before(s.session_min, cutoff) || s.gap_max) {
      // Any gap brings a segment here, even a recent one; the check at the top of PrunePartial
      // settles whether there is work.
      partial.push_back(seg.file.get());
    }
  }
  if (auto st = RetireSegments(retire); !st) return PruneResult{removed, st.error()};
  for (SegmentFile* f : partial) {
    auto r = PrunePartial(*f, cutoff);
    removed += r.removed;
    if (r.error) return PruneResult{removed, r.error};
  }
  // A catalog error does not return at once, so the orphan cleanup below can still run and both
  // errors are reported together.
  auto cat = PrunePartial(*catalog_, cutoff);
  removed += cat.removed;
  if (retire.empty()) {
    std::optional<Error> clean;
    if (auto st = CleanupOrphansLocked(); !st) clean = st.error();
    return PruneResult{removed, JoinOpt(cat.error, clean)};
  }
  return PruneResult{removed, cat.error};
}

PruneResult SegmentedStore::PrunePartial(SegmentFile& f, int64_t cutoff) {
  {
    auto c = f.write_pool().Acquire();
    if (!c) return PruneResult{0, c.error()};
    // A file with nothing old enough returns here, before the rollups are marked or any write is
    // reserved.
    auto any = (*c)->QueryInt(
        "SELECT EXISTS (SELECT 1 FROM audit_traces WHERE created_ms < ?1) OR EXISTS (SELECT 1 "
        "FROM audit_gaps WHERE ended_ms < ?1) OR EXISTS (SELECT 1 FROM audit_perf_samples WHERE "
        "at_ms < ?1) OR EXISTS (SELECT 1 FROM audit_perf_sessions WHERE at_ms < ?1)",
        {cutoff});
    if (!any) return PruneResult{0, any.error()};
    if (*any == 0) return PruneResult{};
    // The samples go in batches, their rollups after: until the repair
    // below commits, the next open must not take the rows for whole.
    if (auto st = MarkPerfRollupsUnchecked(**c); !st) return PruneResult{0, st.error()};
  }
  int64_t removed = 0;
  // The limit sits in a subquery because SQLite's DELETE takes no LIMIT unless built with that
  // option. The oldest rows go first, so a prune that stops midway leaves the newer ones.
  for (const char* q :
       {"DELETE FROM audit_traces WHERE trace_id IN (SELECT trace_id FROM audit_traces WHERE "
        "created_ms < ? ORDER BY created_ms LIMIT ?)",
        "DELETE FROM audit_gaps WHERE id IN (SELECT id FROM audit_gaps WHERE ended_ms < ? ORDER "
        "BY ended_ms LIMIT ?)",
        "DELETE FROM audit_perf_samples WHERE id IN (SELECT id FROM audit_perf_samples WHERE "
        "at_ms < ? ORDER BY at_ms LIMIT ?)",
        "DELETE FROM audit_perf_sessions WHERE id IN (SELECT id FROM audit_perf_sessions WHERE "
        "at_ms < ? ORDER BY at_ms LIMIT ?)"}) {
    // Each pass takes a new lease and so repeats the disk check, and with no open transaction its
    // DELETE commits by itself. A short pass ends the table: 150 old rows go as 64, 64 and 22,
    // while 128 need a third pass that removes none.
    for (;;) {
      auto c = ReserveWrite(f);
      if (!c) return PruneResult{removed, c.error()};
      auto st = (*c)->Prepare(q);
      if (!st) return PruneResult{removed, st.error()};
      if (auto r = st->BindAll(cutoff, kPruneBatch).Run(); !r) return PruneResult{removed, r.error()};
      int64_t n = (*c)->Changes();
      removed += n;
      if (n < kPruneBatch) break;
    }
  }
  {
    // The rollups of the samples removed go with them.
    auto c = ReserveWrite(f);
    if (!c) return PruneResult{removed, c.error()};
    auto tx = sqlite::Txn::Begin(**c, sqlite::Txn::kWrite);
    if (!tx) return PruneResult{removed, tx.error()};
    // If this fails, the deletes above stay committed and so does the unchecked mark; the removed
    // count is returned with the error.
    if (auto st = RepairPerfRollups(**c); !st) return PruneResult{removed, st.error()};
    if (auto st = tx->Commit(); !st) return PruneResult{removed, st.error()};
  }
  return PruneResult{removed, std::nullopt};
}

}  // namespace kivo::audit
