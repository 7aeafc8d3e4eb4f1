/*
 * Checks how meows are parsed, how keys become addresses and node records, and how a server
 * backend admits, refuses and forgets clients. The first tests call free functions on fixed bytes
 * or fresh keys. The backend tests open a real server on loopback through ServerFixture and mostly
 * call OnMeow directly, so no network timing is involved. Time for the limits comes from a fake
 * clock that a test advances by hand, which lets 31 seconds pass at once. The last test sends real
 * datagrams from RawPeer instead, so they go through the socket and the device's receiving thread
 * before the backend sees them.
 */
#include "nettrell/loco_backend.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "internal/runtime/clock.h"
#include "nettrell/meow.h"

namespace kivo::nettrell {
namespace {

using namespace std::chrono_literals;

// Builds a meow whose bytes from 5 on hold their own index, so a parsed field shows the offset it
// was read from: a node key that starts with 5 came from byte 5.
std::vector<uint8_t> Ping(size_t size, uint8_t kind = 1, bool zero_disco = false) {
  // At least five bytes are allocated so that the magic and the kind can be written whatever the
  // size; the resize at the end cuts the packet to the length asked for.
  std::vector<uint8_t> b(std::max<size_t>(size, 5), 0);
  std::memcpy(b.data(), "meow", 4);
  b[4] = kind;
  for (size_t i = 5; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  // Clears bytes 37 to 68, the disco key, and only when the packet is long enough to hold all of
  // it.
  if (zero_disco && b.size() >= 69) std::fill(b.begin() + 37, b.begin() + 69, 0);
  b.resize(size);
  return b;
}

// The table sits on the length boundaries. Magic, kind and two 32-byte keys take 4 + 1 + 32 + 32 =
// 69 bytes, and the 8-byte instance brings that to 77. So 68 is too short for a ping, and 76 is a
// valid ping whose incomplete instance must be ignored rather than read in part.
TEST(MeowTest, SizesAndKindsAreAnsweredOrIgnored) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    MeowKind want;
    bool has_instance;
  };
  std::vector<uint8_t> other = {'m', 'e', 'o'};
  std::vector<uint8_t> wg = {1, 0, 0, 0, 9, 9};
  const Case cases[] = {
      {"ping of 77 bytes", Ping(77), MeowKind::kPing, true},
      {"longer ping", Ping(90), MeowKind::kPing, true},
      {"legacy ping of 69 bytes", Ping(69), MeowKind::kPing, false},
      {"ping of 76 bytes reads no instance", Ping(76), MeowKind::kPing, false},
      {"68 bytes", Ping(68), MeowKind::kInvalid, false},
      {"kind 3", Ping(77, 3), MeowKind::kInvalid, false},
      {"all-zero disco key", Ping(77, 1, true), MeowKind::kInvalid, false},
      {"acknowledgement", Ping(5, 2), MeowKind::kAck, false},
      {"acknowledgement with trailing bytes", Ping(9, 2), MeowKind::kAck, false},
      {"three bytes", other, MeowKind::kNotMeow, false},
      {"a WireGuard message", wg, MeowKind::kNotMeow, false},
      {"just meow", {'m', 'e', 'o', 'w'}, MeowKind::kInvalid, false},
  };
  for (const auto& c : cases) {
    MeowPing p;
    EXPECT_EQ(ClassifyMeow(c.packet, &p), c.want) << c.name;
    // The key and instance checks below hold only for a ping; for the other kinds the returned
    // class is all that is compared.
    if (c.want != MeowKind::kPing) continue;
    EXPECT_EQ(p.node.Raw32()[0], 5) << c.name;     // bytes 5..36
    EXPECT_EQ(p.disco.Raw32()[0], 37) << c.name;   // bytes 37..68
    MeowInstanceID zero{};
    if (c.has_instance) {
      EXPECT_EQ(p.instance[0], 69) << c.name;
      // The instance's last byte must be 76, the final byte of a 77-byte ping; the 90-byte case
      // shows that bytes after it are left out.
      EXPECT_EQ(p.instance[7], 76) << c.name;
    } else {
      EXPECT_EQ(p.instance, zero) << c.name;
    }
  }
  EXPECT_EQ(kMeowAck.size(), 5u);
  EXPECT_EQ(kMeowAck, std::string_view("meow\x02", 5));
}

TEST(MeowTest, BuiltPingReadsBack) {
  MeowPing p{NodePrivate::Generate().Public(), DiscoPublicForNode(NodePrivate::Generate()), {1, 2, 3, 4, 5, 6, 7, 8}};
  auto b = BuildMeowPing(p);
  ASSERT_EQ(b.size(), 77u);
  EXPECT_EQ(std::memcmp(b.data(), "meow\x01", 5), 0);
  auto back = ParseMeowPing(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->node, p.node);
  EXPECT_EQ(back->disco, p.disco);
  EXPECT_EQ(back->instance, p.instance);
}

TEST(NodeKeysTest, OverlayIPAndDiscoKeyFollowFromTheNodeKey) {
  // Ten key bytes follow the six-byte prefix fd7a:115c:a1e0 to fill the 16-byte address. The 0xff
  // and 0xee at positions 10 and 11 must not show up in it, which pins where the key is cut.
  Key32 k{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xff, 0xee};
  Ip6 ip = OverlayIPOf(NodePublic::FromRaw32(k));
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, ip.data(), text, sizeof text);
  EXPECT_STREQ(text, "fd7a:115c:a1e0:102:304:506:708:90a");

