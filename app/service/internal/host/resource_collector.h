// The service's resource collector: what the telemetry controller's metrics
// export asks of this process once per export window (CPU time, memory
// footprint, context switches), as resource samples.
//
// ReadProcessSnapshot reads this process's figures from /proc; Sampler
// compares each reading with the previous one; ResourceCollector ties the
// sampler to the export generation: epoch 0 resets it, a new epoch takes a
// baseline and answers nothing, the same epoch again answers one sample of
// the window since the previous call.
//
// Thread-safety: Sampler and ResourceCollector keep their state under their
// own mutex; every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/mutex.h"

namespace kivo::host {

struct ProcessSnapshot {
  std::chrono::steady_clock::time_point monotonic{};
  std::chrono::nanoseconds boot_elapsed{0};  // 0: unknown
  double cpu_time = 0;                       // user + system seconds
  std::string cpu_status = "error";
  uint64_t memory_footprint_bytes = 0;  // proportional set size
  std::string memory_status = "error";
  std::optional<uint64_t> context_switches;  // voluntary + involuntary
};

// This process now; files are read with a limit of 64 KiB each.
ProcessSnapshot ReadProcessSnapshot();

struct ResourceDelta {
  bool has_window = false;
  double window_seconds = 0;
  bool sleep_jumped = false;
  double cpu_seconds = 0;
  std::string cpu_status;
  uint64_t memory_footprint_bytes = 0;
  std::string memory_status;
  std::optional<uint64_t> context_switches;
};

class Sampler {
 public:
  // Compares `now` with the previous reading and keeps `now`.
  ResourceDelta SampleSnapshot(std::chrono::nanoseconds expected_interval, const ProcessSnapshot& now);
  void Reset();

 private:
  base::Mutex mu_;
  std::optional<ProcessSnapshot> previous_ GUARDED_BY(mu_);
};

class ResourceCollector {
 public:
  // `read` takes the readings (tests give their own); `window` is the
  // export interval (60 s when not positive).
  explicit ResourceCollector(std::function<ProcessSnapshot()> read = ReadProcessSnapshot,
                             std::chrono::nanoseconds window = std::chrono::nanoseconds(0));
  // Resource samples for the export generation `epoch` (no power samples:
  // a service does not know its power source).
  std::vector<nlohmann::json> Collect(uint64_t epoch);

 private:
  const std::function<ProcessSnapshot()> read_;
  const std::chrono::nanoseconds window_;
  Sampler sampler_;
  base::Mutex mu_;
  uint64_t epoch_ GUARDED_BY(mu_) = 0;
};

}  // namespace kivo::host
