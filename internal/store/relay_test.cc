// Candidates and vouches; relay routes, tokens and official mailboxes.
#include <gtest/gtest.h>

#include "internal/store/store.h"
#include "internal/store/store_testutil_test.h"

namespace kivo::store::testing {
namespace {

// Starts every test with two devices, because vouches and relay rows reference the devices table
// and need an existing parent row.
class RelayTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(store_->devices().AddDevice("intro", Bytes{1}, ""));
    ASSERT_TRUE(store_->devices().AddDevice("intro2", Bytes{2}, ""));
  }
  // Makes n candidates with consecutive ids: Vouch(100, 130) gives c100 to c229. Callers pick
  // ranges that do not overlap, so the row counts add up.
  static std::vector<store::Candidate> Vouch(int from, int n) {
    std::vector<store::Candidate> out;
    for (int i = from; i < from + n; ++i) out.push_back(store::Candidate{.DeviceID = "c" + std::to_string(i)});
    return out;
  }
};

constexpr int64_t kDay = 86'400'000;

TEST_F(RelayTest, VouchesSkipKnownDevicesAndReplace) {
  std::vector<store::Candidate> v = {{.DeviceID = "intro2", .Name = "known"},
                                     {.DeviceID = "new", .Name = "first", .Address = {1}}};
  ASSERT_TRUE(store_->devices().ReplaceVouches("intro", "inst", v, 1000, 7 * kDay));
  v[1].Name = "second";
  // Same candidate, instance and introducer as before, so the row is replaced: one entry with the
  // new name and time is expected.
  ASSERT_TRUE(store_->devices().ReplaceVouches("intro", "inst", v, 2000, 7 * kDay));
  auto c = store_->devices().Candidates(2000, 7 * kDay);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 1u);
  EXPECT_EQ((*c)[0].Name, "second");
  EXPECT_EQ((*c)[0].SeenMs, 2000);
  EXPECT_EQ((*c)[0].IntroducerID, "intro");
  // Becoming known hides it; its row stays until pruned.
  ASSERT_TRUE(store_->devices().AddDevice("new", Bytes{3}, ""));
  EXPECT_TRUE(store_->devices().Candidates(2000, 7 * kDay)->empty());
  // The single row is that of "new", which is only hidden on reading. "intro2" was known when the
  // vouches were saved and never got a row.
  EXPECT_EQ(Count("SELECT count(*) FROM candidates"), 1);
  ASSERT_TRUE(store_->devices().DropIntroducer("intro"));
  EXPECT_EQ(Count("SELECT count(*) FROM candidates"), 0);
}

TEST_F(RelayTest, VouchesAgeAndCaps) {
  ASSERT_TRUE(store_->devices().ReplaceVouches("intro2", "inst", Vouch(0, 1), 1000, kDay));
  EXPECT_TRUE(store_->devices().Candidates(1000 + kDay + 1, kDay)->empty());  // too old to list
  // Saving for one introducer also prunes outdated rows of another: the intro2 row, seen at 1000,
  // is now kDay + 1 old. Of the 130 offered, 128 are kept.
  ASSERT_TRUE(store_->devices().ReplaceVouches("intro", "inst", Vouch(100, 130), 1000 + kDay + 1, kDay));
  EXPECT_EQ(Count("SELECT count(*) FROM candidates WHERE introducer_id = 'intro2'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM candidates WHERE introducer_id = 'intro'"), 128);
  // Newer rows of another introducer push the total over 256: oldest go.
  ASSERT_TRUE(store_->devices().ReplaceVouches("intro2", "inst", Vouch(300, 128), 2000 + kDay, kDay));
  ASSERT_TRUE(store_->devices().AddDevice("intro3", Bytes{3}, ""));
  // The table holds 128 + 128 = 256 rows, and ten more would make 266. The ten dropped are
  // intro's, seen at 1001 + kDay against 2000 + kDay for intro2, which leaves it 118.
  ASSERT_TRUE(store_->devices().ReplaceVouches("intro3", "inst2", Vouch(500, 10), 3000 + kDay, kDay));
  EXPECT_EQ(Count("SELECT count(*) FROM candidates"), 256);
  EXPECT_EQ(Count("SELECT count(*) FROM candidates WHERE introducer_id = 'intro'"), 118);
  // Removing the introducer's device takes its vouches by cascade.
  RawExec(db_path_, "PRAGMA foreign_keys = ON; DELETE FROM devices WHERE id = 'intro'");
  // The cascade runs because the raw SQL turns foreign_keys on itself: SQLite keeps that setting
  // per connection, and with it off the 118 rows would stay.
  EXPECT_EQ(Count("SELECT count(*) FROM candidates WHERE introducer_id = 'intro'"), 0);
}

TEST_F(RelayTest, IgnoredAndRequests) {
  // Clearing the mark of a candidate that was never ignored succeeds and changes nothing.
  ASSERT_TRUE(store_->devices().SetCandidateIgnored("x", false, 1));
  ASSERT_TRUE(store_->devices().SetCandidateIgnored("x", true, 1));
  ASSERT_TRUE(store_->devices().SetCandidateIgnored("y", true, 2));
  ASSERT_TRUE(store_->devices().SetCandidateIgnored("y", false, 3));
  EXPECT_EQ(*store_->devices().IgnoredCandidates(), (std::set<std::string>{"x"}));
  ASSERT_TRUE(store_->devices().RequestCandidate("a", "i1", 100));
  // A second request for the same candidate replaces the first, both its instance and its time.
  ASSERT_TRUE(store_->devices().RequestCandidate("a", "i2", 200));
  ASSERT_TRUE(store_->devices().RequestCandidate("b", "i1", 50));
  // The time passed is kDay + 100, so requests from before 100 are too old: "a" at 200 stays, "b"
  // at 50 goes.
  auto reqs = store_->devices().CandidateRequests(200 + kDay - 100, kDay);
  ASSERT_TRUE(reqs);
  ASSERT_EQ(reqs->size(), 1u);
  EXPECT_EQ((*reqs)[0].InstanceID, "i2");
  // The row of "b" has left the table, not just the returned list.
  EXPECT_EQ(Count("SELECT count(*) FROM candidate_requests"), 1);
  ASSERT_TRUE(store_->devices().ClearCandidateRequest("a"));
  // Clearing a request that is already gone succeeds.
  ASSERT_TRUE(store_->devices().ClearCandidateRequest("a"));
  EXPECT_TRUE(store_->devices().CandidateRequests(0, kDay)->empty());
}

