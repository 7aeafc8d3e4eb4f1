// STUN: the binding codec against known bytes and what it refuses, our
// STUN server, where a node sends its requests, a node that
// learns its reflexive address through its own socket (and from nobody
// else), and path pings that slow down while the tunnel is idle.
#include "nettrell/stun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/base_testutil_test.h"
#include "internal/runtime/clock.h"
#include "nettrell/derp_map.h"
#include "nettrell/disco.h"
#include "nettrell/loco_backend.h"
#include "nettrell/meow.h"
#include "nettrell/stun_server.h"
#include "nettrell/wg_device.h"

namespace kivo::nettrell {
namespace {

using namespace std::chrono_literals;
using runtime::Context;

sockaddr_in6 Ep(const char* text) {
  auto a = wg::ParseEndpoint(text);
  EXPECT_TRUE(a) << text;
  return *a;
}

// Reads hex digits in pairs, with spaces allowed between pairs. At a space, stepping back one and
// then forward two moves on by a single character: a space at index 8 leads to index 9.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The transaction id and address values of the RFC 5769 sample responses.
const stun::TxID kTx = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
// Bytes 4 to 19 of a header: the magic cookie and kTx. The tests put the type and length in front
// of it.
constexpr std::string_view kHeaderTail = "2112a442 b7e7a701bc34d686fa87dfae";

// Checks the codec against fixed bytes in both directions, since an encoder and a decoder that
// share a mistake would still agree with each other.
TEST(Stun, BindingMessagesMatchKnownBytes) {
  EXPECT_EQ(stun::BindingRequest(kTx), Hex(std::string("00010000") + std::string(kHeaderTail)));
  // XOR-MAPPED-ADDRESS of 192.0.2.1:32853 and of
  // [2001:db8:1234:5678:11:2233:4455:6677]:32853, as RFC 5769 writes them.
  const auto v4 = Hex(std::string("0101000c") + std::string(kHeaderTail) + "00200008 0001a147 e112a643");
  // The header length counts the attribute's own 4 bytes: 0x18 is 4 + 20 for IPv6, where the IPv4
  // message has 0x0c, 4 + 8.
  const auto v6 = Hex(std::string("01010018") + std::string(kHeaderTail) +
                      "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9");
  EXPECT_EQ(stun::BindingResponse(kTx, Ep("192.0.2.1:32853")), v4);
  EXPECT_EQ(stun::BindingResponse(kTx, Ep("[2001:db8:1234:5678:11:2233:4455:6677]:32853")), v6);
  for (const auto& [bytes, text] : {std::pair{v4, "192.0.2.1:32853"},
                                    std::pair{v6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}}) {
    auto r = stun::ParseBindingResponse(bytes);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->tx, kTx);
    EXPECT_EQ(wg::EndpointString(r->mapped), text);
  }
  auto req = stun::ParseBindingRequest(stun::BindingRequest(kTx));
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, kTx);
  EXPECT_FALSE(stun::ParseBindingRequest(v4)) << "a response is no request";
  EXPECT_FALSE(stun::ParseBindingResponse(stun::BindingRequest(kTx))) << "a request is no response";
}

