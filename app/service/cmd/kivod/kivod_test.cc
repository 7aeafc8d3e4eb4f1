// kivod as a process: arguments and exit codes, one service per profile,
// signals, modes, and the desktop service log.
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/args.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/servicelaunch/servicelaunch.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::Exists;
using testing::Kivod;
using testing::WaitForFile;

std::string Profile(const TestDir& home) { return home / ".config/kivo"; }
std::string Socket(const TestDir& home) { return Profile(home) + "/kivo.sock"; }

TEST(ArgsTest, AcceptedAndRefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string mode, profile;
  } cases[] = {
      {{}, true, "standalone", ""},
      {{"--desktop-owned"}, true, "desktop", ""},
      {{"--cli-temporary", "-p", "work"}, true, "cli-temporary", "work"},
      {{"--profile=work"}, true, "standalone", "work"},
      {{"-p=work", "--desktop-owned"}, true, "desktop", "work"},
      {{"--desktop-owned", "--desktop-owned"}, false, "", ""},
      {{"--desktop-owned", "--cli-temporary"}, false, "", ""},
      {{"-p"}, false, "", ""},
      {{"--profile="}, false, "", ""},
      {{"-p", "a", "--profile", "b"}, false, "", ""},
      {{"--verbose"}, false, "", ""},
      {{"--login", "/x"}, false, "", ""},  // the login form is recognised on its own
  };
  for (const auto& c : cases) {
    Args a = ParseArgs(c.args);
    EXPECT_EQ(a.ok, c.ok) << ::testing::PrintToString(c.args);
    if (c.ok) {
      EXPECT_EQ(a.mode, c.mode);
      EXPECT_EQ(a.profile, c.profile);
    }
  }
  EXPECT_TRUE(LoginForm({"--login", "/data"}));
  EXPECT_FALSE(LoginForm({"--login", "data"}));
  EXPECT_FALSE(LoginForm({"--login"}));
  EXPECT_FALSE(LoginForm({"--login", "/data", "x"}));
}

TEST(KivodProcessTest, RefusedArgumentsExitTwoWithTheUsageLine) {
  TestDir home;
  const std::vector<std::vector<std::string>> refused = {
      {"--desktop-owned", "--desktop-owned"}, {"-p"}, {"--profile="}, {"--login", "relative"},
      {"--login"}, {"--login", "/abs", "more"}, {"--profile", "../x"}};
  for (const auto& args : refused) {
    Kivod k(home, args);
    EXPECT_EQ(k.Wait(), 2) << ::testing::PrintToString(args);
    if (args[0] != "--profile")
      EXPECT_EQ(k.Stderr(), std::string(kUsage) + "\n") << ::testing::PrintToString(args);
    else
      EXPECT_NE(k.Stderr().find("kivod: "), std::string::npos);  // the profile check's own message
  }
}

TEST(KivodProcessTest, VersionForms) {
  TestDir home;
  Kivod line(home, {"version"});
  EXPECT_EQ(line.Wait(), 0);
  EXPECT_TRUE(line.Stdout().starts_with("kivod 2.4.0 (")) << line.Stdout();
  Kivod json(home, {"--version", "--json"});
  EXPECT_EQ(json.Wait(), 0);
  EXPECT_TRUE(json.Stdout().starts_with("{\"build_number\":")) << json.Stdout();
  EXPECT_NE(json.Stdout().find("\"program\":\"kivod\""), std::string::npos);
  Kivod three(home, {"--version", "--json", "x"});
  EXPECT_EQ(three.Wait(), 0);
  EXPECT_TRUE(three.Stdout().starts_with("kivod 2.4.0 ("));
}