  NodePrivate node = NodePrivate::Generate();
  NodePrivate d1 = DiscoPrivateForNode(node), d2 = DiscoPrivateForNode(node);
  EXPECT_EQ(d1.Raw32(), d2.Raw32()) << "the disco key must not change between runs";
  EXPECT_NE(d1.Raw32(), node.Raw32());
  // X25519 clamping: the low three bits of the first byte are clear, and in the last byte bit 7 is
  // clear and bit 6 set.
  EXPECT_EQ(d1.Raw32()[0] & 7, 0);
  EXPECT_EQ(d1.Raw32()[31] & 0xC0, 0x40);
  Key32 pub;
  // Computes the public key with libsodium directly, so the expected value does not depend on the
  // function being tested.
  ASSERT_EQ(crypto_scalarmult_curve25519_base(pub.data(), d1.Raw32().data()), 0);
  EXPECT_EQ(DiscoPublicForNode(node).Raw32(), pub);
  EXPECT_NE(DiscoPublicForNode(NodePrivate::Generate()), DiscoPublicForNode(node));
}

TEST(NodeRecordsTest, ServerAndClientRecords) {
  NodePublic s = NodePrivate::Generate().Public(), c = NodePrivate::Generate().Public();
  DiscoPublic d = DiscoPublicForNode(NodePrivate::Generate());
  NodeRecord srv = ServerNodeRecord(s, d);
  EXPECT_EQ(srv.id, 1);
  EXPECT_EQ(srv.stable_id, "1");
  EXPECT_EQ(srv.name, "server.nettrell.");
  EXPECT_EQ(srv.user, 100);
  ASSERT_EQ(srv.allowed_ips.size(), 2u);
  EXPECT_EQ(srv.allowed_ips[0].addr, OverlayIPOf(s));
  EXPECT_EQ(srv.allowed_ips[0].bits, 128);
  // A prefix of 0 bits matches any address, so a client may route everything to the server; the
  // server's record of a client, checked below, allows that client's own address alone.
  EXPECT_EQ(srv.allowed_ips[1].bits, 0);
  NodeRecord self = ClientSelfNodeRecord(c, d);
  EXPECT_EQ(self.id, 2);
  EXPECT_EQ(self.name, "client.nettrell.");
  EXPECT_TRUE(self.allowed_ips.empty());
  NodeRecord known = KnownClientNodeRecord(4, c, d);
  EXPECT_EQ(known.stable_id, "4");
  EXPECT_EQ(known.name, "client4.nettrell.");
  ASSERT_EQ(known.allowed_ips.size(), 1u);
  EXPECT_EQ(known.allowed_ips[0].addr, OverlayIPOf(c));
}

TEST(EndpointsTest, SortedWithoutRepeats) {
  Ip6 v4{};
  v4[10] = v4[11] = 0xff;
  v4[12] = 10, v4[15] = 2;
  Ip6 v4b = v4;
  v4b[15] = 1;
  Ip6 v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  auto eps = NormaliseEndpoints({{v6, 5}, {v4, 7}, {v4b, 9}, {v4, 7}, {v4, 3}});
  EXPECT_EQ(eps, (std::vector<std::string>{"10.0.0.1:9", "10.0.0.2:3", "10.0.0.2:7", "[2001:db8::1]:5"}));
  // The addresses depend on the machine running the test, so only the port is checked.
  for (const auto& e : LocalEndpoints(4242)) EXPECT_TRUE(e.ends_with(":4242")) << e;
}

