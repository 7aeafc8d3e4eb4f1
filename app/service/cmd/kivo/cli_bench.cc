// Wall and CPU time of whole kivo processes, as a user meets them:
//  - `kivo --version` and `kivo help` (nothing but start-up and output),
//    `kivo status` of an initialised profile whose service is stopped (the
//    start-up, the profile's paths and one refused connection) and `kivo
//    status` against a running kivod on a temporary profile, beside the
//    floor of spawning /bin/true the same way and the CPU goal of each
//    (5 ms for the start-up-only commands, 20 ms for status);
//  - a service command on a fresh profile that must start a temporary
//    service, lease it, run one request and see the service gone again,
//    against the real kivod the build places beside kivo, and against the
//    stand-in service copied beside a copy of kivo (the session's own cost).
// Prints one JSON object per line. The bench moves into a network namespace
// of its own when it may, so the services it starts reach nothing off the
// machine; elsewhere their update, plug-in and rendezvous lookups are
// pointed at a closed local port.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// One run's wall time; its CPU time (user and system, the dynamic
// loader's work included) in `cpu_ms` when given. -1 when it failed.
double RunOnce(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
               double* cpu_ms = nullptr) {
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) return -1;
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  auto t1 = Clock::now();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  if (cpu_ms != nullptr) {
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    *cpu_ms = ms(ru.ru_utime) + ms(ru.ru_stime);
  }
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Wall times `v`; with `cpu`, the CPU times of the same runs and, with a
// floor, their ratio to the floor's CPU median.
struct Floor {
  double wall_ms = -1;
  double cpu_ms = -1;
};

void Report(const std::string& name, std::vector<double> v, Floor floor = {}, const std::vector<double>& cpu = {},
            double goal_cpu_ms = -1) {
  std::sort(v.begin(), v.end());
  double median = v[v.size() / 2];
  double p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  std::printf("{\"name\":\"%s\",\"items\":%zu,\"median_ms\":%.3f,\"p99_ms\":%.3f", name.c_str(), v.size(), median, p99);
  if (floor.wall_ms > 0) {
    std::printf(",\"floor_median_ms\":%.3f,\"ratio_to_floor\":%.2f", floor.wall_ms, median / floor.wall_ms);
  }
  if (!cpu.empty()) {
    double cpu_median = Median(cpu);
    std::printf(",\"cpu_median_ms\":%.3f", cpu_median);
    if (floor.cpu_ms > 0) {
      std::printf(",\"floor_cpu_median_ms\":%.3f,\"cpu_ratio_to_floor\":%.2f", floor.cpu_ms, cpu_median / floor.cpu_ms);
    }
    if (goal_cpu_ms > 0) {
      std::printf(",\"goal_cpu_ms\":%.0f,\"within_goal\":%s", goal_cpu_ms, cpu_median <= goal_cpu_ms ? "true" : "false");
    }
  }
  std::printf("}\n");
  std::fflush(stdout);
}

struct Runs {
  std::vector<double> wall, cpu;
};

Runs Repeat(int n, const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Runs r;
  for (int i = 0; i < n; ++i) {
    double cpu = 0;
    double ms = RunOnce(path, args, env, &cpu);
    if (ms < 0) {
      std::fprintf(stderr, "%s failed\n", path.c_str());
      std::exit(1);
    }
    r.wall.push_back(ms);
    r.cpu.push_back(cpu);
  }
  return r;
}

void Report(const std::string& name, const Runs& r, Floor floor = {}, double goal_cpu_ms = -1) {
  Report(name, r.wall, floor, r.cpu, goal_cpu_ms);
}

// Where a service started here looks for updates, plug-ins and pairing
// codes: a closed local port.
const std::vector<std::string> kLocalLookups{"KIVO_RELEASE_SERVER_URL=http://127.0.0.1:9",
                                             "KIVO_PLUGIN_REGISTRY_URL=http://127.0.0.1:9/registry.json",
                                             "KIVO_RENDEZVOUS_URL=http://127.0.0.1:9"};

std::vector<std::string> WithLocalLookups(std::vector<std::string> env) {
  env.insert(env.end(), kLocalLookups.begin(), kLocalLookups.end());
  return env;
}

constexpr double kStartOnlyGoalCpuMs = 5;
constexpr double kStatusGoalCpuMs = 20;

// A network namespace whose only interface is loopback, when this process
// may make one (as root does); false leaves the machine's network.
bool IsolateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up 2>/dev/null") == 0;
}

// A real kivod on the profile `home`, prepared by kivod-init; the
// service is up once its socket accepts `kivo status`.
struct Service {
  pid_t pid = -1;

