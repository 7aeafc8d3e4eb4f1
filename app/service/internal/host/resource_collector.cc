#include "app/service/internal/host/resource_collector.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace kivo::host {
namespace {

constexpr size_t kReadLimit = 64 * 1024;

std::optional<std::string> ReadLimited(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  while (out.size() < kReadLimit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kReadLimit - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The number after `key` on its line ("Pss:     123 kB").
std::optional<uint64_t> Field(const std::string& text, const std::string& key) {
  size_t at = text.find("\n" + key);
  if (at == std::string::npos) {
    if (!text.starts_with(key)) return std::nullopt;
    at = 0;
  } else {
    at += 1;
  }
  const char* p = text.c_str() + at + key.size();
  char* end = nullptr;
  unsigned long long v = std::strtoull(p, &end, 10);
  if (end == p) return std::nullopt;
  return static_cast<uint64_t>(v);
}

}  // namespace

ProcessSnapshot ReadProcessSnapshot() {
  ProcessSnapshot s;
  s.monotonic = std::chrono::steady_clock::now();
  struct timespec ts {};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) == 0) {
    s.boot_elapsed = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  if (auto stat = ReadLimited("/proc/self/stat")) {
    // Fields after the parenthesised name: state is the 3rd; utime and
    // stime the 14th and 15th of the whole record.
    const size_t close = stat->rfind(')');
    if (close != std::string::npos) {
      std::istringstream in(stat->substr(close + 2));
      std::string f;
      unsigned long long utime = 0, stime = 0;
      bool ok = true;
      for (int i = 3; i <= 15 && ok; ++i) {
        ok = static_cast<bool>(in >> f);
        if (ok && i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
        if (ok && i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
      }
      const long ticks = ::sysconf(_SC_CLK_TCK);
      if (ok && ticks > 0) {
        s.cpu_time = static_cast<double>(utime + stime) / static_cast<double>(ticks);
        s.cpu_status = "ok";
      }
    }
  }
  if (auto rollup = ReadLimited("/proc/self/smaps_rollup")) {
    if (auto pss = Field(*rollup, "Pss:")) {
      s.memory_footprint_bytes = *pss * 1024;
      s.memory_status = "ok";
    }
  }
  if (auto status = ReadLimited("/proc/self/status")) {
    auto vol = Field(*status, "voluntary_ctxt_switches:");
    auto inv = Field(*status, "nonvoluntary_ctxt_switches:");
    if (vol && inv) s.context_switches = *vol + *inv;
  }
  return s;
}

ResourceDelta Sampler::SampleSnapshot(std::chrono::nanoseconds expected_interval, const ProcessSnapshot& now) {
  base::MutexLock l(mu_);
  ResourceDelta d;
  d.memory_footprint_bytes = now.memory_footprint_bytes;
  d.memory_status = now.memory_status;
  std::optional<ProcessSnapshot> prev = std::exchange(previous_, now);
  if (!prev) return d;
  d.has_window = true;
  const auto mono = now.monotonic - prev->monotonic;
  d.window_seconds = std::chrono::duration<double>(mono).count();
  const auto limit = expected_interval * 3;
  if (mono.count() <= 0) {
    d.sleep_jumped = true;
  } else if (now.boot_elapsed.count() > 0 && prev->boot_elapsed.count() > 0) {
    const auto boot = now.boot_elapsed - prev->boot_elapsed;
    d.sleep_jumped = boot.count() < 0 || boot - mono > std::chrono::seconds(10) || boot > limit;
  } else {
    d.sleep_jumped = mono > limit;
  }
  if (now.cpu_status == "ok" && prev->cpu_status == "ok") {
    d.cpu_seconds = now.cpu_time - prev->cpu_time;
    d.cpu_status = d.cpu_seconds < 0 ? "error" : "ok";
    if (d.cpu_seconds < 0) d.cpu_seconds = 0;
  } else if (now.cpu_status == "ok") {
    d.cpu_status = prev->cpu_status;
  } else {
    d.cpu_status = now.cpu_status;
  }
  if (now.context_switches && prev->context_switches && *now.context_switches >= *prev->context_switches) {
    d.context_switches = *now.context_switches - *prev->context_switches;
  }
  return d;
}

void Sampler::Reset() {
  base::MutexLock l(mu_);
  previous_.reset();
}

ResourceCollector::ResourceCollector(std::function<ProcessSnapshot()> read, std::chrono::nanoseconds window)
    : read_(std::move(read)), window_(window.count() > 0 ? window : std::chrono::seconds(60)) {}

std::vector<nlohmann::json> ResourceCollector::Collect(uint64_t epoch) {
  base::MutexLock l(mu_);
  if (epoch == 0) {
    sampler_.Reset();
    epoch_ = 0;
    return {};
  }
  if (epoch != epoch_) {
    sampler_.Reset();
    (void)sampler_.SampleSnapshot(window_, read_());
    epoch_ = epoch;
    return {};
  }
  const ResourceDelta d = sampler_.SampleSnapshot(window_, read_());
  if (!d.has_window) return {};
  // The role, the state and the two durations are always there; every
  // other figure is left out when it is empty, zero or false.
  nlohmann::json j{{"process_role", "service"},
                   {"app_state", "background"},
                   {"power_source", "unknown"},
                   {"window_seconds", d.window_seconds},
                   {"cpu_seconds", d.cpu_seconds}};
  if (!d.cpu_status.empty()) j["cpu_probe_status"] = d.cpu_status;
  if (d.sleep_jumped) j["sleep_jumped"] = true;
  if (d.memory_footprint_bytes != 0) j["memory_footprint_bytes"] = d.memory_footprint_bytes;
  if (!d.memory_status.empty()) j["memory_probe_status"] = d.memory_status;
  j["wakeups_probe_status"] = "unsupported";
  if (d.context_switches && *d.context_switches != 0) j["context_switches"] = *d.context_switches;
  j["context_switches_probe_status"] = d.context_switches ? "ok" : "error";
  return {j};
}

}  // namespace kivo::host
