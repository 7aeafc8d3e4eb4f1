#include "internal/landirect/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/base/base_testutil_test.h"
#include "internal/landirect/errors.h"

namespace kivo::landirect {
namespace {

using namespace std::chrono_literals;
using runtime::Context;

constexpr char kTransfer[] = "0123456789abcdef0123456789ABCDEF";

std::string Token(uint8_t seed) {
  Secret s;
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<uint8_t>(seed + i);
  return EncodeLANSecret(s);
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

EndpointOptions Loopback(runtime::Clock& clock, int listeners = 1) {
  EndpointOptions o;
  o.clock = &clock;
  o.prefixes = [listeners] {
    std::vector<Prefix> v;
    for (int i = 1; i <= listeners; i++) v.push_back(*Prefix::ForTest("127.0.0." + std::to_string(i) + "/8"));
    return v;
  };
  return o;
}

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// A dialled TLS connection to a loopback port, handshake done, as a peer
// with certificate `cert` that expects the endpoint's pin.
std::shared_ptr<TLSConn> RawDial(int port, const PinnedTLS& tls) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<TLSConn> c = TLSConn::Make(fd, tls);
  if (c == nullptr || !c->Handshake()) return nullptr;
  return c;
}

// True once the peer has closed the connection.
bool SeesClose(TLSConn& c) {
  uint8_t b;
  return c.ReadSome(std::span(&b, 1)) == 0;
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(EndpointTest, ReverseBindingLayoutAndForm) {
  auto b = MakeReverseBinding(kTransfer, Token(1));
  ASSERT_TRUE(b);
  EXPECT_EQ(std::string(b->begin(), b->begin() + 8), "KIVOLAN1");
  EXPECT_EQ((*b)[8], 0x01);
  EXPECT_EQ((*b)[23], 0xEF);
  auto tok = DecodeLANSecret(Token(1));
  EXPECT_TRUE(std::equal(tok->begin(), tok->end(), b->begin() + 24));
  EXPECT_FALSE(MakeReverseBinding(std::string(kTransfer).substr(0, 31), Token(1)));
  EXPECT_FALSE(MakeReverseBinding(std::string(kTransfer) + "0", Token(1)));
  EXPECT_FALSE(MakeReverseBinding("0123456789abcdef0123456789abcdeg", Token(1)));
  EXPECT_FALSE(MakeReverseBinding(kTransfer, Token(1) + "A"));
  EXPECT_FALSE(MakeReverseBinding(kTransfer, ""));
}

TEST_F(EndpointTest, ListenersAddressesAndRoutes) {
  runtime::FakeClock clock;
  auto none = Endpoint::New({.prefixes = [] { return std::vector<Prefix>{}; }, .clock = &clock});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrEndpointUnavailable));

  auto seven = Endpoint::New(Loopback(clock, 7));
  ASSERT_TRUE(seven);
  auto addrs = (*seven)->Addrs();
  ASSERT_EQ(addrs.size(), 6u);
  EXPECT_TRUE(addrs[5].starts_with("127.0.0.6:"));
  EXPECT_EQ((*seven)->Fingerprint().size(), 43u);

