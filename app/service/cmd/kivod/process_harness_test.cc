// The process tests' harness: a kivod it started never outlives the test
// program, even one that ends without running a destructor.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/service/cmd/kivod/process_testutil_test.h"

namespace kivo::kivod::testing {
namespace {

using namespace std::chrono_literals;

// Set only for the program the test below starts: where it writes the pid
// of its kivod.
constexpr const char* kPidFileEnv = "KIVOD_HARNESS_PID_FILE";

// Whether `pid` is a process that has not ended (a zombie has).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Runs only inside the program the next test starts: a kivod that serves,
// then an abort as a fatal sanitizer report or a failed check ends a test
// program, with no destructor run.
TEST(ProcessHarness, DISABLED_AbortsWhileItsKivodServes) {
  const char* pid_file = std::getenv(kPidFileEnv);
  if (pid_file == nullptr) GTEST_SKIP() << "started by AKivodDiesWithATestProgramThatAborts";
  const rlimit no_core{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &no_core);
  fsutil::testing::TestDir home;
  Kivod k(home, {}, {{"KIVO_RENDEZVOUS_URL", "http://127.0.0.1:9"}});
  if (!WaitForFile(home / ".config/kivo/kivo.sock")) ::_exit(3);
  std::ofstream(pid_file) << k.pid() << std::flush;
  std::abort();
}

TEST(ProcessHarness, AKivodDiesWithATestProgramThatAborts) {
  fsutil::testing::TestDir dir;
  const std::string pid_file = dir / "kivod.pid";
  // The aborting program's own temporary directories land in ours.
  std::vector<std::string> env_s{std::string(kPidFileEnv) + "=" + pid_file, "TMPDIR=" + dir.path(),
                                 "ASAN_OPTIONS=detect_leaks=0"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv = *e;
    if (!kv.starts_with("TMPDIR=") && !kv.starts_with("ASAN_OPTIONS=")) env_s.emplace_back(kv);
  }
  std::vector<char*> envp;
  for (std::string& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=ProcessHarness.DISABLED_AbortsWhileItsKivodServes",
              disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "harness.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "harness.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t harness = -1;
  ASSERT_EQ(posix_spawn(&harness, argv[0], &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ASSERT_TRUE(base::testing::WaitUntil([&] { return ::waitpid(harness, &status, WNOHANG) == harness; }, 120s));
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
      << fsutil::testing::ReadFile(dir / "harness.out") << fsutil::testing::ReadFile(dir / "harness.err");
  const pid_t kivod = std::atoi(fsutil::testing::ReadFile(pid_file).c_str());
  ASSERT_GT(kivod, 0);
  const bool ended = base::testing::WaitUntil([&] { return !Alive(kivod); }, 30s);
  if (!ended) ::kill(kivod, SIGKILL);  // not left behind by this test either
  EXPECT_TRUE(ended) << "kivod " << kivod << " outlived the program that started it";
}

}  // namespace
}  // namespace kivo::kivod::testing
