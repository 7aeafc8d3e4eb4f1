// The relay: its frames and key proof, our relay server between relay
// connections, and overlay servers and clients that reach each other only
// through it (no direct endpoint in the address, or one that is blocked).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include <fmt/format.h>

#include "internal/base/base_testutil_test.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/clock.h"
#include "nettrell/client.h"
#include "nettrell/derp_client.h"
#include "nettrell/derp_frame.h"
#include "nettrell/derp_server.h"
#include "nettrell/echo_pump_testutil_test.h"
#include "nettrell/netns_testutil_test.h"
#include "nettrell/server.h"
#include "nettrell/wg_device.h"

namespace kivo::nettrell {
namespace {

using namespace std::chrono_literals;
using runtime::Context;

// The span points into the string's own bytes, so these must outlive its use; the literals passed
// here do.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Decodes two frames laid back to back, then feeds prefixes and bad headers. A prefix gives a
// result without a frame and with nothing consumed, which means wait for more; a bad header gives
// an error, on which the relay closes the connection.
TEST(DerpFrame, DecodesWholeFramesOnlyAndRefusesBadHeaders) {
  std::vector<uint8_t> wire;
  derp::AppendFrame(wire, derp::FrameType::kSendPacket, std::vector<uint8_t>(32, 7), Bytes("datagram"));
  derp::AppendFrame(wire, derp::FrameType::kKeepAlive, {});
  auto first = derp::DecodeFrame(wire);
  ASSERT_TRUE(first && first->frame);
  EXPECT_EQ(first->frame->type, derp::FrameType::kSendPacket);
  // A 5-byte header, 32 key bytes and the 8 of "datagram" make 45, the offset at which the
  // keep-alive starts.
  EXPECT_EQ(first->consumed, 5u + 40u);
  auto pk = derp::SplitPacket(first->frame->payload);
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->first.Raw32()[0], 7);
  EXPECT_EQ(std::string(pk->second.begin(), pk->second.end()), "datagram");
  auto second = derp::DecodeFrame(std::span<const uint8_t>(wire).subspan(first->consumed));
  ASSERT_TRUE(second && second->frame);
  EXPECT_EQ(second->frame->type, derp::FrameType::kKeepAlive);
  EXPECT_TRUE(second->frame->payload.empty());
  // Cuts at the edges of the first frame: nothing at all, one byte short of a header, a header
  // without payload, and one byte short of the whole 45.
  for (size_t cut : {size_t{0}, size_t{4}, size_t{5}, size_t{44}}) {
    auto part = derp::DecodeFrame(std::span<const uint8_t>(wire).first(cut));
    ASSERT_TRUE(part) << cut;
    EXPECT_FALSE(part->frame) << "a frame cut at " << cut << " waits for more";
    EXPECT_EQ(part->consumed, 0u);
  }
  std::vector<uint8_t> unknown = {0x7f, 0, 0, 0, 0};
  EXPECT_FALSE(derp::DecodeFrame(unknown));
  uint32_t too_long = derp::kMaxFramePayload + 1;
  // The length follows the type byte as four bytes, highest first. One past the limit is the
  // smallest length that must be refused.
  std::vector<uint8_t> huge = {0x04, static_cast<uint8_t>(too_long >> 24), static_cast<uint8_t>(too_long >> 16),
                               static_cast<uint8_t>(too_long >> 8), static_cast<uint8_t>(too_long)};
  EXPECT_FALSE(derp::DecodeFrame(huge)) << "refused from its header, before the bytes arrive";
  // One byte too short for the 32-byte key that starts a packet's payload.
  EXPECT_FALSE(derp::SplitPacket(std::vector<uint8_t>(31)));
}

// Opens one client info with the right relay key and challenge, then changes one ingredient at a
// time, so each refusal points at the thing that was changed.
TEST(DerpFrame, ClientInfoProvesTheNodeKeyForOneChallenge) {
  NodePrivate relay = NodePrivate::Generate(), node = NodePrivate::Generate();
  derp::ServerHello hello{relay.Public(), {}};
  cryptoutil::RandomBytes(std::span<uint8_t>(hello.challenge));
  auto back = derp::ParseServerHello(derp::BuildServerHello(hello));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->server, relay.Public());
  EXPECT_EQ(back->challenge, hello.challenge);

  auto info = derp::BuildClientInfo(node, hello);
  auto key = derp::OpenClientInfo(info, relay, hello.challenge);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*key, node.Public());

  auto other_challenge = hello.challenge;
  // One flipped bit is enough: the relay must open with exactly the challenge the node sealed to.
  other_challenge[0] ^= 1;
  EXPECT_FALSE(derp::OpenClientInfo(info, relay, other_challenge)) << "a replay against a fresh challenge";
  EXPECT_FALSE(derp::OpenClientInfo(info, NodePrivate::Generate(), hello.challenge)) << "another relay's key";
  auto claimed = info;
  auto victim = NodePrivate::Generate().Public().Raw32();
  // The first 32 bytes hold the node's public key. This swaps the claimed key and leaves the
  // sealed rest alone, which then fails to open because it was not sealed with the victim's
  // private key.
  std::memcpy(claimed.data(), victim.data(), 32);
  EXPECT_FALSE(derp::OpenClientInfo(claimed, relay, hello.challenge)) << "claiming a key one does not hold";
  auto tampered = info;
  // First the last byte is changed, then it is cut off: neither damage nor truncation may yield a
  // key.
  tampered.back() ^= 1;
  EXPECT_FALSE(derp::OpenClientInfo(tampered, relay, hello.challenge));
  EXPECT_FALSE(derp::OpenClientInfo(std::span<const uint8_t>(info).first(info.size() - 1), relay, hello.challenge));
  auto wrong_magic = derp::BuildServerHello(hello);
  wrong_magic[0] = 'X';
  EXPECT_FALSE(derp::ParseServerHello(wrong_magic));
}

