#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "internal/base/base_testutil_test.h"
#include "internal/runtime/clock.h"
#include "nettrell/client.h"
#include "nettrell/packet_filter.h"
#include "nettrell/server.h"
#include "nettrell/udp_flow.h"

namespace kivo::nettrell {
namespace {

using namespace std::chrono_literals;
using runtime::Context;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string ReadAll(TcpConn& c, size_t n) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  while (out.size() < n) {
    auto r = c.Read(buf, runtime::SystemClock().Now() + 10s);
    if (!r || *r == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  return out;
}

std::unique_ptr<Server> LoopbackServer() {
  auto s = std::make_unique<Server>();
  s->ListenAddress = "127.0.0.1";
  s->Logf = [](const std::string&) {};
  return s;
}

std::unique_ptr<Client> ClientOf(const std::string& addr) {
  auto c = std::make_unique<Client>();
  c->Server = addr;
  c->ListenAddress = "127.0.0.1";
  c->Logf = [](const std::string&) {};
  return c;
}

Context Within(std::chrono::milliseconds d, runtime::CancelFunc& cancel) {
  auto [ctx, c] = Context::WithTimeout(Context::Background(), d);
  cancel = c;
  return ctx;
}

TEST(ServerClientTest, ClientDialsAServerListenerAndTheyTalk) {
  auto srv = LoopbackServer();
  ASSERT_TRUE(srv->Start());
  auto ln = srv->Listen(Context::Background(), "tcp", ":7777");
  ASSERT_TRUE(ln) << ln.error().Text();
  auto cl = ClientOf(srv->NettrellAddr());
  auto echo = std::async(std::launch::async, [&] {
    auto c = (*ln)->Accept();
    if (!c) return std::string("accept: ") + c.error().Text();
    std::string got = ReadAll(**c, 5);
    (void)(*c)->Write(Bytes("pong:" + got));
    (void)(*c)->Close();
    return got;
  });
  runtime::CancelFunc cancel;
  Context ctx = Within(10000ms, cancel);
  auto conn = cl->DialTCPPort(ctx, 7777);
  cancel();
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->Remote().addr, srv->Addr());
  EXPECT_EQ((*conn)->Remote().port, 7777);
  ASSERT_TRUE((*conn)->Write(Bytes("hello")));
  EXPECT_EQ(ReadAll(**conn, 10), "pong:hello");
  EXPECT_EQ(echo.get(), "hello");

  // The server learnt the client from its meow, under the client's key.
  auto m = srv->Backend()->Map();
  ASSERT_EQ(m.peers.size(), 1u);
  EXPECT_EQ(m.peers[0].key, cl->PublicKey());
  EXPECT_EQ(m.peers[0].name, "client2.nettrell.");
  // Both ends see a fresh direct path to each other.
  auto cs = cl->Status();
  ASSERT_TRUE(cs);
  ASSERT_EQ(cs->size(), 1u);
  EXPECT_TRUE((*cs)[0].active);
  EXPECT_TRUE((*cs)[0].cur_addr.starts_with("127.0.0.1:")) << (*cs)[0].cur_addr;
  auto [pctx, pcancel] = Context::WithTimeout(Context::Background(), 3s);
  auto probe = cl->DiscoPing(pctx);
  pcancel();
  ASSERT_TRUE(probe) << probe.error().Text();
  EXPECT_EQ(probe->Endpoint, (*cs)[0].cur_addr);
  EXPECT_GT(probe->Latency, runtime::Duration::zero()) << "the round trip is measured";
  EXPECT_LT(probe->Latency, 3s);
  (void)(*conn)->Close();
  EXPECT_TRUE(cl->Close());
  EXPECT_FALSE(cl->Status()) << "a closed client has no status";
}

TEST(ServerClientTest, ListenChecksNetworkHostAndPort) {
  auto srv = LoopbackServer();
  auto any = srv->Listen(Context::Background(), "tcp", ":0");  // also starts the server
  ASSERT_TRUE(any) << any.error().Text();
  uint16_t p = (*any)->Addr().port;
  EXPECT_GE(p, 32768);
  EXPECT_LE(p, 60999);
  char own[INET6_ADDRSTRLEN];
  Ip6 ip = srv->Addr();
  inet_ntop(AF_INET6, ip.data(), own, sizeof own);
  struct Case {
    std::string network, address, error;
  };
  const Case refused[] = {
      {"tcp4", ":80", "nettrell: Listen: unsupported network \"tcp4\""},
      {"udp4", ":80", "nettrell: Listen: unsupported network \"udp4\""},
      {"tcp", "10.0.0.1:80", fmt::format("nettrell: Listen: host 10.0.0.1 is not the server's address {}", own)},
      {"tcp", "example.com:80", "nettrell: Listen: invalid host \"example.com\" in address \"example.com:80\""},
      {"tcp", fmt::format(":{}", p), fmt::format("nettrell: Listen: tcp port {} already in use", p)},
      {"tcp6", fmt::format("[{}]:{}", own, p), fmt::format("nettrell: Listen: tcp6 port {} already in use", p)},
      {"tcp", "80", "nettrell: Listen: address 80: missing port in address"},
  };
  for (const auto& c : refused) {
    auto l = srv->Listen(Context::Background(), c.network, c.address);
    ASSERT_FALSE(l) << c.network << " " << c.address;
    EXPECT_EQ(l.error().Text(), c.error) << c.network << " " << c.address;
  }
  for (const std::string& a :
       std::vector<std::string>{"[::]:80", ":81", "0.0.0.0:82", fmt::format("[{}]:83", own), ":http-alt"}) {
    auto l = srv->Listen(Context::Background(), "tcp", a);
    EXPECT_TRUE(l) << a << ": " << (l ? "" : l.error().Text());
  }
  // Closing frees the port; a second close and a later accept fail.
  ASSERT_TRUE((*any)->Close());
  auto c2 = (*any)->Close();
  ASSERT_FALSE(c2);
  EXPECT_TRUE(c2.error().Is(kErrClosedConn));
  EXPECT_TRUE((*any)->Accept().error().Is(kErrClosedConn));
  EXPECT_TRUE(srv->Listen(Context::Background(), "tcp", fmt::format(":{}", p)));
  EXPECT_TRUE(srv->Close());
  auto again = srv->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "nettrell: Server.Start called twice");
}

TEST(ServerClientTest, AListenerMayOutliveItsServer) {
  std::shared_ptr<ServerListener> ln;
  {
    auto srv = LoopbackServer();
    auto l = srv->Listen(Context::Background(), "tcp", ":7777");
    ASSERT_TRUE(l);
    ln = *l;
  }
  auto st = ln->Close();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrClosedConn));
  EXPECT_TRUE(ln->Accept().error().Is(kErrClosedConn));
}

