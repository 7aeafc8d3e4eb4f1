// Process measurements from /proc, getrusage and two clocks, and the
// sampling windows made of two successive measurements of one process.
//
// A Snapshot measures one process: cumulative CPU time, memory footprint
// (proportional set size, or resident set size where the fallback is
// allowed), the allocator's heap figure (own process only) and cumulative
// voluntary context switches, each with a status ("ok", "error", or empty
// when not measured). A Sampler keeps the previous snapshot and turns the
// next one into a Delta: the window's length on the monotonic clock, what
// the counters advanced, and whether the machine slept (the boot-time
// clock ran ahead of the monotonic one by more than 10 s) or the window is
// implausibly long (over three expected intervals). CPU ticks of
// /proc/<pid>/stat are converted with the system's own tick rate.
//
// No operation fails as a whole: an unreadable file or an unparsable
// figure turns only that figure's status into "error". Every /proc read
// is bounded to 64 KiB.
//
// Thread-safety: the probes and parsers hold no state; a Sampler may be
// used from several threads (its mutex guards the previous snapshot).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/mutex.h"

namespace kivo::procmetrics {

inline constexpr size_t kMaxProcRead = 65536;
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kError = "error";

struct Snapshot {
  std::chrono::steady_clock::time_point monotonic{};
  std::chrono::system_clock::time_point wall{};
  std::chrono::nanoseconds boot_elapsed{0};  // 0: the boot-time clock could not be read
  double cpu_time = 0;                       // seconds, user + system
  std::string cpu_status;
  uint64_t memory_footprint_bytes = 0;
  std::string memory_status;
  uint64_t managed_heap_bytes = 0;
  uint64_t wakeups = 0;  // not measured on Linux
  std::string wakeups_status;
  uint64_t context_switches = 0;
  std::string context_switches_status;
};

struct Delta {
  bool has_window = false;
  std::chrono::steady_clock::time_point start_at{}, end_at{};
  double window_seconds = 0;
  bool sleep_jumped = false;
  double cpu_seconds = 0;
  std::string cpu_status;
  uint64_t memory_footprint_bytes = 0;
  std::string memory_status;
  uint64_t managed_heap_bytes = 0;
  uint64_t wakeups = 0;
  std::string wakeups_status;
  uint64_t context_switches = 0;
  std::string context_switches_status;

  // CPU seconds per window second (1.0: one processor busy), valid only for
  // a window without a jump, an "ok" CPU figure and more than 0.05 s.
  std::optional<double> CPUUtilization() const;
  std::optional<double> CPUPercent() const;
};

// The value of the first line of `data` whose key is exactly `key` (then
// ":"), its first word as an unsigned decimal number times `multiplier`
// (0 counts as 1); none when there is no such line or number.
std::optional<uint64_t> ParseProcField(std::string_view data, std::string_view key, uint64_t multiplier);
// User plus system CPU seconds of a /proc/<pid>/stat record, converted
// with `ticks_per_second` clock ticks; none when the record is malformed.
std::optional<double> ParseProcStatCPU(std::string_view data, long ticks_per_second);
// The system's clock ticks per second (sysconf); 100 when it gives none.
long TicksPerSecond();

Snapshot ReadOwnSnapshot();
// With the resident-set fallback for memory; the error snapshot for a
// process id of 0 or less.
Snapshot ReadPIDSnapshot(int pid);
// Without the fallback: memory is the proportional set size or "error".
Snapshot ReadPIDPerformanceSnapshot(int pid);
uint64_t ManagedHeapBytes();

class Sampler {
 public:
  explicit Sampler(std::function<Snapshot()> probe = ReadOwnSnapshot) : probe_(std::move(probe)) {}

  void Reset() EXCLUDES(mu_);
  void Prime() EXCLUDES(mu_);
  // `expected`: the caller's sampling period; 0 or less turns off the rules
  // that depend on it.
  Delta Sample(std::chrono::nanoseconds expected) EXCLUDES(mu_);
  Delta SampleSnapshot(std::chrono::nanoseconds expected, const Snapshot& s) EXCLUDES(mu_);

 private:
  const std::function<Snapshot()> probe_;
  base::Mutex mu_;
  std::optional<Snapshot> prev_ GUARDED_BY(mu_);
};

}  // namespace kivo::procmetrics
