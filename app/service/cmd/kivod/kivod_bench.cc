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

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string SelfDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string p(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return p.substr(0, p.rfind('/'));
}

pid_t Spawn(const std::string& exe, const std::vector<std::string>& args, const std::string& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    if (kv.starts_with("KIVO_")) continue;
    env.push_back(kv);
  }
  env.push_back("KIVO_HOME=" + home);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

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
