// The command session and the daemon commands, run as processes: the built
// kivo against the real kivod beside it (RealSession), and, for what the
// real service cannot be made to do on demand (exit 75 a set number of
// times, die before readiness, linger after release, run in another mode,
// answer the external API token route), against a stand-in kivod placed
// beside a copy of kivo (SessionProcess). Checked after each command: no
// service left, by process and by socket.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/service/cmd/kivo/run_process_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/servicelaunch/rebuild_progress.h"
#include "internal/servicelaunch/servicelaunch.h"
#include "internal/store/store_testutil_test.h"

namespace kivo::cli {
namespace {

using base::testing::WaitUntil;

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::RunProgram;

bool Alive(pid_t pid) {
  // A reaped process has no /proc entry; a zombie is as good as gone.
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(st, s)) return false;
  auto close = s.rfind(')');
  return close != std::string::npos && s.size() > close + 2 && s[close + 2] != 'Z';
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The processes of the built kivod whose environment names `profile`.
std::vector<pid_t> RealServices(const std::string& profile) {
  std::vector<pid_t> out;
  std::error_code ec;
  const auto kivod = fs::canonical(KIVOD_BINARY, ec);
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code lec;
    if (fs::read_symlink(e.path() / "exe", lec) != kivod) continue;
    std::string env = Slurp(e.path() / "environ");
    if (env.find(std::string("KIVO_HOME=") + profile + '\0') == std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (Alive(pid)) out.push_back(pid);
  }
  return out;
}

class SessionProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (real_) {
      // The build places a kivod beside kivo, as an installation does.
      ASSERT_TRUE(fs::exists(fs::path(KIVO_CLI_BINARY).parent_path() / "kivod"));
      kivo_ = KIVO_CLI_BINARY;
    } else {
      fs::create_directories(bin_);
      fs::copy_file(KIVO_CLI_BINARY, bin_ + "/kivo");
      fs::copy_file(KIVO_TEST_KIVOD, bin_ + "/kivod");
      kivo_ = bin_ + "/kivo";
    }
    fs::create_directories(profile_);
    std::ofstream(profile_ + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
  }
  void TearDown() override {
    // A logged start may have ended long ago, and its pid may belong to
    // any later process now: only a process still running this test's
    // stand-in is killed. The direct starts are children, held until reaped.
    std::error_code ec;
    const fs::path standin = fs::canonical(bin_ + "/kivod", ec);
    for (pid_t p : Starts()) {
      std::error_code lec;
      if (Alive(p) && (real_ || fs::read_symlink("/proc/" + std::to_string(p) + "/exe", lec) == standin)) {
        ::kill(p, SIGKILL);
      }
    }
    for (pid_t p : direct_) ::kill(p, SIGKILL);
    for (pid_t p : direct_) ::waitpid(p, nullptr, 0);
  }
  // Starts the stand-in directly (as another program would), standalone,
  // and waits until its socket exists.
  void SpawnOptionsForTest(std::string home = "", std::string sock = "") {
    if (home.empty()) home = profile_;
    if (sock.empty()) sock = home + "/kivo.sock";
    std::vector<std::string> env_s{"KIVO_HOME=" + home, "KIVO_SOCK=" + sock, "KIVO_TEST_KIVOD=" + behaviour_,
                                   "HOME=" + dir_.path(), "ASAN_OPTIONS=detect_leaks=0"};
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = real_ ? KIVOD_BINARY : bin_ + "/kivod";
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    direct_.push_back(pid);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(sock); }, std::chrono::seconds(10)));
  }
  ProcessResult Kivo(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env.emplace("KIVO_HOME", profile_);
    env.emplace("KIVO_SOCK", "");
    env.emplace("KIVO_PROFILE", "");
    env.emplace("XDG_CONFIG_HOME", dir_.path() + "/config");
    env.emplace("HOME", dir_.path());
    env.emplace("XDG_DATA_HOME", dir_.path() + "/data");
    env.emplace("XDG_STATE_HOME", dir_.path() + "/state");
    env.emplace("KIVO_TEST_KIVOD", behaviour_);
    // The sanitizer builds report leaks at exit; exit codes are what count.
    env.emplace("ASAN_OPTIONS", "detect_leaks=0");
    return RunProgram(kivo_, args, env);
  }
  // The services started for this profile: every start the stand-in logged,
  // or the real services running now.
  std::vector<pid_t> Starts() const {
    if (real_) return RealServices(profile_);
    std::vector<pid_t> out;
    std::ifstream in(profile_ + "/stand-in.log");
    std::string line;
    while (std::getline(in, line)) out.push_back(std::stoi(line));
    return out;
  }
  void ExpectNothingLeft() {
    if (real_) {
      EXPECT_TRUE(WaitUntil([&] { return RealServices(profile_).empty(); }, std::chrono::seconds(10)))
          << "kivod still runs";
    }
    for (pid_t p : Starts()) {
      EXPECT_TRUE(WaitUntil([&] { return !Alive(p); }, std::chrono::seconds(10))) << "service " << p << " still runs";
    }
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(profile_ + "/kivo.sock"); }, std::chrono::seconds(10)));
  }

  bool real_ = false;
  std::string kivo_;
  fsutil::testing::TestDir dir_;
  std::string bin_ = dir_.path() + "/bin";
  std::string profile_ = dir_.path() + "/profile";
  std::string behaviour_;
  std::vector<pid_t> direct_;
};

