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
#include <cstring>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/base_testutil_test.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/runtime/clock.h"
#include "nettrell/addr.h"
#include "nettrell/client.h"
#include "nettrell/derp_server.h"
#include "nettrell/echo_pump_testutil_test.h"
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
  // What host a's NAT forwards: everything, no UDP, or with `loss_percent`
  // of the packets of a protocol dropped at random.
  bool NatAForwardsAll() { return Sh(In(nat_a, "nft flush chain ip filt gate")) == 0; }
  bool NatADrops(const std::string& proto, int loss_percent = 100) {
    std::string rule = loss_percent >= 100 ? fmt::format("meta l4proto {} drop", proto)
                                           : fmt::format("meta l4proto {} numgen random mod 100 < {} drop", proto,
                                                         loss_percent);
    return Sh(In(nat_a, fmt::format("nft add rule ip filt gate '{}'", rule))) == 0;
  }
  // Drops the path-discovery messages (their magic opens the UDP payload)
  // and lets the tunnel's own datagrams through.
  bool NatADropsDisco() {
    return Sh(In(nat_a, "nft add rule ip filt gate 'meta l4proto udp @th,64,48 0x6e7464736301 drop'")) == 0;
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

struct Log {
  base::Mutex mu;
  std::string text GUARDED_BY(mu);
  void Add(const std::string& who, const std::string& line) {
    base::MutexLock l(mu);
    text += who + ": " + line + "\n";
  }
};

// The relay and its STUN server in the internet, an overlay server on
// host b and its client on host a.
struct NatOverlay {
  Topology t;
  std::shared_ptr<Log> log = std::make_shared<Log>();  // relay threads may log past the nodes
  std::unique_ptr<DERPServer> relay;
  Server srv;
  Client cl;

  ~NatOverlay() {
    if (::testing::Test::HasFailure()) {
      base::MutexLock l(log->mu);
      std::printf("%s", log->text.c_str());
    }
  }
  // Empty when everything runs.
  std::string Up() {
    if (!t.error.empty()) return t.error;
    std::string err;
    InNamespace(t.inet, [&] {
      DERPServerOptions o;
      o.listen_address = "10.200.1.1";
      o.serve_stun = true;
      o.logf = [log = log](const std::string& l) { log->Add("relay", l); };
      auto r = DERPServer::Start(std::move(o));
      if (r) relay = std::move(*r);
      else err = r.error().Text();
    }).join();
    if (!relay) return err;
    srv.Logf = [log = log](const std::string& l) { log->Add("server", l); };
    srv.Region = relay->Region(1, "inet");
    InNamespace(t.host_b, [&] {
      if (auto st = srv.Start(); !st) err = st.error().Text();
    }).join();
    if (!err.empty()) return err;
    if (!srv.Backend()->Relay()->WaitConnected(10s)) return "the server does not reach the relay";
    cl.Server = srv.NettrellAddr();
    cl.Logf = [log = log](const std::string& l) { log->Add("client", l); };
    return "";
  }
  // The client's first dial starts its node, whose sockets must live on host a.
  Result<std::shared_ptr<TcpConn>> Dial(uint16_t port) {
    Result<std::shared_ptr<TcpConn>> conn = Fail(Error::New("not dialled"));
    InNamespace(t.host_a, [&] {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
      conn = cl.DialTCPPort(ctx, port);
      cancel();
    }).join();
    return conn;
  }
};

long long Ms(std::chrono::steady_clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

TEST(NatTopology, HostsBehindTwoNatsGoFromTheRelayToDirectAndBack) {
  if (auto why = Prerequisite(); !why.empty()) GTEST_SKIP() << why;
  NatOverlay o;
  ASSERT_EQ(o.Up(), "");
  auto ln = o.srv.Listen(Context::Background(), "tcp", ":7777");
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

  auto t0 = std::chrono::steady_clock::now();
  auto conn = o.Dial(7777);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto dialled = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(o.relay->Stats().forwarded, 0u) << "the first packets went through the relay";

  testing::EchoPump pump(*conn);
  EXPECT_TRUE(pump.Flows()) << "the stream runs";

  ASSERT_TRUE(base::testing::WaitUntil([&] { return PathOf(o.cl.Status()) == "direct"; }, 15s))
      << "STUN and disco punch through both NATs";
  auto to_direct = std::chrono::steady_clock::now() - t0;
  auto st = o.cl.Status();
  ASSERT_TRUE(st && st->size() == 1);
  EXPECT_TRUE((*st)[0].cur_addr.starts_with("10.200.2.2:")) << "host b's NAT, as STUN saw it: " << (*st)[0].cur_addr;
  EXPECT_TRUE(base::testing::WaitUntil([&] { return PathOf(o.srv.Status()) == "direct"; }, 10s));
  EXPECT_TRUE(pump.Flows()) << "over the direct path";

  ASSERT_TRUE(o.t.NatADrops("udp"));
  auto t1 = std::chrono::steady_clock::now();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return PathOf(o.cl.Status()) == "derp"; }, 10s));
  auto to_relay = std::chrono::steady_clock::now() - t1;
  EXPECT_LE(to_relay, 3500ms) << "a dropped direct path gives way to the relay within about 3 s";
  EXPECT_TRUE(pump.Flows()) << "the stream survives the move onto the relay";

  ASSERT_TRUE(o.t.NatAForwardsAll());
  auto t2 = std::chrono::steady_clock::now();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return PathOf(o.cl.Status()) == "direct"; }, 20s));
  auto back_direct = std::chrono::steady_clock::now() - t2;
  EXPECT_LE(back_direct, 15s);
  EXPECT_TRUE(pump.Flows()) << "direct again";

  o.relay.reset();  // the relay goes away once the direct path exists
  EXPECT_TRUE(pump.Flows()) << "the session survives the relay";

  EXPECT_EQ(pump.Stop(), "");
  (void)(*conn)->Close();
  echo.get();
  std::printf("dial: %lld ms, to direct: %lld ms, dropped to relay: %lld ms, restored to direct: %lld ms\n",
              Ms(dialled), Ms(to_direct), Ms(to_relay), Ms(back_direct));
}

