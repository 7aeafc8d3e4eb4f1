/*
 * Runs a real Backend's handshake against a scripted peer over the loopback transport, and checks
 * what each side, the fake engine and the diagnostics saw. The peer either dials the device, or
 * listens while the device makes a pairing dial on another thread whose result comes back through
 * a future. Most tests bring the device up first, exchange messages by hand, then look at the
 * result, the engine's events and its count of open handshakes. Timeouts run on the fake clock and
 * pass only when a test advances it, while the waits for background work use real time.
 */
#include <gtest/gtest.h>

#include <future>

#include "internal/session/fixture_testutil_test.h"
#include "internal/session/scripted_peer_testutil_test.h"
#include "internal/session/session.h"
#include "plugin/rpc/errors.h"

namespace kivo::session::testing {
namespace {

using std::chrono::seconds;
using base::testing::WaitUntil;

// Gives the scripted peer its channel binding, made from the address that was dialled: "loop-dev"
// becomes the bytes of "binding:loop-dev". Both ends put the binding into the transcript, so a
// peer built with the other side's address would produce a proof that does not verify.
std::vector<uint8_t> BindingOf(const std::string& addr) {
  std::string b = "binding:" + addr;
  return {b.begin(), b.end()};
}

// The device under test uses identity 1 and the scripted peer identity 9. The clock and the net
// are declared before the device and the side transport that refer to them, so they are destroyed
// after them.
class Handshake : public ::testing::Test {
 protected:
  Handshake() : net(clock), dev(net, "dev", 1, clock), side(net, "loop-s") { EXPECT_TRUE(side.Start()); }

  // A scripted peer that dials the device.
  ScriptedPeer Dialler() {
    auto c = side.Dial(runtime::Context::Background(), dev.addr());
    EXPECT_TRUE(c);
    return ScriptedPeer(std::move(*c), clock, IdentityFor(9), true, BindingOf(dev.addr()));
  }
  // Starts a pairing dial from the device to the scripted side and returns
  // the scripted end of it.
  ScriptedPeer Accepted(std::future<Result<rpc::ConnectResult>>& res, std::string expected = "") {
    // Listening starts before the dial is launched, so the dial has something to reach.
    auto ln = side.Listen(runtime::Context::Background());
    EXPECT_TRUE(ln);
    listener = std::move(*ln);
    rpc::Connect c;
    c.attempt_id = "attempt-1";
    c.address = "loop-s";
    c.expected_peer_id = std::move(expected);
    // Connect returns only when the handshake is over, and the test has to play the peer's part in
    // the meantime, so it runs on its own thread. The request is captured by value because this
    // function returns while the dial is still using it.
    res = std::async(std::launch::async, [this, c] { return dev.b.Connect(runtime::Context::Background(), c); });
    auto conn = listener->Accept();
    EXPECT_TRUE(conn);
    return ScriptedPeer(std::move(*conn), clock, IdentityFor(9), false, BindingOf("loop-s"));
  }
  // Having callbacks set is what makes the device offer "device_info"; the second one discards
  // whatever a peer reports.
  void DeviceInfoOn() {
    dev.b.SetDeviceInfoCallbacks([] { return DeviceInfo{"computer", "linux"}; },
                                 [](const std::string&, const std::string&, const DeviceInfo&) {});
  }

  runtime::FakeClock clock;
  LoopNet net;
  Device dev;
  LoopTransport side;
  std::unique_ptr<Listener> listener;
};

TEST_F(Handshake, FirstFrameIsAHelloWithTheCapabilitiesInOrder) {
  DeviceInfoOn();
  dev.Up();
  auto peer = Dialler();
  auto f = peer.Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, "hello");
  // Parsed as ordered JSON because the order of the keys is part of what is checked; the typed
  // Hello would lose it.
  auto j = wire::OJson::parse(f->second);
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "v", "h", "name", "addr", "caps"}));
  EXPECT_EQ(j["v"], 1);
  EXPECT_EQ(j["name"], "dev");
  EXPECT_EQ(j["addr"], "loop-dev");
  EXPECT_EQ(j["caps"], (std::vector<std::string>{"original_images", "original_images_v2", "large_files", "clip_framed",
                                                 "clip_ack", "device_info"}));
}

