/*
 * Runs transports, ephemeral listeners and a relay against each other inside one process, over
 * loopback sockets. Device pairs a Transport with its own directory; a test starts the accepting
 * device, listens on it and dials it from a second one, with one of the two sides on another
 * thread because Accept blocks until a dial arrives. EchoOnce is such an accepting side, and
 * Deadline bounds a dial. The functions that name a path are also fed hand-built peer statuses and
 * a fixed time, so their rules are checked without traffic.
 */
#include "internal/ntlnet/transport.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/fsutil/test_dir.h"
#include "internal/ntlnet/ephemeral.h"
#include "nettrell/addr.h"
#include "nettrell/derp_server.h"

namespace kivo::ntlnet {
namespace {

using namespace std::chrono_literals;
using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using runtime::Context;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Stops at the first failed or empty read and returns what it has, so a broken connection shows as
// a mismatch in the caller's comparison. The 10 s apply to each read, not to the whole.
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

// Not started by the constructor, as some tests look at the state before Start. The log vector is
// borrowed and has to outlive the device; t is declared after dir and so is destroyed before it.
struct Device {
  explicit Device(std::vector<std::string>* log = nullptr) {
    Options o;
    o.ListenAddress = "127.0.0.1";
    auto made = Transport::NewWithOptions(dir.path(), [log](const std::string& l) {
      if (log) log->push_back(l);
    }, o);
    EXPECT_TRUE(made) << (made ? "" : made.error().Text());
    t = std::move(*made);
  }
  TestDir dir;
  std::unique_ptr<Transport> t;
};

// Stores the cancel function through the reference and returns the context by itself, so that the
// call can stand as an argument of Dial. The caller runs cancel once the dial is over.
Context Deadline(runtime::Duration d, runtime::CancelFunc& cancel) {
  auto [ctx, c] = Context::WithTimeout(Context::Background(), d);
  cancel = c;
  return ctx;
}

// Accepts one connection and echoes what it reads with a prefix.
std::future<std::string> EchoOnce(nettrell::ServerListener& ln, size_t n) {
  // launch::async gives the task a thread of its own; a deferred one would first accept in get(),
  // after the dial that needs it. The listener is held by reference and must outlive the future.
  // An accept error comes back as text, so it shows up in a comparison of the result.
  return std::async(std::launch::async, [&ln, n] {
    auto c = ln.Accept();
    if (!c) return std::string("accept: ") + c.error().Text();
    TunnelConn conn(*c);
    std::string got = ReadN(conn, n);
    (void)conn.Write(Bytes("re:" + got));
    (void)conn.Close();
    return got;
  });
}

TEST(TransportTest, TwoDevicesReachEachOtherAndAgreeOnTheBinding) {
  std::vector<std::string> log_a;
  Device a(&log_a), b;
  EXPECT_EQ(a.t->Addr(), "");
  ASSERT_TRUE(a.t->Start());
  ASSERT_TRUE(b.t->Start());
  std::string addr = a.t->Addr();
  ASSERT_TRUE(addr.starts_with("nt"));
  auto ci = nettrell::ParseAddr(addr);
  ASSERT_TRUE(ci);
  auto ln = a.t->Listen(Context::Background());
  ASSERT_TRUE(ln) << ln.error().Text();
  EXPECT_EQ((*ln)->Addr().port, kPeerSessionPort);
  auto echo = EchoOnce(**ln, 4);
  runtime::CancelFunc cancel;
  auto conn = b.t->Dial(Deadline(10s, cancel), addr);
  cancel();
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE((*conn)->Write(Bytes("ping")));
  EXPECT_EQ(ReadN(**conn, 7), "re:ping");
  EXPECT_EQ(echo.get(), "ping");

  // Each side works out the binding on its own, a from its own address and b from the one it
  // dialled, and both must come to the same bytes.
  auto mine = a.t->Binding(a.t->Addr()), theirs = b.t->Binding(addr);
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(*mine, *theirs);
  // The layout is 15 + 32 = 47: bytes 0 to 14 come first, the last of them zero, and the 32 bytes
  // of the server's public key fill the rest.
  ASSERT_EQ(mine->size(), 47u);
  EXPECT_EQ(mine->substr(15), ci->ServerPublic.MarshalBinary());
  EXPECT_EQ((*mine)[14], '\0');
  EXPECT_NE(*b.t->Binding(b.t->Addr()), *mine);

  // The accepting side's logs show neither the address nor its key.
  std::string psk_hex = ci->PresharedKey.MarshalText().substr(4);
  for (const auto& l : log_a) {
    EXPECT_EQ(l.find(psk_hex), std::string::npos) << l;
    EXPECT_EQ(l.find(addr), std::string::npos) << l;
  }
}

TEST(TransportTest, CredentialsKeepTheAddressAcrossRestarts) {
  TestDir dir;
  Options o;
  o.ListenAddress = "127.0.0.1";
  std::string first;
  {
    auto t = Transport::NewWithOptions(dir.path(), nullptr, o);
    ASSERT_TRUE(t);
    EXPECT_EQ(ReadFile(dir / "nettrell.json").find("\"addr\""), std::string::npos);
    ASSERT_TRUE((*t)->Start());
    first = (*t)->Addr();
    EXPECT_NE(ReadFile(dir / "nettrell.json").find("\"addr\":\"" + first + "\""), std::string::npos);
    // Closed before the second transport opens: both use the same directory and the same UDP port.
    ASSERT_TRUE((*t)->Close());
  }
  auto t = Transport::NewWithOptions(dir.path(), nullptr, o);
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->Start());
  EXPECT_EQ((*t)->Addr(), first) << "same keys and the same UDP port again";
}

TEST(TransportTest, RefusalsOfStateAndAddress) {
  Device d;
  auto early = d.t->Listen(Context::Background());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "listen nettrell: transport not started or closed");
  runtime::CancelFunc cancel;
  // An empty text, one without the nt prefix, and several that have the prefix but no valid rest.
  // Each must fail in Dial and in Binding with the same kind of error.
  for (const std::string& bad : std::vector<std::string>{"", "xx", "nt!!!", "ntAAAA", "nt" + std::string(10, 'A')}) {
    auto c = d.t->Dial(Deadline(1s, cancel), bad);
    ASSERT_FALSE(c) << bad;
    EXPECT_TRUE(c.error().Is(kErrInvalidPeerAddress)) << bad << ": " << c.error().Text();
    auto bnd = d.t->Binding(bad);
    ASSERT_FALSE(bnd);
    EXPECT_TRUE(bnd.error().Is(kErrInvalidPeerAddress));
  }
  cancel();
  EXPECT_EQ(d.t->ClientCount(), 0u) << "an address that does not parse makes no client";
  ASSERT_TRUE(d.t->Close());
  auto late = d.t->Listen(Context::Background());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "listen nettrell: transport not started or closed");
  auto again = d.t->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "start nettrell: transport closed");
  Device other;
  // Started so that its address is valid: the refusal below then comes from d being closed, not
  // from the text.
  ASSERT_TRUE(other.t->Start());
  auto after = d.t->Dial(Deadline(1s, cancel), other.t->Addr());
  cancel();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "dial nettrell: transport closed") << "a closed transport makes no new clients";
  EXPECT_EQ(d.t->ClientCount(), 0u);
  auto first = other.t->Listen(Context::Background());
  ASSERT_TRUE(first);
  auto second = other.t->Listen(Context::Background());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "nettrell: Listen: tcp port 7777 already in use");
}

