#include "internal/fsutil/dir_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/fsutil/test_dir.h"

namespace kivo::fsutil {
namespace {

using fsutil::testing::TestDir;
using namespace std::chrono_literals;

void Write(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// The kernel hands inotify events over asynchronously: wait (bounded) until
// the watch has armed its debounce timer, then a little longer so the rest
// of a burst is read too.
bool Armed(runtime::FakeClock& clock) {
  for (int i = 0; i < 500 && clock.PendingTimers() == 0; i++) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(30ms);
  return clock.PendingTimers() > 0;
}

// How often a thread of this process has gone to sleep and woken since it
// started: the watch thread sleeps in its wait, so each count is a wake-up.
long VoluntarySwitches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::atol(line.substr(line.find(':') + 1).c_str());
  }
  return -1;
}

class DirWatchTest : public ::testing::Test {
 protected:
  void Start(const std::string& path) {
    std::promise<void> placed;
    auto ready = placed.get_future();
    thread_ = std::thread([this, path, &placed] {
      tid_ = ::gettid();
      result_ = RunDirWatch(ctx_, DirWatch{path, 150ms, [this] { runs_++; }}, clock_, "test",
                            [&placed] { placed.set_value(); });
    });
    ready.wait();
  }
  void TearDown() override {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  TestDir dir_;
  runtime::FakeClock clock_;
  runtime::Context ctx_ = runtime::Context::Background();
  runtime::CancelFunc cancel_ = [] {};
  std::atomic<int> runs_{0};
  std::atomic<pid_t> tid_{0};
  Status result_ = Ok();
  std::thread thread_;

 public:
  DirWatchTest() {
    auto [c, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    ctx_ = c;
    cancel_ = cancel;
  }
};

TEST_F(DirWatchTest, ABurstOfWritesRunsTheActionOnceAfterTheQuietTime) {
  const std::string file = dir_.path() + "/watched.toml";
  Start(file);
  for (int i = 0; i < 5; i++) Write(file, fmt::format("v{}", i));
  ASSERT_TRUE(Armed(clock_));
  clock_.Advance(149ms);
  EXPECT_EQ(runs_.load(), 0) << "the action ran before the quiet time had passed";
  clock_.Advance(1ms);
  EXPECT_EQ(runs_.load(), 1);
  clock_.Advance(1s);
  EXPECT_EQ(runs_.load(), 1) << "one burst, one run";
}

TEST_F(DirWatchTest, ARenameIntoPlaceIsSeenAndOtherNamesAreNot) {
  const std::string file = dir_.path() + "/cloud-session.json";
  Start(file);
  // A temporary file beside it, written and left: not the watched name.
  const std::string tmp = dir_.path() + "/.cloud-session.json.tmp";
  Write(tmp, "{}");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  // Renamed over the watched name: that is a change of the file.
  ASSERT_EQ(std::rename(tmp.c_str(), file.c_str()), 0);
  ASSERT_TRUE(Armed(clock_));
  clock_.Advance(150ms);
  EXPECT_EQ(runs_.load(), 1);
  // Its removal is a change too.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_TRUE(Armed(clock_));
  clock_.Advance(150ms);
  EXPECT_EQ(runs_.load(), 2);
}

// The watched directory may be one where other files are written, created,
// removed and changed all the time (the profile's databases and logs): none
// of that may wake the watch, however the file it follows came to be.
TEST_F(DirWatchTest, OtherFilesOfTheDirectoryDoNotWakeTheWatch) {
  const std::string file = dir_.path() + "/config.toml";
  const std::string other = dir_.path() + "/store.db";
  struct Case {
    const char* name;
    std::function<void()> place;  // how the followed file came to be; empty: already there
  } cases[] = {
      {"written before the watch started", nullptr},
      {"renamed into place",
       [&] {
         Write(file + ".tmp", "b = 2");
         ASSERT_EQ(std::rename((file + ".tmp").c_str(), file.c_str()), 0);
       }},
      {"removed and created again",
       [&] {
         ASSERT_EQ(::unlink(file.c_str()), 0);
         Write(file, "c = 3");
       }},
  };
  Write(file, "a = 1");
  Start(file);
  int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.place) {
      c.place();
      ASSERT_TRUE(Armed(clock_));
      clock_.Advance(150ms);
      EXPECT_EQ(runs_.load(), ++runs) << "the followed file's own change was missed";
    }
    const long before = VoluntarySwitches(tid_.load());
    ASSERT_GE(before, 0);
    // One at a time, so each would be a wake-up of its own.
    for (int i = 0; i < 10; i++) {
      Write(other, "row " + std::to_string(i));
      Write(other + "-journal", "j");
      ASSERT_EQ(::unlink((other + "-journal").c_str()), 0);
      ASSERT_EQ(::chmod(other.c_str(), i % 2 ? 0600 : 0640), 0);
      std::this_thread::sleep_for(3ms);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(VoluntarySwitches(tid_.load()) - before, 1) << "the watch woke for other files";
    EXPECT_EQ(clock_.PendingTimers(), 0u);
    // The file followed on its new inode: a write in place is still seen.
    Write(file, "d = 4");
    ASSERT_TRUE(Armed(clock_));
    clock_.Advance(150ms);
    EXPECT_EQ(runs_.load(), ++runs) << "a write in place after the watch was set up again was missed";
  }
}

TEST_F(DirWatchTest, AFileMissingAtTheStartIsSeenOnceCreated) {
  const std::string file = dir_.path() + "/config.toml";
  Start(file);
  Write(file, "a = 1");
  ASSERT_TRUE(Armed(clock_));
  clock_.Advance(150ms);
  EXPECT_EQ(runs_.load(), 1);
  Write(file, "a = 2");
  ASSERT_TRUE(Armed(clock_));
  clock_.Advance(150ms);
  EXPECT_EQ(runs_.load(), 2);
  // Moved away: a change, and the name is awaited again.
  ASSERT_EQ(std::rename(file.c_str(), (file + ".bak").c_str()), 0);
  ASSERT_TRUE(Armed(clock_));
  clock_.Advance(150ms);
  EXPECT_EQ(runs_.load(), 3);
  Write(file + ".bak", "not followed any more");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "the file moved away is still followed";
}

TEST_F(DirWatchTest, EndsWithItsContextAndNoRunAfterwards) {
  const std::string file = dir_.path() + "/watched.toml";
  Start(file);
  Write(file, "x");
  ASSERT_TRUE(Armed(clock_));
  cancel_();
  thread_.join();
  EXPECT_TRUE(result_);
  clock_.Advance(1s);
  EXPECT_EQ(runs_.load(), 0) << "a pending run must not outlive the watch";
}

TEST(DirWatch, AMissingDirectoryFailsAtOnceAndStillAnnounces) {
  TestDir dir;
  runtime::FakeClock clock;
  bool announced = false;
  auto st = RunDirWatch(runtime::Context::Background(), DirWatch{dir.path() + "/gone/x.toml", 150ms, [] {}}, clock,
                        "config", [&] { announced = true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("config: watch: ", 0), 0u) << st.error().Text();
  EXPECT_TRUE(announced);
}

}  // namespace
}  // namespace kivo::fsutil