// Checks which node is chosen and the host, port and server name derived from it, on regions made
// by hand; nothing is dialled.
TEST(DerpClient, RelayTargetTakesTlsNodesAndInsecureNodesOnPrivateAddressesOnly) {
  auto region = [](DERPNode n) {
    DERPRegion r;
    r.RegionID = 9;
    r.Nodes.push_back(std::move(n));
    return r;
  };
  DERPNode stun_only{.Name = "s", .IPv4 = "127.0.0.1", .STUNOnly = true};
  DERPRegion with_stun = region(stun_only);
  // Placed behind a STUN-only node, so RelayTarget has to skip the first entry and cannot simply
  // take Nodes[0].
  with_stun.Nodes.push_back({.Name = "9a", .IPv4 = "10.1.2.3", .DERPPort = 8443, .InsecureForTests = true});
  auto t = RelayTarget(with_stun);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->host, "10.1.2.3");
  EXPECT_EQ(t->port, 8443);
  EXPECT_FALSE(t->tls);
  auto v6 = RelayTarget(region({.Name = "9b", .IPv6 = "::1", .InsecureForTests = true}));
  ASSERT_TRUE(v6);
  // This node sets no DERPPort, and 443 is used in its place, for plain TCP here as for TLS below.
  EXPECT_EQ(v6->port, 443);
  // Without InsecureForTests: TLS, to any address, verified by name.
  auto tls = RelayTarget(region({.Name = "t", .HostName = "relay.example", .CertName = "pinned.example",
                                 .IPv4 = "198.51.100.1"}));
  ASSERT_TRUE(tls) << tls.error().Text();
  EXPECT_TRUE(tls->tls);
  EXPECT_EQ(tls->host, "198.51.100.1");
  EXPECT_EQ(tls->port, 443);
  EXPECT_EQ(tls->server_name, "pinned.example") << "the pinned name wins over the host name";
  auto named = RelayTarget(region({.Name = "n", .HostName = "relay.example"}));
  ASSERT_TRUE(named);
  // Without an IP address the host name serves twice: as the place to dial and as the name the
  // certificate must carry.
  EXPECT_EQ(named->host, "relay.example");
  EXPECT_EQ(named->server_name, "relay.example");
  struct Case {
    DERPNode node;
    // The whole text is compared, so a new wording in RelayTarget has to be repeated here.
    const char* error;
  } refused[] = {
      {{.Name = "pub", .IPv4 = "198.51.100.1", .InsecureForTests = true},
       "nettrell: relay pub: InsecureForTests is allowed only on loopback or private addresses"},
      {{.Name = "named", .HostName = "relay.example", .InsecureForTests = true},
       "nettrell: relay named: InsecureForTests is allowed only on loopback or private addresses"},
      {{.Name = "tls", .IPv4 = "198.51.100.1"}, "nettrell: relay tls: no name to verify its certificate against"},
      {stun_only, "nettrell: DERP region 9 has no relay node"},
  };
  for (const auto& c : refused) {
    auto r = RelayTarget(region(c.node));
    ASSERT_FALSE(r) << c.node.Name;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// Collects what a DERPClient receives. The callback made by Recv keeps a pointer to the Inbox and
// may run on another thread, so declare the Inbox before its client, which makes it outlive the
// client, and hold mu when looking into got.
struct Inbox {
  base::Mutex mu;
  std::vector<std::pair<NodePublic, std::string>> got GUARDED_BY(mu);
  auto Recv() {
    return [this](const NodePublic& from, std::span<const uint8_t> d) {
      base::MutexLock l(mu);
      got.emplace_back(from, std::string(d.begin(), d.end()));
    };
  }
  size_t Size() {
    base::MutexLock l(mu);
    return got.size();
  }
};

// Returns once the client reports that it is connected, so a test can send at once. The checks are
// EXPECT because ASSERT returns without a value and does not compile in a function that returns
// one.
std::unique_ptr<DERPClient> ConnectTo(const DERPServer& s, const NodePrivate& key, Inbox& in) {
  auto c = DERPClient::Open({key, s.Region(1, "test"), [](const std::string&) {}, in.Recv()});
  EXPECT_TRUE(c) << c.error().Text();
  EXPECT_TRUE((*c)->WaitConnected(10s));
  return std::move(*c);
}

// Two clients exchange datagrams and a third datagram goes to a key nobody holds; the counters
// must tell these apart. Then a second connection with b's key has to take the place of the first.
TEST(DerpServer, RelaysBetweenProvenKeysAndDropsTheRest) {
  auto srv = DERPServer::Start({});
  ASSERT_TRUE(srv) << srv.error().Text();
  NodePrivate ka = NodePrivate::Generate(), kb = NodePrivate::Generate();
  Inbox ia, ib;
  auto a = ConnectTo(**srv, ka, ia);
  auto b = ConnectTo(**srv, kb, ib);
  ASSERT_TRUE(a->Send(kb.Public(), Bytes("to b")));
  ASSERT_TRUE(b->Send(ka.Public(), Bytes("to a")));
  ASSERT_TRUE(a->Send(NodePrivate::Generate().Public(), Bytes("to nobody")));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return ia.Size() == 1 && ib.Size() == 1; }, 10s));
  {
    base::MutexLock l(ib.mu);
    EXPECT_EQ(ib.got[0].first, ka.Public()) << "marked with the sender's proven key";
    EXPECT_EQ(ib.got[0].second, "to b");
  }
  // Polled, because the relay may handle the third datagram after the first two have been
  // delivered. It counts as dropped and not as forwarded, which leaves forwarded at 2.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return (*srv)->Stats().dropped_no_peer == 1; }, 10s));
  EXPECT_EQ((*srv)->Stats().connections, 2u);
  EXPECT_EQ((*srv)->Stats().forwarded, 2u);

  // A second connection with b's key takes over; the first is closed.
  Inbox ib2;
  auto b2 = ConnectTo(**srv, kb, ib2);
  // The replaced client reconnects by itself, so it may be seen disconnected or, if that moment
  // was missed, with more than one connect.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return !b->Connected() || b->Connects() > 1; }, 10s));
  ASSERT_TRUE(a->Send(kb.Public(), Bytes("to the newest b")));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return ib2.Size() >= 1; }, 10s));
}

