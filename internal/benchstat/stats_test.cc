#include "internal/benchstat/stats.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <optional>
#include <thread>
#include <vector>

namespace kivo::benchstat {
namespace {

TEST(Percentile, InterpolatesBetweenNearestRanks) {
  struct Case {
    std::vector<double> samples;
    double p;
    double want;
  };
  const Case cases[] = {
      {{}, 0.5, 0},
      {{7}, 0.99, 7},
      {{3, 1, 2}, 0.5, 2},           // odd count: the middle sample
      {{4, 1, 3, 2}, 0.5, 2.5},      // even count: mean of the middle two
      {{1, 2, 3, 4, 5}, 0.0, 1},     // the ends are the extremes
      {{1, 2, 3, 4, 5}, 1.0, 5},
      {{1, 2, 3, 4, 5}, 0.25, 2},
      {{10, 20}, 0.99, 19.9},
      {{1, 2, 3}, 1.5, 3},           // p outside [0, 1] is clamped
      {{1, 2, 3}, -1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(Percentile(c.samples, c.p), c.want) << "p=" << c.p << " n=" << c.samples.size();
  }
}

TEST(Percentile, SummaryMatchesPercentile) {
  std::vector<double> v;
  for (int i = 0; i < 1000; ++i) v.push_back((i * 7919) % 1000 / 10.0);  // 0.0 .. 99.9, shuffled
  Latency l = Summarize(v);
  EXPECT_DOUBLE_EQ(l.median_ms, Percentile(v, 0.5));
  EXPECT_DOUBLE_EQ(l.p99_ms, Percentile(v, 0.99));
  EXPECT_NEAR(l.median_ms, 49.95, 1e-9);
  EXPECT_NEAR(l.p99_ms, 98.901, 1e-9);
}

TEST(Print, OneJsonObjectPerLine) {
  testing::internal::CaptureStdout();
  PrintLatency("list", 50, Latency{0.00162, 9.5});
  PrintRate("insert", 1000, 1553.26);
  PrintValue("ratio", 3, "ratio", 0.8156, 3);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "{\"name\": \"list\", \"items\": 50, \"median_ms\": 0.00162, \"p99_ms\": 9.5}\n"
            "{\"name\": \"insert\", \"items\": 1000, \"per_second\": 1553.3}\n"
            "{\"name\": \"ratio\", \"items\": 3, \"ratio\": 0.816}\n");
}

// The option's number, raised to the least; its absence gives the
// fallback; anything else is refused.
TEST(IntOption, ReadsTheOneOptionOrRefuses) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> want;
  } cases[] = {
      {{}, 20},
      {{"--rounds", "40"}, 40},
      {{"--rounds", "1"}, 3},
      {{"--rounds", "5", "--rounds", "7"}, 7},
      {{"--rounds"}, std::nullopt},
      {{"--seconds", "9"}, std::nullopt},
      {{"40"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::string> all{"bench"};
    all.insert(all.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    testing::internal::CaptureStderr();
    const std::optional<int> got = IntOption(static_cast<int>(argv.size()), argv.data(), "bench", "--rounds", 20, 3);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.args);
    EXPECT_EQ(err, c.want ? "" : "usage: bench [--rounds N]\n") << testing::PrintToString(c.args);
  }
}

// The clock is the calling thread's: a worker's spinning advances the
// worker's reading, while the thread that waits for it in join, spending
// no CPU, sees far less go by.
TEST(ThreadCpu, CountsOnlyTheCallingThreadsWork) {
  const double waiter0 = ThreadCpuMs();
  double spun = 0;
  std::thread worker([&] {
    const double t0 = ThreadCpuMs();
    while (ThreadCpuMs() - t0 < 50) {
    }
    spun = ThreadCpuMs() - t0;
  });
  worker.join();
  EXPECT_GE(spun, 50);
  EXPECT_LT(ThreadCpuMs() - waiter0, 25);
}

}  // namespace
}  // namespace kivo::benchstat
