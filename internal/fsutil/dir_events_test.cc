#include "internal/fsutil/dir_events.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::fsutil {
namespace {

using Got = DirEvents::Got;

void Touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

// Waits (bounded) until something other than a timeout comes.
Got Next(DirEvents& ev, std::string_view name) {
  Got got = Got::kTimeout;
  for (int i = 0; i < 100 && got == Got::kTimeout; i++) got = ev.Wait(name, 20);
  return got;
}

TEST(DirEventsTest, MatchesTheNameAnyNameOrNothing) {
  testing::TestDir dir;
  auto ev = DirEvents::Open();
  ASSERT_TRUE(ev);
  ASSERT_TRUE((*ev)->Add(dir.path(), IN_CREATE | IN_CLOSE_WRITE));
  EXPECT_EQ((*ev)->Wait("a", 0), Got::kTimeout);
  Touch(dir.path() + "/b");
  EXPECT_EQ(Next(**ev, "a"), Got::kOther) << "another name is not a match";
  Touch(dir.path() + "/a");
  EXPECT_EQ(Next(**ev, "a"), Got::kMatch);
  Touch(dir.path() + "/c");
  EXPECT_EQ(Next(**ev, ""), Got::kMatch) << "an empty name matches every event";
  (*ev)->Wake();
  EXPECT_EQ((*ev)->Wait("a"), Got::kWoken);
  EXPECT_EQ((*ev)->Wait("a"), Got::kWoken) << "a wake lasts";
}

TEST(DirEventsTest, AMissingDirectoryFailsWithTheReason) {
  testing::TestDir dir;
  auto ev = DirEvents::Open();
  ASSERT_TRUE(ev);
  auto st = (*ev)->Add(dir.path() + "/gone", IN_CREATE);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "No such file or directory");
}

// The inotify instances this process holds open.
int InotifyInstances() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (const dirent* e = ::readdir(d)) {
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target) == "anon_inode:inotify") ++n;
  }
  ::closedir(d);
  return n;
}

// Threads of this process still closing a destroyed instance's descriptor.
int ClosesUnderWay() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (const dirent* e = ::readdir(d)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "inotify-close") ++n;
  }
  ::closedir(d);
  return n;
}

// Destroying an instance does not wait for the kernel to retire it, yet
// its descriptor is still closed: none is left behind however many come
// and go.
TEST(DirEventsTest, DestroyedInstancesLeaveNoDescriptorBehind) {
  testing::TestDir dir;
  // An earlier test's instance may still be closing: counted now, its
  // descriptor would be missing from the count at the end.
  ASSERT_TRUE(base::testing::WaitUntil([] { return ClosesUnderWay() == 0; }, std::chrono::seconds(30)));
  const int before = InotifyInstances();
  ASSERT_GE(before, 0);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<DirEvents>> all;
    for (int i = 0; i < 8; ++i) {
      auto ev = DirEvents::Open();
      ASSERT_TRUE(ev);
      ASSERT_TRUE((*ev)->Add(dir.path(), IN_CREATE));
      Touch(dir.path() + "/f" + std::to_string(i));
      all.push_back(std::move(*ev));
    }
    all.clear();
  }
  EXPECT_TRUE(base::testing::WaitUntil([&] { return InotifyInstances() == before; }, std::chrono::seconds(30)))
      << InotifyInstances() - before << " inotify descriptors are still open";
}

}  // namespace
}  // namespace kivo::fsutil