// Speaks the protocol by hand over a plain socket, because DERPClient would send a valid proof.
TEST(DerpServer, AConnectionThatProvesNoKeyIsClosed) {
  auto srv = DERPServer::Start({});
  ASSERT_TRUE(srv);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((*srv)->Port());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Keeps a silent relay from hanging the test: after 10 s recv returns -1, which differs from the
  // 0 of an orderly close that is expected below.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<uint8_t> hello(derp::kFrameHeaderSize + derp::kServerHelloSize);
  ASSERT_EQ(recv(fd, hello.data(), hello.size(), MSG_WAITALL), static_cast<ssize_t>(hello.size()));
  // A client info for a key it does not hold (sealed under another key).
  auto h = derp::ParseServerHello(std::span<const uint8_t>(hello).subspan(derp::kFrameHeaderSize));
  ASSERT_TRUE(h);
  auto info = derp::BuildClientInfo(NodePrivate::Generate(), *h);
  auto victim = NodePrivate::Generate().Public().Raw32();
  std::memcpy(info.data(), victim.data(), 32);
  std::vector<uint8_t> out;
  derp::AppendFrame(out, derp::FrameType::kClientInfo, info);
  ASSERT_EQ(send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
  uint8_t b;
  EXPECT_EQ(recv(fd, &b, 1, 0), 0) << "closed without a server ok";
  close(fd);
  // registerKey raises this count after the proof has opened, which did not happen here.
  EXPECT_EQ((*srv)->Stats().connections, 0u);
}

// A registered connection that never reads what the relay sends it.
int SlowReader(const DERPServer& s, const NodePrivate& key) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  // Set before connect, so the small window applies from the start and the relay's own queue fills
  // early. The caller owns the returned descriptor and closes it.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(s.Port());
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::vector<uint8_t> hello(derp::kFrameHeaderSize + derp::kServerHelloSize);
  EXPECT_EQ(recv(fd, hello.data(), hello.size(), MSG_WAITALL), static_cast<ssize_t>(hello.size()));
  auto h = derp::ParseServerHello(std::span<const uint8_t>(hello).subspan(derp::kFrameHeaderSize));
  EXPECT_TRUE(h);
  std::vector<uint8_t> out;
  derp::AppendFrame(out, derp::FrameType::kClientInfo, derp::BuildClientInfo(key, *h));
  EXPECT_EQ(send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
  uint8_t ok[derp::kFrameHeaderSize];
  // The server ok has an empty payload, so its header is the whole frame. Once it is here the key
  // is in the relay's map, and datagrams sent next are queued for this connection instead of being
  // counted as having no peer.
  EXPECT_EQ(recv(fd, ok, sizeof ok, MSG_WAITALL), static_cast<ssize_t>(sizeof ok));
  EXPECT_EQ(ok[0], static_cast<uint8_t>(derp::FrameType::kServerOk));
  return fd;
}

// Floods a client that never reads, once with the per-connection limit as the lower one and once
// with the total, so each has to stop the growth by itself.
TEST(DerpServer, SlowReadersCannotMakeItBufferWithoutBound) {
  struct Case {
    const char* name;
    // Both cases are bound at 256 << 10, which is 262144 bytes; the other limit of each, 256 MiB
    // or 4 MiB, lies far above it.
    size_t per_conn, total;
  } cases[] = {{"per connection", 256 << 10, 256 << 20}, {"all connections", 4 << 20, 256 << 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DERPServerOptions o;
    o.max_queued_bytes = c.per_conn;
    o.max_total_queued_bytes = c.total;
    auto srv = DERPServer::Start(o);
    ASSERT_TRUE(srv);
    NodePrivate slow = NodePrivate::Generate();
    int fd = SlowReader(**srv, slow);
    Inbox in;
    auto sender = ConnectTo(**srv, NodePrivate::Generate(), in);
    std::vector<uint8_t> big(60000, 0x5a);
    // About 18 MB in all, far past the limit plus what the kernel's socket buffers usually take.
    // Each datagram is a frame of 60037 bytes: four waiting make 240148, and a fifth would make
    // 300185, over 262144, so it is dropped.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(sender->Send(slow.Public(), big));
    ASSERT_TRUE(base::testing::WaitUntil([&] { return (*srv)->Stats().dropped_queue_full > 0; }, 10s));
    auto st = (*srv)->Stats();
    // queued_bytes covers what the relay itself holds. Bytes already handed to the kernel are
    // outside it, so the limit can be checked without slack.
    EXPECT_LE(st.queued_bytes, std::min(c.per_conn, c.total));
    EXPECT_GT(st.forwarded, 0u);
    close(fd);
  }
}

TEST(DerpClient, ClosingDoesNotWaitForARelayThatNeverAnswers) {
  // A listener that never accepts: the kernel completes the connect, and
  // the relay's hello never comes.
  int ln = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ln, 8), 0);
  socklen_t l = sizeof a;
  // The socket was bound to port 0, so the port the kernel chose is read back for the region
  // below.
  getsockname(ln, reinterpret_cast<sockaddr*>(&a), &l);
  DERPRegion r;
  r.RegionID = 1;
  r.Nodes.push_back({.Name = "mute", .IPv4 = "127.0.0.1", .DERPPort = ntohs(a.sin_port), .InsecureForTests = true});
  Inbox in;
  auto c = DERPClient::Open({NodePrivate::Generate(), r, [](const std::string&) {}, in.Recv()});
  ASSERT_TRUE(c);
  // False shows that the client is still waiting for the hello, the state in which it must be
  // destroyed next.
  EXPECT_FALSE((*c)->WaitConnected(300ms));
  auto t0 = std::chrono::steady_clock::now();
  c->reset();  // waits for the connecting thread
  // After the 300 ms above, a waited-out limit would take about 4.7 s more, so 2 s tells the two
  // apart and leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "the 5 s handshake limit is not waited out";
  close(ln);
}

// Starts a relay three times: the first finds a free port, the second goes away while both clients
// are connected, and the third takes its place. The clients are not reopened, so the last datagram
// arrives through their own reconnecting.
TEST(DerpClient, ReconnectsWhenTheRelayComesBack) {
  auto srv = DERPServer::Start({});
  ASSERT_TRUE(srv);
  uint16_t port = (*srv)->Port();
  NodePrivate relay_key = NodePrivate::Generate();
  srv->reset();
  NodePrivate ka = NodePrivate::Generate(), kb = NodePrivate::Generate();
  Inbox ia, ib;
  DERPServerOptions o;
  o.port = port;
  // The same key and port for both later runs, so the relay comes back under the identity and
  // address the clients knew.
  o.key = relay_key;
  auto again = DERPServer::Start(o);
  ASSERT_TRUE(again) << again.error().Text();
  auto a = ConnectTo(**again, ka, ia);
  auto b = ConnectTo(**again, kb, ib);
  again->reset();  // the relay goes away
  // Both clients must have noticed the loss; otherwise WaitConnected below could still be
  // answering for the old connection.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return !a->Connected() && !b->Connected(); }, 10s));
  EXPECT_FALSE(a->Send(kb.Public(), Bytes("x"))) << "not connected";
  auto third = DERPServer::Start(o);
  ASSERT_TRUE(third) << third.error().Text();
  ASSERT_TRUE(a->WaitConnected(15s) && b->WaitConnected(15s));
  // One connect before the loss and one after it.
  EXPECT_EQ(a->Connects(), 2u);
  ASSERT_TRUE(a->Send(kb.Public(), Bytes("after the restart")));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return ib.Size() == 1; }, 10s));
}

