/*
 * Turns benchmark samples into quantiles and prints them as JSON lines. The public quantile
 * functions sort their own copy of the samples before interpolating, and the printers put their
 * fields between Head, which leaves the object open, and Tail, which closes and flushes it.
 */
#include "internal/benchstat/stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace kivo::benchstat {

namespace {

// Both quantiles from one sort.
double SortedPercentile(const std::vector<double>& sorted, double p) {
  // Needed before the subtraction below, since size() - 1 would wrap around on an empty vector.
  if (sorted.empty()) return 0;
  // A fractional index: for 1, 2, 3, 4 and p 0.5, h is 1.5, so the result lies halfway between 2
  // and 3, at 2.5.
  const double h = std::clamp(p, 0.0, 1.0) * static_cast<double>(sorted.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(h));
  // At p = 1, lo is already the last index, so hi must be held there.
  const size_t hi = std::min(lo + 1, sorted.size() - 1);
  return sorted[lo] + (h - static_cast<double>(lo)) * (sorted[hi] - sorted[lo]);
}

void Head(std::string_view name, int64_t items) {
  // The precision bounds the read, because a string_view need not end in a null byte.
  std::printf("{\"name\": \"%.*s\", \"items\": %lld", static_cast<int>(name.size()), name.data(),
              static_cast<long long>(items));
}

void Tail() {
  std::printf("}\n");
  std::fflush(stdout);
}

}  // namespace

std::optional<int> IntOption(int argc, char** argv, std::string_view program, std::string_view option, int fallback,
                             int min) {
  int value = fallback;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == option && i + 1 < argc) {
      // The increment also skips the number. If the option is repeated the last one wins, and text
      // that is no number counts as 0 before being raised to min; the fallback is not raised.
      value = std::max(min, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %.*s [%.*s N]\n", static_cast<int>(program.size()), program.data(),
                   static_cast<int>(option.size()), option.data());
      return std::nullopt;
    }
  }
  return value;
}

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double Percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  return SortedPercentile(samples, p);
}

Latency Summarize(std::vector<double> samples_ms) {
  std::sort(samples_ms.begin(), samples_ms.end());
  return Latency{SortedPercentile(samples_ms, 0.5), SortedPercentile(samples_ms, 0.99)};
}

void PrintLatency(std::string_view name, int64_t items, const Latency& latency) {
  Head(name, items);
  std::printf(", \"median_ms\": %.6g, \"p99_ms\": %.6g", latency.median_ms, latency.p99_ms);
  Tail();
}

void PrintRate(std::string_view name, int64_t items, double per_second) {
  PrintValue(name, items, "per_second", per_second, 1);
}

void PrintValue(std::string_view name, int64_t items, std::string_view key, double value, int decimals) {
  Head(name, items);
  std::printf(", \"%.*s\": %.*f", static_cast<int>(key.size()), key.data(), decimals, value);
  Tail();
}

}  // namespace kivo::benchstat