// A server backend on loopback whose meows the test hands in directly.
struct ServerFixture {
  explicit ServerFixture(ClientLimits limits = {}, std::optional<std::vector<NodePublic>> allowed = std::nullopt) {
    LocoOptions o;
    o.key = NodePrivate::Generate();
    o.psk = NewPresharedKey().value();
    o.is_server = true;
    o.listen_address = "127.0.0.1";
    o.clock = &clock;
    o.limits = limits;
    o.allowed_clients = std::move(allowed);
    // The callback holds a pointer to this fixture, so the fixture must stay where it was built
    // while the backend lives.
    o.logf = [this](const std::string& l) { log.push_back(l); };
    auto b = LocoBackend::Open(std::move(o));
    EXPECT_TRUE(b) << (b ? "" : b.error().Text());
    be = std::move(*b);
  }
  // Fresh keys on each call make each result a new client. The argument sets the first instance
  // byte; the default leaves the instance all zero, as a ping without one reads.
  MeowPing NewClient(uint8_t instance = 0) {
    return {NodePrivate::Generate().Public(), DiscoPublicForNode(NodePrivate::Generate()), {instance}};
  }
  runtime::FakeClock clock;
  std::vector<std::string> log;
  sockaddr_in6 from{AF_INET6};
  // Declared last so that it is destroyed first: the backend uses the clock and writes to the log,
  // and both must outlive it.
  std::unique_ptr<LocoBackend> be;
};

TEST(LocoBackendTest, ServerLearnsClientsFromMeows) {
  ServerFixture f;
  NetworkMap m0 = f.be->Map();
  EXPECT_EQ(m0.self.name, "server.nettrell.");
  EXPECT_TRUE(m0.peers.empty());
  MeowPing a = f.NewClient(1), b = f.NewClient(), c = f.NewClient();
  EXPECT_TRUE(f.be->OnMeow(a, f.from));
  EXPECT_TRUE(f.be->OnMeow(b, f.from));
  EXPECT_TRUE(f.be->OnMeow(c, f.from));
  NetworkMap m = f.be->Map();
  ASSERT_EQ(m.peers.size(), 3u);
  EXPECT_EQ(m.peers[0].key, a.node);
  // Ids start at 2 because 1 belongs to the server's own record.
  EXPECT_EQ(m.peers[0].id, 2);
  EXPECT_EQ(m.peers[0].name, "client2.nettrell.");
  EXPECT_EQ(m.peers[0].disco, a.disco);
  EXPECT_EQ(m.peers[2].key, c.node);
  EXPECT_EQ(m.peers[2].id, 4);
  // The same client again, same or new instance, with another disco key:
  // acknowledged, nothing added, its record unchanged.
  MeowPing again = a;
  again.disco = DiscoPublicForNode(NodePrivate::Generate());
  EXPECT_TRUE(f.be->OnMeow(again, f.from));
  // Counted after the repeat with the unchanged instance, so only the 31 restarts that follow are
  // measured. The fake clock stands still meanwhile, which puts them all in the same second.
  size_t lines = f.log.size();
  for (uint8_t i = 9; i < 40; ++i) {
    again.instance = {i};
    EXPECT_TRUE(f.be->OnMeow(again, f.from));
  }
  EXPECT_EQ(f.log.size(), lines + 1) << "restart meows log one line a second, however many arrive";
  m = f.be->Map();
  ASSERT_EQ(m.peers.size(), 3u);
  EXPECT_EQ(m.peers[0].disco, a.disco);
  // The device holds a peer for each, expecting its handshake.
  EXPECT_TRUE(f.be->node().Device().Activity(c.node));
}

TEST(LocoBackendTest, AllowListRefusesOtherKeys) {
  // Made before the fixture because the allow list is handed over when the backend opens.
  MeowPing in{NodePrivate::Generate().Public(), DiscoPublicForNode(NodePrivate::Generate()), {}};
  ServerFixture f({}, std::vector<NodePublic>{in.node});
  MeowPing out = f.NewClient();
  EXPECT_FALSE(f.be->OnMeow(out, f.from));
  EXPECT_EQ(f.be->ClientCount(), 0u);
  // A refused key must leave no peer in the device either, not just no entry in the client table.
  EXPECT_FALSE(f.be->node().Device().Activity(out.node));
  EXPECT_TRUE(f.be->OnMeow(in, f.from));
  EXPECT_EQ(f.be->ClientCount(), 1u);

  ServerFixture open;
  // Before any list exists a stranger is accepted; the same kind of call is refused once the first
  // allowed key has been added.
  EXPECT_TRUE(open.be->OnMeow(open.NewClient(), open.from));
  open.be->AddAllowedClient(in.node);  // an open server turns allow-listed
  EXPECT_FALSE(open.be->OnMeow(open.NewClient(), open.from));
  EXPECT_TRUE(open.be->OnMeow(in, open.from));
}

