/*
 * Keeps the rollups of performance samples in audit_perf_rollups and converts entries between the
 * audit records and their stored form. AddPerfSampleToRollups folds a sample into the newest row
 * or starts another. CheckPerfRollups accepts the table when a mark in audit_meta is present and
 * the end ids agree; otherwise the repair deletes rows that disagree with their samples, folds the
 * uncovered samples and sets the mark. Entries are encoded as recorded, and the rule on memory is
 * applied when they are converted for the history. The functions work on the caller's connection
 * and neither begin nor commit a transaction.
 */
#include "internal/audit/perf_rollup_rows.h"

#include <map>
#include <vector>

namespace kivo::audit {

// ScanPerfRollup reads these by position, 0 (first_id) to 14 (body), so the order here and the
// indexes there must change together.
const char* const kPerfRollupColumns =
    "first_id, last_id, generation, run_id, span, count, first_at_ms, last_at_ms, first_seq, last_seq, "
    "first_elapsed_ns, last_elapsed_ns, first_go_ns, last_go_ns, body";

namespace {

// A rollup written again under the same key takes the place of its earlier row, so a grown rollup
// needs no separate UPDATE.
Status WriteRollup(sqlite::Conn& tx, const procmetrics::PerfRollup& r) {
  auto st = tx.Prepare(
      "INSERT OR REPLACE INTO audit_perf_rollups (first_id, last_id, generation, run_id, span, count, "
      "first_at_ms, last_at_ms, first_seq, last_seq, first_elapsed_ns, last_elapsed_ns, first_go_ns, last_go_ns, "
      "body) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
  if (!st) return Fail(st.error());
  const std::vector<uint8_t> body = procmetrics::EncodePerfRollupBody(r);
  // SQLite integers are signed, so the unsigned sequence numbers are cast here and cast back in
  // ScanPerfRollup. A value above the signed range survives the round trip: 2^64-1 is stored as
  // -1.
  st->BindAllInPlace(r.first_id, r.last_id, r.generation, r.run_id, r.span, r.count, r.first_at_ms, r.last_at_ms,
                     static_cast<int64_t>(r.first_seq), static_cast<int64_t>(r.last_seq), r.first_elapsed_ns,
                     r.last_elapsed_ns, r.first_go_ns, r.last_go_ns, body);
  return st->Run();
}

// `pe` field for field, as it is stored.
procmetrics::PerfStoredEntry StoredEntryOf(const PerfEntry& pe) {
  procmetrics::PerfStoredEntry e;
  e.id = pe.ID;
  e.runtime = pe.Runtime;
  e.pid = static_cast<int>(pe.PID);
  e.running = pe.Running;
  e.sampled = pe.Sampled;
  e.cpu_valid = pe.CPUValid;
  e.cpu_percent = pe.CPUPercent;
  e.memory_supported = pe.MemorySupported;
  e.memory_bytes = pe.MemoryBytes;
  e.memory_basis = pe.MemoryBasis;
  e.calls = pe.Calls;
  return e;
}

// The history's reading of an entry stored field for field: memory only
// with a "pss" basis.
void ApplyHistoryReading(procmetrics::PerfStoredEntry& e) {
  // A supported entry of 500 bytes with basis "rss" becomes unsupported, 0 bytes, basis "legacy".
  // An unsupported entry keeps its basis but also loses its bytes. A second application changes
  // nothing.
  const bool pss = e.memory_supported && e.memory_basis == "pss";
  if (!pss) {
    if (e.memory_supported) e.memory_basis = "legacy";
    e.memory_bytes = 0;
  }
  // Set last, because the choice of "legacy" above depends on the value as stored.
  e.memory_supported = pss;
}

}  // namespace

// The temporary copy selects the moving overload, so the caller's sample keeps its strings and
// entries.
procmetrics::PerfStoredSample ToStoredPerfSample(const PerfSample& p) { return ToStoredPerfSample(PerfSample(p)); }

procmetrics::PerfStoredSample ToStoredPerfSample(PerfSample&& p) {
  // Moved, not copied: a long window reads this for every sample.
  procmetrics::PerfStoredSample s;
  s.generation = p.Generation;
  s.run_id = std::move(p.RunID);
  s.seq = p.Seq;
  s.at_ms = p.AtMs;
  s.elapsed_ns = p.ElapsedNs;
  s.go_elapsed_ns = p.GoElapsedNs;
  s.kind = std::move(p.Kind);
  s.gui_absent = p.GUIAbsent;
  s.background_session_id = std::move(p.BackgroundSessionID);
  s.entries.reserve(p.Entries.size());
  for (auto& pe : p.Entries) {
    procmetrics::PerfStoredEntry e;
    e.id = std::move(pe.ID);
    e.runtime = std::move(pe.Runtime);
    e.pid = static_cast<int>(pe.PID);
    e.running = pe.Running;
    e.sampled = pe.Sampled;
    e.cpu_valid = pe.CPUValid;
    e.cpu_percent = pe.CPUPercent;
    e.calls = pe.Calls;
    e.memory_supported = pe.MemorySupported;
    e.memory_bytes = pe.MemoryBytes;
    e.memory_basis = std::move(pe.MemoryBasis);
    ApplyHistoryReading(e);
    s.entries.push_back(std::move(e));
  }
  return s;
}

std::vector<uint8_t> EncodeStoredPerfEntries(const std::vector<PerfEntry>& entries) {
  // Field for field: the history's own reading (memory only with "pss")
  // is applied when the sample is read, as for the JSON.
  std::vector<procmetrics::PerfStoredEntry> raw;
  raw.reserve(entries.size());
  for (const PerfEntry& pe : entries) raw.push_back(StoredEntryOf(pe));
  return procmetrics::EncodePerfEntriesBody(raw);
}

// The reverse of StoredEntryOf, except that it moves the strings out of `e`. It does not apply the
// history's reading, so the recorded memory values come back unchanged.
PerfEntry ToAuditPerfEntry(procmetrics::PerfStoredEntry&& e) {
  PerfEntry pe;
  pe.ID = std::move(e.id);
  pe.Runtime = std::move(e.runtime);
  pe.PID = e.pid;
  pe.Running = e.running;
  pe.Sampled = e.sampled;
  pe.CPUValid = e.cpu_valid;
  pe.CPUPercent = e.cpu_percent;
  pe.MemorySupported = e.memory_supported;
  pe.MemoryBytes = e.memory_bytes;
  pe.MemoryBasis = std::move(e.memory_basis);
  pe.Calls = e.calls;
  return pe;
}

// The binary column wins whenever it is not NULL; the JSON column is parsed only for rows without
// it. Either way the entries come back as recorded.
Result<std::vector<PerfEntry>> ReadStoredPerfEntries(const sqlite::Row& row, int bin_col, int json_col) {
  if (row.IsNull(bin_col)) return DecodePerfEntries(row.TextView(json_col));
  std::vector<procmetrics::PerfStoredEntry> raw;
  if (auto st = procmetrics::DecodePerfEntriesBody(row.BlobView(bin_col), raw); !st) return Fail(st.error());
  std::vector<PerfEntry> out;
  out.reserve(raw.size());
  for (auto& e : raw) out.push_back(ToAuditPerfEntry(std::move(e)));
  return out;
}

// Chooses between the columns as ReadStoredPerfEntries does, but applies the history's reading and
// fills the caller's vector, which can be reused from row to row. An error returns before the
// reading is applied, so `out` is not to be used then.
Status ReadStoredHistoryEntries(const sqlite::Row& row, int bin_col, int json_col,
                                std::vector<procmetrics::PerfStoredEntry>& out) {
  out.clear();
  if (row.IsNull(bin_col)) {
    auto entries = DecodePerfEntries(row.TextView(json_col));
    if (!entries) return Fail(entries.error());
    out.reserve(entries->size());
    for (const PerfEntry& pe : *entries) out.push_back(StoredEntryOf(pe));
  } else if (auto st = procmetrics::DecodePerfEntriesBody(row.BlobView(bin_col), out); !st) {
    return st;
  }
  for (auto& e : out) ApplyHistoryReading(e);
  return Ok();
}

Result<procmetrics::PerfRollup> ScanPerfRollup(const sqlite::Row& row) {
  procmetrics::PerfRollup r;
  r.first_id = row.Int(0);
  r.last_id = row.Int(1);
  r.generation = row.Int(2);
  r.run_id = row.Text(3);
  r.span = row.Int(4);
  r.count = row.Int(5);
  r.first_at_ms = row.Int(6);
  r.last_at_ms = row.Int(7);
  r.first_seq = static_cast<uint64_t>(row.Int(8));
  r.last_seq = static_cast<uint64_t>(row.Int(9));
  r.first_elapsed_ns = row.Int(10);
  r.last_elapsed_ns = row.Int(11);
  r.first_go_ns = row.Int(12);
  r.last_go_ns = row.Int(13);
  if (auto st = procmetrics::DecodePerfRollupBody(row.BlobView(14), r); !st) return Fail(st.error());
  return r;
}

// Only the rollup with the highest first_id is considered, so samples are expected in ascending id
// order. With an empty table, or when PerfRollupTakes declines the sample, a new rollup starts.
// Each successful call writes one row.
Status AddPerfSampleToRollups(sqlite::Conn& tx, int64_t id, const procmetrics::PerfStoredSample& s) {
  auto st = tx.Prepare(std::string("SELECT ") + kPerfRollupColumns +
                       " FROM audit_perf_rollups ORDER BY first_id DESC LIMIT 1");
  if (!st) return Fail(st.error());
  auto last = st->Optional(ScanPerfRollup);
  procmetrics::PerfRollup r;
  if (!last) return Fail(last.error());
  // Two layers: the Result, whose error has returned above, and the optional, which is empty when
  // the table has no rows.
  if (*last && procmetrics::PerfRollupTakes(**last, id, s)) {
    r = std::move(**last);
    procmetrics::AddToPerfRollup(r, id, s);
  } else {
    procmetrics::StartPerfRollup(r, id, s);
  }
  return WriteRollup(tx, r);
}

namespace {

// The audit_meta key of the mark: its rollups held every sample of the
// file, each rollup exactly its own, when this was written.
constexpr const char* kRollupsWholeKey = "perf_rollups";

// Called only after a successful Repair, since CheckPerfRollups skips the work when it finds this
// mark.
Status MarkWhole(sqlite::Conn& tx) {
  auto st = tx.Exec("INSERT OR REPLACE INTO audit_meta (k, v) VALUES (?1, 'whole')", {kRollupsWholeKey});
  if (!st) return Fail(st.error());
  return Ok();
}

Status Repair(sqlite::Conn& tx, int64_t* folded, const PerfRollupProgress& progress);

}  // namespace

// Without the mark the next CheckPerfRollups goes on to the repair, even if the end ids still
// agree.
Status MarkPerfRollupsUnchecked(sqlite::Conn& c) {
  auto st = c.Exec("DELETE FROM audit_meta WHERE k = ?1", {kRollupsWholeKey});
  if (!st) return Fail(st.error());
  return Ok();
}

// Compares only the two ends and the mark: samples 1 to 100 with a last rollup ending at 90 lead
// to a repair, while a gap in the middle shows only through a missing mark. The comparison uses IS
// because both sides are NULL when the tables are empty; "=" would then give NULL instead of true.
Status CheckPerfRollups(sqlite::Conn& tx, const PerfRollupProgress& progress) {
  // Each a seek: ids are the tables' keys.
  auto st = tx.Prepare(
      "SELECT EXISTS (SELECT 1 FROM audit_meta WHERE k = ?1 AND v = 'whole') AND "
      "(SELECT MIN(id) FROM audit_perf_samples) IS (SELECT MIN(first_id) FROM audit_perf_rollups) AND "
      "(SELECT MAX(id) FROM audit_perf_samples) IS "
      "(SELECT last_id FROM audit_perf_rollups ORDER BY first_id DESC LIMIT 1)");
  if (!st) return Fail(st.error());
  st->BindAll(kRollupsWholeKey);
  auto whole = st->One([](const sqlite::Row& row) { return row.Int(0) != 0; });
  if (!whole) return Fail(whole.error());
  if (*whole) return Ok();
  return RepairPerfRollups(tx, nullptr, progress);
}

// The mark follows the repair, so a failed repair returns without setting it.
Status RepairPerfRollups(sqlite::Conn& tx, int64_t* folded, const PerfRollupProgress& progress) {
  if (auto st = Repair(tx, folded, progress); !st) return st;
  return MarkWhole(tx);
}

namespace {

// Works in three steps: compare the totals, delete the rows whose count disagrees with the samples
// in their id range, then fold the samples left uncovered. Rows that still agree are kept as they
// are.
Status Repair(sqlite::Conn& tx, int64_t* folded, const PerfRollupProgress& progress) {
  // Zeroed before anything can return, so the caller reads 0 when there was nothing to fold.
  if (folded) *folded = 0;
  auto samples = tx.QueryInt("SELECT COUNT(*) FROM audit_perf_samples");
  if (!samples) return Fail(samples.error());
  auto held = tx.QueryInt("SELECT COALESCE(SUM(count), 0) FROM audit_perf_rollups");
  if (!held) return Fail(held.error());
  // Rows and samples only part when samples go without their rows (a file
  // from before rollups, a retention pass), which leaves the totals apart.
  if (*samples == *held) return Ok();
  // A row for ids 1 to 10 with count 10 finds only 6 samples once ids 1 to 4 are deleted. It goes,
  // and ids 5 to 10 are folded again below.
  if (auto st = tx.Exec(
          "DELETE FROM audit_perf_rollups WHERE count <> (SELECT COUNT(*) FROM audit_perf_samples WHERE id BETWEEN "
          "audit_perf_rollups.first_id AND audit_perf_rollups.last_id)");
      !st) {
    return Fail(st.error());
  }
  // The samples no remaining row holds, in order, folded into new rows.
  auto kept = tx.QueryInt("SELECT COALESCE(SUM(count), 0) FROM audit_perf_rollups");
  if (!kept) return Fail(kept.error());
  // With 100 samples and 60 of them in kept rows, 40 remain to fold; this is the total given to
  // the progress report.
  const int64_t total = *samples - *kept;
  // At least 1, because it is the divisor of the remainder below.
  const int64_t every = progress.every > 0 ? progress.every : 1;
  int64_t done = 0, reported = 0;
  if (progress.report) progress.report(0, total);
  // The kept ranges are read before the scan starts, so rows written during the scan do not enter
  // the lookup.
  std::vector<std::pair<int64_t, int64_t>> spans;
  {
    auto st = tx.Prepare("SELECT first_id, last_id FROM audit_perf_rollups ORDER BY first_id");
    if (!st) return Fail(st.error());
    if (auto rows = st->ForEach([&](const sqlite::Row& row) { spans.emplace_back(row.Int(0), row.Int(1)); }); !rows) {
      return rows;
    }
  }
  auto st = tx.Prepare(
      "SELECT id, generation, run_id, seq, at_ms, elapsed_ns, go_elapsed_ns, kind, entries_bin, entries_json FROM "
      "audit_perf_samples ORDER BY id");
  if (!st) return Fail(st.error());
  // Index into `spans`. Ranges and samples both ascend by id, so it only moves forward. With
  // ranges 1-10 and 21-30, id 15 passes the first and lies before the second, so it is folded; id
  // 25 is held.
  size_t k = 0;
  // The rollup being built stays in memory until a sample does not fit it, so it is written once
  // and not after every sample as in AddPerfSampleToRollups.
  std::optional<procmetrics::PerfRollup> open;
  Status rows = st->ForEach([&](const sqlite::Row& row) -> Status {
    const int64_t id = row.Int(0);
    while (k < spans.size() && spans[k].second < id) k++;
    if (k < spans.size() && spans[k].first <= id) return Ok();  // held
    PerfSample p;
    p.Generation = row.Int(1);
    p.RunID = row.Text(2);
    p.Seq = static_cast<uint64_t>(row.Int(3));
    p.AtMs = row.Int(4);
    p.ElapsedNs = row.Int(5);
    p.GoElapsedNs = row.Int(6);
    p.Kind = row.Text(7);
    auto entries = ReadStoredPerfEntries(row, 8, 9);
    if (!entries) return Fail(entries.error());
    p.Entries = std::move(*entries);
    // The conversion applies the history's reading, so memory without a "pss" basis does not enter
    // the rollup as bytes.
    const procmetrics::PerfStoredSample s = ToStoredPerfSample(p);
    if (folded) ++*folded;
    // `done` advances whether or not anyone listens. With `every` 100 and 250 samples to fold,
    // reports come at 0, 100 and 200, and the one after the scan gives 250.
    if (++done % every == 0 && progress.report) {
      progress.report(done, total);
      reported = done;
    }
    if (open && procmetrics::PerfRollupTakes(*open, id, s)) {
      procmetrics::AddToPerfRollup(*open, id, s);
      return Ok();
    }
    // The finished rollup must be written before emplace() below discards it.
    if (open) {
      if (auto w = WriteRollup(tx, *open); !w) return w;
    }
    open.emplace();
    procmetrics::StartPerfRollup(*open, id, s);
    return Ok();
  });
  if (!rows) return rows;
  // The last rollup has no following sample to push it out, so it is written here; `open` is empty
  // if nothing was folded.
  if (open) {
    if (auto w = WriteRollup(tx, *open); !w) return w;
  }
  // Skipped when the scan's last report already gave the final count, so the end is not reported
  // twice.
  if (progress.report && reported != done) progress.report(done, total);
  return Ok();
}

}  // namespace

}  // namespace kivo::audit
