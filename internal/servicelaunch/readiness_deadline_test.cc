/*
 * Drives ReadinessDeadline with a fake clock and a real log file in a temporary directory, so each
 * wait is stepped to the exact edge of its limit without sleeping. One test feeds reports and lets
 * them stall, one leaves the log missing, and the last checks how the environment variable
 * overrides the default wait.
 */
#include "internal/servicelaunch/readiness_deadline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "internal/fsutil/test_dir.h"
#include "internal/runtime/context.h"

namespace kivo::servicelaunch {
namespace {
using namespace std::chrono_literals;
using fsutil::testing::TestDir;

// The pid in the prefix matches the 5 given to Follow, without which the follower would skip the
// line. The temporary stream closes at the end of the statement, so the line is in the file before
// the next Check.
void Report(const std::string& path, const RebuildProgress& p) {
  std::ofstream(path, std::ios::app | std::ios::binary) << "[pid=5 v=2.4.0] kivod: " << RebuildProgressText(p) << "\n";
}

// Each step forward starts the wait again; a report that is not a step
// (the same one again) does not; percents are told once each. The wait
// that then runs out names the rebuild's stall.
TEST(ReadinessDeadline, StepsRenewTheWaitAndAStallEndsIt) {
  TestDir d;
  const std::string log = d.path() + "/daemon.log";
  runtime::FakeClock clock;
  ReadinessDeadline deadline(clock, 30s);
  deadline.Follow(log, 0, 5);
  std::vector<int> told;
  auto note = [&](const RebuildProgress& p) { told.push_back(p.Percent()); };

  Report(log, {0, 400});
  EXPECT_TRUE(deadline.Check(note));
  clock.Advance(29s);
  EXPECT_TRUE(deadline.Check(note));
  Report(log, {1, 400});  // a step within the same percent
  EXPECT_TRUE(deadline.Check(note));
  clock.Advance(29s);
  EXPECT_TRUE(deadline.Check(note)) << "renewed 29 s ago";
  Report(log, {100, 400});
  EXPECT_TRUE(deadline.Check(note));
  clock.Advance(20s);
  Report(log, {100, 400});  // the same again: no step
  EXPECT_TRUE(deadline.Check(note));
  // 20 s + 9 s = 29 s since the step to 100; had the repeated report renewed the wait, the last
  // second below would not end it.
  clock.Advance(9s);
  EXPECT_TRUE(deadline.Check(note));
  // 1 of 400 is still 0 percent, so that step renewed the wait without being told.
  EXPECT_EQ(told, (std::vector<int>{0, 25}));
  clock.Advance(1s);
  auto over = deadline.Check(note);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "the search index rebuild made no progress for 30 s (at 25%)");
}

TEST(ReadinessDeadline, SilenceEndsTheWaitAsADeadline) {
  TestDir d;
  runtime::FakeClock clock;
  ReadinessDeadline deadline(clock, 2s);
  deadline.Follow(d.path() + "/daemon.log", 0);
  clock.Advance(1999ms);
  EXPECT_TRUE(deadline.Check());
  // The wait is over at exactly 2 s, since Check needs the clock to be strictly before the
  // deadline.
  clock.Advance(1ms);
  auto over = deadline.Check();
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(runtime::kDeadlineExceeded)) << over.error().Text();
  EXPECT_EQ(deadline.seen(), std::nullopt);
}

TEST(ReadinessWait, ATestSettingShortensIt) {
  struct Case {
    const char* value;
    runtime::Duration want;
  };
  for (const Case& c :
       {Case{nullptr, 30s}, Case{"", 30s}, Case{"1500", 1500ms}, Case{"0", 30s}, Case{"-5", 30s}, Case{"12x", 30s}}) {
    if (c.value == nullptr) {
      ::unsetenv("KIVO_TEST_READY_WAIT_MS");
    } else {
      ::setenv("KIVO_TEST_READY_WAIT_MS", c.value, 1);
    }
    EXPECT_EQ(ReadinessWait(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("KIVO_TEST_READY_WAIT_MS");
  EXPECT_EQ(ReadinessWait(5s), 5s);
}

}  // namespace
}  // namespace kivo::servicelaunch
