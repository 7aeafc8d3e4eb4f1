/*
 * Drives one device's backend against a scripted peer over a loop network and checks the
 * observations it reports. The fixture trusts identity 9 before a test runs, and Connect dials and
 * handshakes as that peer. Records reach the tests in two ways: Collect hands back samples for the
 * epoch it is given, while the device's observer keeps the log lines and metrics. The fake clock
 * moves only when a test advances it, so the durations can be compared exactly.
 */
#include <gtest/gtest.h>

#include "internal/session/fixture_testutil_test.h"
#include "internal/session/scripted_peer_testutil_test.h"

namespace kivo::session::testing {
namespace {

using base::testing::WaitUntil;
using std::chrono::seconds;

// Raw bytes of the prefixed address, so "dev" gives the 11 bytes of "binding:dev".
std::vector<uint8_t> BindingOf(const std::string& addr) {
  std::string b = "binding:" + addr;
  return {b.begin(), b.end()};
}

class Observations : public ::testing::Test {
 protected:
  Observations() : net(clock), dev(net, "dev", 1, clock), side(net, "loop-s") {
    EXPECT_TRUE(side.Start());
    rpc::StatePeer p;
    p.id = IdentityFor(9).DeviceID();
    p.trust_revision = rpc::U64{1};
    dev.Up({p});
  }
  // Waits for the backend to publish the session, because the peer's side of the handshake can
  // finish first. The ASSERTs here return from this helper only; the calling test runs on.
  void Connect() {
    auto c = side.Dial(runtime::Context::Background(), dev.addr());
    peer = std::make_unique<ScriptedPeer>(std::move(*c), clock, IdentityFor(9), true, BindingOf(dev.addr()));
    ASSERT_TRUE(peer->Handshake(true));
    ASSERT_TRUE(WaitUntil([&] { return !dev.b.SessionOf(peer->DeviceID()).empty(); }, seconds(10)));
  }
  // Keeps the record order. Transitions come out as "from>to", and records of other kinds as their
  // path.
  std::vector<std::string> Kinds(const std::vector<syncdiag::Record>& rs, std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& r : rs) {
      if (r.Kind == kind) out.push_back(kind == "transition" ? r.From + ">" + r.To : r.Path);
    }
    return out;
  }
  ~Observations() override {
    if (peer) (void)peer->conn().Close();
    (void)dev.b.Close(runtime::Context::Background());
  }
  // Declared first because net and dev take the clock in their constructors, and members are built
  // in declaration order.
  runtime::FakeClock clock;
  LoopNet net;
  Device dev;
  LoopTransport side;
  std::unique_ptr<ScriptedPeer> peer;
};

TEST_F(Observations, PathSamplesReportTransitionsAndOneUpgrade) {
  Connect();
  std::vector<syncdiag::Record> all;
  // Samples fall at 10, 20, 30, 40 and 50 seconds. The first derp is at 10 and the first direct at
  // 30, hence one upgrade of 20 seconds; the second move to direct is a transition but no further
  // upgrade.
  for (const char* path : {"derp", "derp", "direct", "derp", "direct"}) {
    dev.tr.path = path;
    clock.Advance(seconds(10));
    auto [rs, more] = dev.b.Collect(1);
    EXPECT_TRUE(more);
    all.insert(all.end(), rs.begin(), rs.end());
  }
  for (const auto& r : all) EXPECT_TRUE(syncdiag::Valid(r)) << r.Kind;
  EXPECT_EQ(Kinds(all, "path"), (std::vector<std::string>{"derp", "derp", "direct", "derp", "direct"}));
  EXPECT_EQ(Kinds(all, "transition"), (std::vector<std::string>{"derp>direct", "direct>derp", "derp>direct"}));
  std::vector<runtime::Duration> upgrades;
  for (const auto& r : all) {
    if (r.Kind == "upgrade") upgrades.push_back(r.Duration);
  }
  EXPECT_EQ(upgrades, std::vector<runtime::Duration>{seconds(20)});  // first derp sample to the first direct one
}

TEST_F(Observations, AnUnknownSampleBreaksTheChain) {
  Connect();
  std::vector<syncdiag::Record> all;
  // The unknown sample sits between direct and derp, so the two are never neighbours and no
  // "direct>derp" may be reported.
  for (const char* path : {"direct", "unknown", "derp"}) {
    dev.tr.path = path;
    auto [rs, more] = dev.b.Collect(1);
    all.insert(all.end(), rs.begin(), rs.end());
  }
  EXPECT_TRUE(Kinds(all, "transition").empty());
  EXPECT_TRUE(Kinds(all, "upgrade").empty());
}

TEST_F(Observations, ANewEpochStartsWithZeroExposureAndEpochZeroClearsEverything) {
  Connect();
  clock.Advance(seconds(5));
  auto [first, m1] = dev.b.Collect(7);
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0].Kind, "exposure");
  EXPECT_EQ(first[0].Duration, runtime::Duration(0));
  EXPECT_EQ(first[1].Kind, "path");
  // Exposure counts from the previous Collect of the same epoch, so the second call reports these
  // 3 seconds and not the time since the session began.
  clock.Advance(seconds(3));
  auto [second, m2] = dev.b.Collect(7);
  EXPECT_EQ(second[0].Duration, seconds(3));
  auto [none, more] = dev.b.Collect(0);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(more);
}

