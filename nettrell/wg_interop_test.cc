// Interoperability with a standard WireGuard: Debian's wireguard-go on a
// TUN device inside a network namespace made by this test, configured with
// wireguard-tools, reached from one of our nodes over a veth pair. The
// kernel's TCP in that namespace talks to our tunnel TCP both ways.
//
// Needs root, network namespaces, /dev/net/tun, wireguard-go and wg; where
// any is missing the test says which and is skipped. The namespace, the
// veth pair and the wireguard-go process are removed even when it fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/encoding/encoding.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "nettrell/netns_testutil_test.h"
#include "nettrell/node.h"
#include "nettrell/wg_device.h"

extern char** environ;

namespace kivo::nettrell {
namespace {

using namespace std::chrono_literals;

using testing::InNamespace;
using testing::OnPath;
using testing::Sh;

std::string Base64(const Key32& k) { return encoding::Base64StdEncode(k); }

std::string AddrText(const Ip6& a) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

// Everything the test sets up, torn down in the destructor whatever happened.
struct Namespace {
  std::string ns, veth_root, veth_ns, iface;
  pid_t wg_pid = -1;

  Namespace() {
    int tag = static_cast<int>(getpid() % 100000);
    ns = fmt::format("kivo-wg-{}", tag);
    veth_root = fmt::format("kvr{}", tag);
    veth_ns = fmt::format("kvn{}", tag);
    iface = fmt::format("kwg{}", tag);
  }
  ~Namespace() {
    if (wg_pid > 0) {
      kill(wg_pid, SIGTERM);
      int st;
      waitpid(wg_pid, &st, 0);
    }
    Sh(fmt::format("ip link del {}", veth_root));
    Sh(fmt::format("ip netns del {}", ns));
    Sh(fmt::format("rm -f /var/run/wireguard/{}.sock", iface));
  }
  std::string In(const std::string& cmd) const { return fmt::format("ip netns exec {} {}", ns, cmd); }
};

// Why this machine cannot run the test, or empty.
std::string MissingPrerequisite() {
  if (geteuid() != 0) return "needs root to create network namespaces and TUN devices";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no usable /dev/net/tun";
  for (const char* p : {"wireguard-go", "wg", "ip"})
    if (!OnPath(p)) return fmt::format("{} is not installed", p);
  return testing::CannotMakeNamespaces();
}

sockaddr_in6 Sock6(const Ip6& a, uint16_t port) {
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  s.sin6_port = htons(port);
  std::memcpy(&s.sin6_addr, a.data(), 16);
  return s;
}

bool WriteAllFd(int fd, const std::vector<uint8_t>& d) {
  size_t off = 0;
  while (off < d.size()) {
    ssize_t n = write(fd, d.data() + off, d.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::vector<uint8_t> ReadAllFd(int fd) {
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

Result<std::vector<uint8_t>> ReadAllConn(TcpConn& c) {
  std::vector<uint8_t> out, buf(65536);
  auto deadline = runtime::SystemClock().Now() + 60s;
  for (;;) {
    auto n = c.Read(buf, deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// The namespace, its veth pair and wireguard-go, configured to reach our
// node (key `ours`, UDP port `our_port` on the root side). Returns what
// failed, or empty.
struct WireguardGoSide {
  Namespace n;
  fsutil::testing::TestDir dir;
  NodePrivate ours = NodePrivate::Generate(), theirs = NodePrivate::Generate();
  PresharedKey psk = NewPresharedKey().value();
  Ip6 our_ip = OverlayIPOf(ours.Public()), their_ip = OverlayIPOf(theirs.Public());
  std::string root_ip, ns_ip;

  std::string Start() {
    int subnet = static_cast<int>(getpid() % 250) + 1;
    root_ip = fmt::format("10.231.{}.1", subnet);
    ns_ip = fmt::format("10.231.{}.2", subnet);
    for (const std::string& cmd : {fmt::format("ip netns add {}", n.ns),
                                   fmt::format("ip link add {} type veth peer name {} netns {}", n.veth_root,
                                               n.veth_ns, n.ns),
                                   fmt::format("ip addr add {}/30 dev {}", root_ip, n.veth_root),
                                   fmt::format("ip link set {} up", n.veth_root),
                                   n.In(fmt::format("ip addr add {}/30 dev {}", ns_ip, n.veth_ns)),
                                   n.In(fmt::format("ip link set {} up", n.veth_ns)), n.In("ip link set lo up")})
      if (Sh(cmd) != 0) return "failed: " + cmd;

    // wireguard-go in the foreground, as our child, so we can always stop it.
    std::vector<std::string> argv_s = {"ip", "netns", "exec", n.ns, "wireguard-go", "-f", n.iface};
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&n.wg_pid, "ip", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return "cannot start wireguard-go";
    // Waiting for the process to create its device.
    const bool up = base::testing::WaitUntil([&] { return Sh(n.In(fmt::format("wg show {}", n.iface))) == 0; }, 10s);
    if (!up) return "wireguard-go did not bring up " + n.iface;
    return "";
  }

  // Keys: ours from our own generator, theirs too (wg only needs base64).
  std::string Configure(uint16_t our_port) {
    fsutil::testing::WriteFile(dir / "priv", Base64(theirs.Raw32()) + "\n");
    fsutil::testing::WriteFile(dir / "psk", Base64(psk.Raw32()) + "\n");
    for (const std::string& cmd :
         {n.In(fmt::format("wg set {} private-key {} listen-port 51820 peer {} preshared-key {} "
                           "allowed-ips {}/128 endpoint {}:{}",
                           n.iface, dir / "priv", Base64(ours.Public().Raw32()), dir / "psk", AddrText(our_ip),
                           root_ip, our_port)),
          n.In(fmt::format("ip -6 addr add {}/128 dev {} nodad", AddrText(their_ip), n.iface)),
          n.In(fmt::format("ip link set {} mtu 1420 up", n.iface)),
          n.In(fmt::format("ip -6 route add {}/128 dev {}", AddrText(our_ip), n.iface))})
      if (Sh(cmd) != 0) return "failed: " + cmd;
    return "";
  }
};

TEST(WireGuardInterop, KernelTcpThroughWireguardGo) {
  if (std::string why = MissingPrerequisite(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
  WireguardGoSide side;
  ASSERT_EQ(side.Start(), "");
  auto& [n, dir, ours, theirs, psk, our_ip, their_ip, root_ip, ns_ip] = side;

  auto node = Node::Open({ours, "::"});
  ASSERT_TRUE(node) << node.error().Text();
  ASSERT_EQ(side.Configure((*node)->Port()), "");
  ASSERT_TRUE((*node)->AddPeer({theirs.Public(), psk, fmt::format("{}:51820", ns_ip)}));

  // 1. Our TCP dials the kernel's: it echoes what it got, reversed.
  std::mt19937 rng(5);
  std::vector<uint8_t> msg(300'000);
  for (auto& c : msg) c = static_cast<uint8_t>(rng());
  int lfd = -1;
  std::thread server = InNamespace(n.ns, [&] {
    lfd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = Sock6(their_ip, 8080);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 4) != 0) {
      ADD_FAILURE() << "kernel listen: " << std::strerror(errno);
      return;
    }
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    auto got = ReadAllFd(c);
    std::reverse(got.begin(), got.end());
    WriteAllFd(c, got);
    close(c);
  });
  // The listener exists once the kernel answers our SYN; retry refused dials briefly.
  Result<std::shared_ptr<TcpConn>> c = std::unexpected(Error::New("not tried"));
  for (int i = 0; i < 50; ++i) {
    c = (*node)->Tcp().Dial({their_ip, 8080}, runtime::SystemClock().Now() + 10s);
    if (c || c.error().Text() != "connection refused") break;
    std::this_thread::sleep_for(20ms);
  }
  if (!c) {
    shutdown(lfd, SHUT_RDWR);
    server.join();
    close(lfd);
    FAIL() << "dial through wireguard-go: " << c.error().Text();
  }
  ASSERT_TRUE((*c)->Write(msg));
  ASSERT_TRUE((*c)->CloseWrite());
  auto back = ReadAllConn(**c);
  server.join();
  close(lfd);
  ASSERT_TRUE(back) << back.error().Text();
  std::reverse(back->begin(), back->end());
  EXPECT_TRUE(*back == msg) << "echo through wireguard-go differs (" << back->size() << " bytes)";
  (void)(*c)->Close();

  // 2. The kernel's TCP dials ours.
  auto ln = (*node)->Tcp().Listen(7777);
  ASSERT_TRUE(ln);
  std::vector<uint8_t> from_kernel;
  std::thread client = InNamespace(n.ns, [&] {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = Sock6(our_ip, 7777);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "kernel connect: " << std::strerror(errno);
      close(fd);
      return;
    }
    WriteAllFd(fd, msg);
    shutdown(fd, SHUT_WR);
    from_kernel = ReadAllFd(fd);
    close(fd);
  });
  auto s = (*ln)->Accept(runtime::SystemClock().Now() + 20s);
  if (s) {
    auto got = ReadAllConn(**s);
    EXPECT_TRUE(got && *got == msg);
    if (got) {
      EXPECT_TRUE((*s)->Write(std::vector<uint8_t>(got->begin(), got->begin() + 1000)));
    }
    (void)(*s)->Close();
  }
  client.join();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(from_kernel, std::vector<uint8_t>(msg.begin(), msg.begin() + 1000));
}

// Our device under load answers wireguard-go's initiation with a cookie
// reply; wireguard-go takes it and its retry carries a mac2 we accept, so
// the packet that started the handshake arrives.
TEST(WireGuardInterop, WireguardGoRetriesWithOurCookie) {
  if (std::string why = MissingPrerequisite(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
  WireguardGoSide side;
  ASSERT_EQ(side.Start(), "");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> got;
  wg::DeviceOptions opts{side.ours, "::"};
  opts.receive = [&](std::span<const uint8_t> p) {
    std::lock_guard l(mu);
    got.emplace_back(p.begin(), p.end());
    cv.notify_all();
  };
  opts.handshake_load_limit = 0;
  auto dev = wg::Device::Open(std::move(opts));
  ASSERT_TRUE(dev) << dev.error().Text();
  ASSERT_EQ(side.Configure((*dev)->Port()), "");
  ASSERT_TRUE((*dev)->AddPeer({side.theirs.Public(), side.psk, "", {{side.their_ip, 128}}}));

  const std::string payload = "sent before the handshake";
  std::thread sender = InNamespace(side.n.ns, [&] {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto to = Sock6(side.our_ip, 9999);
    if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      ADD_FAILURE() << "send in the namespace: " << std::strerror(errno);
    close(fd);
  });
  sender.join();
  // wireguard-go retries on its handshake timer (5 s and a little jitter).
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return !got.empty(); })) << "nothing came through";
  const auto& p = got[0];
  ASSERT_EQ(p.size(), 40 + 8 + payload.size());
  EXPECT_EQ(std::string(p.begin() + 48, p.end()), payload);
  auto stats = (*dev)->Stats();
  EXPECT_GE(stats.cookie_replies, 1u) << "the first initiation was answered with a cookie";
  EXPECT_GE(stats.handshakes, 1u);
}

}  // namespace
}  // namespace kivo::nettrell
