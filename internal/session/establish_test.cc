#include <gtest/gtest.h>

#include "internal/session/fixture_testutil_test.h"
#include "internal/session/scripted_peer_testutil_test.h"

namespace kivo::session::testing {
namespace {

using base::testing::WaitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<uint8_t> BindingOf(const std::string& addr) {
  std::string b = "binding:" + addr;
  return {b.begin(), b.end()};
}

// Both sides dial each other at once: they end up holding one and the same
// connection (dialled by one of them: the smaller dialler's when the two
// handshakes cross, else the one that was published first, since a dial
// that finds a session published meanwhile is declined).
TEST(Establish, SimultaneousDialsKeepOneConnectionOnBothSides) {
  runtime::FakeClock clock;
  LoopNet net(clock);
  Device a(net, "a", 1, clock), b(net, "b", 2, clock);
  a.Up();
  b.Up();
  ASSERT_NO_FATAL_FAILURE(DialBoth(a, b));
  auto settled = [&] {
    return !a.b.SessionOf(b.id()).empty() && !b.b.SessionOf(a.id()).empty() &&
           a.b.SessionOutgoing(b.id()) != b.b.SessionOutgoing(a.id());
  };
  ASSERT_TRUE(WaitUntil(settled, seconds(20)));
  // Both connections are over once each side has ended its two handshakes
  // (its own dial's and the other's) and every one that succeeded has met
  // its publication. Before that, a session both sides already hold can
  // still give way to the crossing one (the smaller dialler's), so "settled"
  // may be false for a moment; after it, the losing connection never
  // replaces the survivor.
  auto done = [](Device& d) {
    int ended = 0, succeeded = 0;
    for (const auto& r : d.obs.Logs("identity_handshake")) {
      ended += r.Result != "started";
      succeeded += r.Result == "succeeded";
    }
    return ended >= 2 && static_cast<int>(d.obs.Logs("session_publish").size()) >= succeeded;
  };
  ASSERT_TRUE(WaitUntil([&] { return done(a) && done(b); }, seconds(20)));
  ASSERT_TRUE(WaitUntil(settled, seconds(20)));
  EXPECT_NEVER(!settled(), milliseconds(200));
  for (Device* d : {&a, &b}) {
    for (const auto& r : d->obs.Logs("session_publish")) {
      EXPECT_TRUE(r.Result == "succeeded" || r.Result == "superseded") << r.Result;
    }
  }
  EXPECT_EQ(a.b.LinkSnapshots()[b.id()].state, "connected");
}

// A peer listed without an address (it only ever connected to this side)
// is never dialled, yet its incoming session is kept through later pushes
// and shows in the link view.
TEST(Establish, APeerWithoutAnAddressKeepsItsIncomingSessionAndShowsItsLink) {
  runtime::FakeClock clock;
  LoopNet net(clock);
  Device a(net, "a", 1, clock), b(net, "b", 2, clock);
  a.Up({PeerOf(b, "")});
  b.Up();
  ASSERT_TRUE(b.Push({PeerOf(a, a.addr())}));
  ASSERT_TRUE(WaitUntil([&] { return !a.b.SessionOf(b.id()).empty() && !b.b.SessionOf(a.id()).empty(); },
                        seconds(20)));
  const std::string session = a.b.SessionOf(b.id());
  ASSERT_TRUE(a.Push({PeerOf(b, "")}, true, 1));
  EXPECT_EQ(a.b.SessionOf(b.id()), session);
  EXPECT_EQ(a.tr.dials, 0);
  EXPECT_FALSE(a.b.SessionOutgoing(b.id()));
  EXPECT_EQ(a.b.LinkSnapshots()[b.id()].state, "connected");
}

class Publication : public ::testing::Test {
 protected:
  Publication() : net(clock), dev(net, "dev", 1, clock), side(net, "loop-s") {
    EXPECT_TRUE(side.Start());
    dev.Up();
  }
  std::unique_ptr<ScriptedPeer> Dial(uint64_t generation) {
    auto c = side.Dial(runtime::Context::Background(), dev.addr());
    EXPECT_TRUE(c);
    return std::make_unique<ScriptedPeer>(std::move(*c), clock, IdentityFor(9), true, BindingOf(dev.addr()),
                                          generation);
  }
  std::string peer_id = IdentityFor(9).DeviceID();
  runtime::FakeClock clock;
  LoopNet net;
  Device dev;
  LoopTransport side;
};

TEST_F(Publication, ARestartedPeerReplacesItsSessionAtOnce) {
  auto first = Dial(1);
  ASSERT_TRUE(first->Handshake());
  ASSERT_TRUE(WaitUntil([&] { return !dev.b.SessionOf(peer_id).empty(); }, seconds(10)));
  const std::string old = dev.b.SessionOf(peer_id);
  auto second = Dial(2);
  ASSERT_TRUE(second->Handshake());
  ASSERT_TRUE(WaitUntil([&] { return dev.b.SessionOf(peer_id) != old && !dev.b.SessionOf(peer_id).empty(); },
                        seconds(10)));
  ASSERT_TRUE(WaitUntil([&] { return dev.obs.Saw("session_end", "closed", "state_replacement"); }, seconds(10)));
  EXPECT_TRUE(dev.obs.Logs("probe_ping_send").empty());  // no probe was needed
}

TEST_F(Publication, AConnectionFromAnOlderGenerationIsRefused) {
  auto first = Dial(5);
  ASSERT_TRUE(first->Handshake());
  ASSERT_TRUE(WaitUntil([&] { return !dev.b.SessionOf(peer_id).empty(); }, seconds(10)));
  const std::string kept = dev.b.SessionOf(peer_id);
  auto stale = Dial(4);
  ASSERT_TRUE(stale->Handshake());
  ASSERT_TRUE(WaitUntil([&] { return dev.obs.Saw("session_publish", "superseded", "state_replacement"); },
                        seconds(10)));
  EXPECT_EQ(dev.b.SessionOf(peer_id), kept);
}

TEST_F(Publication, ASecondConnectionWaitsForAProbeOfTheDeadSessionThenReplacesIt) {
  auto first = Dial(3);
  ASSERT_TRUE(first->Handshake());
  ASSERT_TRUE(WaitUntil([&] { return !dev.b.SessionOf(peer_id).empty(); }, seconds(10)));
  const std::string old = dev.b.SessionOf(peer_id);
  clock.Advance(seconds(10));  // the old session has been silent since
  auto second = Dial(3);
  ASSERT_TRUE(second->Handshake());
  // The old session is probed; its peer never answers.
  ASSERT_TRUE(WaitUntil([&] { return dev.obs.Saw("probe_ping_send", "succeeded"); }, seconds(10)));
  ASSERT_TRUE(WaitUntil([&] { return clock.PendingTimers() >= 2; }, seconds(10)));
  clock.Advance(seconds(4));
  ASSERT_TRUE(WaitUntil([&] { return dev.b.SessionOf(peer_id) != old && !dev.b.SessionOf(peer_id).empty(); },
                        seconds(10)));
  EXPECT_TRUE(dev.obs.Saw("session_end", "closed", "timeout"));
}

TEST_F(Publication, AnEngineRefusingConnectedLeavesNoSessionAndNoDisconnected) {
  dev.engine->FailEvents(true);
  auto peer = Dial(1);
  ASSERT_TRUE(peer->Handshake());
  ASSERT_TRUE(WaitUntil([&] { return dev.obs.Saw("session_publish", "failed", "permission_rejection"); },
                        seconds(10)));
  EXPECT_TRUE(dev.b.SessionOf(peer_id).empty());
  auto ev = dev.engine->Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].state, "connected");
}

