// cue_bench [--rounds N] [--only receiving]: the Action Cue end to end, as a user meets it. A
// private Xvfb with openbox, the launcher on a scratch profile whose
// service offers its developer cue route (KIVO_DEV_CUE), and the pill's
// element dump (KIVO_UI_DUMP, written after each frame the cue role draws)
// as the sign that a frame is out. One JSON object a line, each beside its
// goal:
//
//   cue_first_frame_cold  a new cue slot (POST /v1/dev/cue) -> the cue
//                         role's first frame of that slot, the role not
//                         running before (the helper starts it; goal
//                         median 250 ms)
//   cue_first_frame_warm  the same with the role running and showing the
//                         previous slot (goal median 60 ms)
//   cue_role_showing      the cue role while a slot shows with its
//                         countdown (a session without element dumps): its
//                         RSS (goal 40 MB) and its share of one core over
//                         5 s (goal 2 %)
//   cue_role_receiving    the cue role alone against a stand-in service on
//                         a private socket whose one large receive creeps
//                         on at half its bytes, so that the progress bar's
//                         highlight band runs: its share of one core over
//                         5 s (goal 2 %; floor: the same receive at 1 %,
//                         before the band runs)
//                         (`--only receiving`: this line alone)
//   left_running          the helper, service and cue role still running
//                         10 s after each session's helper was told to quit
//                         (goal 0)
//
// kivo-desktop (and the kivod beside it) are taken from this program's
// directory. Needs /usr/bin/Xvfb and /usr/bin/openbox; says so and stops
// without them. The scratch directory and every process go on every way
// out.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/bench_launch.h"
#include "internal/benchstat/stats.h"
#include "internal/localapi/client.h"
#include "internal/localapi/testserver/test_server.h"
#include "internal/runtime/context.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kivo::desktop::bench::Launch;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Until(const std::function<bool()>& done, Clock::duration limit, Clock::duration step = 2ms) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

