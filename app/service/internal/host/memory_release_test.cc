#include "app/service/internal/host/memory_release.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace kivo::host {
namespace {

using std::chrono::milliseconds;

// Each row: the CPU time each period used, and whether the tick after it
// gives memory back.
TEST(BurstEnd, GivesBackOnceAtTheFirstQuietPeriodAfterBusyOnes) {
  const milliseconds busy = BurstEnd::kBusyCpu + milliseconds(1);
  const milliseconds quiet = BurstEnd::kBusyCpu;
  const struct {
    const char* name;
    std::vector<milliseconds> used;
    std::vector<bool> release;
  } cases[] = {
      {"idle", {quiet, milliseconds(0), quiet}, {false, false, false}},
      {"one burst", {busy, busy, quiet, quiet}, {false, false, true, false}},
      {"a steady load", {busy, busy, busy, busy}, {false, false, false, false}},
      {"two bursts", {busy, quiet, quiet, busy, quiet}, {false, true, false, false, true}},
      {"just at the bound", {quiet, busy, quiet}, {false, false, true}},
  };
  for (const auto& c : cases) {
    BurstEnd b;
    std::chrono::nanoseconds cpu{1'000'000'000};
    EXPECT_FALSE(b.Tick(cpu)) << c.name << ": the first reading only starts the count";
    for (size_t i = 0; i < c.used.size(); i++) {
      cpu += c.used[i];
      EXPECT_EQ(b.Tick(cpu), c.release[i]) << c.name << ", period " << i;
    }
  }
}

// An idle service looks less and less often, up to the idle period; a busy
// period, or the release that ends a burst, brings the short one back, so
// the release still comes at the first quiet period after the burst.
TEST(BurstEnd, AnIdleServiceReadsItsTimeLessOften) {
  using std::chrono::seconds;
  const milliseconds busy = BurstEnd::kBusyCpu + milliseconds(1);
  const struct {
    const char* name;
    std::vector<milliseconds> used;
    std::vector<seconds> waits;  // the wait after each period
  } cases[] = {
      {"idle", {milliseconds(0), milliseconds(2), milliseconds(0), milliseconds(0)},
       {seconds(10), seconds(20), seconds(20), seconds(20)}},
      {"a burst while idle", {milliseconds(0), milliseconds(0), busy, busy, milliseconds(0), milliseconds(0)},
       {seconds(10), seconds(20), seconds(5), seconds(5), seconds(5), seconds(10)}},
  };
  for (const auto& c : cases) {
    BurstEnd b;
    std::chrono::nanoseconds cpu{1'000'000'000};
    (void)b.Tick(cpu);
    seconds period = kMemoryReleasePeriod;
    for (size_t i = 0; i < c.used.size(); i++) {
      cpu += c.used[i];
      const bool ended = b.Tick(cpu);
      period = NextReleasePeriod(period, !ended && !b.busy());
      EXPECT_EQ(period, c.waits[i]) << c.name << ", period " << i;
    }
  }
}

// The start's leftovers go back at the first quiet period after it, and
// only once; a period busier than the start's bound (a first count of a
// common term) puts it off.
TEST(BurstEnd, TheStartGivesBackAtItsFirstQuietPeriod) {
  const milliseconds busy = kStartQuietCpu + milliseconds(1);
  const milliseconds quiet = kStartQuietCpu;
  const struct {
    const char* name;
    std::vector<milliseconds> used;
    std::vector<bool> release;
  } cases[] = {
      {"quiet at once", {quiet, quiet}, {true, false}},
      {"a request right after the start", {busy, busy, quiet}, {false, false, true}},
      {"busy by the general bound's measure", {BurstEnd::kBusyCpu, quiet}, {false, true}},
  };
  for (const auto& c : cases) {
    BurstEnd b(kStartQuietCpu, /*busy=*/true);
    std::chrono::nanoseconds cpu{1'000'000'000};
    EXPECT_FALSE(b.Tick(cpu)) << c.name << ": the first reading only starts the count";
    for (size_t i = 0; i < c.used.size(); i++) {
      cpu += c.used[i];
      EXPECT_EQ(b.Tick(cpu), c.release[i]) << c.name << ", period " << i;
    }
  }
}

// The resident kilobytes of this process's code mappings of libraries.
long LibraryCodeKb() {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool code = false;
  long kb = 0;
  while (std::getline(in, line)) {
    const size_t dash = line.find('-'), space = line.find(' ');
    if (dash != std::string::npos && dash < space && space + 3 < line.size()) {
      code = line[space + 3] == 'x' && line.find(".so") != std::string::npos;
    } else if (code && line.starts_with("Rss:")) {
      kb += std::atol(line.c_str() + 4);
    }
  }
  return kb;
}

// Nothing is dropped until the libraries loaded for good are known; then
// their code's pages go, and the code that runs next maps them again.
TEST(ReleaseFilePages, DropsTheCodeOfTheLibrariesLoadedAtTheStartOnly) {
  ASSERT_EQ(ReleaseFilePages(), 0u) << "no list of libraries taken yet";
  const long before = LibraryCodeKb();
  ASSERT_GT(before, 0);
  TakeLoadedLibraries();
  EXPECT_GT(ReleaseFilePages(), 0u);
  const long after = LibraryCodeKb();
  EXPECT_LT(after, before) << "library code still resident: " << after << " kB of " << before;
  EXPECT_GT(ReleaseFilePages(), 0u) << "and again after the code ran once more";
}

}  // namespace
}  // namespace kivo::host
