// held_connections_bench [seconds] [dir]: what local connections that a
// program opens and leaves cost a kivod. The built kivod (or the one in
// `dir`) runs on a fresh profile under a limit of 1,024 descriptors, soft
// and hard, the common soft limit with nothing above it to take. For 300,
// 3,000 and 8,000 idle connections, each held for `seconds` (10 by
// default), it prints one JSON line: the service's threads and resident
// memory above its idle figures while they are held, beside the bound on
// threads; the slowest of the status requests another client made
// meanwhile (one every 200 ms), beside its limit of 2 s; the requests that
// got no answer; and whether the service still runs.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/service/cmd/kivod/bench_process.h"

namespace {

namespace bench = kivo::kivod::bench;
using Clock = std::chrono::steady_clock;

constexpr double kStatusLimitMs = 2000;
// The local connections served at once under 1,024 descriptors, the few
// past them still ending, and the service's own threads that come and go.
constexpr long kThreadsLimit = 256 + 16 + 32;

long ProcField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

bool Alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// One status request on a connection of its own, in milliseconds; -1 when
// it got no answer within the limit.
double StatusMs(const std::string& sock) {
  const auto start = Clock::now();
  const int fd = bench::Dial(sock, std::chrono::seconds(2));
  if (fd < 0) return -1;
  const int status = bench::Roundtrip(fd, "GET", "/v1/status", "");
  ::close(fd);
  if (status != 200) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Measure(const std::string& kivod_dir, const std::string& home, size_t idle, int seconds) {
  std::filesystem::create_directories(home + "-home");
  bench::SpawnOptions o;
  o.drop = {"KIVO_", "HOME=", "XDG_", "DISPLAY="};
  o.env = {"HOME=" + home + "-home", "KIVO_RELEASE_SERVER_URL=http://127.0.0.1:9",
           "KIVO_PLUGIN_REGISTRY_URL=http://127.0.0.1:9/registry.json"};
  const pid_t init = bench::Spawn(kivod_dir + "/kivod-init", {}, home, o);
  if (init > 0) ::waitpid(init, nullptr, 0);
  const pid_t pid = bench::Spawn("/usr/bin/prlimit", {"--nofile=1024:1024", kivod_dir + "/kivod"}, home, o);
  const std::string sock = home + "/kivo.sock";
  bool up = false;
  for (int i = 0; i < 3000 && !up && pid > 0; ++i) {
    up = StatusMs(sock) >= 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!up) {
    std::printf("{\"name\": \"held_connections_%zu\", \"error\": \"the service did not start\"}\n", idle);
    if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long threads_idle = ProcField(pid, "Threads:");
  const long rss_idle_kb = ProcField(pid, "VmRSS:");

  std::vector<int> held;
  size_t failed_connects = 0;
  for (size_t i = 0; i < idle; ++i) {
    const int fd = bench::Dial(sock, std::chrono::seconds(2));
    if (fd < 0) {
      // A service that accepts no more: the rest would wait as long.
      failed_connects = idle - i;
      break;
    }
    held.push_back(fd);
  }
  long threads_peak = 0, rss_peak_kb = 0;
  double slowest = 0;
  int asked = 0, unanswered = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end && Alive(pid)) {
    const double ms = StatusMs(sock);
    ++asked;
    if (ms < 0) {
      ++unanswered;
    } else {
      slowest = std::max(slowest, ms);
    }
    threads_peak = std::max(threads_peak, ProcField(pid, "Threads:"));
    rss_peak_kb = std::max(rss_peak_kb, ProcField(pid, "VmRSS:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const bool alive = Alive(pid);
  for (int fd : held) ::close(fd);
  std::printf(
      "{\"name\": \"held_connections_%zu\", \"seconds\": %d, \"connects_failed\": %zu, \"threads_added\": %ld, "
      "\"threads_limit\": %ld, \"rss_added_mb\": %.1f, \"status_asked\": %d, \"status_unanswered\": %d, "
      "\"status_slowest_ms\": %.1f, \"status_limit_ms\": %.0f, \"alive\": %s}\n",
      idle, seconds, failed_connects, threads_peak - threads_idle, kThreadsLimit,
      static_cast<double>(rss_peak_kb - rss_idle_kb) / 1024, asked, unanswered, slowest, kStatusLimitMs,
      alive ? "true" : "false");
  std::fflush(stdout);
  if (alive) ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string dir = argc > 2 ? argv[2] : bench::SelfDir();
  // This program holds the connections: it takes all the descriptors it may.
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &l);
  }
  const std::string root = std::filesystem::temp_directory_path() / ("held-connections-" + std::to_string(::getpid()));
  int n = 0;
  for (size_t idle : {size_t{300}, size_t{3000}, size_t{8000}}) {
    Measure(dir, root + "/" + std::to_string(n++), idle, seconds);
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