TEST(ServerClientTest, PickUnusedPortStaysInRangeAndWraps) {
  for (int i = 0; i < 200; ++i) {
    auto p = PickUnusedPort([](uint16_t) { return false; });
    ASSERT_TRUE(p);
    EXPECT_GE(*p, 32768);
    EXPECT_LE(*p, 60999);
  }
  auto only = PickUnusedPort([](uint16_t q) { return q != 32768; });
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, 32768);
  auto none = PickUnusedPort([](uint16_t) { return true; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "nettrell: Listen: no unused ports");
}

TEST(ServerClientTest, OnTCPServesPortsWithoutListener) {
  auto srv = LoopbackServer();
  std::atomic<int> asked_for{-1};
  srv->OnTCP = [&](uint16_t port) -> ConnHandler {
    asked_for = port;
    if (port == 9) return nullptr;  // refused
    return [](std::shared_ptr<TcpConn> c) {
      (void)c->Write(Bytes("served"));
      (void)c->Close();
    };
  };
  ASSERT_TRUE(srv->Start());
  auto cl = ClientOf(srv->NettrellAddr());
  runtime::CancelFunc cancel;
  Context ctx = Within(10000ms, cancel);
  auto c = cl->DialTCPPort(ctx, 1);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(ReadAll(**c, 6), "served");
  EXPECT_EQ(asked_for.load(), 1);
  auto refused = cl->DialTCPPort(ctx, 9);
  cancel();
  if (refused) {
    EXPECT_EQ(ReadAll(**refused, 1), "") << "a refused flow carries nothing";
  }
  EXPECT_EQ(asked_for.load(), 9);
}

