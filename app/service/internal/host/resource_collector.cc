/*
 * Turns readings of this process into at most one resource sample per call, with the epoch
 * choosing between reset, baseline and sample. Collect holds mu_ throughout, so the sampler's
 * previous reading and epoch_ change together when several threads call.
 */
#include "app/service/internal/host/resource_collector.h"

namespace kivo::host {

ResourceCollector::ResourceCollector(std::function<procmetrics::Snapshot()> probe, std::chrono::nanoseconds window)
    : window_(window.count() > 0 ? window : std::chrono::seconds(60)), sampler_(std::move(probe)) {}

std::pair<std::vector<observability::ResourceSample>, std::vector<observability::PowerSample>>
ResourceCollector::Collect(uint64_t epoch) {
  base::MutexLock l(mu_);
  if (epoch == 0) {
    sampler_.Reset();
    // Forgetting the epoch makes the next non-zero one take a new baseline, even if it is the
    // number used before.
    epoch_ = 0;
    return {};
  }
  if (epoch != epoch_) {
    sampler_.Reset();
    // Follows the reset, so no window spans two epochs.
    sampler_.Prime();
    epoch_ = epoch;
    return {};
  }
  const procmetrics::Delta d = sampler_.Sample(window_);
  if (!d.has_window) return {};
  observability::ResourceSample s;
  s.process_role = "service";
  s.app_state = "background";
  s.power_source = "unknown";
  s.window_seconds = d.window_seconds;
  s.cpu_seconds = d.cpu_seconds;
  s.cpu_probe_status = d.cpu_status;
  s.sleep_jumped = d.sleep_jumped;
  s.memory_footprint_bytes = d.memory_footprint_bytes;
  s.memory_probe_status = d.memory_status;
  s.managed_heap_bytes = d.managed_heap_bytes;
  s.wakeups = d.wakeups;
  s.wakeups_probe_status = d.wakeups_status;
  s.context_switches = d.context_switches;
  s.context_switches_probe_status = d.context_switches_status;
  return {{std::move(s)}, {}};
}

}  // namespace kivo::host