  bool Start(const std::string& home, const std::vector<std::string>& env) {
    if (RunOnce(KIVOD_INIT_BINARY, {}, env) < 0) return false;
    std::vector<std::string> argv_s{KIVOD_BINARY};
    std::vector<char*> argv{argv_s[0].data(), nullptr};
    std::vector<std::string> env_s = env;
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (home + "-kivod.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid, KIVOD_BINARY, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid = -1;
      return false;
    }
    for (int i = 0; i < 3000; ++i) {
      if (fs::exists(home + "/kivo.sock") && RunOnce(KIVO_CLI_BINARY, {"status"}, env) >= 0) return true;
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

}  // namespace

int main() {
  const bool isolated = IsolateNetwork();
  std::string tmp = (fs::temp_directory_path() / "kivo-cli-bench-XXXXXX").string();
  if (mkdtemp(tmp.data()) == nullptr) return 1;
  std::string home = tmp + "/profile";
  fs::create_directories(home);
  std::vector<std::string> env{"KIVO_HOME=" + home, "HOME=" + tmp, "XDG_CONFIG_HOME=" + tmp + "/config", "PATH=/usr/bin:/bin"};
  const int n = 300;

  // `kivo status` refuses a profile that was never initialised.
  std::ofstream(home + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";

  Runs floor_runs = Repeat(n, "/bin/true", {}, env);
  Floor floor{Median(floor_runs.wall), Median(floor_runs.cpu)};
  const double floor_ms = floor.wall_ms;
  Report("spawn_true_floor", floor_runs);
  Report("kivo_version", Repeat(n, KIVO_CLI_BINARY, {"--version"}, env), floor, kStartOnlyGoalCpuMs);
  Report("kivo_help", Repeat(n, KIVO_CLI_BINARY, {"help"}, env), floor, kStartOnlyGoalCpuMs);
  Report("kivo_status_stopped", Repeat(n, KIVO_CLI_BINARY, {"status"}, env), floor, kStatusGoalCpuMs);

  {
    // `kivo status` as it is mostly run: its service up on the profile.
    const std::string running = tmp + "/running";
    fs::create_directories(running);
    fs::permissions(running, fs::perms::owner_all, fs::perm_options::replace);
    auto e = WithLocalLookups(
        {"KIVO_HOME=" + running, "HOME=" + tmp, "XDG_CONFIG_HOME=" + tmp + "/config", "PATH=/usr/bin:/bin"});
    Service service;
    if (!service.Start(running, e)) {
      service.Stop();
      std::fprintf(stderr, "kivod did not start on %s (see %s-kivod.err)\n", running.c_str(), running.c_str());
      return 1;
    }
    Runs runs;
    for (int i = 0; i < n; ++i) {
      double cpu = 0;
      double ms = RunOnce(KIVO_CLI_BINARY, {"status"}, e, &cpu);
      if (ms < 0) {
        service.Stop();
        std::fprintf(stderr, "kivo status failed against the running service\n");
        return 1;
      }
      runs.wall.push_back(ms);
      runs.cpu.push_back(cpu);
    }
    service.Stop();
    Report("kivo_status_running", runs, floor, kStatusGoalCpuMs);
  }

  {
    // The real service, beside the built kivo; a fresh profile each round.
    std::vector<double> v;
    for (int i = 0; i < 30; ++i) {
      std::string p = tmp + "/real-" + std::to_string(i);
      fs::create_directories(p);
      std::ofstream(p + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
      auto e = WithLocalLookups({"KIVO_HOME=" + p, "HOME=" + tmp, "PATH=/usr/bin:/bin"});
      double ms = RunOnce(KIVO_CLI_BINARY, {"dev", "logs", "level"}, e);
      if (ms < 0) {
        std::fprintf(stderr, "temporary service round failed (real kivod)\n");
        return 1;
      }
      v.push_back(ms);
    }
    Report("kivo_temporary_service_command", v, Floor{floor_ms, -1});
  }

#ifdef KIVO_TEST_KIVOD
  // Fresh profile each round: copy kivo and the stand-in side by side.
  fs::create_directories(tmp + "/bin");
  fs::copy_file(KIVO_CLI_BINARY, tmp + "/bin/kivo");
  fs::copy_file(KIVO_TEST_KIVOD, tmp + "/bin/kivod");
  std::vector<double> v;
  for (int i = 0; i < 30; ++i) {
    std::string p = tmp + "/fresh-" + std::to_string(i);
    fs::create_directories(p);
    std::ofstream(p + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
    std::vector<std::string> e{"KIVO_HOME=" + p, "HOME=" + tmp, "PATH=/usr/bin:/bin"};
    double ms = RunOnce(tmp + "/bin/kivo", {"dev", "logs", "level"}, e);
    if (ms < 0) {
      std::fprintf(stderr, "temporary service round failed\n");
      return 1;
    }
    v.push_back(ms);
  }
  Report("kivo_temporary_service_command_stand_in", v, Floor{floor_ms, -1});
#endif
  std::printf("{\"name\":\"network\",\"isolated\":%s}\n", isolated ? "true" : "false");
  fs::remove_all(tmp);
  return 0;
}