TEST(ServerClientTest, AddressesAClientCannotUse) {
  ConnInfo legacy;
  legacy.ServerPublic = NodePrivate::Generate().Public();
  legacy.Endpoints = {"127.0.0.1:9"};
  auto c = ClientOf(legacy.Addr());
  runtime::CancelFunc cancel;
  Context ctx = Within(2000ms, cancel);
  auto r = c->DialTCPPort(ctx, 7777);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "legacy nettrell address lacks a separate disco key; generate a new address with an updated nettrell server");
  ConnInfo bare = legacy;
  bare.ServerDiscoPublic = DiscoPublicForNode(NodePrivate::Generate());
  bare.Endpoints.clear();
  auto c2 = ClientOf(bare.Addr());
  auto r2 = c2->DialTCPPort(ctx, 7777);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), "no DERP regions in nettrell address");
  auto c3 = ClientOf("not an address");
  EXPECT_FALSE(c3->DialTCPPort(ctx, 7777));
  cancel();
}

TEST(ServerClientTest, FirstDialWithNoServerGivesUpAfterTenSeconds) {
  runtime::FakeClock clock;
  auto srv = LoopbackServer();
  ASSERT_TRUE(srv->Start());
  std::string addr = srv->NettrellAddr();
  ASSERT_TRUE(srv->Close());  // its endpoint now answers nothing
  auto cl = ClientOf(addr);
  cl->Clock = &clock;
  auto ping = std::async(std::launch::async, [&] { return cl->Ping(Context::BackgroundWithClock(clock)); });
  for (int s = 0; s < 9; ++s) {
    clock.Advance(1s);
    ASSERT_EQ(ping.wait_for(0ms), std::future_status::timeout) << "gave up after " << s + 1 << " s";
  }
  ASSERT_TRUE(base::testing::WaitUntil([&] {
    clock.Advance(100ms);
    return ping.wait_for(0ms) == std::future_status::ready;
  }, 10s));
  auto r = ping.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(runtime::kDeadlineExceeded)) << r.error().Text();
}

TEST(ServerClientTest, AnEditedPresharedKeyNeverConnects) {
  auto srv = LoopbackServer();
  ASSERT_TRUE(srv->Start());
  auto ln = srv->Listen(Context::Background(), "tcp", ":7777");
  ASSERT_TRUE(ln);
  auto ci = ParseAddr(srv->NettrellAddr());
  ASSERT_TRUE(ci);
  Key32 k = ci->PresharedKey.Raw32();
  k[0] ^= 1;
  ci->PresharedKey = PresharedKey::FromRaw32(k);
  auto cl = ClientOf(ci->Addr());
  runtime::CancelFunc cancel;
  Context ctx = Within(1500ms, cancel);
  auto r = cl->DialTCPPort(ctx, 7777);
  cancel();
  EXPECT_FALSE(r) << "a tunnel under another preshared key must never stand";
  EXPECT_FALSE(srv->Backend()->node().Device().HasSession(cl->PublicKey()));
}

TEST(ServerClientTest, DialTCPMapsIPv4IntoTheNat64Prefix) {
  Ip6 a = Client::MapIPv4({192, 0, 2, 1});
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, a.data(), text, sizeof text);
  EXPECT_STREQ(text, "64:ff9b::c000:201");
}

TEST(ServerClientTest, DrainWaitsForConnectionsToEnd) {
  auto srv = LoopbackServer();
  auto ln = srv->Listen(Context::Background(), "tcp", ":7777");
  ASSERT_TRUE(ln);
  auto cl = ClientOf(srv->NettrellAddr());
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
    EXPECT_TRUE(cl->DrainTCP(ctx)) << "nothing to drain";
    cancel();
  }
  runtime::CancelFunc cancel;
  Context ctx = Within(10000ms, cancel);
  auto c = cl->DialTCPPort(ctx, 7777);
  cancel();
  ASSERT_TRUE(c);
  auto accepted = (*ln)->Accept();
  ASSERT_TRUE(accepted);
  {
    auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), 100ms);
    auto st = cl->DrainTCP(dctx);
    dcancel();
    ASSERT_FALSE(st) << "an established connection is still active";
    EXPECT_TRUE(st.error().Is(runtime::kDeadlineExceeded));
  }
  (void)(*accepted)->Close();
  (void)(*c)->Close();
  auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), 10s);
  EXPECT_TRUE(cl->DrainTCP(dctx));
  dcancel();
}

std::vector<uint8_t> Packet(uint8_t next_header, const Ip6& dst, uint16_t port) {
  std::vector<uint8_t> p(60, 0);
  p[0] = 0x60;
  p[6] = next_header;
  std::memcpy(p.data() + 24, dst.data(), 16);
  p[42] = static_cast<uint8_t>(port >> 8);
  p[43] = static_cast<uint8_t>(port);
  return p;
}