// ---- dialing ----

class Dialing : public ::testing::Test {
 protected:
  Dialing() : net(clock), dev(net, "dev", 1, clock), gone(net, "gone", 2, clock) {}
  // Waits until the dial loop sleeps after `n` dials.
  void Sleeping(int n) {
    ASSERT_TRUE(WaitUntil([&] { 
      return dev.tr.dials.load() == n && dev.b.DialSleeps() == n && clock.PendingTimers() == 1;
    }, seconds(10)))
        << "dials " << dev.tr.dials.load() << " timers " << clock.PendingTimers();
  }
  std::string State() { return dev.b.LinkSnapshots()[gone.id()].state; }
  runtime::FakeClock clock;
  LoopNet net;
  Device dev, gone;  // `gone` never listens: every dial is refused
};

TEST_F(Dialing, FailedDialsBackOffFromOneTo64Seconds) {
  dev.Up({PeerOf(gone, gone.addr())});
  Sleeping(1);
  EXPECT_EQ(State(), "connecting");  // one failure inside the window
  int n = 1;
  for (int secs : {1, 2, 4, 8, 16, 32, 64, 64}) {
    clock.Advance(seconds(secs) - milliseconds(1));
    EXPECT_EQ(dev.tr.dials.load(), n) << "early after " << secs;
    clock.Advance(milliseconds(1));
    Sleeping(++n);
    if (n == 2) {
      EXPECT_EQ(State(), "disconnected");  // two failures end "connecting"
    }
  }
}

