// Two hosts, each behind its own NAT, reach each other across an
// "internet" namespace that runs our relay and STUN server: first through
// the relay, then directly once STUN and disco have punched through both
// NATs, back onto the relay when UDP between the NATs is dropped, direct
// again when it is restored, and on the direct path alone once the relay
// is gone, with one TCP stream echoing throughout.
//
//   host-a 192.168.1.2 ── 192.168.1.1 nat-a 10.200.1.2 ── 10.200.1.1 ┐
//                                               (masquerade)       inet (relay, STUN on 10.200.1.1)
//   host-b 192.168.2.2 ── 192.168.2.1 nat-b 10.200.2.2 ── 10.200.2.1 ┘
//
// The internet namespace has no route to either home network, so only the
// NATs' mappings carry the hosts' UDP. Needs root, network namespaces and
// nftables; where any is missing the test says which and is skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/base_testutil_test.h"
#include "internal/runtime/clock.h"
#include "nettrell/addr.h"
#include "nettrell/client.h"
#include "nettrell/derp_server.h"
#include "nettrell/netns_testutil_test.h"
#include "nettrell/server.h"

namespace kivo::nettrell {
namespace {

using namespace std::chrono_literals;
using runtime::Context;
using testing::InNamespace;
using testing::Sh;

// The namespaces and links, removed again whatever happened.
struct Topology {
  int tag = static_cast<int>(getpid() % 100000);
  std::string host_a = fmt::format("kivo-ha-{}", tag), nat_a = fmt::format("kivo-na-{}", tag),
              inet = fmt::format("kivo-in-{}", tag), nat_b = fmt::format("kivo-nb-{}", tag),
              host_b = fmt::format("kivo-hb-{}", tag);
  std::string wan_a = fmt::format("kwa{}", tag), wan_b = fmt::format("kwb{}", tag);
  std::string error;  // the step that failed, or empty