TEST(PacketFilterTest, OnlyTcpToServedPortsOfTheOwnAddress) {
  Ip6 own = OverlayIPOf(NodePrivate::Generate().Public()), other = OverlayIPOf(NodePrivate::Generate().Public());
  PacketFilter open = PacketFilter::Build(own, std::nullopt, {7777});
  PacketFilter listed = PacketFilter::Build(own, std::vector<PortRange>{{100, 200}}, {7777});
  PacketFilter only_listeners = PacketFilter::Build(own, std::vector<PortRange>{}, {7777});
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool open, listed, only_listeners;
  };
  std::vector<uint8_t> v4 = Packet(6, own, 7777);
  v4[0] = 0x45;
  std::vector<uint8_t> cut = Packet(6, own, 7777);
  cut.resize(43);
  const Case cases[] = {
      {"tcp to a listener", Packet(6, own, 7777), true, true, true},
      {"tcp inside a listed range", Packet(6, own, 150), true, true, false},
      {"tcp to another port", Packet(6, own, 22), true, false, false},
      {"tcp to another address", Packet(6, other, 7777), false, false, false},
      {"udp to a listener's port", Packet(17, own, 7777), false, false, false},
      {"icmpv6", Packet(58, own, 7777), false, false, false},
      {"not IPv6", v4, false, false, false},
      {"cut short", cut, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open.Admit(c.packet), c.open) << c.name;
    EXPECT_EQ(listed.Admit(c.packet), c.listed) << c.name;
    EXPECT_EQ(only_listeners.Admit(c.packet), c.only_listeners) << c.name;
  }
}

TEST(ServerClientTest, ServedPortsFollowListenersAndFilterTheRest) {
  auto srv = LoopbackServer();
  srv->ServedTCPPorts = std::vector<PortRange>{};
  std::atomic<int> served{0};
  srv->OnTCP = [&](uint16_t) -> ConnHandler {
    return [&](std::shared_ptr<TcpConn> c) {
      ++served;
      (void)c->Close();
    };
  };
  ASSERT_TRUE(srv->Start());
  EXPECT_TRUE(srv->FilterTCPPorts().empty());
  auto ln = srv->Listen(Context::Background(), "tcp", ":7777");
  ASSERT_TRUE(ln);
  ASSERT_EQ(srv->FilterTCPPorts().size(), 1u);
  EXPECT_EQ(srv->FilterTCPPorts()[0].first, 7777);
  auto cl = ClientOf(srv->NettrellAddr());
  runtime::CancelFunc cancel;
  Context ctx = Within(10000ms, cancel);
  auto ok = cl->DialTCPPort(ctx, 7777);
  cancel();
  ASSERT_TRUE(ok) << ok.error().Text();
  Context short_ctx = Within(700ms, cancel);
  auto filtered = cl->DialTCPPort(short_ctx, 1);
  cancel();
  EXPECT_FALSE(filtered) << "a port outside the rules must not reach OnTCP";
  EXPECT_EQ(served.load(), 0);
  ASSERT_TRUE((*ln)->Close());
  EXPECT_TRUE(srv->FilterTCPPorts().empty()) << "closing the listener takes its port out of the filter";
}

std::string ReadDatagram(PacketConn& c) {
  std::vector<uint8_t> buf(2048);
  c.SetReadDeadline(runtime::SystemClock().Now() + 10s);
  auto n = c.Read(buf);
  return n ? std::string(reinterpret_cast<const char*>(buf.data()), *n) : "error: " + n.error().Text();
}

