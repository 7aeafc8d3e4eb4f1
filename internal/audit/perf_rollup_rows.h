// The rollup rows of a segment file's performance samples: one row per
// rollup (see procmetrics/perf_rollup.h), written in the transaction that
// stores each sample, so that long-range reads sum minutes, not samples.
// Whatever leaves the samples and their rows out of step (a file written
// before rollups, a retention pass that removes a rollup's first samples)
// is mended by RepairPerfRollups, which folds the samples no row holds.
//
// Thread-safety: functions of the connection they are given.
#pragma once

#include <cstdint>
#include <functional>

#include "internal/audit/records.h"
#include "internal/procmetrics/perf_rollup.h"
#include "internal/sqlite/conn.h"

namespace kivo::audit {

// The sample as the performance history reads it (memory only with a
// "pss" basis).
procmetrics::PerfStoredSample ToStoredPerfSample(const PerfSample& p);
procmetrics::PerfStoredSample ToStoredPerfSample(PerfSample&& p);

// Adds sample `id` of the file to its rollup (the last one when it takes
// it, else a new one). Inside the caller's write transaction.
Status AddPerfSampleToRollups(sqlite::Conn& tx, int64_t id, const procmetrics::PerfStoredSample& s);

// Reports a long fold (a file from before rollups holds every sample of
// its day): report(folded, total) once the samples to fold are counted,
// after every `every` samples folded, and at the end.
struct PerfRollupProgress {
  std::function<void(int64_t folded, int64_t total)> report;
  int64_t every = 100'000;
};

// Drops rollup rows whose samples changed and folds every sample no row
// holds; `folded` counts the samples read. Cheap when nothing is amiss
// (two counts), and then reports nothing. Leaves the file marked whole.
// Inside the caller's write transaction.
Status RepairPerfRollups(sqlite::Conn& tx, int64_t* folded = nullptr, const PerfRollupProgress& progress = {});

// What opening a file runs: RepairPerfRollups, unless the file is marked
// whole and its first and last samples are the first and last its rollups
// hold (a few index seeks, however many samples the file keeps; a writer
// that stores samples without rows moves the ends apart). Inside the
// caller's write transaction.
Status CheckPerfRollups(sqlite::Conn& tx, const PerfRollupProgress& progress = {});

// Takes the whole mark away before samples are removed without their
// rows, so that an end before the repair leaves the next open to mend it.
Status MarkPerfRollupsUnchecked(sqlite::Conn& c);

// A stored sample's entries as written: the binary form, and a row from
// before it (NULL there) read from its JSON.
std::vector<uint8_t> EncodeStoredPerfEntries(const std::vector<PerfEntry>& entries);
// One stored entry in the trail's own form.
PerfEntry ToAuditPerfEntry(procmetrics::PerfStoredEntry&& e);
Result<std::vector<PerfEntry>> ReadStoredPerfEntries(const sqlite::Row& row, int bin_col, int json_col);
// The same entries as the performance history reads them (what
// ToStoredPerfSample makes of them), without the trail's own form between.
Status ReadStoredHistoryEntries(const sqlite::Row& row, int bin_col, int json_col,
                                std::vector<procmetrics::PerfStoredEntry>& out);

// The columns a rollup is read with, and the row read.
extern const char* const kPerfRollupColumns;
Result<procmetrics::PerfRollup> ScanPerfRollup(const sqlite::Row& row);

}  // namespace kivo::audit
