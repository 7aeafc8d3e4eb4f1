// quickpanel_sway_bench [--rounds N]: Enter in the open Quick Panel -> the
// first key event its target gets, on a Wayland session. A private
// headless sway, the launcher in the background on a scratch profile (its
// helper, the kivod it owns and the quick-panel role it starts ahead), a
// text in the history, and wev as the user's program with the keyboard.
// sway has no input device here: the bench's own virtual keyboard stands
// for the user's. Each round opens the panel as the compositor's binding
// would (`kivo-desktop --quick-panel`), waits until it has the keyboard and
// has settled, presses Enter, and times the first key line wev prints (the
// panel's Ctrl+V, typed once wev has the keyboard again). One JSON line:
//
//   sway_enter_to_first_key  Enter pressed -> wev's first key event
//                            (goal 200 ms at the median); the floor is one
//                            round trip of the virtual keyboard's
//                            connection to sway
//
// Needs sway, wl-clipboard, wev and stdbuf; says so and stops without them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/bench_launch.h"
#include "app/desktop/cmd/kivo-desktop/submit_text_testutil_test.h"
#include "app/desktop/internal/quickpanel/wayland_platform.h"
#include "internal/benchstat/stats.h"
#include "internal/clipboardintegration/waylandwire/conn.h"
#include "internal/displaytest/sway_testutil_test.h"
#include "internal/localapi/client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class F>
bool Until(F&& f, Clock::duration limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// wev's output read as it comes: when each of its key lines arrived.
class Target {
 public:
  bool Start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      kivo::desktop::bench::DefaultSignalsInChild();
      ::dup2(fds[1], 1);
      const int n = ::open("/dev/null", O_RDWR);
      ::dup2(n, 0);
      ::dup2(n, 2);
      ::execlp("stdbuf", "stdbuf", "-oL", "wev", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return false;
    }
    reader_ = std::thread([this, fd = fds[0]] {
      std::string line;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        const auto at = Clock::now();
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] != '\n') {
            line += buf[i];
            continue;
          }
          std::lock_guard l(mu_);
          if (line.find("wl_keyboard] enter") != std::string::npos) ++enters_;
          if (line.find("wl_keyboard] key:") != std::string::npos) keys_.push_back(at);
          line.clear();
        }
      }
      ::close(fd);
    });
    return true;
  }
  ~Target() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  int Enters() {
    std::lock_guard l(mu_);
    return enters_;
  }
  // The first key line that arrived at or after `t`.
  std::optional<Clock::time_point> KeyAfter(Clock::time_point t) {
    std::lock_guard l(mu_);
    for (auto k : keys_) {
      if (k >= t) return k;
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  int enters_ = 0;
  std::vector<Clock::time_point> keys_;
};

// The launcher's programs on the scratch profile; the helper quits (taking
// its kivod and roles along) and the directory goes on every way out.
struct Scratch {
  std::string root, profile, run, desktop;
  ~Scratch() {
    if (!desktop.empty() && !profile.empty()) Command({"--command", "quit", "--role", "helper"});
    std::this_thread::sleep_for(500ms);
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
  std::string Command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{desktop};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string path = root + "/command.out";
    kivo::desktop::bench::Launch{.profile = profile, .run = run}.Run(argv, path);
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  nlohmann::json Status(const std::string& role) const {
    const nlohmann::json j = nlohmann::json::parse(Command({"--command", "status", "--role", role}), nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
  }
};

uint32_t NowMs() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

int Fail(const char* why) {
  std::fprintf(stderr, "quickpanel_sway_bench: %s\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<int> rounds_option =
      kivo::benchstat::IntOption(argc, argv, "quickpanel_sway_bench", "--rounds", 20, 3);
  if (!rounds_option) return 2;
  const int rounds = *rounds_option;
  for (const char* tool : {"wev", "stdbuf"}) {
    if (!kivo::displaytest::HaveProgram(tool)) {
      std::printf("{\"name\":\"sway_enter_to_first_key\",\"skipped\":\"%s is not installed\"}\n", tool);
      return 0;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  kivo::displaytest::Sway sway;
  if (!sway.reason().empty()) {
    std::printf("{\"name\":\"sway_enter_to_first_key\",\"skipped\":\"%s\"}\n", sway.reason().c_str());
    return 0;
  }
  const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string socket = runtime + "/" + std::getenv("WAYLAND_DISPLAY");
  std::string ipc;
  for (const auto& e : fs::directory_iterator(runtime)) {
    if (e.path().filename().string().starts_with("sway-ipc.")) ipc = e.path();
  }
  Scratch s;
  s.desktop = (fs::canonical("/proc/self/exe").parent_path() / "kivo-desktop").string();
  char tmpl[] = "/tmp/quickpanel_sway_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail("no scratch directory");
  s.root = tmpl;
  s.run = runtime;
  s.profile = s.root + "/profile";
  fs::create_directories(s.profile);
  fs::create_directories(s.root + "/config");
  ::chmod(s.profile.c_str(), 0700);
  std::ofstream(s.profile + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
  // The programs below are the session's: Wayland, sway's command socket,
  // a private configuration home for the bind file the helper writes.
  ::setenv("GDK_BACKEND", "wayland", 1);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::setenv("SWAYSOCK", ipc.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (s.root + "/config").c_str(), 1);

  auto conn = kivo::waylandwire::Conn::Dial(socket);
  if (!conn) return Fail("cannot reach sway");
  (*conn)->SetDeadline(std::nullopt);
  auto keymap = kivo::quickpanel::LoadSystemXkbKeymap();
  if (!keymap) return Fail("libxkbcommon gives no keymap here");
  auto keyboard = kivo::quickpanel::VirtualKeyboard::Create(**conn, *keymap);
  if (!keyboard) return Fail("sway offers no virtual keyboard");

  // In the background: no main window to take the keyboard from wev.
  kivo::desktop::bench::Launch{.profile = s.profile, .run = s.run}.Run({s.desktop, "--background"},
                                                                        s.root + "/launcher.out");
  if (!Until([&] { return s.Status("helper")["ready"] == true; }, 120s)) return Fail("the helper never became ready");
  kivo::api::Client client(s.profile + "/kivo.sock");
  if (!kivo::desktop::processtest::SubmitText(client, "quickpanel-sway-bench", "quickpanel sway bench: Enter pastes")) {
    return Fail("the text to paste was not taken");
  }
  if (!Until([&] { return s.Status("quick-panel").value("ready", false); }, 60s)) {
    return Fail("the quick-panel role was not started ahead");
  }
  Target wev;
  if (!wev.Start() || !Until([&] { return wev.Enters() > 0; }, 20s)) return Fail("wev never had the keyboard");

  std::vector<double> floor;
  for (int i = 0; i < 50; ++i) {
    const auto t0 = Clock::now();
    if (!keyboard->Roundtrip()) return Fail("the virtual keyboard's connection broke");
    floor.push_back(Ms(Clock::now() - t0));
  }
  std::vector<double> times;
  int missed = 0;
  constexpr uint32_t kEnter = 28;  // the Linux event code of Return
  for (int r = 0; r < rounds; ++r) {
    s.Command({"--quick-panel"});
    nlohmann::json st;
    if (!Until([&] { return (st = s.Status("quick-panel"))["visible"] == true && st["focused"] == true; }, 10s)) {
      return Fail("the panel never had the keyboard");
    }
    // The rows drawn and the preview beside them.
    std::this_thread::sleep_for(500ms);
    const int enters = wev.Enters();
    const auto e0 = Clock::now();
    if (!keyboard->Key(NowMs(), kEnter, true) || !keyboard->Key(NowMs() + 10, kEnter, false) || !keyboard->Roundtrip()) {
      return Fail("the virtual keyboard's connection broke");
    }
    std::optional<Clock::time_point> key;
    if (Until([&] { return (key = wev.KeyAfter(e0)).has_value(); }, 5s)) {
      times.push_back(Ms(*key - e0));
    } else {
      ++missed;
    }
    if (!Until([&] { return s.Status("quick-panel")["visible"] == false && wev.Enters() > enters; }, 10s)) {
      return Fail("the panel stayed or wev never had the keyboard back");
    }
    // What the paste typed is released.
    std::this_thread::sleep_for(300ms);
  }
  nlohmann::ordered_json j;
  j["name"] = "sway_enter_to_first_key";
  j["rounds"] = rounds;
  j["missed"] = missed;
  if (!times.empty()) {
    j["median_ms"] = kivo::benchstat::Percentile(times, 0.5);
    j["p99_ms"] = kivo::benchstat::Percentile(times, 0.99);
    j["min_ms"] = *std::min_element(times.begin(), times.end());
    j["max_ms"] = *std::max_element(times.begin(), times.end());
  }
  j["goal_median_ms"] = 200;
  j["floor_ms"] = kivo::benchstat::Percentile(floor, 0.5);
  j["floor"] = "virtual_keyboard_roundtrip";
  std::printf("%s\n", j.dump().c_str());
  return missed == 0 ? 0 : 1;
}
