/*
 * Validates resource, power and MetricKit figures against fixed vocabularies and ranges, then
 * turns the accepted ones into counter and histogram updates. The recording methods do not repeat
 * those checks, so a sample has to pass its validator first; for a ResourceSample that step also
 * fills in a power source that becomes a label. A failed probe puts one count into a shared status
 * counter in place of its figures, so a gap can be told from a zero. The instruments are created
 * once, in the constructor, and held as plain pointers, so the set behind `add` has to outlive
 * this object.
 */
#include "internal/observability/resource_samples.h"

#include <cmath>
#include <initializer_list>
#include <string_view>

namespace kivo::observability {
namespace {

using Kind = Instrument::Kind;

bool OneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// The empty status is valid and means that none was given. CPU and memory figures are still
// recorded with it, while wake-ups and context switches need "ok".
bool ProbeStatus(std::string_view s) { return OneOf(s, {"", "ok", "error", "unsupported"}); }
bool Failed(std::string_view s) { return s == "error" || s == "unsupported"; }
// The finiteness test is what refuses +infinity, which would pass `v >= 0`; one such value would
// spoil a running sum for good.
bool NonNegative(double v) { return std::isfinite(v) && v >= 0; }
bool AppState(std::string_view s) { return OneOf(s, {"foreground", "background", "suspended", "background_screen_off"}); }
bool PowerSource(std::string_view s) { return OneOf(s, {"battery", "plugged", "unknown"}); }

constexpr double kMiB = 1024.0 * 1024.0;

// 14 bounds make 15 buckets. 50 MiB, for example, lies in (48, 64] MiB, which is bucket 6 counting
// from 0.
std::vector<double> MemoryBuckets() {
  std::vector<double> b;
  for (double m : {4, 8, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 1024}) b.push_back(m * kMiB);
  return b;
}

std::vector<double> HeapBuckets() {
  std::vector<double> b;
  for (double m : {1, 2, 4, 8, 16, 32, 64, 128, 256, 512}) b.push_back(m * kMiB);
  return b;
}

// Flags become text labels here, "true" or "false", not boolean attributes.
const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

bool ValidateResourceSample(ResourceSample& s) {
  // Filling comes before the checks, so the default passes PowerSource() and even a sample refused
  // later comes back filled.
  if (s.power_source.empty()) s.power_source = "unknown";
  if (!OneOf(s.process_role, {"gui", "tray", "service", "mobile_app", "quick_panel", "ios_keyboard"})) return false;
  if (!AppState(s.app_state) || !PowerSource(s.power_source)) return false;
  // A window of 0 passes here; Resource() leaves out its CPU figures and so does not divide by it.
  if (!NonNegative(s.window_seconds) || !NonNegative(s.cpu_seconds)) return false;
  return ProbeStatus(s.cpu_probe_status) && ProbeStatus(s.memory_probe_status) &&
         ProbeStatus(s.wakeups_probe_status) && ProbeStatus(s.context_switches_probe_status);
}

// The sample is const and nothing is filled in, so an empty power source is refused here, unlike
// in ValidateResourceSample.
bool ValidatePowerSample(const PowerSample& s) {
  if (!OneOf(s.process_role, {"mobile_app", "ios_keyboard"})) return false;
  if (!AppState(s.app_state) || !PowerSource(s.power_source)) return false;
  if (!ProbeStatus(s.network_probe_status) || !ProbeStatus(s.thermal_probe_status) ||
      !ProbeStatus(s.battery_probe_status)) {
    return false;
  }
  if ((s.tx_bytes && *s.tx_bytes < 0) || (s.rx_bytes && *s.rx_bytes < 0)) return false;
  if (!NonNegative(s.thermal_seconds) || !NonNegative(s.bg_mode_seconds)) return false;
  if (!OneOf(s.thermal_level, {"", "nominal", "fair", "serious", "critical"})) return false;
  if (!OneOf(s.bg_mode, {"", "shizuku", "fgs_idle", "overlay_event", "overlay_polling"})) return false;
  // Power() uses the screen state and the lock as labels of the mode's time, so both must be there
  // once a mode is set. Without a mode the screen state is not looked at.
  if (!s.bg_mode.empty() && (!OneOf(s.screen_state, {"on", "off"}) || !s.multicast_lock)) return false;
  // The rate is recorded with the low-power flag as a label, so a rate without the flag is
  // refused. The flag may be false; it only has to be present.
  if (s.battery_drain_rate && (!NonNegative(*s.battery_drain_rate) || !s.low_power_mode)) return false;
  return true;
}

bool ValidateMetricKitReport(const MetricKitReport& r) {
  // Absent figures pass. Peak memory is missing from both loops because it is unsigned and has no
  // invalid value.
  for (const auto& f : {r.cpu_seconds, r.foreground_seconds, r.background_seconds,
                        r.scroll_hitch_time_ratio_ms_per_sec, r.app_hang_p95_ms}) {
    if (f && !NonNegative(*f)) return false;
  }
  for (const auto& n : {r.wifi_tx_bytes, r.wifi_rx_bytes, r.cellular_tx_bytes, r.cellular_rx_bytes, r.app_hang_count}) {
    if (n && *n < 0) return false;
  }
  return true;
}

ResourceInstruments::ResourceInstruments(const AddInstrument& add)
    : cpu_(add("kivo.resource.cpu.time", "s", Kind::kFloatCounter, {})),
      window_(add("kivo.resource.window.time", "s", Kind::kFloatCounter, {})),
      cpu_util_(add("kivo.resource.cpu.utilization", "1", Kind::kHistogram,
                    {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2, 4})),
      memory_(add("kivo.resource.memory.footprint", "By", Kind::kHistogram, MemoryBuckets())),
      managed_heap_(add("kivo.resource.memory.managed_heap", "By", Kind::kHistogram, HeapBuckets())),
      probe_status_(add("kivo.resource.probe_status", "{sample}", Kind::kIntCounter, {})),
      network_(add("kivo.power.network.bytes", "By", Kind::kIntCounter, {})),
      wakeups_(add("kivo.power.wakeups", "{wakeup}", Kind::kIntCounter, {})),
      context_switches_(add("kivo.power.context_switches", "{switch}", Kind::kIntCounter, {})),
      bg_mode_(add("kivo.power.bg_mode.time", "s", Kind::kFloatCounter, {})),
      thermal_(add("kivo.power.thermal.time", "s", Kind::kFloatCounter, {})),
      drain_rate_(add("kivo.power.system_battery.drain_rate", "{percent}/h", Kind::kHistogram,
                      {0, 0.5, 1, 2, 3, 5, 8, 12, 20, 35, 60})),
      mk_cpu_(add("kivo.power.ios_metrickit.cpu.time", "s", Kind::kFloatCounter, {})),
      mk_network_(add("kivo.power.ios_metrickit.network.bytes", "By", Kind::kIntCounter, {})),
      mk_memory_peak_(add("kivo.power.ios_metrickit.memory.peak", "By", Kind::kHistogram, MemoryBuckets())),
      mk_app_time_(add("kivo.power.ios_metrickit.app_time", "s", Kind::kFloatCounter, {})),
      mk_scroll_hitch_(add("kivo.ui.ios_metrickit.scroll_hitch_ratio", "ms/s", Kind::kHistogram,
                           {0, 1, 2, 5, 10, 20, 50, 100})),
      mk_hang_count_(add("kivo.ui.ios_metrickit.hang.count", "{hang}", Kind::kIntCounter, {})),
      mk_hang_p95_(add("kivo.ui.ios_metrickit.hang.p95", "ms", Kind::kHistogram, {0, 100, 250, 500, 1000, 2000, 5000})) {}

void ResourceInstruments::probe(const std::string& role, const char* probe, const std::string& status) {
  // Callers may pass any status; only "error" and "unsupported" are counted.
  if (!Failed(status)) return;
  probe_status_->Add({{"process_role", role}, {"probe", probe}, {"status", status}}, int64_t{1});
}

void ResourceInstruments::Resource(const ResourceSample& s) {
  // Two label sets: CPU and window time are split by power source, memory, wake-ups and switches
  // are not.
  const otlp::Attributes r = {{"process_role", s.process_role}, {"app_state", s.app_state},
                              {"power_source", s.power_source}};
  const otlp::Attributes st = {{"process_role", s.process_role}, {"app_state", s.app_state}};
  if (Failed(s.cpu_probe_status)) {
    probe(s.process_role, "cpu", s.cpu_probe_status);
  } else if (!s.sleep_jumped && s.window_seconds > 0) {
    // Window and CPU time grow together under the same labels, so their quotient is the average
    // load over any period.
    window_->Add(r, s.window_seconds);
    cpu_->Add(r, s.cpu_seconds);
    // Short windows make a ratio of noise; the keyboard's windows are
    // short by nature.
    if (s.window_seconds >= (s.process_role == "ios_keyboard" ? 5 : 10)) {
      // 6 s of CPU in a 60 s window records 0.1. The ratio may exceed 1 when several cores are
      // busy, hence bounds up to 4.
      cpu_util_->Record(r, s.cpu_seconds / s.window_seconds);
    }
  }
  if (Failed(s.memory_probe_status)) {
    probe(s.process_role, "memory", s.memory_probe_status);
  } else if (s.memory_footprint_bytes != 0) {
    memory_->Record(st, static_cast<double>(s.memory_footprint_bytes));
  }
  // The managed heap has no status of its own and is recorded even when the memory probe failed.
  if (s.managed_heap_bytes != 0) managed_heap_->Record(st, static_cast<double>(s.managed_heap_bytes));
  if (Failed(s.wakeups_probe_status)) {
    probe(s.process_role, "wakeups", s.wakeups_probe_status);
  } else if (s.wakeups_probe_status == "ok" && !s.sleep_jumped) {
    wakeups_->Add(st, static_cast<int64_t>(s.wakeups));
  }
  if (Failed(s.context_switches_probe_status)) {
    probe(s.process_role, "context_switches", s.context_switches_probe_status);
  } else if (s.context_switches_probe_status == "ok" && !s.sleep_jumped) {
    context_switches_->Add(st, static_cast<int64_t>(s.context_switches));
  }
}

void ResourceInstruments::Power(const PowerSample& s) {
  if (Failed(s.network_probe_status)) {
    probe(s.process_role, "network", s.network_probe_status);
  } else {
    if (s.tx_bytes) network_->Add({{"direction", "tx"}, {"app_state", s.app_state}}, *s.tx_bytes);
    if (s.rx_bytes) network_->Add({{"direction", "rx"}, {"app_state", s.app_state}}, *s.rx_bytes);
  }
  if (Failed(s.thermal_probe_status)) {
    probe(s.process_role, "thermal", s.thermal_probe_status);
  } else if (!s.thermal_level.empty() && s.thermal_seconds > 0) {
    thermal_->Add({{"app_state", s.app_state}, {"level", s.thermal_level}, {"power_source", s.power_source}},
                  s.thermal_seconds);
  }
  if (!s.bg_mode.empty() && s.bg_mode_seconds > 0 && s.multicast_lock) {
    bg_mode_->Add({{"mode", s.bg_mode}, {"screen_state", s.screen_state}, {"multicast_lock", Bool(*s.multicast_lock)}},
                  s.bg_mode_seconds);
  }
  if (Failed(s.battery_probe_status)) {
    probe(s.process_role, "battery", s.battery_probe_status);
  } else if (s.battery_drain_rate && s.low_power_mode) {
    drain_rate_->Record({{"app_state", s.app_state}, {"low_power_mode", Bool(*s.low_power_mode)}},
                        *s.battery_drain_rate);
  }
}

void ResourceInstruments::MetricKit(const MetricKitReport& r) {
  if (r.cpu_seconds) mk_cpu_->Add({}, *r.cpu_seconds);
  // The table points into `r` and is used only within this call. `*v` is the optional, `**v` its
  // value.
  const std::pair<const std::optional<int64_t>*, otlp::Attributes> network[] = {
      {&r.wifi_tx_bytes, {{"direction", "tx"}, {"transport", "wifi"}}},
      {&r.wifi_rx_bytes, {{"direction", "rx"}, {"transport", "wifi"}}},
      {&r.cellular_tx_bytes, {{"direction", "tx"}, {"transport", "cellular"}}},
      {&r.cellular_rx_bytes, {{"direction", "rx"}, {"transport", "cellular"}}},
  };
  for (const auto& [v, attrs] : network) {
    if (*v) mk_network_->Add(attrs, **v);
  }
  // A peak of 0 is taken as no reading and kept out of the histogram.
  if (r.peak_memory_bytes && *r.peak_memory_bytes != 0) {
    mk_memory_peak_->Record({}, static_cast<double>(*r.peak_memory_bytes));
  }
  if (r.foreground_seconds) mk_app_time_->Add({{"state", "foreground"}}, *r.foreground_seconds);
  if (r.background_seconds) mk_app_time_->Add({{"state", "background"}}, *r.background_seconds);
  if (r.scroll_hitch_time_ratio_ms_per_sec) mk_scroll_hitch_->Record({}, *r.scroll_hitch_time_ratio_ms_per_sec);
  // A count of 0 adds nothing, so no series appears for it.
  if (r.app_hang_count && *r.app_hang_count > 0) mk_hang_count_->Add({}, *r.app_hang_count);
  if (r.app_hang_p95_ms) mk_hang_p95_->Record({}, *r.app_hang_p95_ms);
}

}  // namespace kivo::observability