// A relay that registers one connection and then never reads from it, with
// a small receive buffer, so what the node writes soon stops moving.
struct MuteRelay {
  int ln = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int conn = -1;
  uint16_t port = 0;
  std::thread accepter;
  MuteRelay() {
    int small = 4096;
    setsockopt(ln, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // the accepted socket inherits it
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(ln, 4), 0);
    socklen_t l = sizeof a;
    getsockname(ln, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    // accept blocks, so it runs on a thread and the constructor can return before the test
    // connects. It accepts a single connection.
    accepter = std::thread([this] {
      int fd = accept(ln, nullptr, nullptr);
      if (fd < 0) return;
      // The private key is thrown away because the client info is read but not opened: this relay
      // registers whoever connects.
      derp::ServerHello h{NodePrivate::Generate().Public(), {}};
      cryptoutil::RandomBytes(std::span<uint8_t>(h.challenge));
      std::vector<uint8_t> out;
      derp::AppendFrame(out, derp::FrameType::kServerHello, derp::BuildServerHello(h));
      send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      std::vector<uint8_t> info(derp::kFrameHeaderSize);
      recv(fd, info.data(), info.size(), MSG_WAITALL);
      // The payload length from header bytes 1 to 4, highest first: 0, 0, 1, 4 gives 260. Reading
      // that much takes the client info off the socket before the server ok is sent.
      size_t len = (size_t{info[1]} << 24) | (size_t{info[2]} << 16) | (size_t{info[3]} << 8) | info[4];
      info.resize(derp::kFrameHeaderSize + len);
      recv(fd, info.data() + derp::kFrameHeaderSize, len, MSG_WAITALL);
      out.clear();
      derp::AppendFrame(out, derp::FrameType::kServerOk, {});
      send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      conn = fd;  // read after the join
    });
  }
  DERPRegion Region() const {
    DERPRegion r;
    r.RegionID = 1;
    r.Nodes.push_back({.Name = "mute", .IPv4 = "127.0.0.1", .DERPPort = port, .InsecureForTests = true});
    return r;
  }
  ~MuteRelay() {
    // Wakes the thread if it still sits in accept, so the join does not hang when no client came.
    shutdown(ln, SHUT_RDWR);
    if (accepter.joinable()) accepter.join();
    if (conn >= 0) close(conn);
    close(ln);
  }
};

Prefix6 TestHost(uint8_t last) {
  Prefix6 p = OverlayRange();
  // Sets the last byte of the overlay range's address and narrows the prefix to a single host:
  // TestHost(2) is the address that ends in 2, with 128 bits.
  p.addr[15] = last;
  p.bits = 128;
  return p;
}

std::vector<uint8_t> TestPacket(uint8_t src, uint8_t dst, std::string_view payload) {
  std::vector<uint8_t> p(40 + payload.size());
  // Builds an IPv6 header by hand, with version 6 in the top four bits and the payload length in
  // bytes 4 and 5. Only the low length byte is written, so a payload must stay under 256 bytes;
  // "to b" gives length 4 and a packet of 44 bytes.
  p[0] = 0x60;
  p[5] = static_cast<uint8_t>(payload.size());
  p[6] = 59;  // no next header
  p[7] = 64;
  std::memcpy(&p[8], TestHost(src).addr.data(), 16);
  std::memcpy(&p[24], TestHost(dst).addr.data(), 16);
  std::memcpy(&p[40], payload.data(), payload.size());
  return p;
}

// Device a reaches b directly and c through a relay that has stopped reading. While another thread
// keeps the relay connection full, a packet to c and then one to b go out, and b's must not wait
// for c's.
TEST(DerpClient, ARelayThatStopsReadingDoesNotHoldUpDirectTraffic) {
  MuteRelay relay;
  NodePrivate ka = NodePrivate::Generate(), kb = NodePrivate::Generate(), kc = NodePrivate::Generate();
  Inbox in;
  DERPClientOptions o{ka, relay.Region(), [](const std::string&) {}, in.Recv()};
  auto c = DERPClient::Open(std::move(o));
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->WaitConnected(10s));
  // relay_send below uses this pointer, so the client must outlive device a; c is declared before
  // a and therefore destroyed after it.
  DERPClient* derp = c->get();

  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> at_b;  // guarded by mu
  auto a = wg::Device::Open({.private_key = ka,
                             .listen_address = "127.0.0.1",
                             .relay_send = [&](std::span<const uint8_t> run, size_t segment, const sockaddr_in6&) {
                               (void)derp->SendRun(kc.Public(), run, segment);
                             }});
  auto b = wg::Device::Open({.private_key = kb, .listen_address = "127.0.0.1", .receive = [&](auto p) {
                               base::MutexLock l(mu);
                               // Skips the 40-byte IPv6 header, so at_b holds payloads such as
                               // "warm".
                               at_b.emplace_back(p.begin() + 40, p.end());
                               cv.SignalAll();
                             }});
  ASSERT_TRUE(a && b);
  PresharedKey psk{};
  ASSERT_TRUE((*a)->AddPeer({kb.Public(), psk, fmt::format("127.0.0.1:{}", (*b)->Port()), {TestHost(2)}}));
  ASSERT_TRUE((*b)->AddPeer({ka.Public(), psk, "", {TestHost(1)}}));
  // c is reached through the relay only.
  ASSERT_TRUE((*a)->AddPeer({kc.Public(), psk, wg::EndpointString(wg::RelayAddress(1)), {TestHost(3)}}));
  // Waits against one fixed deadline, so wake-ups for fewer than n packets do not extend it. The
  // count is read once more under the lock, since a packet may come just as time runs out.
  auto wait_b = [&](size_t n, std::chrono::milliseconds t) {
    auto until = std::chrono::steady_clock::now() + t;
    base::MutexLock l(mu);
    while (at_b.size() < n && std::chrono::steady_clock::now() < until) cv.WaitUntil(mu, until);
    return at_b.size() >= n;
  };
  // Brings up the session between a and b beforehand, so the timed part below measures waiting on
  // the relay and not this handshake.
  ASSERT_TRUE((*a)->Send(TestPacket(1, 2, "warm")));
  ASSERT_TRUE(wait_b(1, 10s)) << "the direct path works";

  // Someone else fills the relay connection until the relay's buffers are full.
  std::atomic<bool> stop{false};
  // Counts attempts, successful or not; 300 of them with 60000 bytes each are 18 MB.
  std::atomic<int> sends{0};
  std::thread flood([&] {
    std::vector<uint8_t> big(60000, 0x5a);
    while (!stop.load()) {
      (void)derp->Send(kc.Public(), big);
      ++sends;
    }
  });
  (void)base::testing::WaitUntil([&] { return sends.load() >= 300; }, 1s);  // far past what the buffers hold

  // Traffic to c goes to the relay (its handshake), then traffic to b.
  auto t0 = std::chrono::steady_clock::now();
  // The order matters: a device that blocked while handing c's packet to the relay would not get
  // to b's.
  ASSERT_TRUE((*a)->Send(TestPacket(1, 3, "to c")));
  ASSERT_TRUE((*a)->Send(TestPacket(1, 2, "to b")));
  bool got = wait_b(2, 3s);
  auto took = std::chrono::steady_clock::now() - t0;
  // The flood is stopped and joined before the assertion below can leave the test, because
  // destroying a std::thread that is still joinable ends the program.
  stop = true;
  flood.join();
  ASSERT_TRUE(got);
  // The wait allows 3 s although the limit is half of that, so a late packet is reported as late
  // and a lost one as lost.
  EXPECT_LT(took, 1500ms) << "direct traffic waited on the relay";
  EXPECT_GT(derp->Dropped(), 0u) << "what the relay could not take was dropped, not waited for";
}