// Each refused case is meant to break one rule while the rest of the message stays well formed, so
// that a check that goes missing shows up under its own name.
TEST(Stun, ResponsesAreReadWhereTheyFitAndRefusedWhereTheyDoNot) {
  const std::string head = std::string(kHeaderTail);
  // The length is given as text and not computed, so a case can state a wrong one. With 000d the
  // length does match its 13 attribute bytes, and only the multiple-of-4 rule refuses it.
  auto resp = [&](const char* len, const std::string& attrs) { return Hex(std::string("0101") + len + head + attrs); };
  const std::string xor4 = "00200008 0001a147 e112a643";  // 192.0.2.1:32853
  // The refused addresses are written masked: port 2112 ^ 2112 is 0, and 2112a442 ^ 2112a442 is
  // 0.0.0.0. The plain MAPPED-ADDRESS is not masked, so 1092 is simply port 4242.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* mapped;  // nullptr: refused
  } cases[] = {
      {"XOR-MAPPED-ADDRESS", resp("000c", xor4), "192.0.2.1:32853"},
      {"plain MAPPED-ADDRESS of an older server", resp("000c", "00010008 0001 1092 c6336407"), "198.51.100.7:4242"},
      {"XOR-MAPPED-ADDRESS wins over MAPPED-ADDRESS",
       resp("0018", "00010008 0001 1092 c6336407 " + xor4), "192.0.2.1:32853"},
      {"SOFTWARE (optional, odd length, padded) before it",
       resp("001c", "80220009 7465737420766563 74000000 " + xor4), "192.0.2.1:32853"},
      {"MESSAGE-INTEGRITY is known, not checked",
       resp("0024", xor4 + " 00080014 0000000000000000000000000000000000000000"), "192.0.2.1:32853"},
      {"unknown comprehension-required attribute", resp("0014", "7fff0004 00000000 " + xor4), nullptr},
      {"no address", resp("0008", "80220004 74657374"), nullptr},
      {"length not a multiple of 4", resp("000d", xor4 + " 00"), nullptr},
      {"length beyond the datagram", resp("0010", xor4), nullptr},
      {"attribute beyond the attributes", resp("000c", "00200010 0001a147 e112a643"), nullptr},
      {"IPv4 value of IPv6 length", resp("0010", "0020000c 0001a147 e112a643 00000000"), nullptr},
      {"unknown family", resp("000c", "00200008 0003a147 e112a643"), nullptr},
      {"port 0", resp("000c", "00200008 00012112 e112a643"), nullptr},
      {"unspecified address", resp("000c", "00200008 0001a147 2112a442"), nullptr},
      {"binding error response", Hex("0111000c" + head + xor4), nullptr},
      {"wrong magic cookie", Hex("0101000c 2112a443 b7e7a701bc34d686fa87dfae " + xor4), nullptr},
      {"top bits set", Hex("c101000c" + head + xor4), nullptr},
      {"header only, cut", Hex("0101000c 2112a442 b7e7a701"), nullptr},
  };
  for (const auto& c : cases) {
    auto r = stun::ParseBindingResponse(c.bytes);
    if (c.mapped == nullptr) {
      EXPECT_FALSE(r) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(wg::EndpointString(r->mapped), c.mapped) << c.name;
    }
  }
}

// A UDP socket on loopback the test reads and writes itself.
struct Udp {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  // Binds to port 0 on loopback and reads back the port the system chose, so tests do not collide
  // over a fixed one.
  Udp() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    // A datagram that never comes makes Recv return empty after 10 s, so the test fails and does
    // not hang.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Udp() { close(fd); }
  void SendTo(std::span<const uint8_t> d, uint16_t to) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(d.size()));
  }
  // One datagram and its source port; empty when none came (waiting only
  // when `wait`).
  std::pair<std::vector<uint8_t>, uint16_t> Recv(bool wait = true) const {
    // Larger than the messages exchanged here, since recvfrom cuts off what does not fit.
    std::vector<uint8_t> b(2048);
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, b.data(), b.size(), wait ? 0 : MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) return {};
    b.resize(static_cast<size_t>(n));
    return {b, ntohs(from.sin_port)};
  }
};

// The two datagrams to be ignored go out before the request. The server reads its socket in order,
// so if it answered either of them, that answer would be the first to arrive and would fail the
// checks below.
TEST(StunServer, AnswersBindingRequestsWithTheirSourceAndIgnoresTheRest) {
  auto s = StunServer::Start("127.0.0.1");
  ASSERT_TRUE(s) << s.error().Text();
  Udp u;
  u.SendTo(std::vector<uint8_t>{'m', 'e', 'o', 'w', 1}, (*s)->Port());
  u.SendTo(stun::BindingResponse(kTx, Ep("192.0.2.1:1")), (*s)->Port());
  u.SendTo(stun::BindingRequest(kTx), (*s)->Port());
  auto [answer, from] = u.Recv();
  EXPECT_EQ(from, (*s)->Port());
  auto r = stun::ParseBindingResponse(answer);
  ASSERT_TRUE(r) << "the first answer is the one to the request";
  EXPECT_EQ(r->tx, kTx);
  EXPECT_EQ(wg::EndpointString(r->mapped), fmt::format("127.0.0.1:{}", u.port));
  // A request is 20 bytes. The answer adds a 4-byte attribute header and an 8-byte IPv4 value, 32
  // in all.
  EXPECT_EQ(answer.size(), stun::BindingRequest(kTx).size() + 12);
  EXPECT_TRUE(u.Recv(false).first.empty()) << "nothing for the rest";
  // The server counts an answer once it is sent, maybe after we read it.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return (*s)->Stats().answered == 1; }, 10s));
  // Needs no wait of its own: the same thread counted both earlier datagrams before it answered
  // the request.
  EXPECT_EQ((*s)->Stats().ignored, 2u);
  EXPECT_FALSE(StunServer::Start("localhost")) << "the listening address is numeric";
}

