#include "app/service/internal/host/memory_release.h"

#include <malloc.h>
#include <stddef.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/procmetrics/file_pages.h"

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

// The libraries mapped once the start is over: loaded for good, their
// relocations written. Set once by ReleaseAfterStart, read by each release.
struct Loaded {
  base::Mutex mu;
  bool taken GUARDED_BY(mu) = false;
  std::string exe GUARDED_BY(mu);
  std::vector<std::string> libraries GUARDED_BY(mu);
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

std::string ReadSelfMaps() {
  std::ifstream in("/proc/self/maps");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

void TakeLoadedLibraries() {
  Loaded& l = loaded();
  std::vector<std::string> libraries = procmetrics::MappedLibraries(ReadSelfMaps());
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  base::MutexLock lock(l.mu);
  l.libraries = std::move(libraries);
  l.exe = std::move(exe);
  l.taken = true;
}

size_t ReleaseFilePages() {
  Loaded& l = loaded();
  std::string exe;
  std::vector<std::string> libraries;
  {
    base::MutexLock lock(l.mu);
    // Before the start's list is taken, nothing: a library mapped then may
    // still be having its relocations written.
    if (!l.taken) return 0;
    exe = l.exe;
    libraries = l.libraries;
  }
  // Only the program and the libraries of the start's list: they stay
  // mapped, so no other thread unmaps a range while its pages are dropped.
  // A library loaded later (a plug-in's) is left as it is.
  const procmetrics::DroppedPages r = procmetrics::DropCleanFilePages([&](std::string_view path) {
    return (!exe.empty() && path == exe) || std::find(libraries.begin(), libraries.end(), path) != libraries.end();
  });
  return r.bytes;
}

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

std::chrono::seconds NextReleasePeriod(std::chrono::seconds period, bool quiet) {
  if (!quiet) return kMemoryReleasePeriod;
  return std::min(period * 2, kMemoryReleaseIdlePeriod);
}

void RunMemoryRelease(const runtime::Context& ctx, const std::function<void()>& release) {
  BurstEnd burst;
  (void)burst.Tick(ProcessCpuTime());
  std::chrono::seconds period = kMemoryReleasePeriod;
  while (!ctx.WaitFor(period)) {
    const bool ended = burst.Tick(ProcessCpuTime());
    period = NextReleasePeriod(period, !ended && !burst.busy());
    if (!ended) continue;
    release();
    ReleaseFreeHeap();
    (void)ReleaseFilePages();
  }
}

void ReleaseAfterStart(const runtime::Context& ctx) {
  BurstEnd start(kStartQuietCpu, /*busy=*/true);
  (void)start.Tick(ProcessCpuTime());
  while (!ctx.WaitFor(kStartQuietPeriod)) {
    if (!start.Tick(ProcessCpuTime())) continue;
    TakeLoadedLibraries();
    (void)ReleaseFilePages();
    ReleaseFreeHeap();  // with the text of the maps read for it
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
