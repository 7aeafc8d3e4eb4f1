// Peer credentials over a real socket pair, and the own-program check
// against real child processes: a copy of a system program under one of
// our names passes, the same program under its own name, a replaced
// executable of ours, gone and impossible process ids behave as they must.
#include "internal/peerproc/peerproc.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include <gtest/gtest.h>

namespace kivo::peerproc {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOurs[] = {"kivo-desktop", "kivod"};

// A child running `exe` until the test ends.
struct Child {
  pid_t pid = -1;
  explicit Child(const std::string& exe) {
    pid = ::fork();
    if (pid == 0) {
      ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until the child runs `exe`, not our own forked image.
    for (int i = 0; i < 2000; i++) {
      auto e = ProcessExecutable(pid);
      if (e && e->find(fs::path(exe).filename().string()) != std::string::npos) break;
      ::usleep(1000);
    }
  }
  ~Child() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

std::string SleepBinary() {
  for (const char* p : {"/bin/sleep", "/usr/bin/sleep"}) {
    if (fs::exists(p)) return fs::canonical(p).string();
  }
  return "";
}

TEST(PeerProc, PeerCredentialsAreThisProcess) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto c = PeerCredentials(sv[0]);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->pid, ::getpid());
  EXPECT_EQ(c->uid, ::geteuid());
  ::close(sv[0]);
  ::close(sv[1]);
  EXPECT_FALSE(PeerCredentials(-1));
}

TEST(PeerProc, OnlyOurProgramsOfOurUserPass) {
  const std::string sleep = SleepBinary();
  if (sleep.empty()) GTEST_SKIP() << "no sleep program on this machine";
  const fs::path dir = fs::temp_directory_path() / ("peerproc_test." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path ours = dir / "kivo-desktop";
  fs::copy_file(sleep, ours, fs::copy_options::overwrite_existing);
  const fs::path replaced = dir / "kivod";
  fs::copy_file(sleep, replaced, fs::copy_options::overwrite_existing);
  {
    Child mine(ours.string());
    Child foreign(sleep);
    Child updated(replaced.string());
    // An update replaced the file under a running program: still ours.
    fs::remove(replaced);
    EXPECT_TRUE(CheckOwnProgram(mine.pid, kOurs));
    EXPECT_TRUE(CheckOwnProgram(updated.pid, kOurs));
    EXPECT_FALSE(CheckOwnProgram(foreign.pid, kOurs));
    EXPECT_FALSE(CheckOwnProgram(mine.pid, std::span<const std::string_view>{}));
  }
  // This test program is not one of ours; gone and impossible ids fail.
  EXPECT_FALSE(CheckOwnProgram(::getpid(), kOurs));
  for (pid_t bad : {0, -1, 0x3fffffff}) EXPECT_FALSE(CheckOwnProgram(bad, kOurs)) << bad;
  // A process of another user, whatever it runs, when pid 1 is one.
  if (auto u = ProcessUser(1); u && *u != ::geteuid()) {
    auto exe = ProcessExecutable(1);
    std::string name = exe ? fs::path(*exe).filename().string() : "";
    const std::string_view names[] = {name};
    EXPECT_FALSE(CheckOwnProgram(1, names));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kivo::peerproc