TEST(LocoBackendTest, MeowsCannotGrowTheServerWithoutBound) {
  ClientLimits lim;
  lim.max_clients = 3;
  // Set far above the number of meows sent, so that a refusal here can only come from max_clients.
  lim.new_clients_per_second = 1000;
  ServerFixture f(lim);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.be->OnMeow(f.NewClient(), f.from));
  MeowPing late = f.NewClient();
  EXPECT_FALSE(f.be->OnMeow(late, f.from)) << "a full server must not take a fourth client";
  EXPECT_EQ(f.be->ClientCount(), 3u);
  // Clients that never completed a handshake are forgotten once idle, and
  // their place and their device peer are freed.
  f.clock.Advance(31s);
  // The 31 seconds exceed the default pending_idle of 30. The test makes no other call in between,
  // so this meow has to find the expired clients' places freed.
  EXPECT_TRUE(f.be->OnMeow(late, f.from));
  EXPECT_EQ(f.be->ClientCount(), 1u);
  EXPECT_EQ(f.be->Map().peers.size(), 1u);
  // The first three clients took 2, 3 and 4. The refused meow used up no id, so the late client
  // gets 5.
  EXPECT_EQ(f.be->Map().peers[0].id, 5) << "ids are never reused";
}

TEST(LocoBackendTest, NewClientsPerSecondAreLimited) {
  ClientLimits lim;
  lim.new_clients_per_second = 2;
  ServerFixture f(lim);
  EXPECT_TRUE(f.be->OnMeow(f.NewClient(), f.from));
  EXPECT_TRUE(f.be->OnMeow(f.NewClient(), f.from));
  MeowPing third = f.NewClient();
  EXPECT_FALSE(f.be->OnMeow(third, f.from));
  f.clock.Advance(1s);
  // The client turned away a second ago is accepted unchanged: a refusal for rate is not
  // remembered against its key.
  EXPECT_TRUE(f.be->OnMeow(third, f.from));
}

TEST(LocoBackendTest, AddressCarriesKeysAndEndpointsButLogsNoKey) {
  ServerFixture f;
  std::string addr = f.be->NettrellAddr({});
  auto ci = ParseAddr(addr);
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->ServerPublic, f.be->Public());
  EXPECT_EQ(ci->ServerDiscoPublic, f.be->Disco());
  EXPECT_FALSE(ci->PresharedKey.IsZero());
  ASSERT_EQ(ci->Endpoints.size(), 1u);
  EXPECT_EQ(ci->Endpoints[0], fmt::format("127.0.0.1:{}", f.be->node().Port()));
  // Drops the first four characters of the text form, so the search also finds the key in a log
  // line that wrote it without them.
  std::string psk_hex = ci->PresharedKey.MarshalText().substr(4);
  for (const auto& l : f.log) EXPECT_EQ(l.find(psk_hex), std::string::npos) << l;
}

// A plain UDP socket that meows at a server backend from outside.
struct RawPeer {
  RawPeer() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // 300,000 microseconds. Without a receive timeout, recv would block forever on the packets
    // that are meant to get no answer.
    timeval tv{0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawPeer() { close(fd); }
  // The answer to one datagram, empty when none came within 300 ms.
  std::string Exchange(std::span<const uint8_t> d, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[128];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A timeout makes recv return -1, which becomes the empty string. Answers are not matched to
    // requests, so exchanges on one peer must run one after another.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  int fd;
};

TEST(LocoBackendTest, MeowSizesAreAnsweredOrIgnoredOnTheWire) {
  ServerFixture f;
  uint16_t port = f.be->node().Port();
  RawPeer peer;
  MeowPing p = f.NewClient(3);
  auto full = BuildMeowPing(p);
  EXPECT_EQ(peer.Exchange(full, port), kMeowAck) << "77-byte ping";
  MeowPing legacy = f.NewClient();
  auto l = BuildMeowPing(legacy);
  // Cuts a full ping just before its instance, which yields the legacy form with both keys intact.
  EXPECT_EQ(peer.Exchange(std::span<const uint8_t>(l.data(), 69), port), kMeowAck) << "69-byte legacy ping";
  EXPECT_EQ(peer.Exchange(std::span<const uint8_t>(l.data(), 68), port), "") << "68 bytes is no ping";
  EXPECT_EQ(peer.Exchange(Ping(5, 2), port), "") << "an acknowledgement is consumed without an answer";
  EXPECT_EQ(peer.Exchange(Ping(77, 1, true), port), "") << "no ping without a disco key";
  // Only the 77-byte and the 69-byte ping count; the three unanswered packets must not have added
  // a client.
  EXPECT_EQ(f.be->ClientCount(), 2u);
}

}  // namespace
}  // namespace kivo::nettrell
