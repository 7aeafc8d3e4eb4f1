// PerfRollup: a run of consecutive stored samples folded into the sums a
// long-range performance answer needs, so that a 90-day window reads one
// row per two minutes instead of every 5 s sample.
//
// A rollup holds consecutive samples of one run and generation (store ids
// one after another, sequence numbers one after another) within one
// two-minute span of the wall clock, whose three clocks never go back and never move 9 s
// or more between two samples: so a rollup never holds a break the
// history build would draw as a gap, under whichever clock re-times it,
// and its first and last samples bound every time inside it. CPU figures
// are summed in integer hundredths (the samples carry two decimals), so
// a rollup's sums equal the sums of its samples exactly whatever the order.
//
// Entries are kept per (id, runtime) in order of first appearance, with
// what the history build reads of them: the last figures seen, the calls
// counted across the rollup's sampled stamps, the per-process averages'
// sums and peaks, and the chart sums of every running stamp. The per-stamp
// totals' peaks and the memory-incomplete flag depend on the runtime
// filter, so they are kept for "all" and per runtime.
//
// Thread-safety: a value type.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/procmetrics/perf_tracker.h"

namespace kivo::procmetrics {

// Two minutes: half the rows of one, while a long window's bucket edges
// (one rollup each, read sample by sample) stay at 24 samples.
inline constexpr int64_t kPerfRollupMs = 120'000;
// Two samples further apart than this on any clock start a new rollup.
inline constexpr int64_t kPerfRollupStepMs = 9'000;

// The figures of an entry's last stamp.
struct PerfRollupLast {
  int pid = 0;
  bool running = false, sampled = false, cpu_valid = false, memory_supported = false;
  double cpu_percent = 0;
  uint64_t memory_bytes = 0, calls = 0;
};

// The figures of `e` at its stamp (all but its id, runtime and memory
// basis): what a rollup keeps of its last stamp and the history build of
// an entry's latest.
inline PerfRollupLast PerfFiguresOf(const PerfStoredEntry& e) {
  return PerfRollupLast{.pid = e.pid,
                        .running = e.running,
                        .sampled = e.sampled,
                        .cpu_valid = e.cpu_valid,
                        .memory_supported = e.memory_supported,
                        .cpu_percent = e.cpu_percent,
                        .memory_bytes = e.memory_bytes,
                        .calls = e.calls};
}

struct PerfRollupEntry {
  std::string id, runtime;
  PerfRollupLast last;
  bool memory_observed = false;
  // Over the stamps where it was sampled.
  bool has_sampled = false;
  uint64_t first_calls = 0;
  bool first_starts_run = false;  // that stamp was the run's "start" or its first
  uint64_t calls_added = 0;       // counted between its sampled stamps
  uint64_t last_calls = 0;
  int64_t cpu_sum = 0;  // hundredths
  uint64_t cpu_count = 0;
  double cpu_peak = 0;
  uint64_t mem_sum = 0, mem_count = 0, mem_peak = 0;
  // Over every stamp where it was running (the chart).
  bool has_chart_cpu = false, has_chart_mem = false;
  int64_t chart_cpu = 0;  // hundredths
  uint64_t chart_mem = 0;
};

// The stamp totals' peaks over the entries a filter keeps.
struct PerfRollupPeaks {
  std::string runtime;  // empty: every entry ("all")
  int64_t cpu = 0;      // hundredths
  uint64_t mem = 0;
  bool memory_incomplete = false;  // a running core/proc entry without memory
};

struct PerfRollup {
  std::string segment;  // where the samples are, for reading them back
  int64_t generation = 0;
  std::string run_id;
  int64_t span = 0;  // at_ms / kPerfRollupMs of its samples
  int64_t first_id = 0, last_id = 0, count = 0;
  int64_t first_at_ms = 0, last_at_ms = 0;
  uint64_t first_seq = 0, last_seq = 0;
  int64_t first_elapsed_ns = 0, last_elapsed_ns = 0;
  int64_t first_go_ns = 0, last_go_ns = 0;
  std::vector<PerfRollupPeaks> peaks;  // "all" first
  std::vector<PerfRollupEntry> entries;
};

// A CPU figure in hundredths.
int64_t CpuHundredths(double percent);

// Whether sample `s`, stored as `id` right after the rollup's last sample,
// belongs in it.
bool PerfRollupTakes(const PerfRollup& r, int64_t id, const PerfStoredSample& s);
// Starts `r` as the rollup of sample `s` alone, or adds `s` to it.
void StartPerfRollup(PerfRollup& r, int64_t id, const PerfStoredSample& s);
void AddToPerfRollup(PerfRollup& r, int64_t id, const PerfStoredSample& s);

// The rollup's body (peaks and entries) as stored, and back: a bounded
// binary form checked as it is read.
std::vector<uint8_t> EncodePerfRollupBody(const PerfRollup& r);
Status DecodePerfRollupBody(std::span<const uint8_t> body, PerfRollup& r);

// A sample's entries in the same binary form, which reads back many times
// faster than their JSON: the samples at a long window's bucket edges are
// read one by one.
std::vector<uint8_t> EncodePerfEntriesBody(const std::vector<PerfStoredEntry>& entries);
Status DecodePerfEntriesBody(std::span<const uint8_t> body, std::vector<PerfStoredEntry>& entries);

}  // namespace kivo::procmetrics