// A loaded path's pongs can come late while the tunnel's data keeps
// arriving over it: the data proves the path as a pong does.
TEST(NatTopology, DataOverTheDirectPathKeepsItWhileItsPongsAreLostForAWhile) {
  if (auto why = Prerequisite(); !why.empty()) GTEST_SKIP() << why;
  NatOverlay o;
  ASSERT_EQ(o.Up(), "");
  auto ln = o.srv.Listen(Context::Background(), "tcp", ":7779");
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
  auto conn = o.Dial(7779);
  ASSERT_TRUE(conn) << conn.error().Text();
  testing::EchoPump pump(*conn);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return PathOf(o.cl.Status()) == "direct"; }, 15s));
  ASSERT_TRUE(pump.Flows());

  ASSERT_TRUE(o.t.NatADropsDisco());
  auto t0 = std::chrono::steady_clock::now();
  auto gave_up = [&] {
    base::MutexLock l(o.log->mu);
    return o.log->text.find("unanswered; through the relay") != std::string::npos;
  };
  // Twice the direct path's 2 s timeout without a pong, the stream flowing.
  // (A move onto the relay can be over before a status read sees it: the
  // peer's next direct datagram brings the path back, so the log tells.)
  while (std::chrono::steady_clock::now() - t0 < 4s && !gave_up()) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(gave_up()) << "the path stayed direct while the stream's data came over it";
  EXPECT_EQ(PathOf(o.cl.Status()), "direct");
  EXPECT_TRUE(pump.Flows());
  EXPECT_EQ(pump.Stop(), "");
  // Once nothing comes over it, the unanswered pings give it up.
  EXPECT_TRUE(base::testing::WaitUntil(gave_up, 15s));
  (void)(*conn)->Close();
  echo.get();
}

// 50 MiB, a length in front, from a seeded generator; the receiver hashes.
constexpr size_t kBulk = 50u << 20;

