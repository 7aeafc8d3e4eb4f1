#include "app/service/cmd/kivod/hang_watchdog.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <deque>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/mutex.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;

std::vector<std::string> Snapshots(const std::string& profile) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(profile + "/logs", ec))
    if (e.path().filename().string().starts_with("hang-")) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Drives the watchdog tick by tick: each Tick advances the fake clock by
// one interval once the watchdog has armed its timer, and waits until the
// tick's probe ran.
struct Harness {
  explicit Harness(std::string profile_dir, std::string dump = "stack of ", host::Diagnostics* logger = nullptr)
      : profile(std::move(profile_dir)) {
    WatchdogSeams s;
    s.clock = &clock;
    // "throw" throws as a client with no descriptor left did.
    s.status_probe = [this](const runtime::Context&) {
      base::MutexLock l(mu);
      std::string r = results.empty() ? "ok" : results.front();
      if (!results.empty()) results.pop_front();
      probes++;
      if (r == "throw") throw std::system_error(EMFILE, std::system_category(), "eventfd_select_interrupter");
      return r;
    };
    s.service_probe = [this](const runtime::Context&) {
      if (service_throws) throw std::system_error(EMFILE, std::system_category(), "eventfd_select_interrupter");
      return std::string("timeout");
    };
    s.capture = [this, dump](std::string& out, size_t limit) {
      out = dump;
      if (out.size() > limit) out.resize(limit);
      return 3;
    };
    wd = std::make_unique<HangWatchdog>(runtime::Context::Background(), profile, logger, std::move(s));
  }
  void Tick(const std::string& status) {
    {
      base::MutexLock l(mu);
      results.push_back(status);
    }
    int before = probes;
    while (clock.PendingTimers() == 0) std::this_thread::yield();
    clock.Advance(kWatchdogInterval);
    while (probes == before) std::this_thread::yield();
    // The snapshot is written after the probe; the next timer is armed only
    // after it, so waiting for the timer waits for the write.
    while (clock.PendingTimers() == 0) std::this_thread::yield();
  }
  runtime::FakeClock clock;
  std::string profile;
  base::Mutex mu;
  std::deque<std::string> results GUARDED_BY(mu);
  std::atomic<int> probes{0};
  std::atomic<bool> service_throws{false};
  std::unique_ptr<HangWatchdog> wd;
};

TEST(HangWatchdogTest, TwoConsecutiveFailuresWriteOneSnapshot) {
  TestDir dir;
  Harness h(dir.path());
  h.Tick("timeout");
  h.Tick("ok");
  EXPECT_TRUE(Snapshots(dir.path()).empty());
  h.Tick("error");
  EXPECT_TRUE(Snapshots(dir.path()).empty());
  h.Tick("timeout");
  auto snaps = Snapshots(dir.path());
  ASSERT_EQ(snaps.size(), 1u);
  std::string text = fsutil::testing::ReadFile(snaps[0]);
  EXPECT_TRUE(text.starts_with("time=2023-11-14T22:")) << text;
  EXPECT_NE(text.find("\nservice=kivod version=2.4.0 build="), std::string::npos);
  EXPECT_NE(text.find(" os=linux arch=amd64\ntasks=3\nservice_probe=timeout\nstatus_probe=timeout\n---\nstack of "),
            std::string::npos)
      << text;
  EXPECT_EQ(fsutil::testing::ModeOf(snaps[0]), 0600u);
}

TEST(HangWatchdogTest, TheHangEventIsOnDiskBeforeTheWatchdogGoesOn) {
  TestDir dir;
  // The logger keeps the real clock: its hourly pruning must not count
  // among the harness's timers.
  host::Diagnostics logger({}, {}, {}, false, nullptr);
  logger.OpenLocalLog(dir.path());
  Harness h(dir.path(), "stack of ", &logger);
  h.Tick("timeout");
  h.Tick("error");
  ASSERT_EQ(Snapshots(dir.path()).size(), 1u);
  // Read while the logger is still open: the line was flushed, not left in
  // the writer's queue.
  std::vector<nlohmann::ordered_json> events;
  for (const auto& e : std::filesystem::directory_iterator(dir / "logs")) {
    if (!e.path().filename().string().starts_with("segment-")) continue;
    std::istringstream in(fsutil::testing::ReadFile(e.path().string()));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::ordered_json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("msg", "") == "service.hang_detected") events.push_back(j);
    }
  }
  ASSERT_EQ(events.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = events[0].begin(); it != events[0].end(); ++it) keys.push_back(it.key());
  // The record filter writes the members in key order.
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "msg", "service_probe", "status_probe", "task_count", "time"}));
  EXPECT_EQ(events[0]["level"], "WARN");
  EXPECT_EQ(events[0]["service_probe"], "timeout");
  EXPECT_EQ(events[0]["status_probe"], "error");
  EXPECT_EQ(events[0]["task_count"], "3");
  h.wd.reset();
}

