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

#include <chrono>
#include <cstdint>
#include <optional>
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

// Runs `fn` `reps` times and summarises how long each run took.
template <typename F>
Latency Measure(int reps, F&& fn) {
  std::vector<double> ms;
  ms.reserve(reps > 0 ? static_cast<size_t>(reps) : 0);
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return Summarize(std::move(ms));
}

// The calling thread's CPU time in milliseconds (CLOCK_THREAD_CPUTIME_ID):
// what a frame or a call cost on its own thread, without the time other
// processes held the core, on a machine that is often loaded.
double ThreadCpuMs();

// A benchmark's one whole-number option: N of `option N` (`--rounds 40`),
// raised to `min`, or `fallback` when it is not given. Any other argument
// (or the option without its number) prints "usage: <program> [<option>
// N]" on stderr and gives nullopt, for the program to exit 2.
std::optional<int> IntOption(int argc, char** argv, std::string_view program, std::string_view option, int fallback,
                             int min);

void PrintLatency(std::string_view name, int64_t items, const Latency& latency);
void PrintRate(std::string_view name, int64_t items, double per_second);
// {"name": name, "items": items, key: value} with `decimals` decimals.
void PrintValue(std::string_view name, int64_t items, std::string_view key, double value, int decimals);

}  // namespace kivo::benchstat