// An overlay server homed on the relay, and the address a client gets:
// region only, or with a direct endpoint that leads nowhere.
struct RelayedPair {
  // Declared before srv and so destroyed after it: the server shuts down while its relay still
  // runs, unless a test resets the relay first.
  std::unique_ptr<DERPServer> relay;
  std::unique_ptr<Server> srv;
  std::string addr;
  explicit RelayedPair(std::vector<std::string> endpoints, runtime::Clock* clock = nullptr) {
    auto r = DERPServer::Start({});
    EXPECT_TRUE(r);
    relay = std::move(*r);
    srv = std::make_unique<Server>();
    srv->ListenAddress = "127.0.0.1";
    srv->Logf = [](const std::string&) {};
    srv->Region = relay->Region(7, "loop");
    srv->Clock = clock;
    EXPECT_TRUE(srv->Start());
    // The address is used right away, and over the relay the server can be reached only once it is
    // registered there.
    EXPECT_TRUE(srv->Backend()->Relay()->WaitConnected(10s));
    auto ci = ParseAddr(srv->NettrellAddr());
    EXPECT_TRUE(ci);
    EXPECT_EQ(ci->Region.size(), 1u);
    // Replaces the server's real endpoints by the given ones. An empty list leaves the region as
    // the one way in.
    ci->Endpoints = std::move(endpoints);
    addr = ci->Addr();
  }
};

// A UDP port on loopback where nothing answers.
struct DeadPort {
  // The socket stays open but unread, so the kernel takes datagrams to it silently; a closed port
  // would answer with an ICMP error and tell the sender at once. A test that wants to see what
  // arrives can read from fd.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  DeadPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~DeadPort() { close(fd); }
};

// Echoes a megabyte over an overlay TCP stream without a usable direct path, then checks from both
// sides, and with a ping, that the relay is the path in use.
TEST(DerpOverlay, NodesThatCannotReachEachOtherDirectlyTalkThroughTheRelay) {
  DeadPort dead;
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
  } cases[] = {
      {"region only", {}},
      {"direct endpoint blocked", {fmt::format("127.0.0.1:{}", dead.port)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayedPair p(c.endpoints);
    auto ln = p.srv->Listen(Context::Background(), "tcp", ":7777");
    ASSERT_TRUE(ln) << ln.error().Text();
    auto echo = std::async(std::launch::async, [&] {
      auto conn = (*ln)->Accept();
      if (!conn) return std::string();
      std::vector<uint8_t> buf(1 << 16);
      std::string got;
      // Stops at 1 << 20, or 1048576 bytes, which is exactly what the client writes, so the echo
      // can finish without seeing the stream's end.
      while (got.size() < (1u << 20)) {
        auto n = (*conn)->Read(buf, runtime::SystemClock().Now() + 20s);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
        (void)(*conn)->Write(std::span<const uint8_t>(buf.data(), *n));
      }
      return got;
    });
    Client cl;
    cl.Server = p.addr;
    cl.ListenAddress = "127.0.0.1";
    cl.Logf = [](const std::string&) {};
    // The server tells the client its endpoints through the relay: a
    // firewall keeps them out of reach.
    cl.DropForTests = [](const sockaddr_in6&) { return true; };
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
    auto conn = cl.DialTCPPort(ctx, 7777);
    // The context limits the dial alone; the reads below carry deadlines of their own.
    cancel();
    ASSERT_TRUE(conn) << conn.error().Text();
    // A megabyte each way, so the session carries real traffic over the relay.
    auto data = cryptoutil::RandomBytes(1 << 20);
    // Written on a second thread while this one reads. Writing everything first could fill the
    // buffers with echoed data, the echo would stop reading, and both sides would wait for each
    // other.
    auto writer = std::async(std::launch::async, [&] { return (*conn)->Write(data); });
    std::string back;
    std::vector<uint8_t> buf(1 << 16);
    while (back.size() < data.size()) {
      auto n = (*conn)->Read(buf, runtime::SystemClock().Now() + 20s);
      ASSERT_TRUE(n && *n > 0) << "stream stalled at " << back.size();
      back.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    ASSERT_TRUE(writer.get());
    EXPECT_EQ(std::memcmp(back.data(), data.data(), data.size()), 0);
    (void)(*conn)->Close();
    EXPECT_EQ(echo.get().size(), data.size());

    // A loose floor: 2 MiB carried in just 100 datagrams would need about 21 KB in each.
    EXPECT_GT(p.relay->Stats().forwarded, 100u) << "the data went through the relay";
    auto st = cl.Status();
    ASSERT_TRUE(st && st->size() == 1);
    // No current direct address means the peer is reached through the relay; PathOf further down
    // reads the status the same way.
    EXPECT_TRUE((*st)[0].cur_addr.empty()) << (*st)[0].cur_addr;
    // The address numbers its regions by position and names them by id.
    EXPECT_EQ((*st)[0].relay, "1");
    auto sst = p.srv->Status();
    ASSERT_TRUE(sst && sst->size() == 1);
    EXPECT_EQ((*sst)[0].key, cl.PublicKey()) << "the server knows the client under its relay-proven key";
    // RelayedPair gave the server its region with the code "loop", so it reports that code where
    // the client knows only a number.
    EXPECT_EQ((*sst)[0].relay, "loop");
    auto [pctx, pcancel] = Context::WithTimeout(Context::Background(), 3s);
    auto probe = cl.DiscoPing(pctx);
    pcancel();
    ASSERT_TRUE(probe) << probe.error().Text();
    // An empty endpoint together with a region id marks a pong that was relayed.
    EXPECT_TRUE(probe->Endpoint.empty());
    EXPECT_EQ(probe->DERPRegionID, 1);
    EXPECT_EQ(probe->DERPRegionCode, "1");
    EXPECT_GT(probe->Latency, runtime::Duration::zero()) << "the pong came back through the relay";
  }
}

// A meow can name whatever key its sender likes, but the relay marks it with the key that sender
// proved. The server has to record the proven one, or one node could enter under another's key.
TEST(DerpOverlay, ARelayedMeowCountsUnderTheRelaysKeyNotTheOneInside) {
  RelayedPair p({});
  NodePrivate sender = NodePrivate::Generate();
  NodePublic claimed = NodePrivate::Generate().Public();
  Inbox in;
  auto c = ConnectTo(*p.relay, sender, in);
  auto ping = BuildMeowPing({claimed, DiscoPublicForNode(NodePrivate::Generate()), {}});
  NodePublic server_key = ParseAddr(p.addr)->ServerPublic;
  ASSERT_TRUE(c->Send(server_key, ping));
  // Acknowledged through the relay (the server's endpoints follow).
  ASSERT_TRUE(base::testing::WaitUntil([&] { return in.Size() >= 1; }, 10s)) << "acknowledged through the relay";
  {
    base::MutexLock l(in.mu);
    EXPECT_EQ(in.got[0].first, server_key);
    EXPECT_EQ(in.got[0].second, std::string("meow\x02", 5));
  }
  auto m = p.srv->Backend()->Map();
  // Exactly one peer, so the key inside the meow has not been added beside the proven one.
  ASSERT_EQ(m.peers.size(), 1u);
  EXPECT_EQ(m.peers[0].key, sender.Public()) << "the relay proved the sender; the key inside is not believed";
}

// With no endpoints in the address and the relay gone, the meow cannot be sent. The dial must end
// at its timeout and still name the cause, which a bare deadline error would hide.
TEST(DerpOverlay, ARegionOnlyAddressWithTheRelayDownFailsWithTheSendError) {
  RelayedPair p({});
  p.relay.reset();
  Client cl;
  cl.Server = p.addr;
  cl.ListenAddress = "127.0.0.1";
  cl.Logf = [](const std::string&) {};
  // The dial gets a context without a deadline, so this limit is what ends it and what the
  // "deadline exceeded" below comes from.
  cl.MeowTimeout = 1500ms;
  auto r = cl.DialTCPPort(Context::Background(), 7777);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context deadline exceeded (last send error: sending meow: derp: not connected)");
}

}  // namespace
}  // namespace kivo::nettrell

