// Wall time of the everyday data commands as whole kivo processes against
// a running standalone service: `kivo history list`, `kivo history show
// @1`, `echo text | kivo send --to all` and `kivo status`. Beside them, the
// floor of spawning /bin/true the same way. Prints one JSON object per line.
//
// By default the service is the stand-in, which answers every history page
// at once whatever the history holds, so the figures are the command line's
// own share (start, probe, lease, request, output, release). With
// KIVO_BENCH_PROFILE naming a profile directory (for example a copy of a
// large history's profile; the send adds items to it) the real kivod serves
// that profile and the figures are the whole command's.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

pid_t g_service = -1;

pid_t Spawn(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const char* in_path) {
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
  posix_spawn_file_actions_addopen(&fa, 0, in_path, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::vector<double> Repeat(int n, const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const char* in_path = "/dev/null") {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    pid_t pid = Spawn(path, args, env, in_path);
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      std::fprintf(stderr, "%s %s failed (status %d)\n", path.c_str(), args.empty() ? "" : args[0].c_str(), st);
      // The service this run started must not outlive it.
      if (g_service > 0) {
        ::kill(g_service, SIGTERM);
        waitpid(g_service, nullptr, 0);
      }
      std::exit(1);
    }
    v.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return v;
}

void Report(const std::string& name, std::vector<double> v, double floor_ms = -1) {
  std::sort(v.begin(), v.end());
  double median = v[v.size() / 2];
  double p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  std::printf("{\"name\":\"%s\",\"items\":%zu,\"median_ms\":%.3f,\"p99_ms\":%.3f", name.c_str(), v.size(), median, p99);
  if (floor_ms > 0) std::printf(",\"floor_median_ms\":%.3f,\"ratio_to_floor\":%.2f", floor_ms, median / floor_ms);
  std::printf("}\n");
  std::fflush(stdout);
}

}  // namespace

int main() {
  std::string tmp = (fs::temp_directory_path() / "kivo-data-bench-XXXXXX").string();
  if (mkdtemp(tmp.data()) == nullptr) return 1;
  const char* given = std::getenv("KIVO_BENCH_PROFILE");
  const bool real = given != nullptr && *given != '\0';
  std::string home = real ? std::string(given) : tmp + "/profile";
  fs::create_directories(home);
  ::chmod(home.c_str(), 0700);
  if (!fs::exists(home + "/cli-migration.json")) {
    std::ofstream(home + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
  }
  std::ofstream(tmp + "/text") << "text\n";
  std::string sock = tmp + "/kivo.sock";
  std::vector<std::string> env{"KIVO_HOME=" + home, "KIVO_SOCK=" + sock, "HOME=" + tmp, "PATH=/usr/bin:/bin"};
  pid_t service = Spawn(real ? KIVOD_BINARY : KIVO_TEST_KIVOD, {}, env, "/dev/null");
  g_service = service;
  // Opening a large history can take a while; the stand-in is up at once.
  for (int i = 0; i < (real ? 60000 : 500) && !fs::exists(sock); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string suffix = real ? "_real_service" : "";
  const int n = 200;
  auto floor = Repeat(n, "/bin/true", {}, env);
  std::sort(floor.begin(), floor.end());
  double floor_ms = floor[floor.size() / 2];
  Report("spawn_true_floor", floor);
  Report("kivo_history_list" + suffix, Repeat(n, KIVO_CLI_BINARY, {"history", "list"}, env), floor_ms);
  // The send goes before `history show @1`, so that @1 is text whatever
  // the given history's newest entry is.
  Report("kivo_send_stdin_to_all" + suffix,
         Repeat(n, KIVO_CLI_BINARY, {"send", "--to", "all"}, env, (tmp + "/text").c_str()), floor_ms);
  Report("kivo_history_show_at1" + suffix, Repeat(n, KIVO_CLI_BINARY, {"history", "show", "@1"}, env), floor_ms);
  Report("kivo_status" + suffix, Repeat(n, KIVO_CLI_BINARY, {"status"}, env), floor_ms);
  ::kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  fs::remove_all(tmp);
  return 0;
}
