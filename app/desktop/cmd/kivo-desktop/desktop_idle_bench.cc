// desktop_idle_bench [--seconds S] [--bin DIR]: what two paired profiles
// cost while nothing happens, each with its standalone kivod and its whole
// desktop (launcher, helper, main window, the Quick Panel started ahead and
// hidden) on an X display of its own with a window manager and a session
// bus. Once both main windows show the service's data and the start has
// settled, the first profile's processes are left alone for S seconds (60
// by default) and their threads' voluntary context switches counted
// (/proc/PID/task/*/status: each one a wake-up from a sleep). Prints one
// JSON line per process beside its goal:
//
//   desktop_idle_wakeups_kivod    wake-ups a second (goal 2)
//   desktop_idle_wakeups_helper   wake-ups a second (goal 0.5: its 2 s
//                                 supervision at most)
//   desktop_idle_wakeups_panel    wake-ups a second of the hidden Quick
//                                 Panel (goal 0: nothing of its own
//                                 happens while it is hidden, its resource
//                                 reporter's window included)
//   desktop_idle_wakeups_gui      wake-ups a second of the main window, and
//                                 the moments it woke (a wake-up more than
//                                 a second after the one before) per 30 s
//                                 (goal 3: its 30 s revalidation, its event
//                                 stream's 20 s keep-alive and its resource
//                                 reporter's 60 s window)
//
// each with the threads that woke most, so a figure over its goal says
// where to look. --bin runs the programs of another build (a directory
// with kivo-desktop, kivod and kivod-init), for a figure before a change.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/bench_launch.h"
#include "app/service/cmd/kivod/bench_idle.h"
#include "app/service/cmd/kivod/bench_process.h"
#include "internal/displaytest/session_bus_testutil_test.h"
#include "internal/displaytest/x11_testutil_test.h"

namespace {

namespace fs = std::filesystem;
namespace kb = kivo::kivod::bench;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One side: a profile with its service, display, window manager, bus and
// desktop.
struct Side {
  std::string root, profile, run, home;
  kivo::displaytest::XvfbServer x;
  std::unique_ptr<kivo::displaytest::SessionBus> bus;
  pid_t kivod = -1, wm = -1;
  int fd = -1;

  bool Start(const std::string& bin) {
    profile = root + "/profile";
    run = root + "/run";
    home = root + "/home";
    for (const auto& d : {profile, run, home}) fs::create_directories(d);
    fs::permissions(run, fs::perms::owner_all);
    // A profile that went through first-run setup.
    std::ofstream(profile + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
    kb::SpawnOptions o;
    o.drop = {"KIVO_", "HOME=", "XDG_", "DISPLAY=", "DBUS_"};
    o.env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + run, "KIVO_RELEASE_SERVER_URL=http://127.0.0.1:9",
             "KIVO_PLUGIN_REGISTRY_URL=http://127.0.0.1:9/registry.json"};
    std::string init_exe = bin + "/kivod-init";
#ifdef KIVOD_INIT_PATH
    if (::access(init_exe.c_str(), X_OK) != 0) init_exe = KIVOD_INIT_PATH;
#endif
    const pid_t init = kb::Spawn(init_exe, {}, profile, o);
    if (init < 0) return false;
    ::waitpid(init, nullptr, 0);
    if (!x.Start("1280x800x24")) return false;
    o.env.push_back("DISPLAY=" + x.display());
    kivod = kb::Spawn(bin + "/kivod", {}, profile, o);
    for (int i = 0; i < 30000 && fd < 0 && kivod > 0; ++i) {
      fd = kb::Dial(profile + "/kivo.sock");
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bus = std::make_unique<kivo::displaytest::SessionBus>();
    if (::access("/usr/bin/openbox", X_OK) == 0) {
      kivo::desktop::bench::Launch l{.profile = profile, .run = run, .display = x.display(), .home = home};
      wm = l.Spawn({"/usr/bin/openbox"}, root + "/openbox.out");
    }
    return fd >= 0 && bus->ok();
  }
  json Do(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string out;
    if (kb::Roundtrip(fd, method, path, body, &out) == 0) {
      if (fd >= 0) ::close(fd);
      fd = kb::Dial(profile + "/kivo.sock");
      return json();
    }
    return json::parse(out, nullptr, false);
  }
  int Desktop(const std::string& bin, const std::vector<std::string>& args) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("KIVO_RELEASE_SERVER_URL", "http://127.0.0.1:9", 1);
    ::setenv("KIVO_PLUGIN_REGISTRY_URL", "http://127.0.0.1:9/registry.json", 1);
    kivo::desktop::bench::Launch l{.profile = profile, .run = run, .display = x.display(), .home = home};
    std::vector<std::string> argv{bin + "/kivo-desktop"};
    argv.insert(argv.end(), args.begin(), args.end());
    return l.Run(argv, root + "/desktop.out");
  }
  // The pid of this profile's kivo-desktop in `role`, or -1.
  pid_t Role(const std::string& role) const {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = Slurp(e.path() / "cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      if (cmd.find("kivo-desktop --role " + role + " ") == std::string::npos &&
          !cmd.ends_with("kivo-desktop --role " + role + " ")) {
        continue;
      }
      std::string env = Slurp(e.path() / "environ");
      if (env.find(std::string("KIVO_HOME=") + profile + '\0') == std::string::npos) continue;
      return static_cast<pid_t>(std::stol(name));
    }
    return -1;
  }
  void Stop(const std::string& bin) {
    (void)Desktop(bin, {"--command", "quit", "--role", "helper"});
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (kivod > 0) {
      ::kill(kivod, SIGTERM);
      ::waitpid(kivod, nullptr, 0);
    }
    if (wm > 0) {
      ::kill(wm, SIGTERM);
      ::waitpid(wm, nullptr, 0);
    }
    bus.reset();
    x.Stop();
  }
};