TEST(ServerClientTest, UdpFlowsReachListenersAndOnUDP) {
  auto srv = LoopbackServer();
  srv->OnUDP = [](uint16_t port) -> PacketConnHandler {
    if (port != 9) return nullptr;
    return [](std::shared_ptr<PacketConn> c) {
      std::vector<uint8_t> buf(2048);
      auto r = c->ReadFrom(buf);
      if (r) (void)c->WriteTo(std::span<const uint8_t>(buf.data(), r->first), r->second);
    };
  };
  srv->ServedUDPPorts = std::vector<PortRange>{{9, 9}};
  auto ln = srv->ListenUDP(Context::Background(), "udp", ":5353");
  ASSERT_TRUE(ln) << ln.error().Text();
  auto udp_rules = srv->FilterUDPPorts();
  ASSERT_EQ(udp_rules.size(), 2u);
  EXPECT_EQ(udp_rules[0].first, 9);
  EXPECT_EQ(udp_rules[1].first, 5353);
  auto cl = ClientOf(srv->NettrellAddr());
  runtime::CancelFunc cancel;
  Context ctx = Within(10000ms, cancel);
  auto flow = cl->DialUDPPort(ctx, 5353);
  ASSERT_TRUE(flow) << flow.error().Text();
  ASSERT_TRUE((*flow)->Write(Bytes("hello udp")));
  auto in = (*ln)->Accept();
  ASSERT_TRUE(in);
  EXPECT_EQ(ReadDatagram(**in), "hello udp");
  EXPECT_EQ((*in)->RemoteAddr(), (*flow)->LocalAddr());
  ASSERT_TRUE((*in)->Write(Bytes("back")));
  EXPECT_EQ(ReadDatagram(**flow), "back");

  auto hooked = cl->DialUDPPort(ctx, 9);
  ASSERT_TRUE(hooked);
  ASSERT_TRUE((*hooked)->Write(Bytes("echo me")));
  EXPECT_EQ(ReadDatagram(**hooked), "echo me");
  auto filtered = cl->DialUDPPort(ctx, 10);
  cancel();
  ASSERT_TRUE(filtered);
  ASSERT_TRUE((*filtered)->Write(Bytes("dropped")));
  (*filtered)->SetReadDeadline(runtime::SystemClock().Now() + 300ms);
  std::vector<uint8_t> buf(64);
  EXPECT_FALSE((*filtered)->Read(buf)) << "port 10 is outside the served UDP ports";

  ASSERT_TRUE((*ln)->Close());
  EXPECT_TRUE((*ln)->Accept().error().Is(kErrClosedConn));
  ASSERT_EQ(srv->FilterUDPPorts().size(), 1u) << "the listener's port leaves the filter";
  auto plain = LoopbackServer();
  ASSERT_TRUE(plain->Start());
  EXPECT_TRUE(plain->FilterUDPPorts().empty()) << "no OnUDP and no UDP listener: no UDP at all";
}

Ip6 ParseIp(const char* text) {
  Ip6 ip{};
  EXPECT_EQ(inet_pton(AF_INET6, text, ip.data()), 1) << text;
  return ip;
}

std::string IpString(const Ip6& ip) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, ip.data(), text, sizeof text);
  return text;
}

TEST(ServerClientTest, ForwardDestinationTurnsNat64BackIntoIPv4) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"64:ff9b::c000:201", "::ffff:192.0.2.1"},
      {"64:ff9b::", "::ffff:0.0.0.0"},
      {"64:ff9b:1::c000:201", "64:ff9b:1::c000:201"},  // outside the /96
      {"2001:db8::1", "2001:db8::1"},
      {"fd7a:115c:a1e0::1", "fd7a:115c:a1e0::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(IpString(ForwardDestination(ParseIp(c.in))), c.out) << c.in;
}

TEST(PacketFilterTest, ForwardRulesAdmitOtherDestinationsOfTheirProtocolOnly) {
  Ip6 own = OverlayIPOf(NodePrivate::Generate().Public());
  Ip6 nat64 = ParseIp("64:ff9b::c000:201"), v6 = ParseIp("2001:db8::1");
  PacketFilter none = PacketFilter::Build(own, std::vector<PortRange>{}, {7777});
  PacketFilter tcp = PacketFilter::Build(own, std::vector<PortRange>{}, {7777}, {}, true, false);
  PacketFilter udp = PacketFilter::Build(own, std::vector<PortRange>{}, {7777}, {}, false, true);
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool none, tcp, udp;
  } cases[] = {
      {"tcp to a NAT64 address", Packet(6, nat64, 53), false, true, false},
      {"tcp to an IPv6 address", Packet(6, v6, 1), false, true, false},
      {"udp to a NAT64 address", Packet(17, nat64, 53), false, false, true},
      {"icmpv6 elsewhere", Packet(58, v6, 0), false, false, false},
      {"tcp to an own port outside the rules", Packet(6, own, 22), false, false, false},
      {"tcp to the own listener", Packet(6, own, 7777), true, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(none.Admit(c.packet), c.none) << c.name;
    EXPECT_EQ(tcp.Admit(c.packet), c.tcp) << c.name;
    EXPECT_EQ(udp.Admit(c.packet), c.udp) << c.name;
  }
}

