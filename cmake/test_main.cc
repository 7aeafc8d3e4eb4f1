// The main of every test program: GoogleTest's own, with a time limit per
// test. A test that hangs would otherwise hold its program until CTest's
// limit for the whole program and, run with --gtest_brief, leave no word of
// which test it was. A test still running after the limit is named, every
// thread's stack is printed (when gdb is installed) and the program ends.
//
// KIVO_TEST_LIMIT_S sets the limit in seconds; 0 turns it off (for a test
// under a debugger).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned kDefaultLimitSeconds = 420;

// Written before the alarm is armed, read only by the alarm's handler.
char g_test[512];
char g_pid[24];

void Say(const char* s) { (void)!write(STDERR_FILENO, s, strlen(s)); }

// Only async-signal-safe calls: the program may be stuck anywhere.
void OnAlarm(int) {
  Say("\n*** ");
  Say(g_test);
  Say(" ran past the per-test time limit (KIVO_TEST_LIMIT_S) and is taken as hung; its threads:\n");
  const pid_t child = fork();
  if (child == 0) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    alarm(60);  // survives exec: gdb itself may not hang the program's end
    execlp("gdb", "gdb", "-nx", "-batch", "-p", g_pid, "-ex", "thread apply all bt 40", static_cast<char*>(nullptr));
    Say("(no stacks: gdb could not be started)\n");
    _exit(127);
  }
  if (child > 0) {
    int status = 0;
    (void)waitpid(child, &status, 0);
  }
  _exit(1);
}

class TimeLimit : public ::testing::EmptyTestEventListener {
 public:
  explicit TimeLimit(unsigned seconds) : seconds_(seconds) {}
  void OnTestStart(const ::testing::TestInfo& info) override {
    snprintf(g_test, sizeof g_test, "%s.%s", info.test_suite_name(), info.name());
    alarm(seconds_);
  }
  void OnTestEnd(const ::testing::TestInfo&) override { alarm(0); }

 private:
  unsigned seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  unsigned limit = kDefaultLimitSeconds;
  if (const char* v = std::getenv("KIVO_TEST_LIMIT_S"); v != nullptr && *v != '\0') {
    limit = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
  }
  if (limit > 0) {
    // Lets the stack dump's gdb attach where ptrace is limited to ancestors.
    (void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    snprintf(g_pid, sizeof g_pid, "%d", static_cast<int>(getpid()));
    struct sigaction sa {};
    sa.sa_handler = OnAlarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    ::testing::UnitTest::GetInstance()->listeners().Append(new TimeLimit(limit));
  }
  return RUN_ALL_TESTS();
}