  auto one = std::move(*Endpoint::New(Loopback(clock)));
  std::vector<std::string> peer;
  for (int i = 0; i < 20; i++) peer.push_back("127.0.1." + std::to_string(i) + ":" + std::to_string(4000 + i));
  peer[0] = "10.0.0.1:4000";       // outside every prefix
  peer[2] = peer[1];               // the same address twice
  peer[3] = "127.0.1.1:0";         // no port
  peer[4] = "[::1]:4000";          // another family
  peer[5] = "127.0.1.5";           // no port at all
  auto routes = one->Routes(peer);
  ASSERT_EQ(routes.size(), 6u);
  EXPECT_EQ(routes[0].remote_ip, "127.0.1.1");
  EXPECT_EQ(routes[1].remote_ip, "127.0.1.6");
  EXPECT_EQ(routes[5].remote_ip, "127.0.1.10");
  for (const auto& r : routes) EXPECT_EQ(r.local.AddrText(), "127.0.0.1");
  // Only the first 16 addresses are looked at.
  std::vector<std::string> late(16, "10.0.0.1:1");
  late.push_back("127.0.1.1:4000");
  EXPECT_TRUE(one->Routes(late).empty());
  one->Close();
  one->Close();
}

// The two sides of a forward bundle on loopback: the dialler writes what an
// HTTP/2 client starts with, the acceptor checks it; the four pairs are
// connected end to end.
TEST_F(EndpointTest, ForwardAndReverseBundles) {
  runtime::FakeClock clock;
  auto sender = std::move(*Endpoint::New(Loopback(clock)));
  auto receiver = std::move(*Endpoint::New(Loopback(clock)));
  auto bg = Context::BackgroundWithClock(clock);

  auto accepted = std::async(std::launch::async, [&] {
    return sender->AcceptForward(bg, receiver->Fingerprint(), kTransfer, Token(1));
  });
  auto dialled = receiver->DialForward(bg, sender->Addrs(), sender->Fingerprint());
  ASSERT_TRUE(dialled) << dialled.error().Text();
  ASSERT_EQ(dialled->conns.size(), 4u);
  for (auto& c : dialled->conns) ASSERT_TRUE(c->WriteAll(Bytes(kH2Preface)));
  auto served = accepted.get();
  ASSERT_TRUE(served) << served.error().Text();
  ASSERT_EQ(served->conns.size(), 4u);
  for (auto& c : served->conns) ASSERT_TRUE(c->WriteAll(Bytes("k")));
  for (auto& c : dialled->conns) {
    uint8_t b = 0;
    ASSERT_TRUE(c->ReadFull(std::span(&b, 1)));
    EXPECT_EQ(b, 'k');
  }

  // Reverse: the sender dials and opens each connection with the binding.
  auto rev = std::async(std::launch::async, [&] {
    return receiver->AcceptReverse(bg, sender->Fingerprint(), kTransfer, Token(1));
  });
  auto rdial = sender->DialReverse(bg, receiver->Addrs(), receiver->Fingerprint(), kTransfer, Token(1));
  ASSERT_TRUE(rdial) << rdial.error().Text();
  auto raccepted = rev.get();
  ASSERT_TRUE(raccepted) << raccepted.error().Text();
  EXPECT_EQ(raccepted->conns.size(), 4u);

  // Closing an endpoint shuts the bundles it handed out.
  receiver->Close();
  for (auto& c : dialled->conns) EXPECT_TRUE(c->Broken());
  for (auto& c : served->conns) EXPECT_TRUE(SeesClose(*c));
}

TEST_F(EndpointTest, ReverseBindingOfAnotherTransferOrTokenIsRefused) {
  struct Case {
    const char* name;
    std::string transfer;
    std::string token;
  };
  const Case cases[] = {
      {"other transfer", "ffffffffffffffffffffffffffffffff", Token(1)},
      {"other token", kTransfer, Token(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::FakeClock clock;
    auto sender = std::move(*Endpoint::New(Loopback(clock)));
    auto receiver = std::move(*Endpoint::New(Loopback(clock)));
    auto bg = Context::BackgroundWithClock(clock);
    auto rev = std::async(std::launch::async, [&] {
      return receiver->AcceptReverse(bg, sender->Fingerprint(), kTransfer, Token(1));
    });
    auto rdial = sender->DialReverse(bg, receiver->Addrs(), receiver->Fingerprint(), c.transfer, c.token);
    ASSERT_TRUE(rdial);
    for (auto& conn : rdial->conns) EXPECT_TRUE(SeesClose(*conn));  // refused one by one
    clock.Advance(kDialLimit);
    auto r = rev.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrConnectionUnavailable));
  }
}

// Connections that fail authentication are closed without ending the accept:
// one that stays silent past 1.5 s, one with other first bytes, an eleventh
// while ten are in authentication; then four good ones complete the bundle.
TEST_F(EndpointTest, AcceptClosesFailedConnectionsAndKeepsWaiting) {
  runtime::FakeClock clock;
  auto ep = std::move(*Endpoint::New(Loopback(clock)));
  auto peer_cert = *MakeEphemeralCert(clock.Now());
  auto tls = PinnedTLS::Make(peer_cert, ep->Fingerprint(), false, clock);
  int port = PortOf(ep->Addrs()[0]);
  auto [bg_ctx, bg_cancel] = Context::WithCancel(Context::BackgroundWithClock(clock));
  const Context bg = bg_ctx;
  runtime::CancelFunc cancel = bg_cancel;
  auto accepted = std::async(std::launch::async, [&] { return ep->AcceptFour(bg, peer_cert->pin(), Bytes(kH2Preface)); });
  // A failed assertion ends the accept too, instead of leaving the future
  // to wait for it for ever.
  struct EndAccept {
    runtime::CancelFunc& cancel;
    ~EndAccept() { cancel(); }
  } end_accept{cancel};

  auto wrong = RawDial(port, *tls);
  ASSERT_TRUE(wrong);
  ASSERT_TRUE(wrong->WriteAll(Bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_TRUE(SeesClose(*wrong));

  std::vector<std::shared_ptr<TLSConn>> silent;
  for (size_t i = 0; i < kAuthSlots; i++) {
    silent.push_back(RawDial(port, *tls));
    ASSERT_TRUE(silent.back());
  }
  ASSERT_TRUE(base::testing::WaitUntil([&] { return clock.PendingTimers() == kAuthSlots; }, 10s));
  // The eleventh is closed at once: its handshake never completes.
  EXPECT_EQ(RawDial(port, *tls), nullptr);
  clock.Advance(kAuthLimit - 1ms);
  EXPECT_EQ(clock.PendingTimers(), kAuthSlots);
  clock.Advance(1ms);
  for (auto& s : silent) EXPECT_TRUE(SeesClose(*s));

  // A silent one's slot comes free when its authentication has ended, a
  // moment after its close is seen: a dial before then is closed at once,
  // as the eleventh was, and is dialed again.
  std::vector<std::shared_ptr<TLSConn>> good;
  for (size_t i = 0; i < kBundleSize; i++) {
    std::shared_ptr<TLSConn> conn;
    ASSERT_TRUE(base::testing::WaitUntil([&] { return (conn = RawDial(port, *tls)) != nullptr; }, 10s));
    good.push_back(conn);
    ASSERT_TRUE(good.back()->WriteAll(Bytes(kH2Preface)));
  }
  auto r = accepted.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->conns.size(), 4u);
}

// A forward accept that nobody dials ends at its limit with the
// connection error, instead of holding the endpoint for the whole transfer.
TEST_F(EndpointTest, ForwardAcceptEndsAtItsLimit) {
  runtime::FakeClock clock;
  auto ep = std::move(*Endpoint::New(Loopback(clock)));
  auto peer = *MakeEphemeralCert(clock.Now());
  auto [ctx, cancel] = Context::WithCancel(Context::BackgroundWithClock(clock));
  auto accepted = std::async(std::launch::async, [&] { return ep->AcceptForward(ctx, peer->pin(), kTransfer, Token(1)); });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return clock.PendingTimers() >= 1; }, 10s));
  clock.Advance(kForwardAcceptLimit);
  bool ended = accepted.wait_for(10s) == std::future_status::ready;
  cancel();  // ends a limitless accept, so the test fails rather than hangs
  EXPECT_TRUE(ended) << "the forward accept is still waiting after its limit";
  auto r = accepted.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrConnectionUnavailable));
}