namespace kivo::nettrell {
namespace {

// "direct", "derp" or "" from one side's view of its only peer.
std::string PathOf(const std::optional<std::vector<PeerStatus>>& st) {
  if (!st || st->size() != 1) return "";
  // Tested first, so a peer that reports both a direct address and a relay counts as direct.
  if (!(*st)[0].cur_addr.empty()) return "direct";
  return (*st)[0].relay.empty() ? "" : "derp";
}

// Takes one client from the relay to a direct path, back after a full block, direct again, and
// back after a break in one direction. The same TCP stream has to survive each move, which shows
// that the path changes beneath the connection.
TEST(DerpOverlay, APathThatStartsOnTheRelayGoesDirectWhenItCanAndBackWhenItBreaks) {
  RelayedPair p({});
  auto ci = ParseAddr(p.srv->NettrellAddr());
  ASSERT_TRUE(ci && !ci->Endpoints.empty());
  const std::string addr = ci->Addr();  // the relay and the server's real direct endpoint
  auto ln = p.srv->Listen(Context::Background(), "tcp", ":7777");
  ASSERT_TRUE(ln) << ln.error().Text();
  // Echoes until the client closes, a read or write fails, or 30 s pass without data; echo.get()
  // near the end depends on this to return.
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
  std::atomic<bool> blocked{true};  // a firewall between the client and every direct endpoint
  Client cl;
  cl.Server = addr;
  cl.ListenAddress = "127.0.0.1";
  struct Log {
    base::Mutex mu;
    std::string text GUARDED_BY(mu);
  };
  auto log = std::make_shared<Log>();  // the relay connection's thread may log past the client
  cl.Logf = [log](const std::string& line) {
    base::MutexLock l(log->mu);
    log->text += line + "\n";
  };
  // blocked is read at each call, so flipping it changes the network under a running client. It is
  // atomic because the test writes it while other threads may be reading it.
  cl.DropForTests = [&](const sockaddr_in6&) { return blocked.load(); };
  std::atomic<bool> deaf{false};  // the client hears nothing over UDP; what it sends still arrives
  cl.DropInboundForTests = [&](const sockaddr_in6&) { return deaf.load(); };
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
  auto conn = cl.DialTCPPort(ctx, 7777);
  cancel();
  ASSERT_TRUE(conn) << conn.error().Text();

  // One TCP stream echoes numbered chunks through every move of the path.
  testing::EchoPump pump(*conn);

  EXPECT_EQ(PathOf(cl.Status()), "derp");
  EXPECT_TRUE(pump.Flows()) << "over the relay";
  uint64_t relayed_before = p.relay->Stats().forwarded;
  EXPECT_GT(relayed_before, 0u);

  blocked = false;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return PathOf(cl.Status()) == "direct"; }, 15s));
  auto to_direct = std::chrono::steady_clock::now() - t0;
  EXPECT_LE(to_direct, 15s);
  // The server picks its path on its own side and may switch later than the client, so it gets a
  // wait of its own.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return PathOf(p.srv->Status()) == "direct"; }, 10s))
      << "the server follows the client's traffic onto the direct path";
  EXPECT_TRUE(pump.Flows()) << "over the direct path";
  // Taken after a first round of direct traffic, so what was still under way on the relay at the
  // switch is already counted. The allowance of 50 leaves room for stray control messages.
  uint64_t relayed_direct = p.relay->Stats().forwarded;
  EXPECT_TRUE(pump.Flows());
  EXPECT_LT(p.relay->Stats().forwarded - relayed_direct, 50u) << "the data no longer goes through the relay";
  // Printed only if a check has failed so far, to show what the client logged up to its first
  // move.
  if (HasFailure()) {
    base::MutexLock l(log->mu);
    std::printf("client log:\n%s", log->text.c_str());
  }

  blocked = true;
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return PathOf(cl.Status()) == "derp"; }, 10s));
  auto to_relay = std::chrono::steady_clock::now() - t0;
  // The wait above allows 10 s while the limit is 3.5 s, so a slow move fails here with its own
  // message instead of looking like no move at all.
  EXPECT_LE(to_relay, 3500ms) << "a broken direct path gives way to the relay within about 3 s";
  EXPECT_TRUE(pump.Flows()) << "the stream survives the move back onto the relay";
  EXPECT_TRUE(base::testing::WaitUntil([&] { return PathOf(p.srv->Status()) == "derp"; }, 10s));

  // Broken in one direction only: the server still receives the client's
  // packets over the direct path, but its answers never arrive.
  blocked = false;
  ASSERT_TRUE(base::testing::WaitUntil([&] { return PathOf(cl.Status()) == "direct"; }, 15s));
  // Both sides must be direct before deaf is set. With the server still on the relay, its answers
  // would get through that way and the one-way break would go untested.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return PathOf(p.srv->Status()) == "direct"; }, 10s));
  deaf = true;
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return PathOf(cl.Status()) == "derp"; }, 10s));
  auto one_way = std::chrono::steady_clock::now() - t0;
  EXPECT_LE(one_way, 3500ms) << "a path that only carries our packets gives way like a broken one";
  EXPECT_TRUE(pump.Flows()) << "the stream survives a path broken in one direction";
  EXPECT_TRUE(base::testing::WaitUntil([&] { return PathOf(p.srv->Status()) == "derp"; }, 10s))
      << "the server follows the client onto the relay though the direct path still reaches it";
  EXPECT_TRUE(pump.Flows());
  // A second look after another round of traffic, to catch a client that leaves the relay again.
  EXPECT_EQ(PathOf(cl.Status()), "derp") << "pings that still reach the server do not bring the path back";

  EXPECT_EQ(pump.Stop(), "");
  (void)(*conn)->Close();
  echo.get();
  std::printf("to direct: %lld ms, back to the relay: %lld ms, one-way break to the relay: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(to_direct).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(to_relay).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(one_way).count()));
}

}  // namespace
}  // namespace kivo::nettrell

