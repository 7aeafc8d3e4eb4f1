#include "app/service/internal/host/memory_release.h"

#include <malloc.h>
#include <stddef.h>
#include <time.h>

#include "internal/procmetrics/own_code.h"

// jemalloc's control call. Only a program that links jemalloc defines it;
// the weak reference is null in every other one, which keeps glibc's
// allocator.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) __attribute__((weak));

namespace kivo::host {
namespace {

// jemalloc's MALLCTL_ARENAS_ALL: the arena index that names them all.
constexpr const char* kPurgeAllArenas = "arena.4096.purge";

std::chrono::nanoseconds ProcessCpuTime() {
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

bool BurstEnd::Tick(std::chrono::nanoseconds cpu) {
  const std::optional<std::chrono::nanoseconds> last = last_;
  last_ = cpu;
  if (!last) return false;
  if (cpu - *last > busy_cpu_) {
    busy_ = true;
    return false;
  }
  const bool ended = busy_;
  busy_ = false;
  return ended;
}

void RunMemoryRelease(const runtime::Context& ctx, const std::function<void()>& release) {
  BurstEnd burst;
  (void)burst.Tick(ProcessCpuTime());
  while (!ctx.WaitFor(kMemoryReleasePeriod)) {
    if (!burst.Tick(ProcessCpuTime())) continue;
    release();
    ReleaseFreeHeap();
    (void)procmetrics::ReclaimOwnCodePages();
  }
}

void ReleaseAfterStart(const runtime::Context& ctx) {
  BurstEnd start(kStartQuietCpu, /*busy=*/true);
  (void)start.Tick(ProcessCpuTime());
  while (!ctx.WaitFor(kStartQuietPeriod)) {
    if (!start.Tick(ProcessCpuTime())) continue;
    ReleaseFreeHeap();
    (void)procmetrics::ReclaimOwnCodePages();
    return;
  }
}

void ReleaseFreeHeap() {
  if (mallctl == nullptr) {
    ::malloc_trim(0);
    return;
  }
  // The calling thread's cache first, so what it holds is free in its
  // arena when the arenas are purged. Other threads' caches stay theirs
  // (jemalloc has no call that flushes them) and shrink as they run.
  (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  (void)mallctl(kPurgeAllArenas, nullptr, nullptr, nullptr, 0);
}

}  // namespace kivo::host
