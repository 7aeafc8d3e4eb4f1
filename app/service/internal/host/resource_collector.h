// The service's resource collector: what the telemetry controller's metrics
// generation asks of this process (CPU time, memory footprint, heap,
// context switches), as resource samples of the role "service".
//
// The figures come from the process sampler (internal/procmetrics); the
// collector ties it to the generations: epoch 0 resets it, a new epoch
// takes a baseline and answers nothing, the same epoch again answers one
// sample of the window since the previous call.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/observability/resource_samples.h"
#include "internal/procmetrics/procmetrics.h"

namespace kivo::host {

class ResourceCollector {
 public:
  // `probe` takes the readings (tests give their own); `window` is the
  // export interval, the sampler's expected period (60 s when not
  // positive).
  explicit ResourceCollector(std::function<procmetrics::Snapshot()> probe = procmetrics::ReadOwnSnapshot,
                             std::chrono::nanoseconds window = std::chrono::nanoseconds(0));
  // The samples for the metrics generation `epoch` (never power samples:
  // a service does not know its power source).
  std::pair<std::vector<observability::ResourceSample>, std::vector<observability::PowerSample>> Collect(
      uint64_t epoch) EXCLUDES(mu_);

 private:
  const std::chrono::nanoseconds window_;
  procmetrics::Sampler sampler_;
  base::Mutex mu_;
  uint64_t epoch_ GUARDED_BY(mu_) = 0;
};

}  // namespace kivo::host
