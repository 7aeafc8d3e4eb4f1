// Giving back the memory a burst of work leaves behind, once it is over.
//
// A burst (a run of copies, history pages and searches) leaves memory that
// an idle service does not need: the store's extra reader connections and
// their page caches, the free pages the allocator keeps for reuse of what
// each serving thread freed, and the pages of the program's code that only
// the burst ran and of the libraries' code and read-only data (as after the
// start: what runs next maps those pages again from the page cache, without
// reading the disk). BurstEnd decides when to give it
// back from the process's CPU time, read once a period: a period that used
// more than kBusyCpu was busy, and the first quiet period after a busy one
// ends the burst. So a steady load never pays for a release, an idle
// service makes none, and the memory goes back within two periods of the
// load's end. An idle service reads its CPU time less often: each quiet
// period doubles the next one up to kMemoryReleaseIdlePeriod, and a busy
// one brings it back to kMemoryReleasePeriod, so a burst that begins while
// the service is idle is seen at most that much later.
//
// Thread-safety: a BurstEnd belongs to one thread; RunMemoryRelease runs on
// the thread that calls it (a node task) until `ctx` ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "internal/runtime/context.h"

namespace kivo::host {

class BurstEnd {
 public:
  // CPU time in one period above which the period counts as busy (an idle
  // service uses a few milliseconds a minute).
  static constexpr std::chrono::milliseconds kBusyCpu{50};

  // `busy_cpu`: the bound of a busy period; `busy`: whether the periods
  // before the first reading count as a burst (the start is one).
  explicit BurstEnd(std::chrono::nanoseconds busy_cpu = kBusyCpu, bool busy = false)
      : busy_cpu_(busy_cpu), busy_(busy) {}

  // `cpu` is the process's CPU time so far, read once a period; true when
  // a burst has just ended and its memory should be given back.
  bool Tick(std::chrono::nanoseconds cpu);
  // The period the last Tick read was busy.
  bool busy() const { return busy_; }

 private:
  std::chrono::nanoseconds busy_cpu_;
  std::optional<std::chrono::nanoseconds> last_;
  bool busy_;
};

// How often RunMemoryRelease reads the CPU time: every
// kMemoryReleasePeriod while a burst may be on, up to every
// kMemoryReleaseIdlePeriod while the service stays idle.
inline constexpr std::chrono::seconds kMemoryReleasePeriod{5};
inline constexpr std::chrono::seconds kMemoryReleaseIdlePeriod{20};

// The wait after a period of `period` that was `quiet` (neither busy nor
// the end of a burst): twice as long, up to kMemoryReleaseIdlePeriod;
// kMemoryReleasePeriod after any other.
std::chrono::seconds NextReleasePeriod(std::chrono::seconds period, bool quiet);

// Once each burst ends: `release` (what the service's parts hold), then the
// allocator's free memory back to the system (ReleaseFreeHeap) and the
// clean file pages (ReleaseFilePages).
void RunMemoryRelease(const runtime::Context& ctx, const std::function<void()>& release);

// Gives the heap's free pages back to the system, from any thread. kivod
// runs on jemalloc (builds without sanitizers link it): every arena's
// unused pages are purged at once, where jemalloc would otherwise purge an
// arena only as that arena is used again, and an arena whose threads have
// gone quiet never is. A program on glibc's allocator (the tests, the
// sanitizer trees) gets malloc_trim instead.
void ReleaseFreeHeap();

// Records the program and the libraries mapped now as loaded for good; the
// start's release calls it once the start is over.
void TakeLoadedLibraries();

// Drops the resident pages of the clean file mappings (code; read-only data
// written by no one) of the program and of the libraries TakeLoadedLibraries
// recorded; those pages stay in the page cache. Nothing before it was
// called. Any thread. Returns the length of the mappings dropped.
size_t ReleaseFilePages();

// The start leaves memory behind too (configuration, migrations, recovery
// in the allocator's free lists; code only the start ran). Giving it back
// walks every allocator arena under its lock and drops file pages, with
// a TLB flush on every core the service runs on: done at once when the
// socket opens, it landed on the first requests (a first count of a common
// term at a million items took 6 ms longer beside it). So it waits for the
// first period of kStartQuietPeriod after the start in which the process
// used at most kStartQuietCpu (a request that counts or searches in
// earnest uses more), and returns then, or when `ctx` ends first without
// giving anything back.
inline constexpr std::chrono::milliseconds kStartQuietPeriod{100};
inline constexpr std::chrono::milliseconds kStartQuietCpu{10};
void ReleaseAfterStart(const runtime::Context& ctx);

}  // namespace kivo::host
