// Process-sampler benchmark. Prints one JSON object per line:
//   procmetrics.pass_8_processes  CPU time of one sampling pass over 8
//                                 live processes (a snapshot by process
//                                 id and its window each), per pass;
//   procmetrics.floor_read_stat   its floor: reading the 8 stat files
//                                 alone, per pass;
//   procmetrics.tracker_pass_8    CPU time of one PerfTracker sampling pass
//                                 (stamp, readings, points in the rings)
//                                 over the service and 7 plug-in processes.
// Usage: procmetrics_bench [--rounds N] (default 7 rounds)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/benchstat/stats.h"
#include "internal/procmetrics/perf_tracker.h"
#include "internal/procmetrics/procmetrics.h"

namespace {

using namespace kivo;

double ThreadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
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
  benchstat::PrintLatency("procmetrics.floor_read_stat", 8, benchstat::Summarize(std::move(floor)));
  benchstat::PrintLatency("procmetrics.pass_8_processes", 8, benchstat::Summarize(std::move(pass)));
  benchstat::PrintLatency("procmetrics.tracker_pass_8", 8, benchstat::Summarize(std::move(tracker_pass)));
  return 0;
}
