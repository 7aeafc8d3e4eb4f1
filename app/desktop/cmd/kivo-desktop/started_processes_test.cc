// The process tests' record of what they started: a pid counts as its
// process only while that process runs, so the clean-up never kills, and
// the checks that things end never wait on, a later process that the
// kernel gave the same number.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "app/desktop/cmd/kivo-desktop/desktop_process_testutil_test.h"

namespace kivo::desktop::processtest {
namespace {

TEST(StartedProcesses, APidReadsAsItsProcessOnlyWhileThatProcessRuns) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_GT(StartTicks(child), 0u);
  EXPECT_GE(StartTicks(child), StartTicks(::getpid())) << "a child starts after its parent";

  StartedProcesses started;
  started.push_back(child);
  started.push_back(0);  // a probe that named no process
  std::vector<pid_t> seen(started.begin(), started.end());
  EXPECT_EQ(seen, (std::vector<pid_t>{child, 0}));

  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // Reaped: the number is free for anyone's next process.
  seen.assign(started.begin(), started.end());
  EXPECT_EQ(seen, (std::vector<pid_t>{0, 0}));
  EXPECT_EQ(StartTicks(child), 0u);

  started.clear();
  EXPECT_EQ(started.begin(), started.end());
}

}  // namespace
}  // namespace kivo::desktop::processtest