namespace kivo::nettrell {
namespace {

// Plays the client by hand, over the relay and over plain UDP, against a server on a fake clock.
// Server time stands still until Advance, so everything before that falls within one second
// however slow the machine is.
TEST(DerpOverlay, TheServerAnswersCallMeMaybeOnlyThroughTheRelayAndAtMostOnceASecond) {
  runtime::FakeClock clock;  // the server's: time moves only when the test says
  RelayedPair p({}, &clock);
  auto ci = ParseAddr(p.addr);
  ASSERT_TRUE(ci);
  NodePrivate me = NodePrivate::Generate();
  NodePrivate my_disco = DiscoPrivateForNode(me);
  Inbox in;
  auto c = ConnectTo(*p.relay, me, in);
  ASSERT_TRUE(c->Send(ci->ServerPublic, BuildMeowPing({me.Public(), DiscoPublicForNode(me), {}})));
  // The later checks use fixed positions in in.got: 0 is the acknowledgement, 1 the endpoints, 2
  // the second acknowledgement and 3 the pong.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return in.Size() == 2; }, 10s))
      << "known to the server: the acknowledgement, then the server's endpoints";
  {
    base::MutexLock l(in.mu);
    EXPECT_EQ(in.got[0].second, std::string(kMeowAck));
    // The key is derived from our private and the server's public disco key, so a message that
    // opens with it was sealed by a holder of the matching keys.
    auto told = disco::Open(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.got[1].second.data()),
                                                      in.got[1].second.size()),
                            disco::Shared(my_disco, ci->ServerDiscoPublic));
    ASSERT_TRUE(told && std::holds_alternative<disco::CallMeMaybe>(*told));
    std::vector<std::string> eps;
    for (const auto& e : std::get<disco::CallMeMaybe>(*told).endpoints) eps.push_back(wg::EndpointString(e));
    EXPECT_EQ(eps, ParseAddr(p.srv->NettrellAddr())->Endpoints) << "a client on the relay learns where we are";
  }
  // A second meow within the second is acknowledged without telling again.
  ASSERT_TRUE(c->Send(ci->ServerPublic, BuildMeowPing({me.Public(), DiscoPublicForNode(me), {}})));
  // Size 3 tells that a message came but not which one; its content is checked further down, where
  // an extra message would also have upset the count.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return in.Size() == 3; }, 10s));

  // Where we ask the server to call us.
  DeadPort mine;
  timeval tv{10, 0};
  setsockopt(mine.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto at = wg::ParseEndpoint(fmt::format("127.0.0.1:{}", mine.port));
  ASSERT_TRUE(at);
  auto k = disco::Shared(my_disco, ci->ServerDiscoPublic);
  DiscoPublic my_pub = DiscoPublicForNode(me);
  auto call = disco::Seal(k, my_pub, disco::CallMeMaybe{{*at}});
  // Looks for a datagram without blocking and takes it off the queue if there is one, so the same
  // ping cannot be seen twice.
  auto pending = [&] {
    uint8_t b[512];
    return recv(mine.fd, b, sizeof b, MSG_DONTWAIT) > 0;
  };
  // The same call straight over UDP asks the server for nothing.
  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto srv_ep = wg::ParseEndpoint(ParseAddr(p.srv->NettrellAddr())->Endpoints.at(0));
  ASSERT_TRUE(srv_ep);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  // The endpoint is an IPv6 socket address that holds the IPv4 address in its last four bytes,
  // from byte 12 on. The port is copied unchanged, as both structures keep it in network order.
  std::memcpy(&dst.sin_addr, reinterpret_cast<const uint8_t*>(&srv_ep->sin6_addr) + 12, 4);
  dst.sin_port = srv_ep->sin6_port;
  ASSERT_EQ(sendto(u, call.data(), call.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst),
            static_cast<ssize_t>(call.size()));
  // A ping behind it is answered in order: once its pong is here, a ping
  // the call caused would be here too (loopback delivers at the send).
  disco::Ping udp_ping;
  // A recognisable transaction id; the ping sent through the relay later is filled with a
  // different value.
  udp_ping.tx.fill(3);
  udp_ping.node = me.Public();
  auto udp_ping_packet = disco::Seal(k, my_pub, udp_ping);
  ASSERT_EQ(sendto(u, udp_ping_packet.data(), udp_ping_packet.size(), 0, reinterpret_cast<sockaddr*>(&dst),
                   sizeof dst),
            static_cast<ssize_t>(udp_ping_packet.size()));
  setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<uint8_t> pong_buf(512);
  ssize_t pn = recv(u, pong_buf.data(), pong_buf.size(), 0);
  close(u);
  ASSERT_GT(pn, 0) << "a ping over UDP is answered over UDP";
  pong_buf.resize(static_cast<size_t>(pn));
  auto udp_pong = disco::Open(pong_buf, k);
  ASSERT_TRUE(udp_pong && std::holds_alternative<disco::Pong>(*udp_pong));
  EXPECT_EQ(wg::EndpointString(std::get<disco::Pong>(*udp_pong).src).substr(0, 10), "127.0.0.1:")
      << "the pong names where the ping came from";
  EXPECT_FALSE(pending()) << "a call over UDP asks the server for nothing";

  // The same sealed bytes as before, now through the relay. The way they travel is the one
  // difference, so the ping that follows is due to it.
  ASSERT_TRUE(c->Send(ci->ServerPublic, call));
  std::vector<uint8_t> buf(512);
  ssize_t n = recv(mine.fd, buf.data(), buf.size(), 0);
  ASSERT_GT(n, 0) << "the server pings the endpoint we named";
  buf.resize(static_cast<size_t>(n));
  auto ping = disco::Open(buf, k);
  ASSERT_TRUE(ping) << ping.error().Text();
  ASSERT_TRUE(std::holds_alternative<disco::Ping>(*ping));
  EXPECT_EQ(std::get<disco::Ping>(*ping).node, ci->ServerPublic);
  EXPECT_FALSE(pending()) << "one ping for one call";

  // A second call at once is not acted on (checked as above, with a ping
  // through the relay behind it).
  ASSERT_TRUE(c->Send(ci->ServerPublic, call));
  disco::Ping mine_ping;
  mine_ping.tx.fill(4);
  mine_ping.node = me.Public();
  ASSERT_TRUE(c->Send(ci->ServerPublic, disco::Seal(k, my_pub, mine_ping)));
  // Four messages in all: the calls add none, because the server acts on a call with a ping over
  // UDP and not with a reply through the relay.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return in.Size() == 4; }, 10s)) << "the pong through the relay";
  {
    base::MutexLock l(in.mu);
    EXPECT_EQ(in.got[2].second, std::string(kMeowAck)) << "the second meow got only its acknowledgement";
    auto pong = disco::Open(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.got[3].second.data()),
                                                      in.got[3].second.size()),
                            k);
    ASSERT_TRUE(pong && std::holds_alternative<disco::Pong>(*pong));
    // The id ties this pong to the ping sent behind the second call, so that call has been handled
    // by now and the check of pending() below is not too early.
    EXPECT_EQ(std::get<disco::Pong>(*pong).tx, mine_ping.tx);
  }
  EXPECT_FALSE(pending()) << "the second call within the second was dropped";

  // Exactly one second on the server's clock is enough: the limit covers less than a second, not
  // the full one.
  clock.Advance(1s);
  ASSERT_TRUE(c->Send(ci->ServerPublic, call));
  // Blocks for up to the 10 s set through SO_RCVTIMEO, unlike pending(), because a ping is
  // expected this time.
  n = recv(mine.fd, buf.data(), 512, 0);
  EXPECT_GT(n, 0) << "a second later the server calls again";
}

}  // namespace
}  // namespace kivo::nettrell