TEST_F(Handshake, WithoutDeviceInfoCallbacksItIsNotOffered) {
  dev.Up();
  auto peer = Dialler();
  auto f = peer.Read();
  ASSERT_TRUE(f);
  auto h = wire::Hello::Parse(f->second);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->caps,
            (std::vector<std::string>{"original_images", "original_images_v2", "large_files", "clip_framed", "clip_ack"}));
}

TEST_F(Handshake, AllowedPeerBecomesASessionNumberedConnectedThenDisconnected) {
  dev.Up();
  auto peer = Dialler();
  ASSERT_TRUE(peer.Handshake(true));
  EXPECT_TRUE(peer.PeerSaidOk());
  // The session is published on the device's own task after the peer's handshake returns, so the
  // test waits for it before closing the connection.
  ASSERT_TRUE(WaitUntil([&] { return !dev.b.SessionOf(peer.DeviceID()).empty(); }, seconds(10)));
  EXPECT_EQ(dev.engine->OpenHandshakes(), 0u);
  ASSERT_TRUE(peer.conn().Close());
  ASSERT_TRUE(WaitUntil([&] { return dev.engine->Events().size() == 2; }, seconds(10)));
  auto ev = dev.engine->Events();
  EXPECT_EQ(ev[0].state, "connected");
  EXPECT_EQ(ev[0].sequence.v, 1u);
  EXPECT_TRUE(ev[0].remote_accepted);
  EXPECT_EQ(ev[1].state, "disconnected");
  EXPECT_EQ(ev[1].sequence.v, 2u);
  // The acceptance flag belongs to the "connected" event and is not carried over to the
  // "disconnected" one, though the peer had accepted.
  EXPECT_FALSE(ev[1].remote_accepted);
  EXPECT_EQ(ev[0].connection_id.size(), 32u);
  EXPECT_TRUE(dev.obs.Saw("identity_handshake", "succeeded"));
  EXPECT_TRUE(dev.obs.Saw("session_publish", "succeeded", "unknown"));
  EXPECT_TRUE(WaitUntil([&] { return dev.obs.Saw("session_end", "closed", "remote_close"); }, seconds(10)));
  // The only records the device's diagnostics ever see are valid ones.
  for (const auto& r : dev.obs.Logs()) EXPECT_TRUE(syncdiag::ValidConnectionLog(r)) << r.Phase << " " << r.Result;
  for (const auto& r : dev.obs.Metrics()) EXPECT_TRUE(syncdiag::Valid(r)) << r.Kind;
}

// Needs no device: one end of a bare pipe sends a proof and the other asks for a hello. The error
// text must name both types.
TEST(ReadTyped, NamesTheExpectedAndTheReceivedType) {
  runtime::FakeClock clock;
  auto [a, b] = MakePipe(clock);
  ScriptedPeer peer(std::move(a), clock, IdentityFor(9), true, BindingOf("loop-x"));
  wire::Proof p;
  p.sig = {1, 2, 3};
  ASSERT_TRUE(peer.Send(p.ToJson()));
  BodyConn body(*b, clock);
  wire::Conn w(body, body, clock);
  wire::Hello h;
  auto st = ReadTyped(w, wire::kTypeHello, h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "handshake: expected \"hello\", got \"proof\"");
}