TEST_F(Dialing, AKickCutsTheSleepShortAndTheDelayStillDoubles) {
  dev.Up({PeerOf(gone, gone.addr())});
  Sleeping(1);
  clock.Advance(seconds(1));
  Sleeping(2);
  clock.Advance(seconds(2));
  Sleeping(3);  // now sleeping 4 s
  dev.b.WakePeer(gone.id());
  Sleeping(4);  // at once, no time passed
  clock.Advance(seconds(8) - milliseconds(1));
  EXPECT_EQ(dev.tr.dials.load(), 4);
  clock.Advance(milliseconds(1));
  Sleeping(5);
}

TEST_F(Dialing, ANewNetworkRestartsDialsAtOnceWithTheDelayReset) {
  dev.Up({PeerOf(gone, gone.addr())});
  Sleeping(1);
  clock.Advance(seconds(1));
  Sleeping(2);
  ASSERT_TRUE(dev.Push({PeerOf(gone, gone.addr())}, true, 1));
  Sleeping(3);
  EXPECT_TRUE(dev.obs.Saw("network_changed", "started", "unknown"));
  clock.Advance(seconds(1));
  Sleeping(4);
}

TEST_F(Dialing, APeerWithoutAnAddressIsNeverDialled) {
  dev.Up({PeerOf(gone, "")});
  EXPECT_EQ(dev.tr.dials.load(), 0);
  EXPECT_EQ(State(), "disconnected");
}

TEST(Reconcile, APeerLeavingTheStateLosesItsSessionWithRevocation) {
  runtime::FakeClock clock;
  LoopNet net(clock);
  Device a(net, "a", 1, clock), b(net, "b", 2, clock);
  a.Up();
  b.Up();
  ASSERT_TRUE(a.Push({PeerOf(b, b.addr())}));
  ASSERT_TRUE(b.Push({PeerOf(a, "")}));  // b waits to be dialled
  ASSERT_TRUE(WaitUntil([&] { return !a.b.SessionOf(b.id()).empty() && !b.b.SessionOf(a.id()).empty(); },
                        seconds(10)));
  // a redials at once, and the test's authority, which knows nothing of b's
  // state, may let it in again: what must hold is that the session that was
  // there ended by revocation before the push returned.
  const std::string first_conn = b.b.SessionOf(a.id());
  ASSERT_TRUE(b.Push({}));  // b no longer pairs with a
  EXPECT_NE(b.b.SessionOf(a.id()), first_conn);
  EXPECT_TRUE(b.obs.Saw("session_end", "closed", "revocation"));
  EXPECT_TRUE(b.b.LinkSnapshots().empty());
  // A changed trust revision closes the session too.
  ASSERT_TRUE(b.Push({PeerOf(a, "")}));
  ASSERT_TRUE(WaitUntil([&] { return !b.b.SessionOf(a.id()).empty(); }, seconds(20)))
      << "a redials once its session ended";
  // The same holds for the session of the old revision.
  const std::string old_conn = b.b.SessionOf(a.id());
  const auto revoked = [&] {
    int n = 0;
    for (const auto& r : b.obs.Logs("session_end")) n += r.Result == "closed" && r.Reason == "revocation";
    return n;
  };
  const int revoked_before = revoked();
  ASSERT_TRUE(b.Push({PeerOf(a, "", 2)}));
  EXPECT_NE(b.b.SessionOf(a.id()), old_conn);
  EXPECT_EQ(revoked(), revoked_before + 1);
}

}  // namespace
}  // namespace kivo::session::testing
