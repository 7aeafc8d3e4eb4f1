#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/session/fixture_testutil_test.h"
#include "internal/session/scripted_peer_testutil_test.h"
#include "internal/session/session.h"
#include "plugin/rpc/errors.h"

namespace kivo::session::testing {
namespace {

using base::testing::WaitUntil;
using std::chrono::seconds;

std::vector<uint8_t> BindingOf(const std::string& addr) {
  std::string b = "binding:" + addr;
  return {b.begin(), b.end()};
}

wire::OJson Ping(const std::string& id) {
  wire::Ping p;
  p.id = id;
  return p.ToJson();
}

// A device with one session to a scripted peer that dialled it.
class Probing : public ::testing::Test {
 protected:
  Probing() : net(clock), dev(net, "dev", 1, clock), side(net, "loop-s") {
    EXPECT_TRUE(side.Start());
    rpc::StatePeer p;
    p.id = IdentityFor(9).DeviceID();
    p.trust_revision = rpc::U64{1};
    dev.Up({p});
    auto c = side.Dial(runtime::Context::Background(), dev.addr());
    peer = std::make_unique<ScriptedPeer>(std::move(*c), clock, IdentityFor(9), true, BindingOf(dev.addr()));
    EXPECT_TRUE(peer->Handshake(true));
    EXPECT_TRUE(WaitUntil([&] { return !dev.b.SessionOf(peer->DeviceID()).empty(); }, seconds(10)));
    EXPECT_TRUE(WaitUntil([&] { return dev.obs.Saw("session_publish", "succeeded"); }, seconds(10)));
    // The introduction loop's daily timer is the one timer of an idle session.
    EXPECT_TRUE(WaitUntil([&] { return clock.PendingTimers() == 1; }, seconds(10)));
    // The session has been quiet for a while.
    clock.Advance(seconds(10));
  }
  ~Probing() override {
    dev.engine->HoldConnected(false);
    (void)dev.b.Close(runtime::Context::Background());
  }

  // A second peer (identity 10) dials and shakes hands; its publication is
  // held inside the engine's "connected" event until the test ends.
  void HoldThePublicationOfAnotherPeer(std::unique_ptr<ScriptedPeer>& other) {
    rpc::StatePeer p9, p10;
    p9.id = id();
    p9.trust_revision = rpc::U64{1};
    p10.id = IdentityFor(10).DeviceID();
    p10.trust_revision = rpc::U64{1};
    ASSERT_TRUE(dev.Push({p9, p10}));
    dev.engine->HoldConnected(true);
    auto c = side.Dial(runtime::Context::Background(), dev.addr());
    ASSERT_TRUE(c);
    other = std::make_unique<ScriptedPeer>(std::move(*c), clock, IdentityFor(10), true, BindingOf(dev.addr()));
    ASSERT_TRUE(other->Handshake(true));
    ASSERT_TRUE(WaitUntil([&] { return dev.engine->HeldConnected() == 1; }, seconds(10)));
  }

  // Answers the device's pings until the connection ends.
  void Answer() {
    responder = std::thread([this] {
      for (;;) {
        auto f = peer->Read();
        if (!f) return;
        if (f->first == "ping") {
          wire::Pong pong;
          pong.id = wire::Ping::Parse(f->second)->id;
          if (!peer->Send(pong.ToJson())) return;
        }
      }
    });
  }
  void TearDown() override {
    (void)peer->conn().Close();
    if (responder.joinable()) responder.join();
  }
  std::string id() { return peer->DeviceID(); }
  void WaitForPing() {
    ASSERT_TRUE(WaitUntil([&] { return dev.obs.Saw("probe_ping_send", "succeeded"); }, seconds(10)));
    ASSERT_TRUE(WaitUntil([&] { return clock.PendingTimers() >= 2; }, seconds(10)));
  }

  runtime::FakeClock clock;
  LoopNet net;
  Device dev;
  LoopTransport side;
  std::unique_ptr<ScriptedPeer> peer;
  std::thread responder;
};

TEST_F(Probing, PingIdsOfOneTo64BytesAreAnsweredOthersIgnored) {
  ASSERT_TRUE(peer->Send(Ping("")));
  ASSERT_TRUE(peer->Send(Ping(std::string(65, 'a'))));
  ASSERT_TRUE(peer->Send(Ping(std::string(64, 'b'))));
  auto f = peer->Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, "pong");
  EXPECT_EQ(wire::Pong::Parse(f->second)->id, std::string(64, 'b'));
  EXPECT_EQ(dev.obs.Logs("probe_ping_receive").size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return dev.obs.Saw("probe_pong_send", "succeeded"); }, seconds(10)));
}

