// Background performance sessions: the periods in which the desktop
// program's main window process is gone and only the resident processes
// run. While one is open, the tracker totals the CPU and memory of the
// service, the resident helper and the Quick Panel over each tick, counts
// the Action Cue and the Floating Stack apart (they come and go on demand),
// and queues session records for the store: an "active" marker on the
// first counted tick and then at least hourly, and a final "completed" or
// "interrupted" record when the session ends.
//
// This header holds the records every side shares: the accumulator of one
// session (BackgroundTotals), its summary as it crosses the local API
// (BackgroundPerfWindow) and the queued session record (PerfSessionRecord).
//
// Thread-safety: plain values; the tracker guards the ones it owns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::procmetrics {

// The processes that stay while the main window is gone, in the order a
// tick's totals take them, and the ones started on demand.
inline constexpr std::string_view kResidentHostIDs[] = {"system.kivod", "system.helper", "system.quick_panel"};
inline constexpr std::string_view kOnDemandHostIDs[] = {"system.cue", "system.stack"};
bool IsResidentHost(std::string_view id);
bool IsOnDemandHost(std::string_view id);

inline constexpr std::string_view kSessionActive = "active";
inline constexpr std::string_view kSessionCompleted = "completed";
inline constexpr std::string_view kSessionInterrupted = "interrupted";
// A session's "active" marker is queued again this long after the last.
inline constexpr int64_t kBackgroundMarkerEveryNs = 3'600'000'000'000;

// One process's point as a session counts it.
struct BackgroundPoint {
  int pid = 0;
  bool running = false;
  bool cpu_valid = false;
  double cpu_percent = 0;
  bool memory_supported = false;
  uint64_t memory_bytes = 0;
};

struct BackgroundProcessStats {
  std::string id, name;
  int last_pid = 0;
  int count = 0, activations = 0, cpu_count = 0;
  double cpu_sum = 0, cpu_peak = 0;
  int mem_count = 0;
  uint64_t mem_sum = 0, mem_peak = 0;
};

struct BackgroundPerfProcess {
  std::string id, name, runtime = "core";
  int sample_count = 0;
  int activations = 0;  // left out of JSON when 0
  double avg_cpu_percent = 0, peak_cpu_percent = 0;
  bool memory_supported = false;
  uint64_t avg_memory_bytes = 0, peak_memory_bytes = 0;  // left out of JSON when 0
};

struct BackgroundPerfWindow {
  std::string status;  // "active", "completed", "interrupted" or "summary"
  int64_t started_at_ms = 0, ended_at_ms = 0, duration_ms = 0;
  int sample_count = 0;
  double total_avg_cpu_percent = 0, total_peak_cpu_percent = 0;
  uint64_t total_avg_memory_bytes = 0, total_peak_memory_bytes = 0;
  bool memory_supported = false;
  std::vector<BackgroundPerfProcess> processes;  // always written
  std::vector<BackgroundPerfProcess> on_demand;  // left out when empty
};

// The totals of one session over its counted ticks, and per process.
struct BackgroundTotals {
  int sample_count = 0, cpu_count = 0;
  double cpu_sum = 0, cpu_peak = 0;
  int mem_count = 0;
  uint64_t mem_sum = 0, mem_peak = 0;
  std::map<std::string, BackgroundProcessStats, std::less<>> processes, on_demand;

  // Counts one point of a process: a point not running, or with neither a
  // CPU nor a memory figure, is passed over; an on-demand process whose
  // pid changed counts one more activation.
  void Record(bool on_demand_process, std::string_view id, std::string_view name, const BackgroundPoint& p);
  // Adds one counted tick's totals to the CPU and memory figures (the
  // caller counts the tick itself): `cpu` when some CPU figure was valid,
  // `memory` when the tick's memory total is complete.
  void AddTick(std::optional<double> cpu, std::optional<uint64_t> memory);
  // The window's figures and process lists (times left for the caller).
  BackgroundPerfWindow Figures(std::string_view status) const;
};

// A session record queued for the store.
struct PerfSessionRecord {
  int64_t generation = 0;
  std::string session_id, run_id, status;
  int64_t started_at_ms = 0, ended_at_ms = 0, duration_ms = 0;
  int64_t started_elapsed_ns = 0, ended_elapsed_ns = 0;
  int64_t recorded_at_ms = 0;
};

// The background answer: one window per stored session, newest first, and
// a summary over the whole range.
struct BackgroundPerfHistory {
  std::optional<BackgroundPerfWindow> summary;
  std::vector<BackgroundPerfWindow> sessions;
};

}  // namespace kivo::procmetrics