// A probe that throws (its client could not get a descriptor) is a failed
// probe: the watchdog counts it, writes its snapshot and goes on probing.
TEST(HangWatchdogTest, AProbeThatThrowsIsAFailedProbe) {
  TestDir dir;
  Harness h(dir.path());
  h.service_throws = true;
  h.Tick("throw");
  h.Tick("throw");
  auto snaps = Snapshots(dir.path());
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_NE(fsutil::testing::ReadFile(snaps[0]).find("\nservice_probe=error\nstatus_probe=error\n"), std::string::npos);
  h.Tick("ok");
  h.Tick("throw");
  EXPECT_EQ(h.probes, 4) << "the watchdog still probes";
}

TEST(HangWatchdogTest, AServiceHungForFortyMinutesWritesThreeSnapshotsAndKeepsFour) {
  TestDir dir;
  // Two older snapshots from an earlier run.
  std::filesystem::create_directories(dir / "logs");
  fsutil::testing::WriteFile(dir / "logs/hang-1000000000000000000.txt", "old");
  fsutil::testing::WriteFile(dir / "logs/hang-1000000000000000001.txt", "old");
  Harness h(dir.path());
  for (int i = 0; i < 80; i++) h.Tick("timeout");  // 40 minutes of 30 s ticks
  auto snaps = Snapshots(dir.path());
  // Snapshots at ticks 2, 32 and 62 (15 minutes apart), with the two old
  // ones: five, of which the oldest is pruned.
  ASSERT_EQ(snaps.size(), 4u);
  EXPECT_EQ(std::filesystem::path(snaps[0]).filename(), "hang-1000000000000000001.txt");
}

TEST(HangWatchdogTest, PathsAreMaskedAndTheFileIsCutAtTheLimit) {
  EXPECT_EQ(SanitizeHangStack("/home/u/.config/kivo/", "/home/u", "a /home/u/.config/kivo/x /home/u/y"),
            "a <profile>/x <home>/y");
  TestDir dir;
  Harness h(dir.path(), std::string(2 * 1024 * 1024, 'z'));
  h.Tick("error");
  h.Tick("error");
  auto snaps = Snapshots(dir.path());
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(snaps[0]), kHangSnapshotLimit);
}

TEST(HangWatchdogTest, CaptureGivesEveryThreadItsStackOrSaysItDidNotAnswer) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<pid_t> waiting{0}, deaf{0};
  std::thread a([&] {
    ::pthread_setname_np(::pthread_self(), "stack-probe");
    waiting = static_cast<pid_t>(::syscall(SYS_gettid));
    released.wait();
  });
  std::thread b([&] {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);  // never answers
    deaf = static_cast<pid_t>(::syscall(SYS_gettid));
    released.wait();
  });
  while (waiting == 0 || deaf == 0) std::this_thread::yield();
  std::string dump;
  int n = CaptureTasks(dump, 512 * 1024);
  std::string small;
  int again = CaptureTasks(small, 100);
  release.set_value();
  a.join();
  b.join();

  int headers = 0;
  for (size_t at = dump.find("thread "); at != std::string::npos; at = dump.find("\nthread ", at + 1)) ++headers;
  EXPECT_EQ(headers, n);
  EXPECT_GE(n, 3);
  auto section = [&](pid_t tid) {
    const size_t from = dump.find("thread " + std::to_string(tid) + " ");
    if (from == std::string::npos) return std::string();
    const size_t to = dump.find("\nthread ", from);
    return dump.substr(from, to == std::string::npos ? std::string::npos : to - from);
  };
  const std::string probe = section(waiting);
  EXPECT_NE(probe.find("name=stack-probe"), std::string::npos) << dump;
  EXPECT_NE(probe.find("\n  #0 "), std::string::npos) << probe;
  EXPECT_NE(probe.find("libc.so"), std::string::npos) << probe;  // it waits inside the C library
  EXPECT_NE(section(deaf).find("(no stack: the thread did not answer)"), std::string::npos) << dump;
  EXPECT_EQ(again, n);
  EXPECT_LE(small.size(), 100u);
}

}  // namespace
}  // namespace kivo::kivod
