// Figures of the benchmark programs: percentiles of latency samples and the
// JSON lines the programs print, so every benchmark reports a median or a
// p99 computed and written the same way.
//
// Output: one JSON object per line, {"name": ..., "items": N, ...} with
// "median_ms" and "p99_ms" (six significant digits), "per_second" (one
// decimal) or another named value; stdout is flushed after each line so a
// long run shows its figures as they come.
//
// Thread-safety: plain functions; printing from several threads interleaves
// whole lines only as stdio does.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kivo::benchstat {

// The p-quantile (0 <= p <= 1) of `samples`, interpolated linearly between
// the two nearest ranks (so the median of an even count is the mean of the
// middle two). 0 when there are no samples.
double Percentile(std::vector<double> samples, double p);

struct Latency {
  double median_ms = 0;
  double p99_ms = 0;
};

// The median and p99 of samples in milliseconds.
Latency Summarize(std::vector<double> samples_ms);

void PrintLatency(std::string_view name, int64_t items, const Latency& latency);
void PrintRate(std::string_view name, int64_t items, double per_second);
// {"name": name, "items": items, key: value} with `decimals` decimals.
void PrintValue(std::string_view name, int64_t items, std::string_view key, double value, int decimals);

}  // namespace kivo::benchstat
