/*
 * Runs a polling loop on a thread started by the constructor, with cv_ as its sleep, so that the
 * destructor can set quit_, signal and join without sitting out the interval.
 */
#include "internal/luavm/memwatch.h"
#include "internal/base/thread_name.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace kivo::luavm {

MemoryWatcher::MemoryWatcher(const std::atomic<int32_t>* stop, uint64_t limit_bytes)
    : stop_(stop), limit_(limit_bytes) {
  task_ = std::thread([this] { base::NameThread("lua-memwatch"); Run(); });
}

MemoryWatcher::~MemoryWatcher() {
  {
    base::MutexLock l(mu_);
    quit_ = true;
  }
  cv_.SignalAll();
  task_.join();
}

uint64_t MemoryWatcher::HeapBytes() {
  // hblkhd adds the large blocks that malloc maps directly, which uordblks leaves out.
  struct mallinfo2 mi = mallinfo2();
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}

void MemoryWatcher::Run() {
  base::MutexLock l(mu_);
  while (!quit_ && stop_->load() == 0) {
    if (HeapBytes() >= limit_) {
      std::fputs("out of memory\n", stdout);
      std::fflush(stdout);
      // The heap may be past saving: leave without running destructors.
      _exit(3);
    }
    cv_.WaitFor(mu_, std::chrono::milliseconds(100));
  }
}

}  // namespace kivo::luavm