TEST(KivodProcessTest, SecondServiceOfAProfileExitsSeventyFiveAndSigtermEndsTheFirstCleanly) {
  TestDir home;
  Kivod first(home, {});
  ASSERT_TRUE(WaitForFile(Socket(home))) << first.Stderr();
  Kivod second(home, {});
  EXPECT_EQ(second.Wait(), 75) << second.Stderr();
  EXPECT_NE(second.Stderr().find("kivod: in_use: "), std::string::npos) << second.Stderr();
  EXPECT_TRUE(first.Running());
  EXPECT_TRUE(Exists(Socket(home)));  // the second one left the first one's socket alone
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0) << first.Stderr();
  EXPECT_FALSE(Exists(Socket(home)));
  // The profile is free again.
  Kivod third(home, {});
  ASSERT_TRUE(WaitForFile(Socket(home))) << third.Stderr();
  third.Signal(SIGINT);
  EXPECT_EQ(third.Wait(), 0);
}

// The names of a process's threads (/proc/<pid>/task/<tid>/comm), by tid.
std::map<pid_t, std::string> ThreadNames(pid_t pid) {
  std::map<pid_t, std::string> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(tasks + "/" + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names[static_cast<pid_t>(std::stoi(e->d_name))] = name;
  }
  ::closedir(d);
  return names;
}

// Each thread carries the name of its job, so that top -H and a profile
// can tell them apart: only the main thread is called "kivod", and the
// long-lived threads of an idle service (and a connection's) are there by
// their names.
TEST(KivodProcessTest, EachThreadIsNamedAfterItsJob) {
  TestDir home;
  Kivod k(home, {});
  ASSERT_TRUE(WaitForFile(Socket(home))) << k.Stderr();
  // A kept-alive connection keeps its thread.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  Socket(home).copy(a.sun_path, sizeof a.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET /v1/status HTTP/1.1\r\nHost: kivo\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char buf[4096];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  const std::set<std::string> expected = {"signal-wait", "config-watch", "hang-watchdog", "update-sched",
                                          "http-accept", "http-conn",    "hangup-watch",  "adapter-watch",
                                          "event-pump",  "host-wake",    "net-monitor"};
  std::map<pid_t, std::string> names;
  // A thread just started carries its starter's name until it names itself.
  const bool settled = base::testing::WaitUntil(
      [&] {
        names = ThreadNames(k.pid());
        std::set<std::string> seen;
        for (const auto& [tid, name] : names) {
          if (tid != k.pid() && name == "kivod") return false;
          seen.insert(name);
        }
        return std::includes(seen.begin(), seen.end(), expected.begin(), expected.end());
      },
      std::chrono::seconds(30));
  std::string all;
  for (const auto& [tid, name] : names) all += " " + std::to_string(tid) + ":" + name;
  EXPECT_TRUE(settled) << "threads:" << all;
  EXPECT_EQ(names[k.pid()], "kivod") << all;
  ::close(fd);
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

// A socket file left at `path` by a process that is gone.
void LeaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  ::close(fd);
}