TEST_F(RelayTest, Routes) {
  RelayRoute r{"intro", "https://r", "mb", "tok", 100, 2, 1000, false, true, false};
  auto bad = store_->relay().UpsertRelayRoute(r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "store: original_images_v2 requires original_images");
  // The refused call left no route behind.
  EXPECT_TRUE(store_->relay().RelayRoute("intro").error().Is(kNoRelayRoute));
  r.OriginalImages = true;
  r.MultiOrigin = true;
  ASSERT_TRUE(store_->relay().UpsertRelayRoute(r));
  auto got = store_->relay().RelayRoute("intro");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->OriginalImages && got->OriginalImagesV2 && got->MultiOrigin);
  // One millisecond older than the stored route: the call reports success, yet neither the mailbox
  // nor the flags may change.
  RelayRoute older = r;
  older.UpdatedMs = 999;
  older.OriginalImages = older.OriginalImagesV2 = false;
  older.MailboxID = "old";
  ASSERT_TRUE(store_->relay().UpsertRelayRoute(older));
  EXPECT_EQ(store_->relay().RelayRoute("intro")->MailboxID, "mb");
  EXPECT_TRUE(store_->relay().RelayRoute("intro")->OriginalImages);
  // An equal time is accepted, so this one replaces the mailbox and clears both flags.
  RelayRoute same_time = older;
  same_time.UpdatedMs = 1000;
  ASSERT_TRUE(store_->relay().UpsertRelayRoute(same_time));
  got = store_->relay().RelayRoute("intro");
  EXPECT_EQ(got->MailboxID, "old");
  EXPECT_FALSE(got->OriginalImages || got->OriginalImagesV2);
  RelayRoute zero = same_time;
  zero.UpdatedMs = 0;
  // With UpdatedMs at 0 the store's clock is used, and 5000 is past the stored 1000, so the write
  // wins.
  SetNowMs(5000);
  ASSERT_TRUE(store_->relay().UpsertRelayRoute(zero));
  EXPECT_EQ(store_->relay().RelayRoute("intro")->UpdatedMs, 5000);
  // Sets a flag again, since the earlier write cleared both. Without a flag row here, the final
  // count of 0 would not show that deleting the route removes it.
  ASSERT_TRUE(store_->relay().UpsertRelayRoute(r = RelayRoute{"intro", "o", "m", "t", 0, 1, 6000, true, false, false}));
  ASSERT_TRUE(store_->relay().DeleteRelayRoute("intro"));
  // Deleting a missing route is no error.
  ASSERT_TRUE(store_->relay().DeleteRelayRoute("intro"));
  EXPECT_EQ(Count("SELECT count(*) FROM device_relay_original_images"), 0);
}

TEST_F(RelayTest, TokensFirstWins) {
  // The creation time of 0 asks for the store's clock, which the CreatedMs check below relies on.
  ASSERT_TRUE(store_->relay().UpsertRelayToken(RelayToken{"intro", "o1", "first", "h1", 1, 0}));
  // Same device and origin, so this token is dropped although the call succeeds.
  ASSERT_TRUE(store_->relay().UpsertRelayToken(RelayToken{"intro", "o1", "second", "h2", 1, 5}));
  ASSERT_TRUE(store_->relay().UpsertRelayToken(RelayToken{"intro", "o2", "other", "h3", 1, 5}));
  auto t = store_->relay().RelayToken("intro", "o1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->DeliveryToken, "first");
  EXPECT_EQ(t->CreatedMs, NowMs());
  EXPECT_TRUE(store_->relay().RelayToken("intro", "o3").error().Is(kNoRelayToken));
  EXPECT_EQ(store_->relay().RelayTokens()->size(), 2u);
  auto gone = store_->relay().DeleteRelayTokens("intro");
  ASSERT_TRUE(gone);
  // One call takes the tokens of both origins, o1 and o2.
  EXPECT_EQ(gone->size(), 2u);
  auto none = store_->relay().DeleteRelayTokens("intro");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RelayTest, OfficialMailboxDrain) {
  // An origin must be remembered before it can be drained; the drain itself adds no row.
  auto unknown = store_->relay().RelayMailboxDrain("o", 10);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(kNoRows));
  ASSERT_TRUE(store_->relay().RememberOfficialRelayMailbox("o"));
  EXPECT_EQ(*store_->relay().RelayMailboxDrain("o", 10), 10);
  // The stop time of 10 is in force already, so 20 is ignored and 10 comes back.
  EXPECT_EQ(*store_->relay().RelayMailboxDrain("o", 20), 10);
  // Remembering the origin again resets its stop time to 0, which is why the drain with 30 takes
  // effect.
  ASSERT_TRUE(store_->relay().RememberOfficialRelayMailbox("o"));
  EXPECT_EQ(store_->relay().OfficialRelayMailboxes()->at("o"), 0);
  EXPECT_EQ(*store_->relay().RelayMailboxDrain("o", 30), 30);
}

}  // namespace
}  // namespace kivo::store::testing