namespace kivo::nettrell {
namespace {

// A test CA, a relay certificate it signed for "relay.test", and a second
// CA that signed nothing, made with the openssl program.
struct TestPki {
  fsutil::testing::TestDir dir;
  // error stays empty on success and otherwise names the first command that failed; a constructor
  // has no result, so the test checks this field.
  std::string ca, cert, key, other_ca, error;
  TestPki() {
    const std::string d = dir.path();
    ca = d + "/ca.pem";
    cert = d + "/relay.pem";
    key = d + "/relay.key";
    other_ca = d + "/other.pem";
    // -nodes leaves the private keys unencrypted, so openssl asks for no passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The order matters: the signing at the end needs the CA, the request and the extension file
    // made before it. That file puts the name into subjectAltName, where TLS clients look for it
    // first.
    for (const std::string& cmd : {
             fmt::format("openssl req -x509 {} -keyout {}/ca.key -out {} -subj /CN=kivo-test-ca -days 1", ec, d, ca),
             fmt::format("openssl req -x509 {} -keyout {}/other.key -out {} -subj /CN=kivo-other-ca -days 1", ec, d,
                         other_ca),
             fmt::format("openssl req {} -keyout {} -out {}/relay.csr -subj /CN=relay.test", ec, key, d),
             fmt::format("printf 'subjectAltName=DNS:relay.test\\n' > {}/ext", d),
             fmt::format("openssl x509 -req -in {0}/relay.csr -CA {1} -CAkey {0}/ca.key -CAcreateserial -out {2} "
                         "-days 1 -extfile {0}/ext",
                         d, ca, cert),
         }) {
      if (testing::Sh(cmd) != 0) {
        error = "failed: " + cmd;
        return;
      }
    }
  }
};

// Runs a TLS relay with one trusted peer, then opens clients that differ in the name they expect
// and the CA they trust. The matching one must exchange datagrams with the peer; the others must
// fail in the certificate check.
TEST(DerpTls, RelayConnectionsVerifyTheRelaysCertificateAndNameOverTls) {
  if (!testing::OnPath("openssl")) GTEST_SKIP() << "the openssl program is not installed";
  TestPki pki;
  ASSERT_EQ(pki.error, "");
  DERPServerOptions so;
  so.tls_cert_file = pki.cert;
  so.tls_key_file = pki.key;
  so.tls_cert_name = "relay.test";
  auto relay = DERPServer::Start(so);
  ASSERT_TRUE(relay) << relay.error().Text();
  DERPServerOptions bad = so;
  // A certificate file in place of the key makes Start fail while it loads TLS, before the server
  // thread exists.
  bad.tls_key_file = pki.ca;  // not the certificate's key
  auto refused = DERPServer::Start(bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("derp server: tls key")) << refused.error().Text();
  const DERPRegion region = (*relay)->Region(1, "tls");
  ASSERT_FALSE(region.Nodes.at(0).InsecureForTests);
  EXPECT_EQ(region.Nodes.at(0).CertName, "relay.test");

  struct Logs {
    base::Mutex mu;
    std::string text GUARDED_BY(mu);
  };
  auto open = [&](const NodePrivate& key, const std::string& cert_name, const std::string& ca, Inbox& in,
                  std::shared_ptr<Logs> logs) {
    DERPClientOptions o;
    o.key = key;
    o.region = region;
    // o.region is this client's own copy, so the changed name does not reach the next one.
    o.region.Nodes[0].CertName = cert_name;
    // The lambda shares ownership of the log, so a line written late by the client still finds it.
    o.logf = [logs](const std::string& l) {
      base::MutexLock lk(logs->mu);
      logs->text += l + "\n";
    };
    o.recv = in.Recv();
    o.tls_ca_file = ca;
    auto c = DERPClient::Open(std::move(o));
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
  };

  // A trusted peer on the relay, to exchange a datagram with.
  Inbox peer_in;
  NodePrivate peer_key = NodePrivate::Generate();
  auto peer = open(peer_key, "relay.test", pki.ca, peer_in, std::make_shared<Logs>());
  ASSERT_TRUE(peer->WaitConnected(10s));

  struct Case {
    const char* name;
    std::string cert_name, ca;
    bool connects;
  } cases[] = {
      {"the test CA and the certificate's name", "relay.test", pki.ca, true},
      {"another name", "other.test", pki.ca, false},
      {"another CA", "relay.test", pki.other_ca, false},
      {"the system's store, which does not know the test CA", "relay.test", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inbox in;
    auto logs = std::make_shared<Logs>();
    NodePrivate key = NodePrivate::Generate();
    auto cl = open(key, c.cert_name, c.ca, in, logs);
    if (!c.connects) {
      EXPECT_FALSE(cl->WaitConnected(1500ms));
      // A missing connection could have other causes; OpenSSL's own wording in the log shows that
      // verification was what refused the relay.
      EXPECT_TRUE(base::testing::WaitUntil(
          [&] {
            base::MutexLock l(logs->mu);
            return logs->text.find("certificate verify failed") != std::string::npos;
          },
          10s));
      continue;
    }
    ASSERT_TRUE(cl->WaitConnected(10s));
    ASSERT_TRUE(cl->Send(peer_key.Public(), Bytes("over tls")));
    // peer_in is shared by all the cases, so a count of 1 holds because a single case connects.
    // Another connecting case would need higher counts here and in the last check.
    ASSERT_TRUE(base::testing::WaitUntil([&] { return peer_in.Size() == 1; }, 10s));
    ASSERT_TRUE(peer->Send(key.Public(), Bytes("and back")));
    ASSERT_TRUE(base::testing::WaitUntil([&] { return in.Size() == 1; }, 10s));
    base::MutexLock l(in.mu);
    EXPECT_EQ(in.got[0].first, peer_key.Public());
    EXPECT_EQ(in.got[0].second, "and back");
  }
  // What a stranger sends in the clear is no TLS: the relay drops it and
  // goes on serving.
  int raw = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((*relay)->Port());
  ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // 15 bytes: the 11 of "hello relay" and two line ends of 2 bytes each.
  ASSERT_EQ(write(raw, "hello relay\r\n\r\n", 15), 15);
  char b[64];
  timeval tv{10, 0};
  setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = read(raw, b, sizeof b);
  // The relay's hello carries a 32-byte key and is therefore longer than 16 bytes, so it could not
  // slip under this bound.
  EXPECT_LE(n, 16) << "at most a TLS alert, then closed; never the relay's hello in the clear";
  close(raw);
  // The peer sends to its own key, which the relay looks up like any other. The second message in
  // peer_in shows that the thread still serves after the stranger's bytes.
  ASSERT_TRUE(peer->Send(peer_key.Public(), Bytes("still here")));
  EXPECT_TRUE(base::testing::WaitUntil([&] { return peer_in.Size() == 2; }, 10s));
}

}  // namespace
}  // namespace kivo::nettrell
