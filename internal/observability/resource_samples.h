// Resource and power samples: the per-process figures the metrics
// generation turns into "kivo.resource.*", "kivo.power.*" and "kivo.ui.*"
// instruments. A ResourceSample is one sampling window of one process (the
// service's own, from its registered collector, or a desktop role's, sent
// over the local API); a PowerSample and a MetricKitReport are the mobile
// programs' figures, which no program of this build produces but which
// are validated and recorded all the same.
//
// Validation compares fixed vocabularies and ranges; recording goes into a
// ResourceInstruments set owned by one metrics generation.
//
// Thread-safety: the validators are pure; a ResourceInstruments set is
// touched by its generation's export task only (as every Instrument).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/observability/instruments.h"

namespace kivo::observability {

struct ResourceSample {
  std::string process_role;                   // "process_role"
  std::string app_state;                      // "app_state"
  std::string power_source;                   // "power_source"; empty: "unknown"
  double window_seconds = 0;                  // "window_seconds"
  double cpu_seconds = 0;                     // "cpu_seconds"
  std::string cpu_probe_status;               // "cpu_probe_status"
  bool sleep_jumped = false;                  // "sleep_jumped"
  uint64_t memory_footprint_bytes = 0;        // "memory_footprint_bytes"
  std::string memory_probe_status;            // "memory_probe_status"
  uint64_t managed_heap_bytes = 0;            // "managed_heap_bytes"
  uint64_t wakeups = 0;                       // "wakeups"
  std::string wakeups_probe_status;           // "wakeups_probe_status"
  uint64_t context_switches = 0;              // "context_switches"
  std::string context_switches_probe_status;  // "context_switches_probe_status"
};

struct PowerSample {
  std::string process_role, app_state, power_source;
  std::optional<int64_t> tx_bytes, rx_bytes;
  std::string network_probe_status;
  std::string thermal_level;
  double thermal_seconds = 0;
  std::string thermal_probe_status;
  std::string bg_mode, screen_state;
  std::optional<bool> multicast_lock;
  double bg_mode_seconds = 0;
  std::optional<double> battery_drain_rate;  // percent of charge per hour
  std::optional<bool> low_power_mode;
  std::string battery_probe_status;
};

struct MetricKitReport {
  std::optional<double> cpu_seconds;
  std::optional<int64_t> wifi_tx_bytes, wifi_rx_bytes, cellular_tx_bytes, cellular_rx_bytes;
  std::optional<uint64_t> peak_memory_bytes;
  std::optional<double> foreground_seconds, background_seconds;
  std::optional<double> scroll_hitch_time_ratio_ms_per_sec;
  std::optional<int64_t> app_hang_count;
  std::optional<double> app_hang_p95_ms;
};

// Fills an empty power source with "unknown", then checks the role, state,
// power source, the two times (finite, not negative) and the four probe
// statuses ("", "ok", "error", "unsupported").
bool ValidateResourceSample(ResourceSample& s);
bool ValidatePowerSample(const PowerSample& s);
bool ValidateMetricKitReport(const MetricKitReport& r);

// The pull side of the resource metrics: given a metrics generation's
// epoch, the samples of this process. Epoch 0 tells it to forget its
// baseline; a new epoch to take one (and answer nothing).
using ResourceCollector =
    std::function<std::pair<std::vector<ResourceSample>, std::vector<PowerSample>>(uint64_t epoch)>;

// The nineteen resource, power and MetricKit instruments of one metrics
// generation. `add` creates one instrument in the generation's set.
class ResourceInstruments {
 public:
  explicit ResourceInstruments(const AddInstrument& add);

  void Resource(const ResourceSample& s);
  void Power(const PowerSample& s);
  void MetricKit(const MetricKitReport& r);

 private:
  void probe(const std::string& role, const char* probe, const std::string& status);

  Instrument *cpu_, *window_, *cpu_util_, *memory_, *managed_heap_, *probe_status_;
  Instrument *network_, *wakeups_, *context_switches_, *bg_mode_, *thermal_, *drain_rate_;
  Instrument *mk_cpu_, *mk_network_, *mk_memory_peak_, *mk_app_time_, *mk_scroll_hitch_, *mk_hang_count_,
      *mk_hang_p95_;
};

}  // namespace kivo::observability