class RealSession : public SessionProcess {
 protected:
  RealSession() { real_ = true; }
  void TearDown() override {
    for (pid_t p : RealServices(profile_)) ::kill(p, SIGKILL);
    SessionProcess::TearDown();
  }
};

TEST_F(RealSession, TemporaryServiceIsStartedLeasedAndGone) {
  auto r = Kivo({"dev", "logs", "level"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_EQ(j["local"]["effective_level"], "info") << r.out;
  EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
  // The service the command started wrote its own log lines there.
  std::string cli = Slurp(profile_ + "/cli-daemon.log");
  EXPECT_NE(cli.find("\"level\":"), std::string::npos) << cli;
  struct stat st {};
  ASSERT_EQ(::stat((profile_ + "/cli-daemon.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((profile_ + "/service-transition.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ExpectNothingLeft();
  // An override on a temporary service keeps it only for the override's
  // time, then releases it; a reset needs no wait.
  auto set = Kivo({"dev", "logs", "level", "debug", "--for", "1s"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_TRUE(set.err.starts_with("keeping the temporary service running until ")) << set.err;
  EXPECT_TRUE(set.err.ends_with(" for this local log override (Ctrl+C to stop).\n")) << set.err;
  ExpectNothingLeft();
  auto reset = Kivo({"--json", "dev", "logs", "level", "reset"});
  EXPECT_EQ(reset.code, 0) << reset.err;
  EXPECT_TRUE(nlohmann::json::parse(reset.out, nullptr, false).is_object()) << reset.out;
  ExpectNothingLeft();
}

TEST_F(RealSession, UninitialisedProfileStartsNothing) {
  fs::remove(profile_ + "/cli-migration.json");
  auto r = Kivo({"dev", "logs", "level"});
  EXPECT_EQ(r.code, 6);
  EXPECT_TRUE(Starts().empty());
  EXPECT_FALSE(fs::exists(profile_ + "/kivo.sock"));
}

TEST_F(SessionProcess, TemporaryServiceIsStartedLeasedAndGone) {
  auto r = Kivo({"dev", "logs", "level"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"local\":{\"level\":\"info\"}}\n");
  ASSERT_EQ(Starts().size(), 1u);
  std::ifstream log(profile_ + "/stand-in.log");
  std::string line;
  std::getline(log, line);
  EXPECT_NE(line.find("--cli-temporary"), std::string::npos);
  std::ifstream cli(profile_ + "/cli-daemon.log");
  std::stringstream ss;
  ss << cli.rdbuf();
  EXPECT_NE(ss.str().find("mode=cli-temporary"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((profile_ + "/cli-daemon.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ExpectNothingLeft();
}

// A command whose lease the service let go already (its hold connection
// was seen closing before the release came) ends as it would have: no
// error, and the temporary service gone.
TEST_F(SessionProcess, ALeaseTheServiceAlreadyLetGoIsReleased) {
  behaviour_ = "release-gone";
  auto r = Kivo({"dev", "logs", "level"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ExpectNothingLeft();
}

TEST_F(SessionProcess, ServiceThatSaysDataDirectoryInUseIsStartedAgain) {
  behaviour_ = "exit75=2";
  auto r = Kivo({"dev", "logs", "level"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Starts().size(), 3u);
  ExpectNothingLeft();
}

TEST_F(SessionProcess, ServiceThatDiesBeforeReadinessIsReported) {
  behaviour_ = "exit1";
  auto r = Kivo({"dev", "logs", "level"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: kivod exited before readiness: exit status 1; see cli-daemon.log\n");
  auto j = Kivo({"--json", "dev", "logs", "level"});
  EXPECT_EQ(j.code, 1);
  EXPECT_EQ(nlohmann::json::parse(j.err)["error"], "kivod exited before readiness: exit status 1; see cli-daemon.log");
  ExpectNothingLeft();
}

TEST_F(SessionProcess, MissingServiceProgramIsAnAcquireFailure) {
  fs::remove(bin_ + "/kivod");
  auto r = Kivo({"dev", "logs", "level"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.FirstErrLine().rfind("error: locate kivod beside this program: ", 0), 0u) << r.err;
}

TEST_F(SessionProcess, UninitialisedProfileStartsNothing) {
  fs::remove(profile_ + "/cli-migration.json");
  auto r = Kivo({"dev", "logs", "level"});
  EXPECT_EQ(r.code, 6);
  EXPECT_TRUE(Starts().empty());
}

TEST_F(SessionProcess, LingeringTemporaryServiceIsKilledAndTheCommandExits5) {
  behaviour_ = "linger";
  auto r = Kivo({"dev", "logs", "level"});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.out, "{\"local\":{\"level\":\"info\"}}\n");
  EXPECT_EQ(r.err, "error: cleanup: temporary kivod required forced shutdown\n");
  for (pid_t p : Starts()) EXPECT_TRUE(WaitUntil([&] { return !Alive(p); }, std::chrono::seconds(10)));
}

TEST_F(RealSession, StandaloneDaemonStartReuseStatusStop) {
  auto start = Kivo({"daemon", "start"});
  ASSERT_EQ(start.code, 0) << start.err;
  ASSERT_EQ(Starts().size(), 1u);
  pid_t pid = Starts()[0];
  EXPECT_EQ(start.out, "✓ daemon started (pid " + std::to_string(pid) + ", profile custom)\n");
  EXPECT_EQ(start.err, "logs: " + profile_ + "/daemon.log\n");

  auto again = Kivo({"daemon", "start"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "daemon is already running (mode standalone, pid " + std::to_string(pid) + ", profile custom)\n");

  // A service command leases the standalone service and leaves it running.
  EXPECT_EQ(Kivo({"dev", "logs", "level"}).code, 0);
  EXPECT_TRUE(Alive(pid));
  EXPECT_EQ(Starts().size(), 1u);

  auto status = Kivo({"daemon", "status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(status.out.find("status     running (standalone, pid " + std::to_string(pid) + ", up "), std::string::npos);
  // The lease the service command took is gone again.
  EXPECT_NE(status.out.find("leases     0\n"), std::string::npos) << status.out;
  auto sj = nlohmann::json::parse(Kivo({"daemon", "status", "--json"}).out);
  EXPECT_EQ(sj["running"], true);
  EXPECT_EQ(sj["instance"]["mode"], "standalone");

  auto doctor = Kivo({"doctor"});
  EXPECT_EQ(doctor.code, 0) << doctor.out;
  EXPECT_NE(doctor.out.find("[OK]    daemon          running (standalone, pid "), std::string::npos);
  EXPECT_NE(doctor.out.find("[OK]    peers           device "), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("; 0 paired (0 online), 0 pending"), std::string::npos) << doctor.out;

  auto list = Kivo({"profile", "list", "--json"});
  bool seen = false;
  for (const auto& row : nlohmann::json::parse(list.out)) {
    if (row["active"] == true) {
      EXPECT_EQ(row["daemon"], "running (standalone)");
      EXPECT_EQ(row["pid"], pid);
      seen = true;
    }
  }
  EXPECT_TRUE(seen);

  auto stop = Kivo({"daemon", "stop", "--json"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  auto j = nlohmann::json::parse(stop.out);
  EXPECT_EQ(j["stopped"], true);
  EXPECT_EQ(j["previous_pid"], pid);
  // The stop is recorded for a desktop that would start the service
  // again; the next start takes the record back.
  const std::string record = profile_ + "/" + servicelaunch::kUserStopName;
  EXPECT_TRUE(fs::exists(record));
  ASSERT_EQ(Kivo({"daemon", "start"}).code, 0);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(Kivo({"daemon", "stop"}).code, 0);
  ExpectNothingLeft();
}

TEST_F(SessionProcess, StopRefusesServicesThatAreNotStandalone) {
  behaviour_ = "mode=desktop";
  SpawnOptionsForTest();
  auto stop = Kivo({"daemon", "stop"});
  EXPECT_EQ(stop.code, 1);
  EXPECT_EQ(stop.err, "error: daemon is managed by kivo-desktop; quit the Desktop app to stop it\n");
  EXPECT_FALSE(fs::exists(profile_ + "/" + servicelaunch::kUserStopName)) << "a refused stop records nothing";
  auto start = Kivo({"daemon", "start"});
  EXPECT_EQ(start.code, 0);
  EXPECT_NE(start.out.find("daemon is already running (mode desktop, pid "), std::string::npos);
}

TEST_F(RealSession, SocketOfAnotherProfileIsRefused) {
  std::string other = dir_.path() + "/other";
  fs::create_directories(other);
  std::string sock = dir_.path() + "/shared.sock";
  SpawnOptionsForTest(other, sock);
  std::map<std::string, std::string> env{{"KIVO_SOCK", sock}};
  for (auto args : std::vector<std::vector<std::string>>{{"daemon", "status"}, {"daemon", "stop"}, {"daemon", "start"},
                                                         {"dev", "logs", "level"}}) {
    auto r = Kivo(args, env);
    EXPECT_EQ(r.code, 1) << args[1];
    EXPECT_EQ(r.err, "error: socket belongs to a different state directory\n") << args[1];
  }
  auto doctor = Kivo({"doctor", "--json"}, env);
  EXPECT_EQ(doctor.code, 1);
  auto j = nlohmann::json::parse(doctor.out);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["checks"].size(), 5u);
  EXPECT_EQ(j["checks"][4]["detail"], "socket belongs to a different profile (" + other + ")");
}

}  // namespace
}  // namespace kivo::cli

namespace kivo::cli {
namespace {

TEST_F(SessionProcess, LogLevelArgumentsAreCheckedBeforeAnyServiceIsStarted) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--target", "local"}, "error: invalid log level arguments\n"},
      {{"debug", "extra"}, "error: invalid log level arguments\n"},
      {{"debug", "--target", "peer"}, "error: target must be local or remote\n"},
      {{"reset", "--for", "15m"}, "error: reset does not accept --for\n"},
      {{"debug", "--for", "3601s"}, "error: invalid level or duration; use 1..3600 whole seconds\n"},
      {{"debug", "--for", "0s"}, "error: invalid level or duration; use 1..3600 whole seconds\n"},
      {{"debug", "--for", "1500ms"}, "error: invalid level or duration; use 1..3600 whole seconds\n"},
      {{"DEBUG"}, "error: invalid level or duration; use 1..3600 whole seconds\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"dev", "logs", "level"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Kivo(args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  EXPECT_TRUE(Starts().empty());
  auto ok = Kivo({"dev", "logs", "level", "debug", "--for", "3600s", "--target", "remote"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\"local\":{\"duration_seconds\":3600,\"level\":\"debug\"}}\n");
  ExpectNothingLeft();
}

TEST_F(SessionProcess, TokenRotationGoesThroughTheRunningServiceOfThisProfileOnly) {
  SpawnOptionsForTest();
  auto r = Kivo({"--json", "api", "token", "rotate"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"token\":\"kivo_ext_rotated_by_service\"}\n");

  std::string other = dir_.path() + "/other";
  fs::create_directories(other);
  std::string sock = dir_.path() + "/shared.sock";
  SpawnOptionsForTest(other, sock);
  auto foreign = Kivo({"api", "token", "rotate"}, {{"KIVO_SOCK", sock}});
  EXPECT_EQ(foreign.code, 1);
  EXPECT_EQ(foreign.err, "error: local service belongs to a different profile\n");
}

}  // namespace
}  // namespace kivo::cli

namespace kivo::cli {
namespace {

TEST_F(RealSession, RestartReplacesTheStandaloneService) {
  ASSERT_EQ(Kivo({"daemon", "start"}).code, 0);
  pid_t first = Starts().at(0);
  auto r = Kivo({"daemon", "restart", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["restarted"], true);
  EXPECT_EQ(j["previous_pid"], first);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(first); }, std::chrono::seconds(10)));
  ASSERT_EQ(Starts().size(), 1u);
  EXPECT_EQ(j["instance"]["pid"], Starts()[0]);
  EXPECT_EQ(Kivo({"daemon", "stop"}).code, 0);
  ExpectNothingLeft();
}

TEST_F(RealSession, ForegroundServiceStopsOnInterrupt) {
  std::vector<std::string> env_s{"KIVO_HOME=" + profile_, "HOME=" + dir_.path(), "PATH=/usr/bin:/bin",
                                 "ASAN_OPTIONS=detect_leaks=0"};
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = kivo_;
  std::string a1 = "daemon", a2 = "start", a3 = "--foreground";
  char* argv[] = {path.data(), a1.data(), a2.data(), a3.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(profile_ + "/kivo.sock"); }, std::chrono::seconds(10)));
  ASSERT_EQ(Starts().size(), 1u);
  pid_t service = Starts()[0];
  // The service is attached: a second start reports it.
  auto again = Kivo({"daemon", "start", "--foreground"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "error: daemon is already running (mode standalone, pid " + std::to_string(service) + ")\n");
  ::kill(pid, SIGINT);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(service); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace kivo::cli

namespace kivo::cli {
namespace {

TEST_F(SessionProcess, DaemonStartRetriesABusyDataDirectoryAndReportsADeadService) {
  behaviour_ = "exit75=2";
  auto r = Kivo({"daemon", "start", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["started"], true);
  EXPECT_EQ(Starts().size(), 3u);
  EXPECT_EQ(Kivo({"daemon", "stop"}).code, 0);
  ExpectNothingLeft();

  behaviour_ = "exit1";
  auto dead = Kivo({"daemon", "start"});
  EXPECT_EQ(dead.code, 1);
  EXPECT_EQ(dead.err, "error: kivod exited before readiness: exit status 1; see " + profile_ + "/daemon.log\n");
  struct stat st {};
  ASSERT_EQ(::stat((profile_ + "/daemon.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(Slurp(profile_ + "/daemon.log").find("stand-in kivod pid="), std::string::npos);
}

// The progress lines a start printed before its last line, in order.
std::vector<int> RebuildPercents(const std::string& err) {
  const std::string prefix = "kivod is rebuilding the history's search index (";
  std::vector<int> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix) && line.ends_with("%)")) out.push_back(std::stoi(line.substr(prefix.size())));
  }
  return out;
}

// A service rebuilding an older history's search index before it can
// answer: the start waits past its wait (1 s here) for as long as the
// rebuild moves, and says so; a rebuild that stops moving, or a service
// that reports nothing, ends the start with the reason.
TEST_F(SessionProcess, DaemonStartWaitsWhileTheSearchIndexRebuildMoves) {
  const std::map<std::string, std::string> quick{{"KIVO_TEST_READY_WAIT_MS", "1000"}};
  behaviour_ = "rebuild=10";
  const auto began = std::chrono::steady_clock::now();
  auto r = Kivo({"daemon", "start"}, quick);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_GT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500)) << "outlasted the wait";
  const auto percents = RebuildPercents(r.err);
  EXPECT_GE(percents.size(), 2u) << r.err;
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << r.err;
  EXPECT_TRUE(r.err.ends_with(")\nlogs: " + profile_ + "/daemon.log\n")) << r.err;
  EXPECT_EQ(Kivo({"daemon", "stop"}).code, 0);
  ExpectNothingLeft();

  struct Case {
    std::string behaviour, reason;
  };
  for (const auto& c : {Case{"stall=2", "the search index rebuild made no progress for 1 s (at 50%)"},
                        Case{"stall=0", "context deadline exceeded"}}) {
    behaviour_ = c.behaviour;
    auto stuck = Kivo({"daemon", "start"}, quick);
    EXPECT_EQ(stuck.code, 1) << c.behaviour;
    EXPECT_TRUE(
        stuck.err.ends_with("error: wait for kivod readiness: " + c.reason + "; see " + profile_ + "/daemon.log\n"))
        << stuck.err;
    EXPECT_EQ(RebuildPercents(stuck.err).empty(), c.behaviour == "stall=0") << stuck.err;
    ExpectNothingLeft();
  }
}

// The first start over a history written before the search index's new
// layout, which kivod rebuilds before it can answer; in batches of one
// document here, so that tens of thousands of items take longer than the
// start's wait (4 s). The start succeeds the first time, tells how far the rebuild
// got, and the service then answers with the history.
TEST_F(RealSession, FirstStartOverAnOlderHistoryWaitsForItsSearchIndexRebuild) {
  ASSERT_EQ(Kivo({"daemon", "start"}).code, 0);
  ASSERT_EQ(Kivo({"daemon", "stop"}).code, 0);
  ExpectNothingLeft();
  const std::string db = profile_ + "/kivo.db";
  constexpr int kItems = 8000;
  ASSERT_NO_FATAL_FAILURE(store::testing::WriteOlderHistory(db, kItems));

  // Twenty-one batches with a pause after each: the rebuild outlasts the
  // wait on any machine, and kivod reports it every two seconds.
  const auto began = std::chrono::steady_clock::now();
  auto r = Kivo({"daemon", "start"}, {{"KIVO_TEST_READY_WAIT_MS", "4000"},
                                      {"KIVO_TEST_SEARCH_REBUILD_BATCH", "400"},
                                      {"KIVO_TEST_SEARCH_REBUILD_PAUSE_MS", "300"}});
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_GT(took, std::chrono::seconds(4)) << "the rebuild no longer outlasts the wait: its batches or pause changed\n"
                                           << r.err << Slurp(profile_ + "/daemon.log");
  const auto percents = RebuildPercents(r.err);
  ASSERT_FALSE(percents.empty()) << r.err;
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << r.err;
  EXPECT_TRUE(r.err.ends_with("logs: " + profile_ + "/daemon.log\n")) << r.err;
  // kivod's own last report is the rebuild's end.
  auto last = servicelaunch::RebuildProgressFollower(profile_ + "/daemon.log", 0).Poll();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->done, last->total);
  EXPECT_GE(last->total, kItems);
  EXPECT_EQ(store::testing::RawInt(db, "SELECT count(*) FROM sqlite_master WHERE name = 'history_search_rebuild'"), 0);

  auto list = Kivo({"history", "list", "--json", "-n", "1"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("\"old" + std::to_string(kItems) + "\""), std::string::npos) << list.out;
  EXPECT_EQ(Kivo({"daemon", "stop"}).code, 0);
  ExpectNothingLeft();
}

}  // namespace
}  // namespace kivo::cli
