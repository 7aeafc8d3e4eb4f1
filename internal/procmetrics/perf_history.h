// PerfHistoryBuild: the performance answer rebuilt from stored samples.
//
// The live answer (PerfTracker::BuildResult) covers the last ~85 minutes
// of the tracker's rings; a window of hours or days, or a range in the
// past, is rebuilt from the samples the store keeps. Samples of the current
// run are re-timed on its monotonic clocks (so that a wall-clock change in
// the run does not bend the chart); samples become chart points one per
// sample, or, once more than 1024 fall in a long window, 1024 fixed-width
// buckets; a break between samples (another run, a lost sequence number,
// 10 s without a sample) is a gap point. Per process it gives current,
// average and peak figures, the calls counted in the window (from call
// baselines: the cumulative count last seen before the window) and shares.
//
// The store is reached through the callbacks of PerfHistorySource, so the
// arithmetic can be tested over a synthetic store.
//
// Thread-safety: a build is one request's, used from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/procmetrics/perf_background.h"
#include "internal/procmetrics/perf_rollup.h"
#include "internal/procmetrics/perf_tracker.h"

namespace kivo::procmetrics {

inline constexpr int64_t kPerfHistoryPage = 2048;
inline constexpr size_t kPerfHistoryPoints = 1024;
inline constexpr int64_t kPerfGapMs = 10'000;

struct PerfHistorySource {
  // Every stored sample of the current generation with a time in
  // [since, until], in the store's order; an error from `cb` ends the scan.
  std::function<Status(int64_t since, int64_t until, const std::function<Status(const PerfStoredSample&)>& cb)> scan;
  // The newest sample before `before_ms`.
  std::function<Result<std::optional<PerfStoredSample>>(int64_t before_ms)> sample_before;
  // The newest sample of `run` whose elapsed time (boot clock or run clock)
  // is at most `elapsed_ns`.
  std::function<Result<std::optional<PerfStoredSample>>(const std::string& run, int64_t elapsed_ns, bool boot)>
      run_sample_before_elapsed;
  // Optional, for long windows: every stored rollup of the current
  // generation whose wall-clock times overlap [since, until], in the
  // store's order; together they hold every sample of the range.
  std::function<Status(int64_t since, int64_t until, const std::function<Status(const PerfRollup&)>& cb)>
      scan_rollups;
  // The samples of one rollup, in the store's order.
  std::function<Status(const PerfRollup& r, const std::function<Status(const PerfStoredSample&)>& cb)>
      rollup_samples;
  // Optional: the samples of one rollup from its oldest on (or from its
  // newest back) until `more` answers false, so that a rollup cut by a
  // bucket edge costs only the samples on the far side of the edge.
  std::function<Status(const PerfRollup& r, bool newest_first, const std::function<bool(const PerfStoredSample&)>& more)>
      rollup_samples_from;
  // Optional: only the samples of [since, until] taken in a background
  // session (`gui_absent` with a session id), in the store's order.
  std::function<Status(int64_t since, int64_t until, const std::function<Status(const PerfStoredSample&)>& cb)>
      scan_background;
};

// The tracker's clocks at the build, and what it knows live.
struct PerfHistoryNow {
  std::string run_id;
  bool use_boot = false;
  int64_t boot_ns = 0;    // the boot clock now
  int64_t go_now_ns = 0;  // the run's monotonic time now
  int64_t skew_ms = 0;    // how far the wall clock moved against it in the run
  // The live processes a present-reaching answer carries even without a
  // stored entry in the window: the service and registered host processes.
  std::vector<PerfStoredEntry> live_hosts;
};

// Fills `out` (its window, interval and generation time already set) for
// [since, until]; `include_current` for an answer that reaches the present.
// A window whose buckets span several minutes reads the source's rollups
// where one lies inside a bucket, and the samples of the rest. With
// `rollup_samples_from`, buckets down to half a rollup's span read them
// too: a rollup cut by a bucket edge goes whole into the bucket holding
// most of it and the samples beyond that bucket's edges are moved out of
// it one by one (the sums are integers, so the answer is exactly the one
// built from the samples).
// "unavailable" "performance history is unavailable" when the store fails.
Status BuildPerfHistory(const PerfHistorySource& src, const PerfHistoryNow& now, int64_t since, int64_t until,
                        std::string_view filter, bool include_current, PerfResult& out);

// The background sessions of [since, until] rebuilt from the stored
// samples taken while the main window was gone: one window per record of
// `stored` (the session records overlapping the range, newest start
// first) that has counted samples, at most `limit` (100 when 0 or less),
// and a summary over every such sample of the range. A store error passes
// through.
inline constexpr int kBackgroundHistoryLimit = 100;
Result<BackgroundPerfHistory> BuildBackgroundHistory(const PerfHistorySource& src,
                                                     const std::vector<PerfSessionRecord>& stored, int64_t since,
                                                     int64_t until, int limit);

}  // namespace kivo::procmetrics