TEST_F(Probing, APongForNoOutstandingPingIsRejected) {
  wire::Pong pong;
  pong.id = "0123456789abcdef";
  ASSERT_TRUE(peer->Send(pong.ToJson()));
  ASSERT_TRUE(WaitUntil([&] { return dev.obs.Saw("probe_pong_receive", "rejected", "unknown"); }, seconds(10)));
  EXPECT_FALSE(dev.b.SessionOf(id()).empty());
}

TEST_F(Probing, AManualCheckMeasuresThePathAndShowsItInTheLinkView) {
  Answer();
  int changes = 0;
  dev.b.SetLinkStatusChanged([&](const std::string& p) { changes += p == id(); });
  std::vector<std::string> pongs;
  dev.b.SetPeerPongHandler([&](const std::string& p, const std::string& c) { pongs.push_back(p + "/" + c); });
  auto res = dev.b.ProbePeers(runtime::Context::Background(), {});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->size(), 1u);
  EXPECT_EQ((*res)[0].state, "connected");
  EXPECT_EQ((*res)[0].path, "direct");
  EXPECT_EQ((*res)[0].last_checked_ms, clock.NowMs());
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(pongs, std::vector<std::string>{id() + "/" + dev.b.SessionOf(id())});
  EXPECT_TRUE(dev.obs.Saw("manual_check", "succeeded", "unknown"));
  auto snap = dev.b.LinkSnapshots();
  EXPECT_EQ(snap[id()].state, "connected");
  EXPECT_EQ(snap[id()].path, "direct");
  // Ids that are not peers of the state are ignored.
  auto none = dev.b.ProbePeers(runtime::Context::Background(), {"nobody"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Probing, ASilentSessionIsClosedWithTimeoutAndShowsConnecting) {
  auto res = std::async(std::launch::async, [&] { return dev.b.ProbePeers(runtime::Context::Background(), {id()}); });
  WaitForPing();
  clock.Advance(seconds(4));
  auto r = res.get();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].state, "connecting");  // a manual check re-arms the connecting window
  EXPECT_TRUE(dev.obs.Saw("probe_pong_wait", "failed", "timeout"));
  EXPECT_TRUE(dev.obs.Saw("manual_check", "failed", "timeout"));
  ASSERT_TRUE(WaitUntil([&] { return dev.obs.Saw("session_end", "closed", "timeout"); }, seconds(10)));
}

TEST_F(Probing, ASessionThatReceivedMeanwhileIsKept) {
  auto res = std::async(std::launch::async, [&] { return dev.b.ProbePeers(runtime::Context::Background(), {id()}); });
  WaitForPing();
  clock.Advance(seconds(1));
  wire::Pong stray;
  stray.id = "not-yours";
  ASSERT_TRUE(peer->Send(stray.ToJson()));
  ASSERT_TRUE(WaitUntil([&] { return dev.obs.Saw("probe_pong_receive", "rejected"); }, seconds(10)));
  clock.Advance(seconds(3));
  auto r = res.get();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].state, "connected");
  EXPECT_TRUE(dev.obs.Saw("probe_pong_wait", "superseded", "timeout"));
  EXPECT_FALSE(dev.b.SessionOf(id()).empty());
}

TEST_F(Probing, CheckSendSessionNamesTheSessionItChecks) {
  const std::string conn = dev.b.SessionOf(id());
  auto other = dev.b.CheckSendSession(runtime::Context::Background(), id(), "0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(kNetClosed));
  // Something arrived within 5 s: no probe needed.
  wire::Pong stray;
  stray.id = "stray";
  ASSERT_TRUE(peer->Send(stray.ToJson()));
  ASSERT_TRUE(WaitUntil([&] { return dev.obs.Saw("probe_pong_receive", "rejected"); }, seconds(10)));
  EXPECT_TRUE(dev.b.CheckSendSession(runtime::Context::Background(), id(), conn));
  EXPECT_TRUE(dev.obs.Logs("probe_ping_send").empty());
  // Silent for longer, and the peer does not answer: the 1 s probe fails.
  clock.Advance(seconds(6));
  auto res = std::async(std::launch::async,
                        [&] { return dev.b.CheckSendSession(runtime::Context::Background(), id(), conn); });
  WaitForPing();
  clock.Advance(seconds(1));
  auto st = res.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(runtime::kDeadlineExceeded));
}

// Another peer's publication, held in the engine's "connected" event, does
// not make the check pass a session it has not looked at: a wrong
// connection is still closed, and a silent session is still probed.
TEST_F(Probing, CheckSendSessionLooksWhileAnotherPeerIsBeingPublished) {
  const std::string conn = dev.b.SessionOf(id());
  std::unique_ptr<ScriptedPeer> other;
  ASSERT_NO_FATAL_FAILURE(HoldThePublicationOfAnotherPeer(other));

  auto wrong = dev.b.CheckSendSession(runtime::Context::Background(), id(), "0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(kNetClosed));
  auto res = std::async(std::launch::async,
                        [&] { return dev.b.CheckSendSession(runtime::Context::Background(), id(), conn); });
  ASSERT_TRUE(WaitUntil([&] { return dev.obs.Saw("probe_ping_send", "succeeded"); }, seconds(10)));
  auto ping = peer->Read();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->first, "ping");
  clock.Advance(seconds(1));
  auto st = res.get();
  ASSERT_FALSE(st) << "a silent session passed unprobed";
  EXPECT_TRUE(st.error().Is(runtime::kDeadlineExceeded));
  EXPECT_EQ(dev.engine->HeldConnected(), 1) << "the other publication was still under way";
}

