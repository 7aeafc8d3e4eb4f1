// idle_bench [seconds] [solo|peer]: what an idle kivod costs while nothing
// happens. A built kivod on a fresh profile (with the clipboard enabled on
// a private Xvfb when there is one, and by default paired with a second
// kivod on this machine and connected to it) is left alone for a window
// (60 s by default); over it the bench counts the voluntary context
// switches of all its threads (/proc/PID/task/*/status: each is one
// wake-up from a sleep) and their CPU time (/proc/PID/task/*/schedstat).
// Prints one JSON line per figure with its limit (2 wake-ups a second,
// 0.1 % of one core), and one line naming the threads that woke most, so a
// figure over its limit says where to look.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/bench_idle.h"
#include "app/service/cmd/kivod/bench_process.h"

namespace {

namespace bench = kivo::kivod::bench;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr double kWakeupsPerSecondLimit = 2;
constexpr double kCpuPercentLimit = 0.1;

struct Service {
  std::string home, sock;
  pid_t pid = -1;
  int fd = -1;
  std::string display_env;

  bool Start(const std::string& dir) {
    std::filesystem::create_directories(home + "-home");
    bench::SpawnOptions o;
    o.drop = {"KIVO_", "HOME=", "XDG_", "DISPLAY="};
    // Nothing of the service's reaches off the machine: no update check,
    // no plug-in registry.
    o.env = {"HOME=" + home + "-home", "KIVO_RELEASE_SERVER_URL=http://127.0.0.1:9",
             "KIVO_PLUGIN_REGISTRY_URL=http://127.0.0.1:9/registry.json"};
    const pid_t init = bench::Spawn(dir + "/kivod-init", {}, home, o);
    if (init < 0) return false;
    ::waitpid(init, nullptr, 0);
    if (!display_env.empty()) o.env.push_back(display_env);
    pid = bench::Spawn(dir + "/kivod", {}, home, o);
    sock = home + "/kivo.sock";
    for (int i = 0; i < 30000 && fd < 0 && pid > 0; ++i) {
      fd = bench::Dial(sock);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return fd >= 0;
  }
  json Do(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string out;
    if (bench::Roundtrip(fd, method, path, body, &out) == 0) {
      if (fd >= 0) ::close(fd);
      fd = bench::Dial(sock);
      return json();
    }
    return json::parse(out, nullptr, false);
  }
  void Stop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// A private X server on display `n`, or -1 when it did not come up.
pid_t StartXvfb(int n) {
  bench::SpawnOptions o;
  const pid_t pid = bench::Spawn("/usr/bin/Xvfb", {":" + std::to_string(n), "-nolisten", "tcp", "-noreset", "-screen",
                                                   "0", "64x64x24"},
                                 "/nonexistent", o);
  const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
  if (pid < 0 || !bench::WaitFor([&] { return ::access(sock.c_str(), F_OK) == 0; }, std::chrono::seconds(10))) {
    if (pid > 0) ::kill(pid, SIGTERM);
    return -1;
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const bool with_peer = !(argc > 2 && std::string(argv[2]) == "solo");
  const std::string dir = bench::SelfDir();
  char tmpl[] = "/tmp/kivo-idle-bench-XXXXXX";
  const std::string scratch = ::mkdtemp(tmpl);
  Service a{scratch + "/a"}, b{scratch + "/b"};
  pid_t xvfb = -1;
  const int display = 500 + ::getpid() % 200;
  if (::access("/usr/bin/Xvfb", X_OK) == 0) xvfb = StartXvfb(display);
  if (xvfb > 0) a.display_env = "DISPLAY=:" + std::to_string(display);
  auto cleanup = [&] {
    a.Stop();
    b.Stop();
    if (xvfb > 0) {
      ::kill(xvfb, SIGTERM);
      ::waitpid(xvfb, nullptr, 0);
    }
    std::filesystem::remove_all(scratch);
  };
  if (!a.Start(dir) || (with_peer && !b.Start(dir))) {
    std::printf("{\"name\":\"kivod_idle\",\"error\":\"kivod did not start\"}\n");
    cleanup();
    return 1;
  }
  if (with_peer && !bench::Pair(a, b)) {
    std::printf("{\"name\":\"kivod_idle\",\"error\":\"the services did not pair and connect\"}\n");
    cleanup();
    return 1;
  }
  bool clipboard = false;
  if (xvfb > 0) {
    a.Do("POST", "/v1/desktop/clipboard/enable");
    clipboard = bench::WaitFor(
        [&] {
          json c = a.Do("GET", "/v1/capabilities");
          return c.is_object() && c.dump().find("\"observe\":\"available\"") != std::string::npos;
        },
        std::chrono::seconds(10));
  }
  // Start-up work (first sweeps, the pairing's pushes) settles before the
  // window opens; the connection to the service's socket is closed so the
  // bench's own requests cost it nothing during the window.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  if (a.fd >= 0) ::close(a.fd);
  a.fd = -1;

  const auto before = bench::SampleThreads(a.pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = bench::SampleThreads(a.pid);
  const double window = std::chrono::duration<double>(Clock::now() - t0).count();
  const bench::Wakeups woke = bench::Between(before, after);
  const long long wakeups = woke.total, cpu_ns = woke.cpu_ns;
  const std::string setting = std::string(clipboard ? "clipboard_on" : "clipboard_off") + (with_peer ? "_peer" : "");
  const double per_second = static_cast<double>(wakeups) / window;
  const double cpu_percent = 100.0 * static_cast<double>(cpu_ns) / 1e9 / window;
  std::printf("%s\n", json{{"name", "kivod_idle_wakeups_" + setting},
                           {"window_s", seconds},
                           {"threads", after.size()},
                           {"per_second", std::round(per_second * 100) / 100},
                           {"limit_per_second", kWakeupsPerSecondLimit},
                           {"within", per_second <= kWakeupsPerSecondLimit}}
                          .dump()
                          .c_str());
  std::printf("%s\n", json{{"name", "kivod_idle_cpu_" + setting},
                           {"window_s", seconds},
                           {"percent", std::round(cpu_percent * 1000) / 1000},
                           {"limit_percent", kCpuPercentLimit},
                           {"within", cpu_percent <= kCpuPercentLimit}}
                          .dump()
                          .c_str());
  std::printf("%s\n", json{{"name", "kivod_idle_wakeups_by_thread_" + setting},
                           {"per_second", bench::TopThreads(woke, window, 8)}}
                          .dump()
                          .c_str());
  cleanup();
  return 0;
}
