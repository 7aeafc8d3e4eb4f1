// kivod_bench <profile dir> [runs]: cold start of kivod to a socket that
// accepts connections, idle resident memory after start, and SIGTERM to
// exit, on the profile in <profile dir> (KIVO_HOME). Beside each figure,
// its floor: the same process started only to print its version.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/service/cmd/kivod/bench_process.h"

namespace {

using kivo::kivod::bench::SelfDir;
using kivo::kivod::bench::Spawn;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool Connects(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

long RssKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kivod_bench <profile dir> [runs]\n");
    return 2;
  }
  std::string home = argv[1];
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string kivod = SelfDir() + "/kivod";
  std::string sock = home + "/kivo.sock";
  std::vector<double> start, stop, floor, rss;
  for (int i = 0; i < runs; i++) {
    auto t0 = Clock::now();
    pid_t v = Spawn(kivod, {"--version"}, home);
    int status = 0;
    ::waitpid(v, &status, 0);
    floor.push_back(Ms(Clock::now() - t0));

    t0 = Clock::now();
    pid_t pid = Spawn(kivod, {}, home);
    while (!Connects(sock)) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::fprintf(stderr, "kivod exited during start (status %d)\n", status);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    start.push_back(Ms(Clock::now() - t0));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // settle before reading idle memory
    rss.push_back(static_cast<double>(RssKB(pid)) / 1024.0);
    t0 = Clock::now();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &status, 0);
    stop.push_back(Ms(Clock::now() - t0));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "kivod ended with status %d\n", status);
      return 1;
    }
  }
  std::printf("{\"name\": \"kivod_cold_start_to_socket\", \"items\": %d, \"median_ms\": %.1f, \"floor_version_ms\": %.1f}\n",
              runs, Median(start), Median(floor));
  std::printf("{\"name\": \"kivod_idle_rss_mb\", \"items\": %d, \"median_mb\": %.1f}\n", runs, Median(rss));
  std::printf("{\"name\": \"kivod_sigterm_to_exit\", \"items\": %d, \"median_ms\": %.1f}\n", runs, Median(stop));
  return 0;
}