// The engine may act on "connected" at once: while the session it names
// finishes its publication, the send check and the capability queries
// answer for it, not for the table it has not reached yet.
TEST_F(Probing, TheEngineCanUseASessionFromTheMomentItIsToldItIsConnected) {
  const std::string other_id = IdentityFor(10).DeviceID();
  std::unique_ptr<ScriptedPeer> other;
  ASSERT_NO_FATAL_FAILURE(HoldThePublicationOfAnotherPeer(other));
  std::string conn;
  for (const auto& ev : dev.engine->Events())
    if (ev.state == "connected") conn = ev.connection_id;  // the held one is the last
  ASSERT_FALSE(conn.empty());
  ASSERT_TRUE(dev.b.SessionOf(other_id).empty()) << "the publication is still under way";

  EXPECT_TRUE(dev.b.SupportsOriginalImages(other_id)) << "the peer's hello offered original images";
  EXPECT_FALSE(dev.b.SupportsLargeFiles(other_id)) << "and not large files";
  EXPECT_TRUE(dev.b.CheckSendSession(runtime::Context::Background(), other_id, conn));
  auto wrong = dev.b.CheckSendSession(runtime::Context::Background(), other_id, "0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(kNetClosed));
  EXPECT_FALSE(dev.obs.Saw("probe_ping_send", "succeeded")) << "a session that has just shaken hands is not probed";

  dev.engine->HoldConnected(false);
  ASSERT_TRUE(WaitUntil([&] { return dev.b.SessionOf(other_id) == conn; }, seconds(10)));
  EXPECT_TRUE(dev.b.SupportsOriginalImages(other_id));
}

TEST_F(Probing, ANetworkChangeProbesLiveSessionsAndKeepsAKnownPath) {
  Answer();
  ASSERT_TRUE(dev.b.ProbePeers(runtime::Context::Background(), {}));  // caches "direct"
  dev.tr.path = "unknown";
  clock.Advance(seconds(1));
  rpc::StatePeer p;
  p.id = id();
  p.trust_revision = rpc::U64{1};
  ASSERT_TRUE(dev.Push({p}, true, 1));
  ASSERT_TRUE(WaitUntil([&] { return dev.obs.Logs("probe_ping_send").size() == 2; }, seconds(10)));
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto logs = dev.obs.Logs("probe_ping_send");
        return logs.size() == 2 && logs[1].Result == "succeeded";
      },
      seconds(10)));
  EXPECT_TRUE(dev.obs.Saw("network_changed", "started", "unknown"));
  // The session survived the change; a network-change check that finds
  // "unknown" keeps the path it knew.
  EXPECT_FALSE(dev.b.SessionOf(id()).empty());
  ASSERT_TRUE(WaitUntil([&] { return dev.b.LinkSnapshots()[id()].last_checked_ms == clock.NowMs(); }, seconds(10)));
  EXPECT_EQ(dev.b.LinkSnapshots()[id()].path, "direct");
  // A manual check takes what it finds, "unknown" too.
  auto manual = dev.b.ProbePeers(runtime::Context::Background(), {});
  ASSERT_TRUE(manual);
  EXPECT_EQ((*manual)[0].path, "unknown");
  EXPECT_EQ(dev.b.LinkSnapshots()[id()].path, "unknown");
}

TEST_F(Probing, TheLinkViewIsDisconnectedWhileSuspended) {
  ASSERT_TRUE(dev.Push({PeerOf(dev, "")}, false));
  for (const auto& [_, s] : dev.b.LinkSnapshots()) EXPECT_EQ(s.state, "disconnected");
  ASSERT_TRUE(dev.obs.Saw("session_end", "closed", "suspension"));
  auto r = dev.b.ProbePeers(runtime::Context::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(rpc::CodeOf(r.error()), "unavailable");
}

TEST(Latency, WholeMillisecondsAtLeastOneForAnyRoundTrip) {
  using std::chrono::microseconds;
  EXPECT_EQ(LatencyMs(microseconds(400)), 1);
  EXPECT_EQ(LatencyMs(microseconds(1900)), 1);
  EXPECT_EQ(LatencyMs(microseconds(2000)), 2);
  EXPECT_EQ(LatencyMs(microseconds(0)), 0);
  EXPECT_EQ(LatencyMs(microseconds(-5)), 0);
}

}  // namespace
}  // namespace kivo::session::testing
