#include "app/service/internal/host/memory_release.h"

#include <malloc.h>
#include <time.h>

#include "internal/procmetrics/own_code.h"

namespace kivo::host {
namespace {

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
    ::malloc_trim(0);
    (void)procmetrics::ReclaimOwnCodePages();
  }
}

void ReleaseAfterStart(const runtime::Context& ctx) {
  BurstEnd start(kStartQuietCpu, /*busy=*/true);
  (void)start.Tick(ProcessCpuTime());
  while (!ctx.WaitFor(kStartQuietPeriod)) {
    if (!start.Tick(ProcessCpuTime())) continue;
    ::malloc_trim(0);
    (void)procmetrics::ReclaimOwnCodePages();
    return;
  }
}

}  // namespace kivo::host