  Topology() {
    for (const auto& ns : {host_a, nat_a, inet, nat_b, host_b}) {
      Run(fmt::format("ip netns add {}", ns));
      Run(fmt::format("ip -n {} link set lo up", ns));
    }
    // name in ns1, address; name in ns2, address
    Link(host_a, fmt::format("kha{}", tag), "192.168.1.2/24", nat_a, fmt::format("kla{}", tag), "192.168.1.1/24");
    Link(nat_a, wan_a, "10.200.1.2/24", inet, fmt::format("kia{}", tag), "10.200.1.1/24");
    Link(nat_b, wan_b, "10.200.2.2/24", inet, fmt::format("kib{}", tag), "10.200.2.1/24");
    Link(host_b, fmt::format("khb{}", tag), "192.168.2.2/24", nat_b, fmt::format("klb{}", tag), "192.168.2.1/24");
    Run(fmt::format("ip -n {} route add default via 192.168.1.1", host_a));
    Run(fmt::format("ip -n {} route add default via 192.168.2.1", host_b));
    Run(fmt::format("ip -n {} route add default via 10.200.1.1", nat_a));
    Run(fmt::format("ip -n {} route add default via 10.200.2.1", nat_b));
    for (const auto& ns : {nat_a, inet, nat_b}) Run(In(ns, "sysctl -qw net.ipv4.ip_forward=1"));
    for (const auto& [ns, wan] : {std::pair{nat_a, wan_a}, std::pair{nat_b, wan_b}}) {
      Run(In(ns, "nft add table ip nat"));
      Run(In(ns, "nft add chain ip nat post '{ type nat hook postrouting priority 100 ; }'"));
      Run(In(ns, fmt::format("nft add rule ip nat post oifname {} masquerade", wan)));
      Run(In(ns, "nft add table ip filt"));
      Run(In(ns, "nft add chain ip filt gate '{ type filter hook forward priority 0 ; }'"));
      // Like a home router, each NAT drops what nobody inside asked for
      // before its connection tracking keeps it: a kept entry for a
      // stranger's early ping would make the masquerade move the host's
      // later reply to another port.
      Run(In(ns, "nft add chain ip filt inbound '{ type filter hook input priority 0 ; }'"));
      Run(In(ns, fmt::format("nft add rule ip filt inbound iifname {} ct state new drop", wan)));
    }
  }
  ~Topology() {
    for (const auto& ns : {host_a, nat_a, inet, nat_b, host_b}) Sh(fmt::format("ip netns del {}", ns));
  }
  static std::string In(const std::string& ns, const std::string& cmd) {
    return fmt::format("ip netns exec {} {}", ns, cmd);
  }
  void Run(const std::string& cmd) {
    if (error.empty() && Sh(cmd) != 0) error = "failed: " + cmd;
  }
  void Link(const std::string& ns1, const std::string& if1, const std::string& a1, const std::string& ns2,
            const std::string& if2, const std::string& a2) {
    Run(fmt::format("ip link add {} type veth peer name {} netns {}", if1, if2, ns2));
    Run(fmt::format("ip link set {} netns {}", if1, ns1));
    Run(fmt::format("ip -n {} addr add {} dev {}", ns1, a1, if1));
    Run(fmt::format("ip -n {} addr add {} dev {}", ns2, a2, if2));
    Run(fmt::format("ip -n {} link set {} up", ns1, if1));
    Run(fmt::format("ip -n {} link set {} up", ns2, if2));
  }
  // UDP between the home networks and the internet dropped at host a's NAT.
  bool BlockUdpAtNatA(bool block) {
    return Sh(In(nat_a, block ? "nft add rule ip filt gate meta l4proto udp drop" : "nft flush chain ip filt gate")) ==
           0;
  }
};

std::string Prerequisite() {
  if (auto why = testing::CannotMakeNamespaces(); !why.empty()) return why;
  if (!testing::OnPath("nft")) return "nft (nftables) is not installed";
  return "";
}

// "direct", "derp" or "" from one side's view of its only peer.
std::string PathOf(const std::optional<std::vector<PeerStatus>>& st) {
  if (!st || st->size() != 1) return "";
  if (!(*st)[0].cur_addr.empty()) return "direct";
  return (*st)[0].relay.empty() ? "" : "derp";
}

long long Ms(std::chrono::steady_clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

TEST(NatTopology, HostsBehindTwoNatsGoFromTheRelayToDirectAndBack) {
  if (auto why = Prerequisite(); !why.empty()) GTEST_SKIP() << why;
  Topology t;
  ASSERT_EQ(t.error, "");

  struct Log {
    base::Mutex mu;
    std::string text GUARDED_BY(mu);
    void Add(const std::string& who, const std::string& line) {
      base::MutexLock l(mu);
      text += who + ": " + line + "\n";
    }
  };
  auto log = std::make_shared<Log>();  // relay threads may log past the nodes

  // The relay and its STUN server in the internet; the server on host b.
  std::unique_ptr<DERPServer> relay;
  Server srv;
  srv.Logf = [log](const std::string& l) { log->Add("server", l); };
  std::string started;
  InNamespace(t.inet, [&] {
    DERPServerOptions o;
    o.listen_address = "10.200.1.1";
    o.serve_stun = true;
    o.logf = [log](const std::string& l) { log->Add("relay", l); };
    auto r = DERPServer::Start(std::move(o));
    if (!r) {
      started = r.error().Text();
      return;
    }
    relay = std::move(*r);
  }).join();
  ASSERT_TRUE(relay) << started;
  srv.Region = relay->Region(1, "inet");
  InNamespace(t.host_b, [&] {
    if (auto st = srv.Start(); !st) started = st.error().Text();
  }).join();
  ASSERT_EQ(started, "");
  ASSERT_TRUE(srv.Backend()->Relay()->WaitConnected(10s));
  auto ln = srv.Listen(Context::Background(), "tcp", ":7777");
  ASSERT_TRUE(ln) << ln.error().Text();
  auto echo = std::async(std::launch::async, [&] {
    auto conn = (*ln)->Accept();
    if (!conn) return;
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      auto n = (*conn)->Read(buf, runtime::SystemClock().Now() + 30s);
      if (!n || *n == 0) return;
      if (!(*conn)->Write(std::span<const uint8_t>(buf.data(), *n))) return;
    }
  });
  const std::string addr = srv.NettrellAddr();

  // The client on host a dials the address it was given.
  Client cl;
  cl.Server = addr;
  cl.Logf = [log](const std::string& l) { log->Add("client", l); };
  Result<std::shared_ptr<TcpConn>> conn = Fail(Error::New("not dialled"));
  auto t0 = std::chrono::steady_clock::now();
  InNamespace(t.host_a, [&] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
    conn = cl.DialTCPPort(ctx, 7777);
    cancel();
  }).join();
  ASSERT_TRUE(conn) << conn.error().Text();
  auto dialled = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(relay->Stats().forwarded, 0u) << "the first packets went through the relay";

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> echoed{0};
  std::string stream_error;  // read after the join
  std::thread pump([&] {
    std::vector<uint8_t> out(16 << 10), in(16 << 10);
    for (uint32_t i = 0; !stop.load(); ++i) {
      std::fill(out.begin(), out.end(), static_cast<uint8_t>(i * 31 + 7));
      if (!(*conn)->Write(out)) {
        stream_error = "write failed";
        return;
      }
      size_t got = 0;
      while (got < in.size()) {
        auto n = (*conn)->Read(std::span<uint8_t>(in.data() + got, in.size() - got),
                               runtime::SystemClock().Now() + 20s);
        if (!n || *n == 0) {
          stream_error = fmt::format("stream stalled after {} bytes", echoed.load());
          return;
        }
        got += *n;
      }
      if (in != out) {
        stream_error = "echo differs";
        return;
      }
      echoed += in.size();
    }
  });
  // However the test ends: the pump stops, and a failure shows the logs.
  struct Finally {
    std::function<void()> fn;
    ~Finally() { fn(); }
  } finally{[&] {
    stop = true;
    if (pump.joinable()) pump.join();
    if (HasFailure()) {
      base::MutexLock l(log->mu);
      std::printf("%s", log->text.c_str());
    }
  }};
  auto flows = [&] {
    uint64_t at = echoed.load();
    return base::testing::WaitUntil([&] { return echoed.load() >= at + (256u << 10); }, 15s);
  };
  EXPECT_TRUE(flows()) << "the stream runs";