TEST_F(Handshake, AnotherWireVersionFailsThePairingDialWithProtocolMismatch) {
  dev.Up();
  std::future<Result<rpc::ConnectResult>> res;
  auto peer = Accepted(res);
  // The peer claims wire version 2. The device still sends its own hello, and the pairing dial
  // then reports the mismatch to its caller.
  ASSERT_TRUE(peer.Send(peer.MyHello(2).ToJson()));
  ASSERT_TRUE(peer.Read());  // the device's hello: both were exchanged before the check
  auto r = res.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(rpc::CodeOf(r.error()), "protocol_mismatch");
  EXPECT_TRUE(dev.obs.Saw("identity_handshake", "failed", "protocol_mismatch"));
  EXPECT_EQ(dev.engine->OpenHandshakes(), 0u);
}

TEST_F(Handshake, ASilentPeerEndsTheHandshakeAfterFifteenSeconds) {
  dev.Up();
  std::future<Result<rpc::ConnectResult>> res;
  auto peer = Accepted(res);
  ASSERT_TRUE(peer.Read());  // the device's hello; the peer answers nothing
  // The deadline must be armed before the clock moves; if time advanced first, the fifteen seconds
  // would count from a later start and the dial would not end when expected.
  ASSERT_TRUE(WaitUntil([&] { return clock.PendingTimers() >= 2; }, seconds(10)));
  clock.Advance(seconds(14));
  // At 14 seconds the dial must still be waiting; the next second brings the total to 15 and ends
  // it.
  EXPECT_EQ(res.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(seconds(1));
  auto r = res.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(rpc::CodeOf(r.error()), "unavailable");
  EXPECT_TRUE(dev.obs.Saw("identity_handshake", "failed", "timeout"));
  // The engine's handshake record went with the connection: idle
  // connections cannot use up the handshakes the engine allows at once.
  EXPECT_EQ(dev.engine->OpenHandshakes(), 0u);
}

TEST_F(Handshake, DecisionsAndVerdictsWithoutASession) {
  // The engine's decision and the peer's verdict go in; the awaiting flag and the logged result
  // are expected out. In the table awaiting is true exactly where the peer does not say ok,
  // whatever the local decision.
  struct Case {
    const char* name;
    std::string local;
    bool peer_ok;
    bool awaiting;
    const char* result;
  };
  const std::vector<Case> cases = {
      {"local pending, peer ok", "pending", true, false, "pending"},
      {"local pending, peer pending", "pending", false, true, "pending"},
      {"local reject", "reject", true, false, "rejected"},
      {"allowed, peer not ok", "allow", false, true, "pending"},
  };
  dev.Up();
  for (const auto& c : cases) {
    dev.engine->Decide(IdentityFor(9).DeviceID(), c.local);
    std::future<Result<rpc::ConnectResult>> res;
    auto peer = Accepted(res);
    ASSERT_TRUE(peer.Handshake(c.peer_ok)) << c.name;
    // The device's verdict reflects its own engine's decision alone, so it says ok in the last
    // case even though the peer does not.
    EXPECT_EQ(peer.PeerSaidOk(), c.local == "allow") << c.name;
    auto r = res.get();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->peer_id, IdentityFor(9).DeviceID()) << c.name;
    EXPECT_EQ(r->awaiting_remote_approval, c.awaiting) << c.name;
    EXPECT_TRUE(dev.b.SessionOf(IdentityFor(9).DeviceID()).empty()) << c.name;
    EXPECT_TRUE(dev.obs.Saw("identity_handshake", c.result)) << c.name;
    EXPECT_EQ(dev.engine->OpenHandshakes(), 0u) << c.name;
    // Drops this round's listener so the next round can listen on the same address afresh.
    listener.reset();
  }
  // The allowed session that the peer refused was reported and ended at once.
  auto ev = dev.engine->Events();
  // Only the last case was allowed locally, so it alone produces an event. Its number is 1 because
  // no "connected" came before it.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].state, "disconnected");
  EXPECT_EQ(ev[0].sequence.v, 1u);
}

