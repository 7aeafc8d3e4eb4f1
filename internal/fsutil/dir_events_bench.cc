// How long the owner of a directory watch waits when it lets the watch go,
// beside its floor. Prints one JSON object per line:
//   fsutil.dir_events_destroy      destroying a DirEvents with two watches,
//                                  as a stopping service's watch threads do
//                                  on their way out (median, p99);
//   fsutil.floor_inotify_close     the same instance shape closed on the
//                                  calling thread, as it was closed before:
//                                  the close waits until the kernel has
//                                  retired the instance's marks.
// The two alternate, so a machine that gets busier moves both.
// Usage: dir_events_bench [rounds] (default 100)
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/benchstat/stats.h"
#include "internal/fsutil/dir_events.h"
#include "internal/fsutil/test_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  kivo::fsutil::testing::TestDir dir;
  const std::string sub = dir.path() + "/sub";
  if (::mkdir(sub.c_str(), 0700) != 0) return 1;
  std::vector<double> destroy, floor;
  for (int i = 0; i < rounds; ++i) {
    auto ev = kivo::fsutil::DirEvents::Open();
    if (!ev || !(*ev)->Add(dir.path(), IN_CREATE | IN_MOVED_TO) || !(*ev)->Add(sub, IN_CLOSE_WRITE)) return 1;
    auto t0 = Clock::now();
    ev->reset();
    destroy.push_back(Ms(Clock::now() - t0));

    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0 || ::inotify_add_watch(fd, dir.path().c_str(), IN_CREATE | IN_MOVED_TO) < 0 ||
        ::inotify_add_watch(fd, sub.c_str(), IN_CLOSE_WRITE) < 0) {
      return 1;
    }
    t0 = Clock::now();
    ::close(fd);
    floor.push_back(Ms(Clock::now() - t0));
  }
  kivo::benchstat::PrintLatency("fsutil.dir_events_destroy", rounds, kivo::benchstat::Summarize(destroy));
  kivo::benchstat::PrintLatency("fsutil.floor_inotify_close", rounds, kivo::benchstat::Summarize(floor));
  return 0;
}
