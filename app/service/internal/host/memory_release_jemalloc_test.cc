// ReleaseFreeHeap in a program on jemalloc, as kivod is: what threads freed
// in arenas of their own goes back to the system at the call, while those
// threads live on idle. This program turns jemalloc's own decay off, so
// nothing but the call returns a page and the counts are exact.
#include <jemalloc/jemalloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "app/service/internal/host/memory_release.h"

const char* malloc_conf = "dirty_decay_ms:-1,muzzy_decay_ms:-1";

namespace kivo::host {
namespace {

// The counts of all arenas together (4096: MALLCTL_ARENAS_ALL).
static_assert(MALLCTL_ARENAS_ALL == 4096);
constexpr const char* kDirtyPages = "stats.arenas.4096.pdirty";
constexpr const char* kMuzzyPages = "stats.arenas.4096.pmuzzy";

// Pages of all arenas in one state; the name is a literal, so reading it
// allocates nothing that would change the count.
size_t ArenaPages(const char* name) {
  uint64_t epoch = 1;
  size_t epoch_len = sizeof epoch;
  EXPECT_EQ(mallctl("epoch", &epoch, &epoch_len, &epoch, epoch_len), 0);
  size_t pages = 0;
  size_t len = sizeof pages;
  EXPECT_EQ(mallctl(name, &pages, &len, nullptr, 0), 0) << name;
  return pages;
}

// Small blocks (from the arena's slabs) and large ones (extents of their
// own), written to so their pages are resident, then freed.
void AllocateAndFree(size_t total, size_t each) {
  std::vector<void*> blocks;
  for (size_t n = 0; n < total; n += each) {
    void* p = std::malloc(each);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, each);
    blocks.push_back(p);
  }
  for (void* p : blocks) std::free(p);
}

TEST(ReleaseFreeHeap, PurgesTheArenasOfThreadsThatHaveGoneQuiet) {
  const char* version = nullptr;
  size_t len = sizeof version;
  ASSERT_EQ(mallctl("version", &version, &len, nullptr, 0), 0) << "this program must run on jemalloc";

  ReleaseFreeHeap();
  ASSERT_EQ(ArenaPages(kDirtyPages), 0u);

  // Each thread gets an arena of its own and stays, idle, until the end:
  // jemalloc purges an arena when its last thread ends, but not one whose
  // threads are alive and quiet, as a service's pool threads are.
  constexpr int kThreads = 8;
  constexpr size_t kEach = 8 << 20;
  std::mutex mu;
  std::condition_variable cv;
  int freed = 0;
  bool done = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      AllocateAndFree(kEach, 512);
      AllocateAndFree(kEach, 1 << 20);
      std::unique_lock l(mu);
      freed++;
      cv.notify_all();
      cv.wait(l, [&] { return done; });
    });
  }
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return freed == kThreads; });
  }
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_GE(ArenaPages(kDirtyPages), kThreads * kEach / page)
      << "the freed blocks should be held as dirty pages until released";

  ReleaseFreeHeap();
  EXPECT_EQ(ArenaPages(kDirtyPages), 0u);
  EXPECT_EQ(ArenaPages(kMuzzyPages), 0u);

  {
    std::lock_guard l(mu);
    done = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kivo::host