double Round(double v) { return std::round(v * 100) / 100; }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int seconds = 60;
  std::string bin = kb::SelfDir();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--bin") bin = argv[i + 1];
  }
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/kivo-desktop-idle-XXXXXX";
  const std::string scratch = ::mkdtemp(tmpl);
  Side a, b;
  a.root = scratch + "/a";
  b.root = scratch + "/b";
  auto fail = [&](const std::string& why) {
    std::printf("%s\n", json{{"name", "desktop_idle"}, {"error", why}}.dump().c_str());
    a.Stop(bin);
    b.Stop(bin);
    fs::remove_all(scratch);
    return 1;
  };
  if (!a.Start(bin) || !b.Start(bin)) return fail("a service, display or session bus did not start");
  if (!kb::Pair(a, b)) return fail("the services did not pair and connect");
  for (Side* s : {&a, &b}) {
    if (s->Desktop(bin, {}) != 0) return fail("the launcher failed");
  }
  // Up: the helper, the main window showing the service's data (its mirror
  // follows the event stream) and the Quick Panel started ahead.
  pid_t helper = -1, gui = -1, panel = -1;
  const bool up = kb::WaitFor(
      [&] {
        for (Side* s : {&a, &b}) {
          if (s->Role("helper") < 0 || s->Role("gui") < 0 || s->Role("quick-panel") < 0) return false;
        }
        helper = a.Role("helper");
        gui = a.Role("gui");
        panel = a.Role("quick-panel");
        return true;
      },
      std::chrono::seconds(90));
  if (!up) return fail("the desktops did not come up");
  // The start's own work (first loads, the panel's prewarm, start-up
  // telemetry) settles before the window opens.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  if (a.fd >= 0) ::close(a.fd);
  a.fd = -1;

  struct Proc {
    std::string name;
    pid_t pid;
    double goal;
    std::map<std::string, kb::ThreadCounters> before;
  };
  std::vector<Proc> procs = {{"kivod", a.kivod, 2, {}}, {"helper", helper, 0.5, {}}, {"panel", panel, 0, {}},
                             {"gui", gui, -1, {}}};
  for (auto& p : procs) p.before = kb::SampleThreads(p.pid);
  // The main window's wake moments: 100 ms slots in which it woke, those
  // within a second of the one before counted with it (a revalidation's
  // few requests are one moment).
  long long last = kb::TotalWakeups(procs.back().before);
  int moments = 0;
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::seconds(seconds);
  auto woke = t0 - std::chrono::seconds(2);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long long now = kb::TotalWakeups(kb::SampleThreads(gui));
    if (now != last) {
      if (Clock::now() - woke > std::chrono::seconds(1)) ++moments;
      woke = Clock::now();
    }
    last = now;
  }
  const double window = std::chrono::duration<double>(Clock::now() - t0).count();

  for (auto& p : procs) {
    const kb::Wakeups woke = kb::Between(p.before, kb::SampleThreads(p.pid));
    const json threads = kb::TopThreads(woke, window, 6);
    const double per_second = static_cast<double>(woke.total) / window;
    json line{{"name", "desktop_idle_wakeups_" + p.name}, {"window_s", seconds}, {"per_second", Round(per_second)}};
    if (p.goal >= 0) {
      line["goal_per_second"] = p.goal;
      line["within"] = per_second <= p.goal;
    } else {
      const double per_30s = moments * 30.0 / window;
      line["wake_moments_per_30s"] = Round(per_30s);
      line["goal_moments_per_30s"] = 3;
      line["within"] = per_30s <= 3;
    }
    line["threads"] = threads;
    std::printf("%s\n", line.dump().c_str());
  }
  a.Stop(bin);
  b.Stop(bin);
  fs::remove_all(scratch);
  return 0;
}