TEST_F(Observations, AnUnexpectedEndOpensARecoveryThatTheNextSessionCloses) {
  Connect();
  ASSERT_TRUE(peer->conn().Close());  // the peer went away: "remote_close"
  ASSERT_TRUE(WaitUntil([&] { return dev.obs.Saw("session_end", "closed", "remote_close"); }, seconds(10)));
  ASSERT_TRUE(WaitUntil([&] { return dev.b.SessionOf(IdentityFor(9).DeviceID()).empty(); }, seconds(10)));
  // The session's record follows its end's log line.
  ASSERT_TRUE(WaitUntil([&] { return !dev.obs.Metrics("session").empty(); }, seconds(10)));
  auto session = dev.obs.Metrics("session");
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(session[0].Reason, "remote_close");
  EXPECT_FALSE(session[0].Expected);
  clock.Advance(seconds(4));
  auto [rs, more] = dev.b.Collect(1);
  EXPECT_TRUE(more);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Kind, "pending");
  EXPECT_EQ(rs[0].Duration, seconds(4));
  // The recovery runs from the end of the session, not from the last Collect: 4 seconds were
  // pending above, and 2 more make the 6 expected below.
  clock.Advance(seconds(2));
  Connect();
  // The recovery is recorded right after the session is published.
  ASSERT_TRUE(WaitUntil([&] { return !dev.obs.Metrics("recovery").empty(); }, seconds(10)));
  auto rec = dev.obs.Metrics("recovery");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Result, "recovered");
  EXPECT_EQ(rec[0].Duration, seconds(6));
}

TEST_F(Observations, AnExpectedEndOpensNoRecovery) {
  Connect();
  ASSERT_TRUE(dev.Push({PeerOf(dev, "")}, false));  // suspended
  // Read without waiting: the session's record is expected to be there by the time the push
  // returns.
  auto session = dev.obs.Metrics("session");
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(session[0].Reason, "suspension");
  EXPECT_TRUE(session[0].Expected);
  auto [rs, more] = dev.b.Collect(1);
  EXPECT_TRUE(rs.empty());
  EXPECT_FALSE(more);
}

TEST_F(Observations, TwoActivePushesStartOneTransportAndOneListener) {
  ASSERT_TRUE(dev.Push({}));
  ASSERT_TRUE(dev.Push({}));
  EXPECT_EQ(dev.tr.starts.load(), 1);
  EXPECT_EQ(dev.obs.Logs("listener_start").size(), 1u);
  EXPECT_EQ(dev.obs.Logs("network_start").size(), 2u);  // started, then succeeded
}

}  // namespace
}  // namespace kivo::session::testing
