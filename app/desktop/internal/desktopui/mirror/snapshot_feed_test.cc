#include "app/desktop/internal/desktopui/mirror/snapshot_feed.h"

#include <gtest/gtest.h>

namespace kivo::desktopui {
namespace {

// A projection's mirror parts replace the feed's wholesale; the pairing
// this window started is the window's and stays until it ends.
TEST(SnapshotFeed, TakesTheProjectionsPartsAndKeepsTheWindowsPairing) {
  snapshotFeed feed;
  api::PairResult pairing;
  pairing.peer.id = "joined";
  feed.joinStarted(pairing);
  feed.putPeer(api::PeerStatus{.id = "stale"});
  feed.choosePairingBackend("builtin.lan");

  snapshotProjection p;
  p.actions = {api::Action{.key = "a"}};
  p.externalPlugins = {api::PluginInfo{.id = "com.p"}};
  p.syncBackends = {api::SyncBackendInfo{.id = "builtin.nettrell"}};
  p.peers["p1"] = api::PeerStatus{.id = "p1"};
  p.pending["q1"] = api::PendingPeer{.id = "q1"};
  p.pairingBackend = "builtin.nettrell";
  const std::vector<api::Candidate> candidates{api::Candidate{.id = "c1"}};
  feed.take(p, candidates);

  const snapshotParts& got = feed.parts();
  ASSERT_EQ(got.actions.size(), 1u);
  EXPECT_EQ(got.actions[0].key, "a");
  ASSERT_EQ(got.externalPlugins.size(), 1u);
  EXPECT_EQ(got.externalPlugins[0].id, "com.p");
  ASSERT_EQ(got.syncBackends.size(), 1u);
  EXPECT_EQ(got.peers.size(), 1u);
  EXPECT_TRUE(got.peers.contains("p1")) << "the peers are the snapshot's, not merged";
  EXPECT_TRUE(got.pending.contains("q1"));
  ASSERT_EQ(got.candidates.size(), 1u);
  EXPECT_EQ(got.pairingBackend, "builtin.nettrell");
  ASSERT_TRUE(got.join);
  EXPECT_EQ(got.join->peer.id, "joined");

  feed.forgetPending("q1");
  EXPECT_FALSE(feed.parts().pending.contains("q1"));
  feed.joinEnded();
  EXPECT_FALSE(feed.parts().join);
}

// The snapshot on show stands until a change starts or lands: a load
// planned before the change holds an older epoch and is not applied.
TEST(SnapshotFeed, AChangeMakesTheShownSnapshotStale) {
  snapshotFeed feed;
  EXPECT_FALSE(feed.shownCurrent()) << "nothing is on show before the first snapshot";
  const uint64_t planned = feed.epoch();
  feed.shownAs(std::make_shared<const liveSnapshot>(), snapshotBefore{.selected = "i1"}, relativeClock{{}, "en"});
  EXPECT_TRUE(feed.shownCurrent());
  EXPECT_EQ(feed.shown().before.selected, "i1");
  EXPECT_EQ(feed.shown().clock.language, "en");
  feed.changing();
  EXPECT_FALSE(feed.shownCurrent());
  EXPECT_NE(feed.epoch(), planned);
  feed.shownAs(std::make_shared<const liveSnapshot>(), snapshotBefore{}, relativeClock{});
  EXPECT_TRUE(feed.shownCurrent()) << "a snapshot applied after the change stands";
  EXPECT_EQ(feed.shown().epoch, feed.epoch());
}

}  // namespace
}  // namespace kivo::desktopui