// A region with one node on IPv4 loopback. IPv6 is "none" so that no second address appears unless
// a test sets one. A stun_port of 0 asks for the default port and a negative one turns STUN off.
DERPRegion StunRegion(int64_t id, int64_t stun_port, bool no_measure = false) {
  DERPRegion r;
  r.RegionID = id;
  r.RegionCode = fmt::format("r{}", id);
  r.NoMeasureNoHome = no_measure;
  DERPNode n;
  n.Name = fmt::format("{}a", id);
  n.RegionID = id;
  n.IPv4 = "127.0.0.1";
  n.IPv6 = "none";
  n.STUNPort = stun_port;
  n.DERPPort = 1;
  n.InsecureForTests = true;
  r.Nodes.push_back(n);
  return r;
}

// The first node gives two literals, the second none because its port is negative, and the third
// has only a host name, which must be looked up.
TEST(StunTargets, LiteralsFirstThenTheHostNameAndAtMostFour) {
  DERPRegion r = StunRegion(1, 0);
  r.Nodes[0].IPv6 = "::1";
  r.Nodes.push_back(StunRegion(1, -1).Nodes[0]);  // no STUN
  DERPNode named = StunRegion(1, 9).Nodes[0];
  named.IPv4 = named.IPv6 = "";
  named.HostName = "localhost";
  r.Nodes.push_back(named);
  std::vector<std::string> got;
  for (const auto& t : StunTargets(r)) got.push_back(wg::EndpointString(t));
  // localhost may resolve to one address or two, in either order, so the test asks for at least
  // three targets and accepts both families in the third place.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "127.0.0.1:3478") << "port 0 is the default";
  EXPECT_EQ(got[1], "[::1]:3478");
  EXPECT_TRUE(got[2] == "127.0.0.1:9" || got[2] == "[::1]:9") << got[2];
  // Four more literals bring the candidates to at least seven, well past the limit.
  for (int i = 0; i < 4; ++i) r.Nodes.push_back(StunRegion(1, 100 + i).Nodes[0]);
  EXPECT_EQ(StunTargets(r).size(), kMaxStunTargets);
}

bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Sends the node good and bad answers and checks which addresses it takes up. The fake clock
// decides when a request is due, while the datagrams are real and need waiting for.
TEST(StunBackend, TheReflexiveAddressComesFromTheAnswerToOurRequestOnly) {
  runtime::FakeClock clock;
  // stun_srv plays the region's STUN server. stranger is a second socket, so what it sends comes
  // from a port the node never asked.
  Udp stun_srv, stranger;
  LocoOptions o;
  o.key = NodePrivate::Generate();
  o.is_server = true;
  o.listen_address = "127.0.0.1";
  o.clock = &clock;
  o.logf = [](const std::string&) {};
  o.relay = StunRegion(9, stun_srv.port);  // its relay port refuses; STUN is ours
  o.disco_interval = 1h;                    // rounds run when the test says
  auto b = LocoBackend::Open(std::move(o));
  ASSERT_TRUE(b) << b.error().Text();
  LocoBackend& be = **b;

  be.DiscoRound();
  auto [req, from] = stun_srv.Recv();
  auto tx = stun::ParseBindingRequest(req);
  ASSERT_TRUE(tx) << "a binding request";
  EXPECT_EQ(from, be.node().Port()) << "through the node's own socket, whose mapping peers will use";

  // One flipped bit gives a well-formed transaction id that the node did not send.
  stun::TxID other = *tx;
  other[0] ^= 1;
  stun_srv.SendTo(stun::BindingResponse(other, Ep("198.51.100.1:1")), from);  // not our transaction
  stranger.SendTo(stun::BindingResponse(*tx, Ep("198.51.100.2:2")), from);   // not where we asked
  // The genuine answer goes last, so the two false ones are already on their way when its address
  // shows up.
  stun_srv.SendTo(stun::BindingResponse(*tx, Ep("203.0.113.9:40000")), from);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return Has(be.Endpoints(), "203.0.113.9:40000"); }, 10s));
  // Carries the id of the request just answered but a different address, so taking it up would
  // show in the endpoint list.
  stun_srv.SendTo(stun::BindingResponse(*tx, Ep("198.51.100.3:3")), from);  // a replay

  clock.Advance(10s);
  be.DiscoRound();
  EXPECT_TRUE(stun_srv.Recv(false).first.empty()) << "known: no request before the interval";
  // Together with the 10 s above, 31 s have passed since the first request.
  clock.Advance(21s);
  be.DiscoRound();
  auto [again, from2] = stun_srv.Recv();
  auto tx2 = stun::ParseBindingRequest(again);
  ASSERT_TRUE(tx2) << "refreshed after the interval";
  // A fresh id for each request keeps a late answer to the first one from passing as an answer to
  // the second.
  EXPECT_NE(*tx2, *tx);
  stun_srv.SendTo(stun::BindingResponse(*tx2, Ep("203.0.113.9:40001")), from2);  // the NAT moved us
  ASSERT_TRUE(base::testing::WaitUntil([&] { return Has(be.Endpoints(), "203.0.113.9:40001"); }, 10s));
  auto eps = be.Endpoints();
  EXPECT_FALSE(Has(eps, "203.0.113.9:40000")) << "the old mapping is replaced";
  // Checked at the end, after the second genuine answer was taken, so that the false answers sent
  // earlier had their chance to do harm.
  for (const char* bad : {"198.51.100.1:1", "198.51.100.2:2", "198.51.100.3:3"}) EXPECT_FALSE(Has(eps, bad)) << bad;
  EXPECT_TRUE(Has(eps, fmt::format("127.0.0.1:{}", be.node().Port()))) << "the local endpoint stays";
}

