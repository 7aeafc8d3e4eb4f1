// The process tests' record of what they started: a pid counts as its
// process only while that process runs, so the clean-up never kills, and
// the checks that things end never wait on, a later process that the
// kernel gave the same number.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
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

// A child's environment and file mask are put together in this process,
// before the fork: between fork and exec the child of a program with
// threads runs nothing that could wait on a lock another thread held.
// This program's own environment is left as it was.
TEST(StartChild, TheChildGetsThisProgramsEnvironmentWithTheChangesSaidBeforeTheFork) {
  fsutil::testing::TestDir dir;
  ::setenv("CHILDSETUP_KEPT", "kept", 1);
  ::setenv("CHILDSETUP_GONE", "gone", 1);
  ::setenv("CHILDSETUP_CHANGED", "old", 1);
  pid_t prepared_in = 0;
  const std::string out = dir / "child";
  const pid_t child = StartChild(
      "/bin/sh", {"-c", "env; umask"},
      [&](ChildSetup& env) {
        prepared_in = ::getpid();
        env.Set("CHILDSETUP_CHANGED", "new");
        env.Set("CHILDSETUP_NEW", "a=b");
        env.Unset("CHILDSETUP_GONE");
        env.Unset("CHILDSETUP_BACK");
        env.Set("CHILDSETUP_BACK", "set after its unset");
        env.Set("CHILDSETUP_UNSET_LAST", "x");
        env.Unset("CHILDSETUP_UNSET_LAST");
        env.Umask(027);
      },
      out, "/dev/null");
  ASSERT_GT(child, 0);
  EXPECT_EQ(WaitExit(child), 0);
  EXPECT_EQ(prepared_in, ::getpid()) << "the setup ran in the child";

  std::set<std::string> lines;
  std::string last;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    lines.insert(line);
    last = line;
  }
  for (const char* want : {"CHILDSETUP_KEPT=kept", "CHILDSETUP_CHANGED=new", "CHILDSETUP_NEW=a=b",
                           "CHILDSETUP_BACK=set after its unset"}) {
    EXPECT_TRUE(lines.contains(want)) << want;
  }
  for (const std::string& line : lines) {
    for (const char* gone : {"CHILDSETUP_GONE=", "CHILDSETUP_UNSET_LAST=", "CHILDSETUP_CHANGED=old"}) {
      EXPECT_FALSE(line.starts_with(gone)) << line;
    }
  }
  EXPECT_EQ(last, "0027");

  EXPECT_STREQ(std::getenv("CHILDSETUP_CHANGED"), "old");
  EXPECT_STREQ(std::getenv("CHILDSETUP_GONE"), "gone");
  EXPECT_EQ(std::getenv("CHILDSETUP_NEW"), nullptr);
  for (const char* v : {"CHILDSETUP_KEPT", "CHILDSETUP_GONE", "CHILDSETUP_CHANGED"}) ::unsetenv(v);
}

}  // namespace
}  // namespace kivo::desktop::processtest