std::string SendBulk(TcpConn& c, uint64_t seed, cryptoutil::Digest& sent) {
  std::mt19937_64 gen(seed);
  cryptoutil::Sha256Stream h;
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(static_cast<uint64_t>(kBulk) >> (56 - 8 * i));
  if (!c.Write(len)) return "length not written";
  std::vector<uint8_t> chunk(1 << 16);
  for (size_t done = 0; done < kBulk; done += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); i += 8) {
      uint64_t v = gen();
      std::memcpy(chunk.data() + i, &v, 8);
    }
    h.Update(chunk);
    if (auto st = c.Write(chunk, runtime::SystemClock().Now() + 60s); !st)
      return fmt::format("write failed after {} bytes: {}", done, st.error().Text());
  }
  sent = h.Finish();
  return "";
}

// Reads one length-prefixed transfer and gives its digest.
std::future<Result<cryptoutil::Digest>> Sink(ServerListener& ln) {
  return std::async(std::launch::async, [&ln]() -> Result<cryptoutil::Digest> {
    auto c = ln.Accept();
    if (!c) return Fail(c.error());
    auto read = [&](std::span<uint8_t> into) -> Status {
      size_t got = 0;
      while (got < into.size()) {
        auto n = (*c)->Read(into.subspan(got), runtime::SystemClock().Now() + 60s);
        if (!n) return Fail(n.error());
        if (*n == 0) return Fail(Error::New(fmt::format("closed after {} bytes", got)));
        got += *n;
      }
      return Ok();
    };
    uint8_t len[8];
    if (auto st = read(len); !st) return Fail(st.error());
    uint64_t n = 0;
    for (uint8_t b : len) n = n << 8 | b;
    cryptoutil::Sha256Stream h;
    std::vector<uint8_t> buf(1 << 16);
    for (uint64_t left = n; left > 0;) {
      auto take = std::min<uint64_t>(left, buf.size());
      if (auto st = read(std::span<uint8_t>(buf.data(), take)); !st) return Fail(st.error());
      h.Update(std::span<const uint8_t>(buf.data(), take));
      left -= take;
    }
    (void)(*c)->Close();
    return h.Finish();
  });
}

TEST(NatTopology, FiftyMiBArriveWholeOverEachPathUnderFivePercentLoss) {
  if (auto why = Prerequisite(); !why.empty()) GTEST_SKIP() << why;
  NatOverlay o;
  ASSERT_EQ(o.Up(), "");
  auto ln = o.srv.Listen(Context::Background(), "tcp", ":7778");
  ASSERT_TRUE(ln) << ln.error().Text();
  struct Case {
    const char* path;
    const char* lossy;  // the protocol that loses 5 % at host a's NAT
    bool udp_blocked;
  } cases[] = {{"direct", "udp", false}, {"derp", "tcp", true}};
  // The node starts on the first dial; the later dials reuse it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(o.t.NatAForwardsAll());
    if (c.udp_blocked) {
      ASSERT_TRUE(o.t.NatADrops("udp"));
    }
    ASSERT_TRUE(o.t.NatADrops(c.lossy, 5));
    auto got = Sink(**ln);
    auto conn = o.Dial(7778);
    ASSERT_TRUE(conn) << conn.error().Text();
    ASSERT_TRUE(base::testing::WaitUntil([&] { return PathOf(o.cl.Status()) == c.path; }, 20s))
        << "on the path: " << PathOf(o.cl.Status());
    const uint64_t relayed = o.relay->Stats().forwarded;
    cryptoutil::Digest sent{};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SendBulk(**conn, 42, sent), "");
    auto received = got.get();
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(received) << received.error().Text();
    EXPECT_EQ(*received, sent) << "the same SHA-256 at both ends";
    EXPECT_EQ(PathOf(o.cl.Status()), c.path) << "the loss did not move the path";
    const uint64_t through_relay = o.relay->Stats().forwarded - relayed;
    if (c.udp_blocked) {
      EXPECT_GT(through_relay, 10000u);
    } else {
      // Most of it went direct. On a loaded machine a few pongs may come
      // late enough for the path to step over to the relay for a moment
      // (seen once: 6,329 packets of ~40,000) before it comes back.
      EXPECT_LT(through_relay, kBulk / (1280 * 4)) << "the data did not go through the relay";
    }
    (void)(*conn)->Close();
    std::printf("%s, 5%% %s loss: 50 MiB in %lld ms\n", c.path, c.lossy, Ms(took));
  }
}

}  // namespace
}  // namespace kivo::nettrell
