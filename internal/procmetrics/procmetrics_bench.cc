// Process-sampler benchmark. Prints one JSON object per line:
//   procmetrics.pass_8_processes  CPU time of one sampling pass over 8
//                                 live processes (a snapshot by process
//                                 id and its window each), per pass;
//   procmetrics.floor_read_stat   its floor: reading the 8 stat files
//                                 alone, per pass;
//   procmetrics.tracker_pass_8    CPU time of one PerfTracker sampling pass
//                                 (stamp, readings, points in the rings)
//                                 over the service and 7 plug-in processes;
//   procmetrics.history_90d       one 90-day stored-history build over
//                                 1,555,200 synthetic 5 s samples of 8
//                                 processes each, handed over by a scan
//                                 that makes them as it goes, with the
//                                 growth of the peak resident set;
//   procmetrics.floor_scan_90d    its floor: the same scan into a callback
//                                 that only reads each sample.
// Usage: procmetrics_bench [--rounds N] (default 7 rounds)
#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/benchstat/stats.h"
#include "internal/procmetrics/perf_history.h"
#include "internal/procmetrics/perf_tracker.h"
#include "internal/procmetrics/procmetrics.h"

namespace {

using namespace kivo;

double ThreadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double WallMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

long MaxRssKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

constexpr int64_t kNow = 1'800'000'000'000;
constexpr int64_t kNinetyDays = 90LL * 86'400'000;

// 90 days of 5 s samples of an earlier run, 8 processes each, made one at a
// time into the same record as the scan goes.
kivo::Status SyntheticScan(int64_t since, int64_t until,
                           const std::function<kivo::Status(const procmetrics::PerfStoredSample&)>& cb) {
  procmetrics::PerfStoredSample s;
  s.run_id = "earlier";
  s.kind = "tick";
  for (int p = 0; p < 8; p++) {
    procmetrics::PerfStoredEntry e;
    e.id = p == 0 ? "system.kivod" : "plugin." + std::to_string(p);
    e.runtime = p == 0 ? "core" : "proc";
    e.pid = 1000 + p;
    e.running = e.sampled = e.cpu_valid = e.memory_supported = true;
    e.memory_basis = "pss";
    s.entries.push_back(std::move(e));
  }
  uint64_t seq = 0;
  for (int64_t t = kNow - kNinetyDays; t <= kNow; t += 5000) {
    if (t < since || t > until) continue;
    s.seq = ++seq;
    s.at_ms = t;
    for (size_t p = 0; p < s.entries.size(); p++) {
      s.entries[p].cpu_percent = static_cast<double>((seq + p) % 400) / 100;
      s.entries[p].memory_bytes = (32u << 20) + ((seq * 4096 + p) % (1u << 20));
      s.entries[p].calls = seq;
    }
    if (auto st = cb(s); !st) return st;
  }
  return kivo::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  std::vector<pid_t> pids = {::getpid()};
  while (pids.size() < 8) {
    pid_t p = ::fork();
    if (p == 0) {
      ::pause();
      ::_exit(0);
    }
    pids.push_back(p);
  }
  std::vector<std::unique_ptr<procmetrics::Sampler>> samplers;
  for (size_t i = 0; i < pids.size(); i++) samplers.push_back(std::make_unique<procmetrics::Sampler>());
  std::vector<double> pass, floor;
  char buf[4096];
  for (int r = 0; r < rounds * 10; r++) {
    double t0 = ThreadCpuMs();
    for (size_t i = 0; i < pids.size(); i++) {
      auto d = samplers[i]->SampleSnapshot(std::chrono::seconds(5), procmetrics::ReadPIDPerformanceSnapshot(pids[i]));
      if (d.memory_status.empty()) std::abort();
    }
    pass.push_back(ThreadCpuMs() - t0);
    t0 = ThreadCpuMs();
    for (pid_t p : pids) {
      int fd = ::open(("/proc/" + std::to_string(p) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::read(fd, buf, sizeof buf) <= 0) std::abort();
      ::close(fd);
    }
    floor.push_back(ThreadCpuMs() - t0);
  }
  // The tracker's pass over the same processes: the service itself and
  // seven external plug-ins.
  runtime::FakeClock ticker;
  procmetrics::PerfTrackerOptions o;
  o.ticker = &ticker;
  o.plugins = [&pids] {
    std::vector<procmetrics::PerfProcessDesc> out;
    for (size_t i = 1; i < pids.size(); i++) {
      out.push_back({"plugin." + std::to_string(i), "", std::string(procmetrics::kRuntimeProc), pids[i], true});
    }
    return out;
  };
  procmetrics::PerfTracker tracker(o);
  tracker.Start("bench", 1);
  std::vector<double> tracker_pass;
  for (int r = 0; r < rounds * 10; r++) {
    double t0 = ThreadCpuMs();
    tracker.SampleAt({std::chrono::system_clock::now(), std::chrono::steady_clock::now(), {}}, true);
    tracker_pass.push_back(ThreadCpuMs() - t0);
  }
  if (tracker.Points("plugin.7").empty()) std::abort();
  tracker.Stop();
  for (size_t i = 1; i < pids.size(); i++) {
    ::kill(pids[i], SIGKILL);
    ::waitpid(pids[i], nullptr, 0);
  }
  // The 90-day stored-history build beside its scan alone.
  std::vector<double> history, scan_floor;
  long rss_growth_kib = 0;
  for (int r = 0; r < 3; r++) {
    uint64_t sink = 0;
    double t0 = WallMs();
    (void)SyntheticScan(0, INT64_MAX, [&sink](const procmetrics::PerfStoredSample& s) {
      sink += s.seq + s.entries[0].calls;
      return kivo::Ok();
    });
    scan_floor.push_back(WallMs() - t0);
    if (sink == 0) std::abort();
    procmetrics::PerfHistorySource src;
    src.scan = SyntheticScan;
    procmetrics::PerfResult out;
    out.window = "90d";
    out.generated_ms = kNow;
    const long rss0 = MaxRssKiB();
    t0 = WallMs();
    if (!procmetrics::BuildPerfHistory(src, {"now"}, kNow - kNinetyDays, kNow, "all", true, out)) std::abort();
    history.push_back(WallMs() - t0);
    rss_growth_kib = std::max(rss_growth_kib, MaxRssKiB() - rss0);
    if (out.timestamps_ms.size() != 1024 || out.plugins.size() != 8) std::abort();
  }
  std::printf("{\"name\": \"procmetrics.history_90d_peak_rss_growth\", \"kib\": %ld}\n", rss_growth_kib);
  benchstat::PrintLatency("procmetrics.floor_scan_90d", 1'555'200, benchstat::Summarize(std::move(scan_floor)));
  benchstat::PrintLatency("procmetrics.history_90d", 1'555'200, benchstat::Summarize(std::move(history)));
  benchstat::PrintLatency("procmetrics.floor_read_stat", 8, benchstat::Summarize(std::move(floor)));
  benchstat::PrintLatency("procmetrics.pass_8_processes", 8, benchstat::Summarize(std::move(pass)));
  benchstat::PrintLatency("procmetrics.tracker_pass_8", 8, benchstat::Summarize(std::move(tracker_pass)));
  return 0;
}