TEST(ServerClientTest, ForwardHooksServeTrafficToOtherAddresses) {
  auto srv = LoopbackServer();
  base::Mutex mu;
  std::vector<std::string> asked;  // "tcp [ip]:port" in the order the hooks were asked
  srv->OnTCPForward = [&](const Ip6& dst, uint16_t port) -> ConnHandler {
    {
      base::MutexLock l(mu);
      asked.push_back(fmt::format("tcp {}", TcpEndpoint{dst, port}.String()));
    }
    if (port == 9) return nullptr;  // refused
    return [dst, port](std::shared_ptr<TcpConn> c) {
      (void)c->Write(Bytes(fmt::format("to {}", TcpEndpoint{dst, port}.String())));
      (void)c->Close();
    };
  };
  srv->OnUDPForward = [&](const Ip6& dst, uint16_t port) -> PacketConnHandler {
    {
      base::MutexLock l(mu);
      asked.push_back(fmt::format("udp {}", TcpEndpoint{dst, port}.String()));
    }
    return [](std::shared_ptr<PacketConn> c) {
      std::vector<uint8_t> buf(2048);
      auto r = c->ReadFrom(buf);
      if (r) (void)c->WriteTo(std::span<const uint8_t>(buf.data(), r->first), r->second);
    };
  };
  ASSERT_TRUE(srv->Start());
  auto cl = ClientOf(srv->NettrellAddr());
  runtime::CancelFunc cancel;
  Context ctx = Within(10000ms, cancel);

  auto v4 = cl->Dial(ctx, "tcp", "192.0.2.1:53");
  ASSERT_TRUE(v4) << v4.error().Text();
  EXPECT_EQ((*v4)->Remote().addr, Client::MapIPv4({192, 0, 2, 1})) << "IPv4 travels as NAT64";
  EXPECT_EQ(ReadAll(**v4, 100), "to [::ffff:192.0.2.1]:53");
  auto v6 = cl->DialTCP(ctx, ParseIp("2001:db8::7"), 443);
  ASSERT_TRUE(v6) << v6.error().Text();
  EXPECT_EQ(ReadAll(**v6, 100), "to [2001:db8::7]:443");
  auto refused = cl->Dial(ctx, "tcp4", "192.0.2.1:9");
  if (refused) {
    EXPECT_EQ(ReadAll(**refused, 1), "") << "a refused forward carries nothing";
  }

  auto flow = cl->DialUDP(ctx, ParseIp("::ffff:198.51.100.7"), 5353);
  cancel();
  ASSERT_TRUE(flow) << flow.error().Text();
  ASSERT_TRUE((*flow)->Write(Bytes("ping through")));
  EXPECT_EQ(ReadDatagram(**flow), "ping through");

  base::MutexLock l(mu);
  EXPECT_EQ(asked, (std::vector<std::string>{"tcp [::ffff:192.0.2.1]:53", "tcp [2001:db8::7]:443",
                                             "tcp [::ffff:192.0.2.1]:9", "udp [::ffff:198.51.100.7]:5353"}));
}

TEST(ServerClientTest, WithoutForwardHooksOtherAddressesAreDropped) {
  auto srv = LoopbackServer();
  std::atomic<int> served{0};
  srv->OnTCP = [&](uint16_t) -> ConnHandler {
    return [&](std::shared_ptr<TcpConn> c) {
      ++served;
      (void)c->Close();
    };
  };
  ASSERT_TRUE(srv->Start());
  auto cl = ClientOf(srv->NettrellAddr());
  runtime::CancelFunc cancel;
  Context ctx = Within(10000ms, cancel);
  ASSERT_TRUE(cl->Ping(ctx));
  cancel();
  Context short_ctx = Within(700ms, cancel);
  auto c = cl->Dial(short_ctx, "tcp", "192.0.2.1:1");
  cancel();
  EXPECT_FALSE(c) << "no forward hook: the filter drops the SYN, and OnTCP (own address only) never sees it";
  EXPECT_EQ(served.load(), 0);
  EXPECT_TRUE(srv->FilterTCPPorts().size() == 1 && srv->FilterTCPPorts()[0].last == 65535);
}