  ASSERT_TRUE(base::testing::WaitUntil([&] { return PathOf(cl.Status()) == "direct"; }, 15s))
      << "STUN and disco punch through both NATs";
  auto to_direct = std::chrono::steady_clock::now() - t0;
  auto st = cl.Status();
  ASSERT_TRUE(st && st->size() == 1);
  EXPECT_TRUE((*st)[0].cur_addr.starts_with("10.200.2.2:")) << "host b's NAT, as STUN saw it: " << (*st)[0].cur_addr;
  EXPECT_TRUE(base::testing::WaitUntil([&] { return PathOf(srv.Status()) == "direct"; }, 10s));
  EXPECT_TRUE(flows()) << "over the direct path";

  ASSERT_TRUE(t.BlockUdpAtNatA(true));
  auto t1 = std::chrono::steady_clock::now();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return PathOf(cl.Status()) == "derp"; }, 10s));
  auto to_relay = std::chrono::steady_clock::now() - t1;
  EXPECT_LE(to_relay, 3500ms) << "a dropped direct path gives way to the relay within about 3 s";
  EXPECT_TRUE(flows()) << "the stream survives the move onto the relay";

  ASSERT_TRUE(t.BlockUdpAtNatA(false));
  auto t2 = std::chrono::steady_clock::now();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return PathOf(cl.Status()) == "direct"; }, 20s));
  auto back_direct = std::chrono::steady_clock::now() - t2;
  EXPECT_LE(back_direct, 15s);
  EXPECT_TRUE(flows()) << "direct again";

  relay.reset();  // the relay goes away once the direct path exists
  EXPECT_TRUE(flows()) << "the session survives the relay";

  stop = true;
  pump.join();
  EXPECT_EQ(stream_error, "");
  (void)(*conn)->Close();
  echo.get();
  std::printf("dial: %lld ms, to direct: %lld ms, dropped to relay: %lld ms, restored to direct: %lld ms\n",
              Ms(dialled), Ms(to_direct), Ms(to_relay), Ms(back_direct));
}

}  // namespace
}  // namespace kivo::nettrell