TEST(TransportTest, DialsShareOneClientPerAddressUntilTheLastCloses) {
  Device a, b;
  ASSERT_TRUE(a.t->Start());
  auto ln = a.t->Listen(Context::Background());
  ASSERT_TRUE(ln);
  std::string addr = a.t->Addr();
  auto accept_two = std::async(std::launch::async, [&] {
    auto x = (*ln)->Accept(), y = (*ln)->Accept();
    return x.has_value() && y.has_value();
  });
  // Two cancel functions, because the two dials store into them from different threads at the same
  // time.
  runtime::CancelFunc c1, c2;
  auto d1 = std::async(std::launch::async, [&] { return b.t->Dial(Deadline(10s, c1), addr); });
  auto d2 = std::async(std::launch::async, [&] { return b.t->Dial(Deadline(10s, c2), addr); });
  auto conn1 = d1.get(), conn2 = d2.get();
  c1(), c2();
  ASSERT_TRUE(conn1 && conn2);
  EXPECT_TRUE(accept_two.get());
  EXPECT_EQ(b.t->ClientCount(), 1u);
  EXPECT_EQ(b.t->ClientUsers(addr), 2);
  EXPECT_EQ((*conn1)->client(), (*conn2)->client());
  (void)(*conn1)->Close();
  EXPECT_EQ(b.t->ClientUsers(addr), 1);
  auto client = (*conn2)->client();
  (void)(*conn2)->Close();
  (void)(*conn2)->Close();  // only the first close releases
  EXPECT_EQ(b.t->ClientCount(), 0u);
  EXPECT_FALSE(client->Status()) << "the last connection closed its client";

  // A dial under an ended context releases its share at once.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto dead = b.t->Dial(ctx, addr);
  EXPECT_FALSE(dead);
  EXPECT_EQ(b.t->ClientCount(), 0u);
}

