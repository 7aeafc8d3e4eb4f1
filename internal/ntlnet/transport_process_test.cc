// Two devices in two processes: a child process (this test binary again,
// running only ChildServes) owns one Transport and serves echo on port
// 7777; the test dials it from its own Transport. Once over loopback, once
// from a second network namespace across a veth pair whose addresses exist
// only inside the two namespaces the test creates.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/ntlnet/transport.h"

extern char** environ;

namespace kivo::ntlnet {
namespace {

using namespace std::chrono_literals;
using runtime::Context;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Each Read gets a fresh 10 s deadline, so a slow peer can hold the call longer than that in
// total. A failed or empty read ends the loop with what has arrived, and since a whole read is
// appended the result can also be longer than n.
std::string ReadN(Conn& c, size_t n) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  while (out.size() < n) {
    auto r = c.Read(buf, runtime::SystemClock().Now() + 10s);
    if (!r || *r == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  return out;
}

// Gives the command's exit status, or -1 when the shell did not exit normally or could not be
// started, so 0 alone means success.
int Sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The child's side: serves until its standard input closes.
TEST(TransportProcessTest, ChildServes) {
  const char* dir = std::getenv("KIVO_OVERLAY_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of the process tests";
  Options o;
  if (const char* la = std::getenv("KIVO_OVERLAY_CHILD_LISTEN")) o.ListenAddress = la;
  auto t = Transport::NewWithOptions(dir, [](const std::string&) {}, o);
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_TRUE((*t)->Start());
  auto ln = (*t)->Listen(Context::Background());
  ASSERT_TRUE(ln);
  std::thread serve([&] {
    for (;;) {
      auto c = (*ln)->Accept();
      if (!c) return;
      // The connection is captured by value because c goes out of scope with this turn of the
      // loop, while the detached thread runs on.
      std::thread([c = *c] {
        TunnelConn conn(c);
        std::string got = ReadN(conn, 4);
        (void)conn.Write(Bytes("re:" + got));
        (void)conn.CloseWrite();
        ReadN(conn, 1);  // until the dialler closes
        (void)conn.Close();
      }).detach();
    }
  });
  // The parent polls for addr.txt, so the text is written under another name and renamed. The
  // unnamed stream is destroyed, and with that flushed and closed, at the end of its statement,
  // before the rename.
  std::string tmp = std::string(dir) + "/addr.tmp";
  std::ofstream(tmp) << (*t)->Addr();
  std::filesystem::rename(tmp, std::string(dir) + "/addr.txt");
  char b;
  while (read(0, &b, 1) > 0) {
  }
  (void)(*ln)->Close();
  serve.join();
  (void)(*t)->Close();
}

// A child process serving a Transport; stopped by closing its input.
struct Child {
  Child(const std::string& dir, const std::string& listen, const std::vector<std::string>& prefix = {}) {
    int p[2];
    // Close-on-exec matters for the write end: a child holding its own copy of it would never see
    // its input end. The copy made onto descriptor 0 does not carry the flag.
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);  // the child's test report
    std::vector<std::string> args = prefix;
    // Resolved here, in the parent: passed on as a link, it would name ip itself once ip runs the
    // command of the prefix.
    args.push_back(std::filesystem::read_symlink("/proc/self/exe"));
    args.push_back("--gtest_filter=TransportProcessTest.ChildServes");
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not grow or change from here until
    // the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = {"KIVO_OVERLAY_CHILD_DIR=" + dir, "KIVO_OVERLAY_CHILD_LISTEN=" + listen,
                                      "ASAN_OPTIONS=detect_leaks=0"};
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The search for a bare name such as ip uses this process's PATH; the child itself gets just
    // the variables in envp.
    EXPECT_EQ(posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(p[0]);
    in = p[1];
  }
  // The input is closed before the wait: ChildServes runs until then, so the other order would
  // wait forever.
  ~Child() {
    if (in >= 0) close(in);
    if (pid > 0) {
      int st = 0;
      waitpid(pid, &st, 0);
    }
  }
  pid_t pid = -1;
  int in = -1;
};

// Returns an empty string when the file has not appeared within 30 s; callers turn that into a
// failure.
std::string WaitForAddr(const std::string& dir) {
  std::string path = dir + "/addr.txt";
  if (!base::testing::WaitUntil([&] { return std::filesystem::exists(path); }, 30s)) return "";
  std::ifstream f(path);
  std::string a;
  f >> a;
  return a;
}

void DialAndTalk(const std::string& addr, const std::string& listen) {
  fsutil::testing::TestDir dir;
  Options o;
  o.ListenAddress = listen;
  auto t = Transport::NewWithOptions(dir.path(), [](const std::string&) {}, o);
  ASSERT_TRUE(t);
  // The deadline covers the dial alone. The Transport dials without having been started.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
  auto c = (*t)->Dial(ctx, addr);
  cancel();
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Write(Bytes("ping")));
  EXPECT_EQ(ReadN(**c, 7), "re:ping");
  auto binding = (*t)->Binding(addr);
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->size(), 47u);
  EXPECT_EQ((*t)->Path(**c, true), kPathDirect);
  (void)(*c)->Close();
}

TEST(TransportProcessTest, TwoProcessesOverLoopback) {
  fsutil::testing::TestDir dir;
  // Declared after dir, so it is destroyed first: the process has ended before dir's destructor
  // runs.
  Child child(dir.path(), "127.0.0.1");
  std::string addr = WaitForAddr(dir.path());
  ASSERT_FALSE(addr.empty()) << "the child never published its address";
  DialAndTalk(addr, "127.0.0.1");
}

// Two namespaces joined by a veth pair; removed whatever happened.
struct NamespacePair {
  NamespacePair() {
    // At most five digits, so kvoa99999 has 9 characters, within the 15 that Linux allows for an
    // interface name.
    int tag = static_cast<int>(getpid() % 100000);
    a = fmt::format("kivo-ovl-a-{}", tag);
    b = fmt::format("kivo-ovl-b-{}", tag);
    va = fmt::format("kvoa{}", tag);
    vb = fmt::format("kvob{}", tag);
  }
  // Failures are ignored, as Create may have stopped halfway. Deleting a namespace takes its end
  // of the veth pair along, and with it the other end.
  ~NamespacePair() {
    Sh("ip netns del " + a);
    Sh("ip netns del " + b);
  }
  bool Create() {
    for (const std::string& cmd : {
             "ip netns add " + a, "ip netns add " + b,
             fmt::format("ip link add {} netns {} type veth peer name {} netns {}", va, a, vb, b),
             fmt::format("ip -n {} addr add 10.231.77.1/24 dev {}", a, va),
             fmt::format("ip -n {} addr add 10.231.77.2/24 dev {}", b, vb),
             fmt::format("ip -n {} link set {} up", a, va), fmt::format("ip -n {} link set {} up", b, vb),
             fmt::format("ip -n {} link set lo up", a), fmt::format("ip -n {} link set lo up", b)}) {
      if (Sh(cmd) != 0) return false;
    }
    return true;
  }
  std::string a, b, va, vb;
};

std::string WhyNoNamespaces() {
  if (geteuid() != 0) return "needs root to create network namespaces";
  if (Sh("command -v ip") != 0) return "ip is not installed";
  std::string probe = fmt::format("kivo-ovl-probe-{}", getpid());
  // Being root is not enough everywhere, in a container for example, so a namespace is created and
  // removed to find out.
  if (Sh("ip netns add " + probe) != 0) return "ip netns is not permitted here";
  Sh("ip netns del " + probe);
  return "";
}

TEST(TransportProcessTest, TwoNamespacesAcrossAVethPair) {
  if (std::string why = WhyNoNamespaces(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
  NamespacePair ns;
  ASSERT_TRUE(ns.Create()) << "namespace setup failed";
  fsutil::testing::TestDir dir;
  Child child(dir.path(), "10.231.77.1", {"ip", "netns", "exec", ns.a});
  std::string addr = WaitForAddr(dir.path());
  ASSERT_FALSE(addr.empty()) << "the child never published its address";
  auto ci = nettrell::ParseAddr(addr);
  ASSERT_TRUE(ci);
  ASSERT_EQ(ci->Endpoints.size(), 1u);
  EXPECT_TRUE(ci->Endpoints[0].starts_with("10.231.77.1:")) << ci->Endpoints[0];
  // This side runs on a thread inside the second namespace: its sockets,
  // and the threads it starts, live there.
  std::thread dialler([&] {
    int fd = open(("/var/run/netns/" + ns.b).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // setns moves the calling thread and no other, so the main thread, which reaps the child,
    // stays in its first namespace.
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    DialAndTalk(addr, "10.231.77.2");
  });
  dialler.join();
}

}  // namespace
}  // namespace kivo::ntlnet