// A client backend whose server is a socket of the test: it acknowledges
// the meow and answers the pings it chooses to.
struct FakeServerPath {
  // The clock is declared before be and so destroyed after it, as the backend is given a pointer
  // to it.
  runtime::FakeClock clock;
  Udp srv;
  NodePrivate srv_key = NodePrivate::Generate();
  // Derived from the node key, as is the public half given to the client in server_disco, so the
  // two belong together.
  NodePrivate srv_disco = DiscoPrivateForNode(srv_key);
  std::unique_ptr<LocoBackend> be;
  disco::SharedKey k{};
  // Returns with the handshake done: the client has sent its meow and seen the acknowledgement. It
  // uses EXPECT because ASSERT returns from the function, which a constructor does not allow.
  FakeServerPath() {
    LocoOptions o;
    o.key = NodePrivate::Generate();
    o.server_pub = srv_key.Public();
    o.server_disco = DiscoPublicForNode(srv_key);
    o.server_endpoints = {fmt::format("127.0.0.1:{}", srv.port)};
    o.listen_address = "127.0.0.1";
    o.clock = &clock;
    o.logf = [](const std::string&) {};
    // Has to be computed before o is moved into Open below.
    DiscoPublic mine = DiscoPublicForNode(o.key);
    auto b = LocoBackend::Open(std::move(o));
    EXPECT_TRUE(b) << b.error().Text();
    be = std::move(*b);
    // Made from the server's private and the client's public key. PingSent opens pings with it and
    // Pong seals the replies.
    k = disco::Shared(srv_disco, mine);
    EXPECT_TRUE(be->SendMeow());
    auto [meow, from] = srv.Recv();
    EXPECT_EQ(ClassifyMeow(meow, nullptr), MeowKind::kPing);
    srv.SendTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kMeowAck.data()), kMeowAck.size()), from);
    EXPECT_TRUE(base::testing::WaitUntil([&] { return be->Acked(); }, 10s));
  }
  // The path ping the last round sent, if any.
  std::optional<disco::Ping> PingSent() {
    // Takes at most one datagram off the socket without waiting. One that is not a ping is used up
    // too and reported as none.
    auto [d, from] = srv.Recv(false);
    if (d.empty()) return std::nullopt;
    auto m = disco::Open(d, k);
    if (!m || !std::holds_alternative<disco::Ping>(*m)) return std::nullopt;
    return std::get<disco::Ping>(*m);
  }
  // Returns the ping's own tx, so that the client can match the pong, together with the loopback
  // address the client sends from.
  void Pong(const disco::Ping& p) {
    srv.SendTo(disco::Seal(k, DiscoPublic::FromRaw32(srv_disco.Public().Raw32()),
                           disco::Pong{p.tx, Ep(fmt::format("127.0.0.1:{}", be->node().Port()).c_str())}),
               be->node().Port());
  }
  // Tells the path from the endpoint the tunnel device holds for the server. It is false as well
  // when the device has no activity for that peer, so false alone does not prove a direct path.
  bool OnRelay() {
    auto a = be->node().Device().Activity(srv_key.Public());
    if (!a) return false;
    auto at = wg::ParseEndpoint(a->endpoint);
    return at && wg::IsRelayAddress(*at);
  }
};

// Follows one path through three stages: confirmed by a pong, pinged rarely while idle, and given
// up for the relay once a ping stays unanswered.
TEST(DiscoIdle, AnIdleTunnelPingsItsPathSlowlyAndStillNoticesItBreak) {
  FakeServerPath f;
  // Rounds every 500 ms; nothing goes through the tunnel.
  f.be->DiscoRound();
  auto first = f.PingSent();
  ASSERT_TRUE(first) << "the path is pinged at once";
  f.Pong(*first);
  // The fake clock stands still in this loop, so the rounds run here do not use up any of the idle
  // interval measured next.
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        // The pong is taken once a round no longer counts the ping as
        // unanswered (until then each round pings again).
        f.be->DiscoRound();
        return !f.PingSent();
      },
      10s));
  int pings = 0;
  // Nine rounds of 500 ms stop just short of 5 s, where no ping may appear. The tenth, after the
  // loop, reaches 5 s and must send one.
  for (int i = 0; i < 9; ++i) {  // 4.5 s of rounds
    f.clock.Advance(500ms);
    f.be->DiscoRound();
    if (f.PingSent()) ++pings;
  }
  EXPECT_EQ(pings, 0) << "an idle tunnel is not pinged every round";
  f.clock.Advance(500ms);
  f.be->DiscoRound();
  auto slow = f.PingSent();
  ASSERT_TRUE(slow) << "but every 5 s";
  // The slow ping is not yet answered, but the path must not be dropped at once.
  EXPECT_FALSE(f.OnRelay());

  // That ping goes unanswered: every round pings again, and after the
  // timeout the path gives way to the relay.
  int rounds = 0;
  // The limit of 20 rounds ends the test if the path never moves to the relay.
  while (!f.OnRelay() && rounds < 20) {
    f.clock.Advance(500ms);
    f.be->DiscoRound();
    ++rounds;
    // The round that switches to the relay is left out, as a ping on the old path is only required
    // before the switch.
    if (!f.OnRelay()) {
      EXPECT_TRUE(f.PingSent()) << "round " << rounds;
    }
  }
  EXPECT_TRUE(f.OnRelay());
  // The lower bound catches a path dropped after the first missed round. The upper one is the 2 s
  // timeout in steps of 500 ms, which makes 4 rounds.
  EXPECT_GE(rounds, 2);
  EXPECT_LE(rounds, 4) << "about the direct timeout (2 s) after the unanswered ping";
}

}  // namespace
}  // namespace kivo::nettrell
