// kivod against a program that opens local connections and leaves them:
// with the common limit of 1,024 descriptors and no more to take, it keeps
// answering other clients, bounds its threads, and survives its own hang
// watchdog's probe among thousands of idle connections.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/service/cmd/kivod/bench_process.h"
#include "app/service/cmd/kivod/process_testutil_test.h"

namespace kivo::kivod {
namespace {

using namespace std::chrono_literals;
using fsutil::testing::TestDir;
using testing::Kivod;

constexpr const char* kPrlimit = "/usr/bin/prlimit";

struct Profile {
  TestDir home;
  std::string dir = home / ".config/kivo";
  std::string sock = dir + "/kivo.sock";

  // The log at debug: the watchdog's probes leave their lines.
  Profile() {
    EXPECT_EQ(::mkdir((home / ".config").c_str(), 0700), 0);
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    fsutil::testing::WriteFile(dir + "/config.toml", "[logging]\nlevel = \"debug\"\n");
  }
};

// GET /v1/status on a connection of its own; the status code, 0 when no
// answer came within `limit`.
int Status(const std::string& path, std::chrono::seconds limit) {
  const int fd = bench::Dial(path, limit);
  if (fd < 0) return 0;
  const std::string req = "GET /v1/status HTTP/1.1\r\nHost: kivo\r\nConnection: close\r\n\r\n";
  std::string got;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.starts_with("HTTP/1.1 ") ? std::stoi(got.substr(9, 3)) : 0;
}

// A line of /proc/<pid>/<file> that starts with `key`, or "".
std::string ProcLine(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return line;
  }
  return "";
}

int Threads(pid_t pid) {
  const std::string line = ProcLine(pid, "status", "Threads:");
  return line.empty() ? -1 : std::stoi(line.substr(8));
}

// The watchdog's probe lines among the service's standard error lines.
std::vector<nlohmann::ordered_json> ProbeLines(const std::string& err) {
  std::vector<nlohmann::ordered_json> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::ordered_json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == "service.hang_probe") out.push_back(std::move(j));
  }
  return out;
}

// This program holds the connections: it needs descriptors for them.
void MakeRoomForConnections(size_t n) {
  rlimit l{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &l), 0);
  ASSERT_GE(l.rlim_max, n + 256) << "the test needs a hard descriptor limit above " << n + 256;
  if (l.rlim_cur < n + 256) {
    l.rlim_cur = l.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &l), 0);
  }
}

// The service takes the hard descriptor limit at start.
TEST(KivodConnectionsProcessTest, TheServiceRaisesItsDescriptorLimitToTheHardOne) {
  Profile p;
  Kivod k(p.home, {"--nofile=1024:4096", KIVOD_PATH}, {}, false, kPrlimit);
  ASSERT_TRUE(testing::WaitForFile(p.sock)) << k.Stderr();
  const std::string limits = ProcLine(k.pid(), "limits", "Max open files");
  EXPECT_NE(limits.find(" 4096 "), std::string::npos) << limits;
  EXPECT_EQ(limits.find(" 1024 "), std::string::npos) << limits;
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

// 3,000 idle connections against 1,024 descriptors: every status asked
// meanwhile is answered within 2 s, the service's threads stay bounded, its
// watchdog's probe succeeds among them, and the service stops cleanly.
TEST(KivodConnectionsProcessTest, ThousandsOfIdleConnectionsLeaveStatusAnsweringAndTheServiceAlive) {
  constexpr size_t kIdle = 3000;
  ASSERT_NO_FATAL_FAILURE(MakeRoomForConnections(kIdle));
  Profile p;
  Kivod k(p.home, {"--nofile=1024:1024", KIVOD_PATH}, {}, false, kPrlimit);
  ASSERT_TRUE(testing::WaitForFile(p.sock)) << k.Stderr();
  ASSERT_EQ(Status(p.sock, 30s), 200) << k.Stderr();
  const int threads_before = Threads(k.pid());
  ASSERT_GT(threads_before, 0);

  std::vector<int> held;
  for (size_t i = 0; i < kIdle; ++i) {
    const int fd = bench::Dial(p.sock, 30s);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno) << "\n" << k.Stderr();
    held.push_back(fd);
  }
  // Held until the watchdog's first probe (30 s after the start) has run
  // among them; another client asks for status every half second meanwhile.
  std::vector<nlohmann::ordered_json> probes;
  int asked = 0;
  auto next_ask = std::chrono::steady_clock::now();
  const bool probed = base::testing::WaitUntil(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now < next_ask) return false;
        next_ask = now + 500ms;
        EXPECT_EQ(Status(p.sock, 2s), 200) << "status " << asked;
        EXPECT_LT(std::chrono::steady_clock::now() - now, 2s) << "status " << asked;
        ++asked;
        EXPECT_LE(Threads(k.pid()), threads_before + 300) << "a thread for every connection";
        probes = ProbeLines(k.Stderr());
        return !probes.empty() || !k.Running();
      },
      120s);
  ASSERT_TRUE(probed);
  ASSERT_TRUE(k.Running()) << k.Stderr();
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes[0].value("status_probe", ""), "ok") << probes[0].dump();
  EXPECT_EQ(Status(p.sock, 2s), 200);
  for (int fd : held) ::close(fd);
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

}  // namespace
}  // namespace kivo::kivod
