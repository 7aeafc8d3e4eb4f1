/*
 * Reads a process's CPU time, memory and context switches from /proc and system calls into a
 * timestamped snapshot, then turns pairs of snapshots into changes over a window. Each reading
 * carries its own status, so one failed source does not discard the others. The sampler keeps the
 * last snapshot under a mutex as the baseline for the next subtraction. The first sample after a
 * reset therefore has no window, unless priming has stored a baseline first.
 */
#include "internal/procmetrics/procmetrics.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <iterator>
#include <vector>

namespace kivo::procmetrics {
namespace {

// CLOCK_BOOTTIME keeps counting while the machine is suspended and the steady clock does not, so a
// gap between them larger than this marks a sleep.
constexpr std::chrono::nanoseconds kSleepSlack = std::chrono::seconds(10);

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Consumes the word from `s`, so repeated calls walk along the fields; an empty result means
// nothing is left.
std::string_view NextWord(std::string_view& s) {
  s = Trim(s);
  size_t end = 0;
  while (end < s.size() && s[end] != ' ' && s[end] != '\t' && s[end] != '\n' && s[end] != '\r') end++;
  std::string_view w = s.substr(0, end);
  s.remove_prefix(end);
  return w;
}

// The whole word must be digits: "12kB", "-1" and values past 64 bits all give none.
std::optional<uint64_t> Unsigned(std::string_view w) {
  uint64_t v = 0;
  if (w.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
  return v;
}

// At most kMaxProcRead bytes of `path`; none when it cannot be read.
std::optional<std::string> ReadProcBounded(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The buffer is sized by the cap, since files under /proc generally report a size of zero.
  // Longer content is cut off at the cap without an error.
  std::string out(kMaxProcRead, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// Zero stands for an unavailable clock, and SampleSnapshot then compares steady time alone.
std::chrono::nanoseconds BootElapsed() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

Snapshot Stamped() {
  Snapshot s;
  s.monotonic = std::chrono::steady_clock::now();
  s.wall = std::chrono::system_clock::now();
  s.boot_elapsed = BootElapsed();
  return s;
}

void ReadCommon(const std::string& dir, Snapshot& s, bool rss_fallback) {
  auto status = ReadProcBounded(dir + "status");
  if (auto rollup = ReadProcBounded(dir + "smaps_rollup")) {
    // A zero Pss counts as missing, which leaves room for the VmRSS fallback.
    if (auto pss = ParseProcField(*rollup, "Pss", 1024); pss && *pss > 0) {
      s.memory_footprint_bytes = *pss;
      s.memory_status = kOk;
    }
  }
  if (rss_fallback && s.memory_status != kOk && status) {
    if (auto rss = ParseProcField(*status, "VmRSS", 1024); rss && *rss > 0) {
      s.memory_footprint_bytes = *rss;
      s.memory_status = kOk;
    }
  }
  if (s.memory_status != kOk) s.memory_status = kError;
  std::optional<uint64_t> switches;
  if (status) switches = ParseProcField(*status, "voluntary_ctxt_switches", 1);
  s.context_switches = switches.value_or(0);
  s.context_switches_status = switches ? kOk : kError;
}

Snapshot ReadPID(int pid, bool rss_fallback) {
  Snapshot s = Stamped();
  s.cpu_status = kError;
  if (pid <= 0) {
    s.memory_status = kError;
    // Clearing the boot time keeps a snapshot of an invalid pid out of the boot clock comparison.
    s.boot_elapsed = std::chrono::nanoseconds(0);
    return s;
  }
  const std::string dir = "/proc/" + std::to_string(pid) + "/";
  if (auto stat = ReadProcBounded(dir + "stat")) {
    if (auto cpu = ParseProcStatCPU(*stat, TicksPerSecond())) {
      s.cpu_time = *cpu;
      s.cpu_status = kOk;
    }
  }
  ReadCommon(dir, s, rss_fallback);
  return s;
}

// A cumulative counter's advance across a window, with its status.
template <typename T>
void Advance(T now, std::string_view now_status, T before, std::string_view before_status, T& out,
             std::string& status) {
  // Cleared first, so every path that lacks a valid difference reports zero beside its status.
  out = 0;
  if (now_status != kOk) {
    status = std::string(now_status);
  } else if (before_status != kOk) {
    status = std::string(before_status);
  } else if (now < before) {
    // A counter that went backwards is an error; with unsigned types the subtraction would wrap to
    // a huge value.
    status = kError;
  } else {
    out = now - before;
    status = kOk;
  }
}

}  // namespace

// The first line with the key decides the result, even if its number is malformed. The colon must
// follow the key directly, so "Pss" does not match "Pss_Dirty:". Any unit is ignored and the
// caller supplies the scale: "Pss: 12 kB" with multiplier 1024 gives 12288.
std::optional<uint64_t> ParseProcField(std::string_view data, std::string_view key, uint64_t multiplier) {
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = Trim(data.substr(0, nl));
    // Without a final newline the rest is dropped whole; npos + 1 would wrap to 0 and the loop
    // would never end.
    data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    std::string_view rest = line.substr(key.size() + 1);
    auto v = Unsigned(NextWord(rest));
    if (!v) return std::nullopt;
    const uint64_t m = multiplier == 0 ? 1 : multiplier;
    if (*v > UINT64_MAX / m) return std::nullopt;  // a figure past 64 bits is no figure
    return *v * m;
  }
  return std::nullopt;
}

std::optional<double> ParseProcStatCPU(std::string_view data, long ticks_per_second) {
  if (ticks_per_second <= 0) return std::nullopt;
  // The command name sits in parentheses and may itself hold spaces or ")", so counting starts
  // after the last one.
  const size_t close = data.rfind(')');
  if (close == std::string_view::npos || close + 2 >= data.size()) return std::nullopt;
  std::string_view rest = data.substr(close + 2);
  std::optional<uint64_t> user, sys;
  // Word 1 is the process state, which puts user and system ticks at words 12 and 13. With 250 and
  // 50 ticks at 100 per second the result is 3.0 seconds.
  for (int i = 1; i <= 13; i++) {
    std::string_view w = NextWord(rest);
    if (w.empty()) return std::nullopt;
    if (i == 12) user = Unsigned(w);
    if (i == 13) sys = Unsigned(w);
  }
  if (!user || !sys) return std::nullopt;
  return (static_cast<double>(*user) + static_cast<double>(*sys)) / static_cast<double>(ticks_per_second);
}

long TicksPerSecond() {
  const long t = ::sysconf(_SC_CLK_TCK);
  return t > 0 ? t : 100;
}

// Counts free bytes the allocator still holds as well as those in use, so freeing a block need not
// lower the figure.
uint64_t ManagedHeapBytes() {
  const struct mallinfo2 mi = ::mallinfo2();
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.fordblks);
}

Snapshot ReadOwnSnapshot() {
  Snapshot s = Stamped();
  s.managed_heap_bytes = ManagedHeapBytes();
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    s.cpu_time = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6 +
                 static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
    s.cpu_status = kOk;
  } else {
    s.cpu_status = kError;
  }
  ReadCommon("/proc/self/", s, true);
  return s;
}

Snapshot ReadPIDSnapshot(int pid) { return ReadPID(pid, true); }
// Without the VmRSS fallback, memory is an error whenever Pss cannot be read.
Snapshot ReadPIDPerformanceSnapshot(int pid) { return ReadPID(pid, false); }

// The ratio is relative to one core and is not clamped: 3 CPU seconds over a 2 second window give
// 1.5. Very short windows are refused because small timing errors would dominate them.
std::optional<double> Delta::CPUUtilization() const {
  if (!has_window || sleep_jumped || cpu_status != kOk || window_seconds <= 0.05) return std::nullopt;
  return cpu_seconds / window_seconds;
}

std::optional<double> Delta::CPUPercent() const {
  auto u = CPUUtilization();
  if (!u) return std::nullopt;
  return *u * 100;
}

void Sampler::Reset() {
  base::MutexLock l(mu_);
  prev_.reset();
}

void Sampler::Prime() {
  // Probing happens before the lock is taken, so file reads do not hold up other users of the
  // sampler.
  Snapshot s = probe_();
  base::MutexLock l(mu_);
  prev_ = std::move(s);
}

Delta Sampler::Sample(std::chrono::nanoseconds expected) { return SampleSnapshot(expected, probe_()); }

Delta Sampler::SampleSnapshot(std::chrono::nanoseconds expected, const Snapshot& s) {
  base::MutexLock l(mu_);
  Delta d;
  d.end_at = s.monotonic;
  d.memory_footprint_bytes = s.memory_footprint_bytes;
  d.memory_status = s.memory_status;
  d.managed_heap_bytes = s.managed_heap_bytes;
  d.cpu_status = s.cpu_status;
  d.wakeups_status = s.wakeups_status;
  d.context_switches_status = s.context_switches_status;
  // With no baseline, this snapshot becomes one, and the statuses returned describe the reading
  // itself rather than a difference.
  if (!prev_) {
    prev_ = s;
    return d;
  }
  const Snapshot& p = *prev_;
  d.has_window = true;
  d.start_at = p.monotonic;
  const std::chrono::nanoseconds m = s.monotonic - p.monotonic;
  if (m.count() > 0) d.window_seconds = static_cast<double>(m.count()) / 1e9;
  else d.sleep_jumped = true;
  if (s.boot_elapsed.count() > 0 && p.boot_elapsed.count() > 0) {
    const std::chrono::nanoseconds b = s.boot_elapsed - p.boot_elapsed;
    // With 5 seconds expected, a boot gap of 16 exceeds the limit of 15 and is flagged. A gap of
    // 14 is flagged too if steady time advanced only 3, as 11 exceeds the slack. An expected value
    // of zero or less turns off the first test only.
    if (b.count() < 0 || b - m > kSleepSlack || (expected.count() > 0 && b > 3 * expected)) d.sleep_jumped = true;
  } else if (expected.count() > 0 && m > 3 * expected) {
    d.sleep_jumped = true;
  }
  Advance(s.cpu_time, s.cpu_status, p.cpu_time, p.cpu_status, d.cpu_seconds, d.cpu_status);
  Advance(s.wakeups, s.wakeups_status, p.wakeups, p.wakeups_status, d.wakeups, d.wakeups_status);
  Advance(s.context_switches, s.context_switches_status, p.context_switches, p.context_switches_status,
          d.context_switches, d.context_switches_status);
  // Must come last, because `p` refers to the stored snapshot and would otherwise already hold the
  // new values.
  prev_ = s;
  return d;
}

}  // namespace kivo::procmetrics