bool Connects(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Clients wait for the socket file and connect: the file appears only once
// the socket listens, private, and sockets left by a crashed service (at
// the path, or half set up beside it) are replaced.
TEST(KivodProcessTest, TheSocketAcceptsFromTheMomentItsFileAppears) {
  TestDir home;
  ASSERT_EQ(::mkdir((home / ".config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Profile(home).c_str(), 0700), 0);
  ASSERT_NO_FATAL_FAILURE(LeaveStaleSocket(Socket(home)));
  ASSERT_NO_FATAL_FAILURE(LeaveStaleSocket(Socket(home) + ".pending"));
  ASSERT_FALSE(Connects(Socket(home)));
  // Watch the profile as a client does, and connect the moment the
  // socket's name appears there.
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, Profile(home).c_str(), IN_CREATE | IN_MOVED_TO), 0);
  Kivod k(home, {});
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool appeared = false;
  while (!appeared && std::chrono::steady_clock::now() < end) {
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    alignas(inotify_event) char buf[4096];
    ssize_t n = ::read(in, buf, sizeof buf);
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if (ev->len > 0 && std::string(ev->name) == "kivo.sock") appeared = true;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  ::close(in);
  ASSERT_TRUE(appeared) << k.Stderr();
  EXPECT_TRUE(Connects(Socket(home))) << k.Stderr();
  struct stat now {};
  ASSERT_EQ(::lstat(Socket(home).c_str(), &now), 0);
  EXPECT_TRUE(S_ISSOCK(now.st_mode));
  EXPECT_EQ(now.st_mode & 0777, 0600u);
  EXPECT_FALSE(Exists(Socket(home) + ".pending"));
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
  EXPECT_FALSE(Exists(Socket(home)));
}

TEST(KivodProcessTest, TemporaryServiceRetiresWhenItsInputEndsBeforeAnyLease) {
  TestDir home;
  Kivod k(home, {"--cli-temporary"}, {}, /*stdin_pipe=*/true);
  ASSERT_TRUE(WaitForFile(Socket(home))) << k.Stderr();
  EXPECT_TRUE(k.Running());
  k.CloseStdin();
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
  EXPECT_FALSE(Exists(Socket(home)));
}

TEST(KivodProcessTest, DesktopOwnedServiceRetiresWhenItsOwnerGoesWithoutTheReleaseLine) {
  const std::vector<std::string> endings = {"", "kivo-desktop-release-standalone-v1\nx",
                                            "kivo-desktop-release-standalone-v1"};
  for (const auto& written : endings) {
    TestDir home;
    Kivod k(home, {"--desktop-owned"}, {}, /*stdin_pipe=*/true);
    ASSERT_TRUE(WaitForFile(Socket(home))) << k.Stderr();
    k.WriteStdin(written);
    k.CloseStdin();
    EXPECT_EQ(k.Wait(), 0) << k.Stderr();
    EXPECT_FALSE(Exists(Socket(home)));
  }
}

TEST(KivodProcessTest, DesktopLogThatIsASymbolicLinkExitsSeventyFour) {
  TestDir home;
  ASSERT_EQ(::mkdir((home / ".config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Profile(home).c_str(), 0700), 0);
  ASSERT_EQ(::symlink("/etc/passwd", (Profile(home) + "/desktop-daemon.log").c_str()), 0);
  Kivod k(home, {"--desktop-owned"}, {{"KIVO_DESKTOP_DAEMON_LOG", "1"}});
  EXPECT_EQ(k.Wait(), 74);
  EXPECT_EQ(k.Stderr(), "cannot open Desktop service output log\n");
}

TEST(KivodProcessTest, DesktopLogCollectsTheStartLineAndTheLastErrorLine) {
  TestDir home;
  Kivod first(home, {});
  ASSERT_TRUE(WaitForFile(Socket(home))) << first.Stderr();
  // A second service fails in host_open; with the log on, its error line is
  // the log's last line, after the start line.
  // Its owner pipe stays open: an owner that is gone retires the service.
  Kivod second(home, {"--desktop-owned"}, {{"KIVO_DESKTOP_DAEMON_LOG", "1"}}, /*stdin_pipe=*/true);
  EXPECT_EQ(second.Wait(), 75);
  EXPECT_EQ(second.Stderr(), "");
  std::string log = fsutil::testing::ReadFile(Profile(home) + "/desktop-daemon.log");
  auto first_nl = log.find('\n');
  ASSERT_NE(first_nl, std::string::npos);
  EXPECT_NE(log.substr(0, first_nl).find(" [desktop] starting kivod mode=desktop v=2.4.0"), std::string::npos) << log;
  auto last_line_start = log.rfind('\n', log.size() - 2);
  std::string last = log.substr(last_line_start + 1);
  EXPECT_NE(last.find("kivod: in_use: "), std::string::npos) << log;
  EXPECT_EQ(fsutil::testing::ModeOf(Profile(home) + "/desktop-daemon.log"), 0600u);
  // With the variable set to anything but "1" nothing is redirected.
  Kivod third(home, {}, {{"KIVO_DESKTOP_DAEMON_LOG", "true"}});
  EXPECT_EQ(third.Wait(), 75);
  EXPECT_NE(third.Stderr().find("kivod: in_use: "), std::string::npos);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

// The lines whose "msg" begins with `msg` in every local log segment of
// the profile, in order; every segment private, every line JSON.
std::vector<nlohmann::ordered_json> LocalLines(const TestDir& home, std::string_view msg) {
  for (const auto& path : testing::LocalLogSegments(Profile(home))) EXPECT_EQ(fsutil::testing::ModeOf(path), 0600u) << path;
  auto lines = testing::LocalLogLines(Profile(home), msg);
  for (const auto& j : lines) EXPECT_FALSE(j.is_discarded()) << "a line that is not JSON";
  std::erase_if(lines, [](const nlohmann::ordered_json& j) { return j.is_discarded(); });
  return lines;
}

std::vector<nlohmann::ordered_json> StartupLines(const TestDir& home) { return LocalLines(home, "desktop.startup"); }

// "phase result[ code]" for each line of `role`.
std::vector<std::string> Steps(const std::vector<nlohmann::ordered_json>& lines) {
  std::vector<std::string> out;
  for (const auto& j : lines) {
    std::string s = j["phase"].get<std::string>() + " " + j["result"].get<std::string>();
    if (j.contains("code")) s += " " + j["code"].get<std::string>();
    out.push_back(s);
  }
  return out;
}

TEST(KivodProcessTest, StartupLogRecordsEachPhaseInOrderAndAFailedOneWithItsCode) {
  TestDir home;
  // Without the switch nothing is recorded.
  {
    Kivod k(home, {}, {{"KIVO_DESKTOP_STARTUP_LOG", "true"}});
    ASSERT_TRUE(WaitForFile(Socket(home))) << k.Stderr();
    k.Signal(SIGTERM);
    ASSERT_EQ(k.Wait(), 0) << k.Stderr();
    EXPECT_TRUE(StartupLines(home).empty());
  }
  Kivod first(home, {}, {{"KIVO_DESKTOP_STARTUP_LOG", "1"}});
  ASSERT_TRUE(WaitForFile(Socket(home))) << first.Stderr();
  // A second service of the profile fails in host_open: the data directory
  // is held.
  Kivod second(home, {}, {{"KIVO_DESKTOP_STARTUP_LOG", "1"}});
  ASSERT_EQ(second.Wait(), 75) << second.Stderr();
  first.Signal(SIGTERM);
  ASSERT_EQ(first.Wait(), 0) << first.Stderr();

  auto lines = StartupLines(home);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(fsutil::testing::ModeOf(Profile(home) + "/logs"), 0700u);
  for (const auto& j : lines) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> want = {"time", "level", "msg", "role", "phase", "result"};
    if (j.contains("code")) want.push_back("code");
    want.push_back("duration_ms");
    EXPECT_EQ(keys, want) << j.dump();
    EXPECT_EQ(j["role"], "kivod");
    EXPECT_EQ(j["level"], j["result"] == "failed" ? "WARN" : "INFO") << j.dump();
    if (j["result"] == "started") {
      EXPECT_EQ(j["duration_ms"], 0);
    }
  }
  // Each process writes its own segment; both are in the log. The first
  // service's phases, in order (the engine's own phases nest in host_open):
  std::vector<std::string> steps = Steps(lines);
  auto at = [&](const std::string& s) {
    return std::find(steps.begin(), steps.end(), s) - steps.begin();
  };
  const std::vector<std::string> service = {
      "daemon_config started", "daemon_config succeeded", "host_open started",    "store_open started",
      "store_open succeeded",  "host_open succeeded",     "engine_start started", "engine_start succeeded",
      "socket_listen started", "socket_listen succeeded", "http_ready started",   "http_ready succeeded"};
  for (size_t i = 0; i < service.size(); i++) {
    ASSERT_LT(at(service[i]), static_cast<long>(steps.size())) << service[i] << " missing";
    if (i > 0) {
      EXPECT_LT(at(service[i - 1]), at(service[i])) << service[i];
    }
  }
  EXPECT_LT(at("host_plugins_discover succeeded"), at("host_open succeeded"));
  // The second service's start ended in host_open with the held directory.
  EXPECT_NE(std::find(steps.begin(), steps.end(), "host_open failed directory_in_use"), steps.end())
      << ::testing::PrintToString(steps);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "engine_start started"), 1);
}

TEST(KivodProcessTest, ConfigEditsAreAppliedOnceAfterTheDebounceAndLoggedInTheLocalLog) {
  TestDir home;
  Kivod k(home, {});
  ASSERT_TRUE(WaitForFile(Socket(home))) << k.Stderr();
  std::string cfg = Profile(home) + "/config.toml";
  std::string text = fsutil::testing::ReadFile(cfg);
  // Three edits in a row; each changes the bytes.
  for (int i = 0; i < 3; i++) fsutil::testing::WriteFile(cfg, "device_name = \"box" + std::to_string(i) + "\"\n" + text);
  // An edit of another file in the same directory changes nothing.
  fsutil::testing::WriteFile(Profile(home) + "/other.txt", "x");
  base::testing::WaitUntil([&] { return !LocalLines(home, "config.").empty(); }, std::chrono::seconds(60));
  // Long enough for a second, wrongly debounced application to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0);
  // The service's structured line is in the profile's local log, in a
  // private segment, and on standard error for the service's log files.
  auto lines = LocalLines(home, "config.");
  ASSERT_EQ(lines.size(), 1u) << k.Stderr();
  EXPECT_EQ(lines[0]["msg"], "config.reloaded");
  EXPECT_EQ(lines[0]["level"], "INFO");
  std::string err = k.Stderr();
  size_t count = 0;
  for (size_t p = 0; (p = err.find("config.reloaded", p)) != std::string::npos; p++) count++;
  EXPECT_EQ(count, 1u) << err;
}

// Shortcut overrides in config.toml are checked against the key-binding
// catalogue: a valid table starts the service, an unknown action stops it
// with the catalogue's reason.
TEST(KivodProcessTest, ShortcutOverridesAreCheckedAgainstTheCatalogueAtStart) {
  struct Case {
    std::string table;
    bool starts;
    std::string error;
  } cases[] = {
      {"\"nav.audit\" = [\"mod+shift+4\"]\n\"global.toggleFloatingStack\" = []\n", true, ""},
      {"\"nav.nowhere\" = [\"mod+9\"]\n", false,
       "desktop.shortcuts: unsupported shortcut action or too many bindings for \"nav.nowhere\""},
      {"\"nav.audit\" = [\"mod+comma\"]\n", false, "conflicts with nav.settings"},
  };
  for (const auto& c : cases) {
    TestDir home;
    std::filesystem::create_directories(Profile(home));
    ::chmod(Profile(home).c_str(), 0700);
    fsutil::testing::WriteFile(Profile(home) + "/config.toml", "[desktop.shortcuts]\n" + c.table);
    ::chmod((Profile(home) + "/config.toml").c_str(), 0600);
    Kivod k(home, {});
    if (c.starts) {
      ASSERT_TRUE(WaitForFile(Socket(home))) << c.table << k.Stderr();
      k.Signal(SIGTERM);
      EXPECT_EQ(k.Wait(), 0) << k.Stderr();
    } else {
      EXPECT_EQ(k.Wait(), 1) << c.table;
      EXPECT_NE(k.Stderr().find(c.error), std::string::npos) << k.Stderr();
    }
  }
}

}  // namespace
}  // namespace kivo::kivod

namespace kivo::kivod {
namespace {

constexpr std::string_view kInitUsage =
    "usage: kivod-init [--profile NAME]\n"
    "\n"
    "Prepare a kivo profile for kivod the way `kivo init` does when it was never\n"
    "initialised, then print the profile's name, directory and socket. The profile\n"
    "is --profile NAME, else $KIVO_HOME, else $KIVO_PROFILE, else the default one.\n";

TEST(KivodInitTest, HelpAndRefusedArgumentsPrepareNothing) {
  TestDir home;
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"--help"}, 0}, {{"-h"}, 0},         {{"--frob"}, 2},          {{"init"}, 2},
      {{"-p"}, 2},     {{"--profile="}, 2}, {{"--desktop-owned"}, 2}, {{"--help", "--profile", "work"}, 2},
  };
  for (const auto& c : cases) {
    Kivod k(home, c.args, {}, false, KIVOD_INIT_PATH);
    EXPECT_EQ(k.Wait(), c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(c.code == 0 ? k.Stdout() : k.Stderr(), kInitUsage) << ::testing::PrintToString(c.args);
    EXPECT_EQ(c.code == 0 ? k.Stderr() : k.Stdout(), "") << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(Exists(home / ".config")) << "a refused or help command line created a profile";
}

TEST(KivodInitTest, SaysWhichProfileItPrepared) {
  TestDir home;
  ASSERT_EQ(::mkdir((home / ".config").c_str(), 0700), 0);
  const std::string config = std::filesystem::canonical(home / ".config").string();
  const std::string custom = std::filesystem::canonical(home.path()).string() + "/elsewhere";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string label, dir;
  } cases[] = {
      {{}, {}, "default", config + "/kivo"},
      {{}, {{"KIVO_HOME", home / "elsewhere"}}, "custom (KIVO_HOME)", custom},
      {{}, {{"KIVO_PROFILE", "lab"}}, "lab", config + "/kivo-lab"},
      {{"--profile", "work"}, {{"KIVO_HOME", home / "elsewhere"}}, "work", config + "/kivo-work"},
  };
  for (const auto& c : cases) {
    const std::string where = "profile " + c.label + " in " + c.dir + "\nsocket " + c.dir + "/kivo.sock\n";
    Kivod first(home, c.args, c.env, false, KIVOD_INIT_PATH);
    EXPECT_EQ(first.Wait(), 0) << first.Stderr();
    EXPECT_EQ(first.Stdout(), "initialised the profile in " + c.dir + "\n" + where) << c.label;
    EXPECT_TRUE(Exists(c.dir + "/cli-migration.json")) << c.label;
    Kivod again(home, c.args, c.env, false, KIVOD_INIT_PATH);
    EXPECT_EQ(again.Wait(), 0) << again.Stderr();
    EXPECT_EQ(again.Stdout(), where) << c.label;
  }
}

TEST(KivodLoginTest, AnUninitialisedProfileStartsNothing) {
  TestDir home;
  std::string data = home / "data";
  Kivod k(home, {"--login", data});
  EXPECT_EQ(k.Wait(), 1);
  EXPECT_NE(k.Stderr().find("kivod: "), std::string::npos);
  EXPECT_FALSE(Exists(data + "/kivo.sock"));
}

TEST(KivodLoginTest, AnInitialisedProfileIsServedFromTheGivenDirectory) {
  TestDir home;
  std::string data = home / "data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  fsutil::testing::WriteFile(data + "/cli-migration.json", R"({"status":"complete","outcome":"fresh"})");
  // KIVO_SOCK is ignored by the login form: the socket is the profile's.
  Kivod k(home, {"--login", data}, {{"KIVO_SOCK", home / "elsewhere.sock"}});
  ASSERT_TRUE(WaitForFile(data + "/kivo.sock")) << k.Stderr();
  EXPECT_FALSE(Exists(home / "elsewhere.sock"));
  // The transition lock was let go once the service was ready.
  auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), std::chrono::seconds(30));
  auto lock = servicelaunch::LockContext(ctx, data);
  cancel();
  EXPECT_TRUE(lock);
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

}  // namespace
}  // namespace kivo::kivod