TEST_F(Handshake, AFailedReadDoesNotWaitForAStalledWrite) {
  dev.Up();
  dev.tr.conn_faults->stall = true;  // the device's own messages never leave
  std::future<Result<rpc::ConnectResult>> res;
  auto peer = Accepted(res);
  wire::Proof p;
  p.sig = {1};
  ASSERT_TRUE(peer.Send(p.ToJson()));  // a proof where the hello belongs
  // No time passes on the clock: the handshake ends on the read's failure.
  ASSERT_EQ(res.wait_for(seconds(20)), std::future_status::ready);
  auto r = res.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(rpc::CodeOf(r.error()), "unavailable");
  EXPECT_EQ(dev.engine->OpenHandshakes(), 0u);
}

TEST_F(Handshake, APairingDialToItselfIsRefusedBeforeDialling) {
  dev.Up();
  rpc::Connect c;
  c.address = dev.addr();
  auto r = dev.b.Connect(runtime::Context::Background(), c);
  ASSERT_FALSE(r);
  EXPECT_EQ(rpc::CodeOf(r.error()), "invalid_argument");
  // The refusal comes from comparing addresses, before the transport is asked for a connection.
  EXPECT_EQ(dev.tr.dials.load(), 0);
}

// The engine learns a peer's address from every session, whichever side
// dialled: an accepted peer's own claim (the engine keeps it once the peer
// proved itself over the connection), a dialled peer's dialled address.
TEST_F(Handshake, PeerAddressesReachTheEngineFromBothDirections) {
  dev.Up();
  auto claim = Dialler();
  ASSERT_TRUE(claim.Handshake(true, claim.MyHello(1, {}, "loop-s")));
  // Too long, or this device's own address: not an address to dial back.
  auto longer = Dialler();
  // The prefix makes this claim five characters longer than kMaxPeerAddr.
  ASSERT_TRUE(longer.Handshake(true, longer.MyHello(1, {}, "loop-" + std::string(kMaxPeerAddr, 'x'))));
  auto mine = Dialler();
  ASSERT_TRUE(mine.Handshake(true, mine.MyHello(1, {}, dev.addr())));
  // A dialled peer is checked with the address that was dialled.
  std::future<Result<rpc::ConnectResult>> res;
  auto dialled = Accepted(res);
  // The peer claims "loop-elsewhere" but was dialled at "loop-s", and the check below must carry
  // the dialled address.
  ASSERT_TRUE(dialled.Handshake(true, dialled.MyHello(1, {}, "loop-elsewhere")));
  ASSERT_TRUE(res.get());
  auto checks = dev.engine->Checks();
  // The four handshakes run one after another, so the checks are in the order of the dials above.
  // An unusable claim arrives as an empty address and does not fail the handshake.
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0].hello.address, "loop-s");
  EXPECT_EQ(checks[0].direction, "incoming");
  EXPECT_EQ(checks[0].attempt_id, std::nullopt);
  EXPECT_EQ(checks[1].hello.address, "");
  EXPECT_EQ(checks[2].hello.address, "");
  EXPECT_EQ(checks[3].hello.address, "loop-s");
  EXPECT_EQ(checks[3].direction, "outgoing");
  EXPECT_EQ(checks[3].attempt_id, "attempt-1");
  EXPECT_EQ(checks[3].hello.name, "scripted");
}

TEST_F(Handshake, AnUnexpectedPeerIsAnIdentityMismatch) {
  dev.Up();
  std::future<Result<rpc::ConnectResult>> res;
  // The caller expects identity 8 while the peer proves itself as 9. The proof is valid and the
  // engine allows it by default, so the mismatch with the expected id is what stops the session.
  auto peer = Accepted(res, IdentityFor(8).DeviceID());
  ASSERT_TRUE(peer.Handshake(true));
  auto r = res.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(rpc::CodeOf(r.error()), "identity_mismatch");
  EXPECT_TRUE(dev.b.SessionOf(peer.DeviceID()).empty());
  auto ev = dev.engine->Events();
  // The allowed peer is reported as "disconnected" without ever having been "connected".
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].state, "disconnected");
}

}  // namespace
}  // namespace kivo::session::testing