TEST(TransportTest, CloseClosesSharedClients) {
  Device a, b;
  ASSERT_TRUE(a.t->Start());
  auto ln = a.t->Listen(Context::Background());
  ASSERT_TRUE(ln);
  // Serves to have the dial accepted. Its result is not compared, because b closes before a byte
  // is written.
  auto echo = EchoOnce(**ln, 1);
  runtime::CancelFunc cancel;
  auto conn = b.t->Dial(Deadline(10s, cancel), a.t->Addr());
  cancel();
  ASSERT_TRUE(conn);
  auto client = (*conn)->client();
  ASSERT_TRUE(client->Status());
  ASSERT_TRUE(b.t->Close());
  EXPECT_FALSE(client->Status()) << "a closed transport leaves no client running";
  EXPECT_EQ(b.t->ClientCount(), 0u);
  (void)(*conn)->Write(Bytes("x"));
  (void)(*conn)->Close();  // releasing after the close touches nothing
  (void)echo.get();
}

TEST(TransportTest, ClassifyPeerStatusTable) {
  auto now = runtime::SystemClock().Now();
  // With sent false last_send keeps its default, which stands for a peer nothing was ever sent to.
  auto rec = [&](runtime::Duration ago, std::string ep, std::string relay, std::string peer_relay, bool active = true,
                 bool sent = true) {
    nettrell::PeerStatus s;
    s.active = active;
    if (sent) s.last_send = now - ago;
    s.cur_addr = std::move(ep);
    s.relay = std::move(relay);
    s.peer_relay = std::move(peer_relay);
    return s;
  };
  struct Case {
    const char* name;
    nettrell::PeerStatus st;
    std::string_view want;
  };
  // A usable endpoint wins over a relay named beside it, but a broken one does not fall back to
  // it: garbage with derp-1 is unknown, not derp. The ages 10 s and 31 s lie on either side of the
  // limit, and a send time ahead of now counts as unknown too.
  const Case cases[] = {
      {"direct, even with a relay named", rec(10s, "192.0.2.1:41641", "derp-1", ""), kPathDirect},
      {"IPv6 endpoint", rec(10s, "[2001:db8::1]:5", "", ""), kPathDirect},
      {"peer relay", rec(10s, "", "", "peer"), kPathPeerRelay},
      {"derp", rec(10s, "", "derp-1", ""), kPathDERP},
      {"31 s ago", rec(31s, "192.0.2.1:41641", "", ""), kPathUnknown},
      {"in the future", rec(-5s, "192.0.2.1:41641", "", ""), kPathUnknown},
      {"never sent", rec(0s, "192.0.2.1:41641", "", "", true, false), kPathUnknown},
      {"not active", rec(1s, "192.0.2.1:41641", "", "", false), kPathUnknown},
      {"endpoint that does not parse", rec(1s, "garbage", "derp-1", ""), kPathUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyPeerStatus(&c.st, now), c.want) << c.name;
  EXPECT_EQ(ClassifyPeerStatus(nullptr, now), kPathUnknown);
}

TEST(TransportTest, ARegionOnlyAddressIsDialledThroughTheRelayAndReportsDerp) {
  auto relay = nettrell::DERPServer::Start({});
  ASSERT_TRUE(relay) << relay.error().Text();
  nettrell::Server srv;
  srv.ListenAddress = "127.0.0.1";
  srv.Logf = [](const std::string&) {};
  srv.Region = (*relay)->Region(3, "home");
  // The server tells its clients its endpoints through the relay: a
  // firewall in front of it keeps them out of reach.
  srv.DropForTests = [](const sockaddr_in6&) { return true; };
  ASSERT_TRUE(srv.Start());
  // The relay is to be the only way in, so the server has to be connected to it before anything is
  // dialled.
  ASSERT_TRUE(srv.Backend()->Relay()->WaitConnected(10s));
  // The accepting side is a bare nettrell::Server, so the test itself has it listen on 7777, the
  // port a Transport dials.
  auto ln = srv.Listen(Context::Background(), "tcp", ":7777");
  ASSERT_TRUE(ln) << ln.error().Text();
  auto ci = nettrell::ParseAddr(srv.NettrellAddr());
  ASSERT_TRUE(ci);
  ci->Endpoints.clear();  // nothing direct: the relay is the only way
  std::string addr = ci->Addr();
  auto echo = EchoOnce(**ln, 5);
  Device b;
  runtime::CancelFunc cancel;
  Context ctx = Deadline(15s, cancel);
  auto conn = b.t->Dial(ctx, addr);
  cancel();
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE((*conn)->Write(Bytes("relay")));
  EXPECT_EQ(ReadN(**conn, 8), "re:relay");
  EXPECT_EQ(echo.get(), "relay");
  EXPECT_EQ(b.t->Path(**conn, true), kPathDERP);
  Context probe = Deadline(3s, cancel);
  EXPECT_EQ(b.t->ProbePath(probe, **conn, true), kPathDERP);
  cancel();
  EXPECT_GT((*relay)->Stats().forwarded, 0u);
  (void)(*conn)->Close();
}

TEST(TransportTest, PeersSharingTheirOverlayIpReadUnknownInASnapshot) {
  auto now = runtime::SystemClock().Now();
  auto peer = [&](uint8_t tail, uint8_t first) {
    nettrell::Key32 k{};
    // A first of 0x10 gives the bytes 0x10 to 0x19 and one of 0x40 gives 0x40 to 0x49, so the
    // twins share the ten bytes and the other peer does not.
    for (size_t i = 0; i < 10; ++i) k[i] = static_cast<uint8_t>(first + i);
    k[31] = tail;  // differs past the 10 bytes the overlay IP is made of
    nettrell::PeerStatus s;
    s.key = nettrell::NodePublic::FromRaw32(k);
    s.active = true;
    // Each peer on its own would read as direct, so an unknown below can come from nothing but the
    // shared IP.
    s.last_send = now - std::chrono::seconds(1);
    s.cur_addr = "192.0.2.1:41641";
    return s;
  };
  auto twin_a = peer(1, 0x10), twin_b = peer(2, 0x10), other = peer(3, 0x40);
  ASSERT_EQ(nettrell::OverlayIPOf(twin_a.key), nettrell::OverlayIPOf(twin_b.key));
  // The twins stand apart, then together in front, then together at the end, so the result cannot
  // hang on which is met first or on their being neighbours.
  for (const auto& order : {std::vector{twin_a, other, twin_b}, std::vector{twin_b, twin_a, other},
                            std::vector{other, twin_b, twin_a}}) {
    auto snap = PathsByOverlayIP(order, now);
    ASSERT_EQ(snap.size(), 2u);
    EXPECT_EQ(snap[nettrell::OverlayIPOf(twin_a.key)], kPathUnknown) << "ambiguous, in any order";
    EXPECT_EQ(snap[nettrell::OverlayIPOf(other.key)], kPathDirect);
  }
  // Three sharers catch a rule that merely flips: the third must not bring the entry back to
  // direct after the second made it unknown.
  auto three = PathsByOverlayIP({twin_a, twin_b, peer(9, 0x10)}, now);
  EXPECT_EQ(three[nettrell::OverlayIPOf(twin_a.key)], kPathUnknown) << "a third sharer keeps it unknown";
}

TEST(TransportTest, PathReportsOfLiveConnections) {
  Device a, b;
  auto before = a.t->PathSnapshot();
  ASSERT_TRUE(a.t->Start());
  ASSERT_TRUE(b.t->Start());
  auto ln = a.t->Listen(Context::Background());
  ASSERT_TRUE(ln);
  runtime::CancelFunc cancel;
  // The dial runs on its own thread while this one waits in Accept; dialled.get() then also makes
  // the stored cancel function visible here.
  auto dialled = std::async(std::launch::async, [&] { return b.t->Dial(Deadline(10s, cancel), a.t->Addr()); });
  auto acc = (*ln)->Accept();
  auto out = dialled.get();
  cancel();
  ASSERT_TRUE(acc && out);
  TunnelConn in(*acc);
  // One byte goes each way before the paths are asked for, as a peer to which nothing was sent
  // reads as unknown.
  ASSERT_TRUE((*out)->Write(Bytes("x")));
  EXPECT_EQ(ReadN(in, 1), "x");
  ASSERT_TRUE(in.Write(Bytes("y")));
  EXPECT_EQ(ReadN(**out, 1), "y");

  EXPECT_EQ(b.t->Path(**out, true), kPathDirect);
  EXPECT_EQ(a.t->Path(in, false), kPathDirect);
  auto snap = a.t->PathSnapshot();
  EXPECT_EQ(snap(in, false), kPathDirect);
  EXPECT_EQ(before(in, false), kPathUnknown) << "a snapshot from before the start knows no peer";
  EXPECT_EQ(before(**out, true), kPathDirect) << "outgoing connections are read from their clients";
  EXPECT_EQ(a.t->Path(**out, false), kPathUnknown) << "a connection of another server";
  auto [pctx, pcancel] = Context::WithTimeout(Context::Background(), 3s);
  EXPECT_EQ(b.t->ProbePath(pctx, **out, true), kPathDirect);
  EXPECT_EQ(a.t->ProbePath(pctx, in, false), kPathDirect);
  pcancel();
  EXPECT_EQ(b.t->Path(in, true), kPathUnknown) << "not a dialled connection";
  ASSERT_TRUE(a.t->Close());
  EXPECT_EQ(a.t->PathSnapshot()(in, false), kPathUnknown);
}

TEST(EphemeralTest, ListenAcceptOnAnyPortAndClose) {
  auto l = ListenEphemeral(nullptr, "127.0.0.1");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->Network(), "nettrell");
  EXPECT_EQ((*l)->String(), "nettrell");
  ASSERT_TRUE((*l)->NettrellAddr().starts_with("nt"));
  ASSERT_TRUE(nettrell::ParseAddr((*l)->NettrellAddr()));
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  runtime::CancelFunc cancel;
  auto c = DialEphemeral(Deadline(10s, cancel), (*l)->NettrellAddr(), 1, nullptr, "127.0.0.1");
  cancel();
  ASSERT_TRUE(c) << c.error().Text();
  auto in = accepted.get();
  ASSERT_TRUE(in);
  EXPECT_EQ((*in)->LocalAddr().port, 1);
  ASSERT_TRUE((*c)->Write(Bytes("file")));
  EXPECT_EQ(ReadN(**in, 4), "file");
  Device d;
  EXPECT_EQ(d.t->Path(**c, true), kPathUnknown) << "temporary connections have no shared client";
  auto [pctx, pcancel] = Context::WithTimeout(Context::Background(), 1s);
  EXPECT_EQ(d.t->ProbePath(pctx, **c, true), kPathUnknown);
  pcancel();
  (void)(*c)->Close();
  (void)(*c)->Close();

  // An Accept waiting at Close returns the closed-connection error.
  auto waiting = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  // Gives the other thread time to get into Accept, so that Close meets a waiting call.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE((*l)->Close());
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(nettrell::kErrClosedConn));
  EXPECT_TRUE((*l)->Close()) << "a second close succeeds and does nothing";
}

TEST(EphemeralTest, DialRefusesBadAddressesAtOnceAndGivesUpWithTheContext) {
  auto t0 = std::chrono::steady_clock::now();
  runtime::CancelFunc cancel;
  // The context would allow 90 s; an answer within 1 s shows that a malformed address is refused
  // without waiting.
  auto bad = DialEphemeral(Deadline(90s, cancel), "not-an-address", 1, nullptr);
  cancel();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrInvalidPeerAddress));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  auto l = ListenEphemeral(nullptr, "127.0.0.1");
  ASSERT_TRUE(l);
  std::string addr = (*l)->NettrellAddr();
  ASSERT_TRUE((*l)->Close());  // the sender is gone
  // The address is well formed but nobody answers, so the dial lasts until its deadline and
  // reports that.
  auto gone = DialEphemeral(Deadline(1200ms, cancel), addr, 1, nullptr, "127.0.0.1");
  cancel();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(runtime::kDeadlineExceeded)) << gone.error().Text();
}

}  // namespace
}  // namespace kivo::ntlnet