bool Running(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // A zombie of ours is gone for the user.
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// User and system time of `pid` in seconds, from /proc/PID/stat.
double CpuSeconds(pid_t pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  std::string cur;
  for (size_t i = close + 2; i < stat.size(); ++i) {
    if (stat[i] == ' ') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(stat[i]);
    }
  }
  // Fields 14 and 15 of the line (utime, stime); f[0] is field 3.
  if (f.size() < 13) return 0;
  return (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double RssMb(pid_t pid) { return kivo::desktop::bench::ProcStatusMb(pid, "VmRSS:"); }

void LatencyLine(const std::string& name, std::vector<double> ms, double goal) {
  const size_t n = ms.size();
  const kivo::benchstat::Latency l = kivo::benchstat::Summarize(std::move(ms));
  nlohmann::ordered_json j;
  j["name"] = name;
  j["rounds"] = n;
  j["median_ms"] = l.median_ms;
  j["p99_ms"] = l.p99_ms;
  j["goal_ms"] = goal;
  j["meets_goal"] = n > 0 && l.median_ms <= goal;
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

// The scratch directory with its X server, window manager and launcher;
// all of it goes when this does.
// Cleaned up from the main thread at its end or from the signal thread on
// Ctrl+C, whichever comes first.
struct Scratch {
  std::string root, profile, run, display, desktop, dump;
  ~Scratch() { CleanUp(); }
  void Keep(pid_t pid) {
    std::lock_guard lock(mu_);
    pids_.push_back(pid);
  }
  // The bench has told the helper to quit and watched it go.
  void HelperGone() {
    std::lock_guard lock(mu_);
    helper_gone_ = true;
  }
  void CleanUp() {
    std::lock_guard lock(mu_);
    if (cleaned_) return;
    cleaned_ = true;
    if (!helper_gone_ && !desktop.empty() && !root.empty()) {
      launch().Run({desktop, "--command", "quit", "--role", "helper"}, root + "/quit.out");
    }
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
      ::kill(*it, SIGTERM);
      ::waitpid(*it, nullptr, 0);
    }
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
  Launch launch() const {
    return Launch{.profile = profile, .run = run, .display = display, .home = root + "/home", .keepErrors = true};
  }
  nlohmann::json Command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{desktop};
    argv.insert(argv.end(), args.begin(), args.end());
    launch().Run(argv, root + "/command.out");
    return nlohmann::json::parse(Slurp(root + "/command.out"), nullptr, false);
  }
  pid_t Pid(const std::string& role) const {
    const nlohmann::json j = Command({"--command", "probe", "--role", role});
    return j.is_object() ? j.value("pid", 0) : 0;
  }

 private:
  std::mutex mu_;
  std::vector<pid_t> pids_;  // Xvfb first
  bool helper_gone_ = false, cleaned_ = false;
};

// A new slot from the service's developer route; its cue id, empty when
// the service refused.
std::string NewSlot(kivo::api::Client& client) {
  auto r = client.DoWithStatus(kivo::runtime::Context::Background(), "POST", "/v1/dev/cue", "{}", true);
  if (!r) return {};
  const nlohmann::json j = nlohmann::json::parse(*r, nullptr, false);
  return j.is_object() && j["slot"].is_object() ? j["slot"].value("cue_id", "") : std::string();
}

// Milliseconds from a new slot to the first dump of the cue role that
// shows its pill; nullopt when it did not come within 20 s.
std::optional<double> FirstFrame(kivo::api::Client& client, const std::string& dump) {
  const auto t0 = Clock::now();
  const std::string id = NewSlot(client);
  if (id.empty()) return std::nullopt;
  const std::string key = "\"cue-pill-" + id + "\"";
  if (!Until([&] { return Slurp(dump).find(key) != std::string::npos; }, 20s)) return std::nullopt;
  return Ms(Clock::now() - t0);
}

// The cue role started on its own against a stand-in service whose only
// news is one large file arriving from a peer, `fraction` of it received
// and a hundredth of a percent more each second: the role's share of one
// core over 5 s once its pill shows (it polls the operations only then);
// -1 when it never showed or ended early.
double ReceivingShare(const Scratch& s, const std::string& name, double fraction) {
  namespace t = kivo::api::testing;
  const std::string profile = s.root + "/" + name, run = profile + ".run";
  fs::create_directories(profile);
  ::chmod(profile.c_str(), 0700);
  ::mkdir(run.c_str(), 0700);
  std::ofstream(profile + "/config.toml") << "[desktop]\nlanguage = \"en\"\n";
  constexpr int64_t kTotal = int64_t{8} << 30;
  const auto start = Clock::now();
  t::TestServer server([&](const t::RecordedRequest& r) -> t::Reply {
    if (r.Line() == "GET /v1/cue") return t::JsonReply(200, R"({"slot":null})");
    if (r.target.starts_with("/v1/operations")) {
      const double at = fraction + 1e-4 * std::chrono::duration<double>(Clock::now() - start).count();
      const auto received = static_cast<int64_t>(static_cast<double>(kTotal) * std::min(at, 0.99));
      return t::JsonReply(200, R"([{"id":"big","kind":"receive","receive":{"peer_id":"dev-9",)"
                               R"("state":"receiving","content_kind":"file","file_count":1,)"
                               R"("progress":{"bytes_received":)" +
                                   std::to_string(received) + R"(,"total_bytes":)" + std::to_string(kTotal) +
                                   "}}}]");
    }
    if (r.Line() == "GET /v1/status") {
      return t::JsonReply(200, R"({"id":"me","peers":[{"id":"dev-9","name":"Laptop"}]})");
    }
    if (r.Line() == "POST /v1/audit/perf/process") return t::EmptyReply(204);
    if (r.Line() == "GET /v1/events") {
      t::Reply stream;
      stream.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      stream.after = t::Reply::After::kStall;
      return stream;
    }
    return t::JsonReply(404, R"({"error":"not found"})");
  });
  Launch launch = s.launch();
  launch.profile = profile;
  launch.run = run;
  launch.socket = server.path();
  const pid_t role = launch.Spawn({s.desktop, "--role", "cue"}, profile + "/role.out");
  if (role <= 0) return -1;
  // The polls of a shown receive: the first fetch asks for active ones only.
  auto polls = [&] {
    int n = 0;
    for (const auto& r : server.Requests()) {
      n += r.target == "/v1/operations" ? 1 : 0;
    }
    return n;
  };
  double share = -1;
  if (Until([&] { return polls() >= 3 || !Running(role); }, 30s, 20ms) && Running(role)) {
    std::this_thread::sleep_for(1s);
    const double c0 = CpuSeconds(role);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(5s);
    if (Running(role)) {
      share = 100.0 * (CpuSeconds(role) - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
    }
  }
  ::kill(role, SIGTERM);
  ::waitpid(role, nullptr, 0);
  server.Release();
  return share;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 8;
  bool only_receiving = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(3, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc && std::string(argv[i + 1]) == "receiving") {
      only_receiving = true;
      ++i;
    } else {
      std::fprintf(stderr, "usage: cue_bench [--rounds N] [--only receiving]\n");
      return 2;
    }
  }
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/openbox"}) {
    if (::access(tool, X_OK) != 0) {
      std::printf("{\"name\":\"cue\",\"skipped\":\"%s is not installed\"}\n", tool);
      return 0;
    }
  }
  // Output into a closed pipe (`cue_bench | head`) is dropped rather than
  // ending the bench before it stops what it started; Ctrl+C, a hang-up or
  // SIGTERM clean up on a thread of their own, blocked everywhere else.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stops;
  ::sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&stops, sig);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  Scratch s;
  std::thread([&s, stops] {
    int sig = 0;
    if (::sigwait(&stops, &sig) != 0) return;
    s.CleanUp();
    ::_exit(128 + sig);
  }).detach();
  s.desktop = (fs::canonical("/proc/self/exe").parent_path() / "kivo-desktop").string();
  char tmpl[] = "/tmp/cue_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  s.root = tmpl;
  s.profile = s.root + "/profile";
  s.run = s.root + "/run";
  s.dump = s.root + "/dump";
  fs::create_directories(s.root + "/home");
  fs::create_directories(s.profile);
  ::chmod(s.profile.c_str(), 0700);
  ::mkdir(s.run.c_str(), 0700);
  std::ofstream(s.profile + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
  pid_t xvfb = -1;
  const std::optional<std::string> display = kivo::desktop::bench::StartXvfb("1280x800x24", xvfb);
  if (xvfb > 0) s.Keep(xvfb);
  if (!display) {
    std::fprintf(stderr, "cue_bench: Xvfb did not start\n");
    return 1;
  }
  s.display = *display;
  // The service's developer route, through the launcher's environment to
  // every process it starts.
  ::setenv("KIVO_DEV_CUE", "1", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::unsetenv("XDG_SESSION_TYPE");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("KIVO_UI_DUMP");
  s.Keep(s.launch().Spawn({"/usr/bin/openbox", "--sm-disable"}, s.root + "/openbox.out"));
  std::this_thread::sleep_for(500ms);

  {
    const double floor = ReceivingShare(s, "receive-before-band", 0.01);
    const double share = ReceivingShare(s, "receive-band", 0.5);
    nlohmann::ordered_json j;
    j["name"] = "cue_role_receiving";
    j["seconds"] = 5;
    j["core_pct"] = share;
    j["floor_pct"] = floor;
    j["goal_pct"] = 2;
    j["meets_goal"] = share >= 0 && share <= 2;
    std::printf("%s\n", j.dump().c_str());
    std::fflush(stdout);
  }
  if (only_receiving) {
    // No helper was started.
    s.HelperGone();
    return 0;
  }

  // One launcher session: the helper and its service, ready; false when
  // they never were.
  struct Session {
    pid_t helper = 0, service = 0;
  };
  auto start = [&](Session& out) {
    const pid_t launcher = s.launch().Spawn({s.desktop, "--background"}, s.root + "/launcher.out");
    if (launcher > 0) ::waitpid(launcher, nullptr, 0);
    nlohmann::json st;
    if (!Until(
            [&] {
              st = s.Command({"--command", "status", "--role", "helper"});
              return st.is_object() && st["ready"] == true && st.value("service_pid", 0) > 0;
            },
            120s, 100ms)) {
      std::fprintf(stderr, "cue_bench: the helper never became ready: %s\n", st.dump().c_str());
      return false;
    }
    out.helper = s.Pid("helper");
    out.service = st.value("service_pid", 0);
    // Whatever outlives its quit goes with the scratch directory.
    for (pid_t p : {out.helper, out.service}) {
      if (p > 0) s.Keep(p);
    }
    return true;
  };
  // The helper told to quit takes its service and roles along: how many of
  // them still run after 10 s.
  auto quit = [&](const Session& session, pid_t role) {
    s.launch().Run({s.desktop, "--command", "quit", "--role", "helper"}, s.root + "/quit.out");
    int left = 0;
    Until(
        [&] {
          left = 0;
          for (pid_t p : {session.helper, session.service, role}) left += Running(p) ? 1 : 0;
          return left == 0;
        },
        10s, 100ms);
    return left;
  };
  const std::string socket = s.profile + "/kivo.sock";

  // First without element dumps (they cost the role a file each frame):
  // the role while a slot renewed before it ends keeps the pill up with
  // its countdown.
  // The longest cue: one renewed each second never ends.
  std::ofstream(s.profile + "/config.toml") << "[desktop.cue]\nduration_ms = 15000\n";
  Session quiet;
  if (!start(quiet)) return 1;
  pid_t role = 0;
  double rss = 0, share = -1;
  {
    kivo::api::Client client(fs::canonical(socket).string());
    NewSlot(client);
    Until([&] { return (role = s.Pid("cue")) > 0 && Running(role); }, 20s, 50ms);
    if (role > 0) {
      std::this_thread::sleep_for(1s);
      const double c0 = CpuSeconds(role);
      const auto t0 = Clock::now();
      while (Clock::now() - t0 < 5s && Running(role)) {
        NewSlot(client);
        std::this_thread::sleep_for(1000ms);
        rss = std::max(rss, RssMb(role));
      }
      if (Running(role)) {
        share = 100.0 * (CpuSeconds(role) - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
      }
    }
  }
  {
    nlohmann::ordered_json j;
    j["name"] = "cue_role_showing";
    j["seconds"] = 5;
    j["rss_mb"] = rss;
    j["rss_goal_mb"] = 40;
    j["core_pct"] = share;
    j["goal_pct"] = 2;
    j["meets_goal"] = rss > 0 && share >= 0 && rss <= 40 && share <= 2;
    std::printf("%s\n", j.dump().c_str());
    std::fflush(stdout);
  }
  int left = quit(quiet, role);

  // Then with the dumps, whose file names the new slot's pill once the
  // role has drawn it.
  ::setenv("KIVO_UI_DUMP", s.dump.c_str(), 1);
  // The shortest cue, so that the cold rounds wait little for the role to go.
  std::ofstream(s.profile + "/config.toml") << "[desktop.cue]\nduration_ms = 2000\n";
  Session timed;
  if (!start(timed)) return 1;
  kivo::api::Client client(fs::canonical(socket).string());
  const std::string dump = s.dump + ".cue-1";
  // Cold: each round waits for the role to go after its cue has ended.
  std::vector<double> cold, warm;
  for (int i = 0; i < rounds; ++i) {
    if (pid_t r = s.Pid("cue"); r > 0 && !Until([&] { return !Running(r); }, 30s, 50ms)) break;
    std::error_code ec;
    fs::remove(dump, ec);
    if (auto ms = FirstFrame(client, dump)) cold.push_back(*ms);
  }
  LatencyLine("cue_first_frame_cold", cold, 250);
  // Warm: a new slot while the last one still shows.
  for (int i = 0; i < rounds * 3; ++i) {
    if (auto ms = FirstFrame(client, dump)) warm.push_back(*ms);
    std::this_thread::sleep_for(300ms);
  }
  LatencyLine("cue_first_frame_warm", warm, 60);
  left += quit(timed, s.Pid("cue"));
  s.HelperGone();
  std::printf("{\"name\":\"left_running\",\"processes\":%d,\"goal\":0,\"meets_goal\":%s}\n", left,
              left == 0 ? "true" : "false");
  return 0;
}