TEST_F(EndpointTest, BundleOperationsRefuseBadArgumentsBeforeAnyTraffic) {
  runtime::FakeClock clock;
  auto ep = std::move(*Endpoint::New(Loopback(clock)));
  auto bg = Context::BackgroundWithClock(clock);
  auto peer = *MakeEphemeralCert(clock.Now());
  struct Case {
    const char* name;
    std::function<Result<Bundle>()> op;
  };
  const Case cases[] = {
      {"dial with a 42-character pin", [&] { return ep->DialFour(bg, ep->Addrs(), peer->pin().substr(0, 42)); }},
      {"dial with no route", [&] { return ep->DialFour(bg, {"10.9.9.9:80"}, peer->pin()); }},
      {"serve with a 31-character transfer",
       [&] { return ep->AcceptForward(bg, peer->pin(), std::string(kTransfer).substr(1), Token(1)); }},
      {"serve with a bad token", [&] { return ep->AcceptForward(bg, peer->pin(), kTransfer, "token"); }},
      {"reverse dial with a bad token",
       [&] { return ep->DialReverse(bg, ep->Addrs(), peer->pin(), kTransfer, Token(1).substr(1)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.op();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrConnectionUnavailable));
  }
}

TEST_F(EndpointTest, CloseEndsARunningAccept) {
  runtime::FakeClock clock;
  auto ep = std::move(*Endpoint::New(Loopback(clock)));
  auto peer = *MakeEphemeralCert(clock.Now());
  auto bg = Context::BackgroundWithClock(clock);
  auto accepted = std::async(std::launch::async, [&] { return ep->AcceptForward(bg, peer->pin(), kTransfer, Token(1)); });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return clock.PendingTimers() >= 1; }, 10s));
  ep->Close();
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(accepted.get().error().Is(kErrConnectionUnavailable));
}

}  // namespace
}  // namespace kivo::landirect