TEST(ServerClientTest, DialTakesTcpNetworksAndIpLiteralsOnly) {
  auto cl = ClientOf("not used: every case fails before the start");
  struct Case {
    const char* network;
    const char* address;
    const char* error;
  } cases[] = {
      {"udp", "192.0.2.1:53", "nettrell: Dial: network \"udp\" is served by DialUDP"},
      {"udp6", "[2001:db8::1]:53", "nettrell: Dial: network \"udp6\" is served by DialUDP"},
      {"ip", "192.0.2.1:53", "nettrell: Dial: unsupported network \"ip\""},
      {"tcp", "example.com:80", "nettrell: Dial: host \"example.com\" is not an IP address (the overlay resolves no names)"},
      {"tcp", ":80", "nettrell: Dial: missing host in address \":80\""},
      {"tcp", "192.0.2.1", "nettrell: Dial: address 192.0.2.1: missing port in address"},
      {"tcp", "192.0.2.1:70000", "nettrell: Dial: address 70000: invalid port"},
      {"tcp4", "[2001:db8::1]:80", "nettrell: Dial: address \"2001:db8::1\" is not IPv4"},
      {"tcp6", "192.0.2.1:80", "nettrell: Dial: address \"192.0.2.1\" is not IPv6"},
  };
  for (const auto& c : cases) {
    auto r = cl->Dial(Context::Background(), c.network, c.address);
    ASSERT_FALSE(r) << c.network << " " << c.address;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_FALSE(cl->Status()) << "refused dials start nothing";
}

TEST(ServerClientTest, DialReachesTheServersOwnListenersByIp) {
  auto srv = LoopbackServer();
  auto ln = srv->Listen(Context::Background(), "tcp", ":7777");
  ASSERT_TRUE(ln) << ln.error().Text();
  auto cl = ClientOf(srv->NettrellAddr());
  auto accepted = std::async(std::launch::async, [&] {
    auto c = (*ln)->Accept();
    if (c) (void)(*c)->Write(Bytes("listener"));
    return c ? (*c)->Remote().addr : Ip6{};
  });
  runtime::CancelFunc cancel;
  Context ctx = Within(10000ms, cancel);
  auto c = cl->Dial(ctx, "tcp6", fmt::format("[{}]:7777", IpString(srv->Addr())));
  cancel();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(ReadAll(**c, 8), "listener");
  EXPECT_EQ(accepted.get(), OverlayIPOf(cl->PublicKey()));
}

TEST(ServerClientTest, UdpIdleTimeoutMustNotBeNegative) {
  auto srv = LoopbackServer();
  srv->UDPIdleTimeout = -1s;
  auto st = srv->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "nettrell: Server.UDPIdleTimeout must not be negative");
  srv->UDPIdleTimeout = 0s;
  EXPECT_TRUE(srv->Start()) << "mended, the server starts";
}

TEST(IdlePacketConnTest, ClosesAfterTheLimitWithoutTraffic) {
  runtime::FakeClock clock;
  std::vector<std::vector<uint8_t>> sent;
  Ip6 local = OverlayIPOf(NodePrivate::Generate().Public()), remote = OverlayIPOf(NodePrivate::Generate().Public());
  UdpMux mux(local, [&](std::span<const uint8_t> p) { sent.emplace_back(p.begin(), p.end()); });
  auto flow = mux.Dial({remote, 53});
  ASSERT_TRUE(flow);
  auto idle = IdlePacketConn::New(*flow, 120s, clock);
  clock.Advance(119s);
  ASSERT_TRUE(idle->Write(Bytes("keep")));  // traffic moves the limit
  clock.Advance(119s);
  ASSERT_TRUE(idle->Write(Bytes("still")));
  ASSERT_EQ(sent.size(), 2u);
  auto d = DecodeUdp(sent[1]);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dst_port, 53);
  EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), "still");
  clock.Advance(121s);
  EXPECT_FALSE(idle->Write(Bytes("late"))) << "expired: the flow is closed";
  auto c = idle->Close();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "use of closed network connection");
  // A datagram from the remote for a flow that exists reaches it.
  auto flow2 = mux.Dial({remote, 54});
  ASSERT_TRUE(flow2);
  std::vector<uint8_t> pkt;
  EncodeUdp({remote, local, 54, (*flow2)->LocalAddr().port, Bytes("answer")}, pkt);
  mux.Input(pkt);
  EXPECT_EQ(ReadDatagram(**flow2), "answer");
}

}  // namespace
}  // namespace kivo::nettrell
