// The display allocator that every display test starts its server through:
// processes competing for the same numbers each get numbers of their own,
// and a server counts as up only when it is the one that was started.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/displaytest/x11_testutil_test.h"

namespace kivo::displaytest {
namespace {

using namespace std::chrono_literals;

// Forked children that each report a list of numbers through a pipe and
// keep what they hold until the parent lets them go (closes `go`), so that
// every report is of numbers held at the same time. Reports() waits for
// every child's report.
class Children {
 public:
  // `work(report)` runs in each child and calls report(numbers) while it
  // holds them (-1 stands for a failure); report returns once the parent
  // lets the children go, and what work holds ends as work returns.
  template <class Work>
  Children(int count, Work work) {
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return;
    go_ = go[1];
    for (int c = 0; c < count; ++c) {
      int out[2];
      if (::pipe2(out, O_CLOEXEC) != 0) break;
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(out[0]);
        ::close(go[1]);
        work([&](const std::vector<int>& held) {
          std::string line;
          for (int n : held) line += std::to_string(n) + " ";
          line += "\n";
          (void)!::write(out[1], line.data(), line.size());
          ::close(out[1]);
          char b;
          (void)!::read(go[0], &b, 1);  // returns once the parent closes its end
        });
        ::_exit(0);
      }
      ::close(out[1]);
      pids_.push_back(pid);
      outs_.push_back(out[0]);
    }
    ::close(go[0]);
  }
  ~Children() {
    if (go_ >= 0) ::close(go_);
    for (int fd : outs_) ::close(fd);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  // Every child's numbers, one list per child.
  std::vector<std::vector<int>> Reports() {
    std::vector<std::vector<int>> all;
    for (int fd : outs_) {
      std::string text;
      char buf[256];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
      std::vector<int> nums;
      size_t pos = 0;
      while (pos < text.size()) {
        size_t used = 0;
        try {
          nums.push_back(std::stoi(text.substr(pos), &used));
        } catch (...) {
          break;
        }
        pos += used;
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
      }
      all.push_back(nums);
    }
    return all;
  }

 private:
  int go_ = -1;
  std::vector<pid_t> pids_;
  std::vector<int> outs_;
};

// All children start from the same number, the worst case for a collision.
constexpr int kFrom = DisplayNumber::kFirst + 123;

TEST(DisplayNumber, NumbersHeldAtOnceBySeveralProcessesAreAllDifferent) {
  DisplayNumber mine = DisplayNumber::Take(kFrom);
  ASSERT_TRUE(mine.held());
  Children children(4, [](auto report) {
    std::vector<DisplayNumber> held;
    std::vector<int> nums;
    for (int i = 0; i < 8; ++i) {
      held.push_back(DisplayNumber::Take(kFrom));
      nums.push_back(held.back().held() ? held.back().number() : -1);
    }
    report(nums);
  });
  std::set<int> seen = {mine.number()};
  size_t total = 1;
  for (const auto& report : children.Reports()) {
    ASSERT_EQ(report.size(), 8u);
    for (int n : report) {
      EXPECT_GE(n, DisplayNumber::kFirst);
      EXPECT_LT(n, DisplayNumber::kFirst + DisplayNumber::kCount);
      seen.insert(n);
      ++total;
    }
  }
  EXPECT_EQ(seen.size(), total) << "a number was held twice at once";
}

TEST(DisplayNumber, AReleasedNumberCanBeTakenAgain) {
  DisplayNumber first = DisplayNumber::Take(kFrom);
  ASSERT_TRUE(first.held());
  const int n = first.number();
  DisplayNumber second = DisplayNumber::Take(n);
  ASSERT_TRUE(second.held());
  EXPECT_NE(second.number(), n) << "held by this very process, through another file";
  first.Release();
  DisplayNumber third = DisplayNumber::Take(n);
  EXPECT_EQ(third.number(), n);
}

class XvfbServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  }
};

TEST_F(XvfbServerTest, ServersStartedAtOnceBySeveralProcessesAreEachTheirOwn) {
  // Each child starts two servers from the same first number and reports
  // each server's number if that display's lock names its own server; the
  // servers stop as the child's work returns.
  Children children(3, [](auto report) {
    std::vector<std::unique_ptr<XvfbServer>> servers;
    std::vector<int> nums;
    for (int i = 0; i < 2; ++i) {
      servers.push_back(std::make_unique<XvfbServer>());
      const bool up = servers.back()->Start("64x64x24", kFrom);
      nums.push_back(up && XLockPid(servers.back()->number()) == servers.back()->pid()
                         ? servers.back()->number()
                         : -1);
    }
    report(nums);
  });
  std::set<int> seen;
  size_t total = 0;
  for (const auto& report : children.Reports()) {
    ASSERT_EQ(report.size(), 2u);
    for (int n : report) {
      EXPECT_NE(n, -1) << "a child's server did not come up as its own";
      seen.insert(n);
      ++total;
    }
  }
  EXPECT_EQ(seen.size(), total) << "two servers answered on one display";
}

TEST_F(XvfbServerTest, AServerThatLostItsNumberToAnotherIsNotTakenForIt) {
  XvfbServer winner;
  ASSERT_TRUE(winner.Start("64x64x24")) << winner.reason();
  // A second server on the same number, as a test that raced us would
  // start: it ends at once, while the winner's socket answers.
  const pid_t loser =
      Spawn({"Xvfb", winner.display(), "-nolisten", "tcp", "-noreset", "-screen", "0", "64x64x24"});
  ASSERT_GT(loser, 0);
  EXPECT_FALSE(WaitServing(loser, winner.number(), 60s));
  EXPECT_EQ(::kill(loser, 0), -1) << "the loser was left unreaped";
  EXPECT_TRUE(WaitServing(winner.pid(), winner.number(), 60s));
}

TEST_F(XvfbServerTest, RestartComesBackOnTheNumberItKeptWhileStopped) {
  XvfbServer x;
  ASSERT_TRUE(x.Start("64x64x24")) << x.reason();
  const int n = x.number();
  const pid_t before = x.pid();
  x.Stop();
  EXPECT_FALSE(x.ok());
  // Nobody else of ours can take the number meanwhile.
  DisplayNumber other = DisplayNumber::Take(n);
  EXPECT_NE(other.number(), n);
  ASSERT_TRUE(x.Restart());
  EXPECT_EQ(x.number(), n);
  EXPECT_NE(x.pid(), before);
  EXPECT_EQ(XLockPid(n), x.pid());
  EXPECT_TRUE(XSocketAnswers(n));
}

}  // namespace
}  // namespace kivo::displaytest
