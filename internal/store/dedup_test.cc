/*
 * Checks the de-duplication rows through the public history calls and then reads the tables with
 * plain SQL, so that both the answers and the stored rows are pinned. Uncommitted entries are
 * written with PutDedup and committed ones with InsertHistoryDedup, which adds a history item too.
 * Times are passed in as small numbers, so expiry is tested without waiting. The steps within a
 * test build on the rows left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include "internal/store/store.h"
#include "internal/store/store_testutil_test.h"

namespace kivo::store::testing {
namespace {

using DedupTest = StoreTest;

// Shared by the entries and the lookups, so both agree that a row created at t is stale from t +
// 1000 on.
constexpr int64_t kTTL = 1000;

Dedup D(std::string src, std::string tr, std::string view, int64_t now, int max = 100, std::string sig = "") {
  return Dedup{DedupKey{std::move(src), std::move(tr), std::move(view)}, std::move(sig), now, kTTL, max};
}

TEST_F(DedupTest, FreshEntryIsNotRefreshedButCommitWins) {
  ASSERT_TRUE(store_->history().PutDedup(D("s", "t", "v", 100)));
  // At 200 the cutoff is -800, so the row from 100 is fresh, and with both writes uncommitted the
  // upsert leaves it alone.
  ASSERT_TRUE(store_->history().PutDedup(D("s", "t", "v", 200)));
  EXPECT_EQ(Count("SELECT created_ms FROM sync_dedup"), 100);
  // A committed write over the fresh uncommitted entry takes over.
  ASSERT_TRUE(store_->history().InsertHistoryDedup(TextItem("a", 1, "a"), D("s", "t", "v", 300)));
  EXPECT_EQ(Count("SELECT created_ms FROM sync_dedup"), 300);
  EXPECT_EQ(Count("SELECT history_committed FROM sync_dedup"), 1);
  // An uncommitted write never turns it back while fresh...
  ASSERT_TRUE(store_->history().PutDedup(D("s", "t", "v", 400)));
  EXPECT_EQ(Count("SELECT history_committed FROM sync_dedup"), 1);
  EXPECT_EQ(Count("SELECT created_ms FROM sync_dedup"), 300);
  // ...but replaces all of it once stale.
  ASSERT_TRUE(store_->history().PutDedup(D("s", "t", "v", 300 + kTTL, 100, "sig")));
  // The write came at 1300, which puts the cutoff at exactly 300, the row's own time: just old
  // enough for an uncommitted write to replace a committed row.
  EXPECT_EQ(Count("SELECT history_committed FROM sync_dedup"), 0);
  EXPECT_EQ(Count("SELECT created_ms FROM sync_dedup"), 300 + kTTL);
}

TEST_F(DedupTest, EntryAtTheCutoffIsStale) {
  ASSERT_TRUE(store_->history().PutDedup(D("s", "t", "v", 100)));
  DedupKey k{"s", "t", "v"};
  EXPECT_TRUE(store_->history().LookupDedup(k, 100 + kTTL - 1, kTTL)->Found);
  // The row is still in the table here; only the lookup's age test hides it.
  EXPECT_FALSE(store_->history().LookupDedup(k, 100 + kTTL, kTTL)->Found);
  EXPECT_FALSE(*store_->history().HasDedup(k, 100 + kTTL, kTTL));
  // A write under another key sweeps the stale row, as the sweep looks at age alone.
  ASSERT_TRUE(store_->history().PutDedup(D("other", "t", "v", 100 + kTTL)));
  EXPECT_EQ(Count("SELECT count(*) FROM sync_dedup WHERE source = 's'"), 0);
}

TEST_F(DedupTest, CapKeepsNewestAndBreaksTiesByKey) {
  for (const char* src : {"a", "b", "c"}) ASSERT_TRUE(store_->history().PutDedup(D(src, "t", "v", 100, 10)));
  // Four rows share the time 100 and the cap is 3, so the largest key goes, which is the row just
  // written.
  ASSERT_TRUE(store_->history().PutDedup(D("d", "t", "v", 100, 3)));
  EXPECT_EQ(Count("SELECT count(*) FROM sync_dedup"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM sync_dedup WHERE source = 'd'"), 0);
  // Older rows go first, whatever their key.
  ASSERT_TRUE(store_->history().PutDedup(D("e", "t", "v", 150, 2)));
  // The cap of 2 leaves an excess of 2 among a, b and c at 100 and e at 150: c and b go, and a
  // survives as the smallest key of the oldest time.
  EXPECT_EQ(Count("SELECT count(*) FROM sync_dedup"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM sync_dedup WHERE source IN ('a', 'e')"), 2);
  // The excess of 3 spans two times, so the trim needs two passes: a at 100, then f and e at 150.
  ASSERT_TRUE(store_->history().PutDedup(D("f", "t", "v", 150, 0)));
  EXPECT_EQ(Count("SELECT count(*) FROM sync_dedup"), 0);
  EXPECT_EQ(Count("SELECT n FROM sync_dedup_count"), 0);
}

TEST_F(DedupTest, CountStaysExactThroughDeletesAndRollbacks) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store_->history().PutDedup(D("s", std::to_string(i), "v", 100 + i)));
  ASSERT_TRUE(store_->history().DeleteDedup(DedupKey{"s", "0", "v"}));
  // A failed insertion rolls its dedup row (and the count) back.
  Insert(TextItem("dup", 1, "x"));
  EXPECT_FALSE(store_->history().InsertHistoryDedup(TextItem("dup", 1, "x"), D("s", "9", "v", 200)));
  EXPECT_EQ(Count("SELECT n FROM sync_dedup_count"), Count("SELECT count(*) FROM sync_dedup"));
  // Five rows less the deleted "0"; the row for "9" must not remain.
  EXPECT_EQ(Count("SELECT count(*) FROM sync_dedup"), 4);
}

TEST_F(DedupTest, RelayReceipt) {
  const int64_t now = 500;
  auto receipt = [&] { return *store_->history().LookupRelayReceipt("s", "t", "sig", now, kTTL); };
  EXPECT_EQ(receipt(), RelayReceiptNone);
  ASSERT_TRUE(store_->history().PutDedup(D("s", "t", "plain", now)));  // empty signature: ignored
  EXPECT_EQ(receipt(), RelayReceiptNone);
  ASSERT_TRUE(store_->history().PutDedup(D("s", "t", "v-other", now, 100, "other")));
  EXPECT_EQ(receipt(), RelayReceiptOtherSignature);
  // The view must be the discard prefix followed by the very signature looked up to rate as
  // discarded.
  ASSERT_TRUE(store_->history().PutDedup(D("s", "t", "relay-discard:sig", now, 100, "sig")));
  EXPECT_EQ(receipt(), RelayReceiptDiscarded);
  ASSERT_TRUE(store_->history().PutDedup(D("s", "t", "v1", now, 100, "sig")));
  EXPECT_EQ(receipt(), RelayReceiptSeen);
  // The rows of the earlier steps are all still there, so this also shows that the highest rank
  // wins.
  ASSERT_TRUE(store_->history().InsertHistoryDedup(TextItem("a", 1, "a"), D("s", "t", "v2", now, 100, "sig")));
  EXPECT_EQ(receipt(), RelayReceiptCommitted);
}

TEST_F(DedupTest, OrdinaryReceiveAndOtherViews) {
  const int64_t now = 500;
  DedupKey k{"s", "t", "view"};
  auto look = [&] { return *store_->history().LookupOrdinaryReceiveDedup(k, now, kTTL); };
  OrdinaryDedup none = look();
  EXPECT_FALSE(none.Seen || none.Committed || none.HedgeOnly);
  ASSERT_TRUE(store_->history().PutDedup(D("s", "t", "hedge:x", now)));
  OrdinaryDedup hedge = look();
  EXPECT_FALSE(hedge.Seen);
  EXPECT_FALSE(hedge.Committed);
  EXPECT_TRUE(hedge.HedgeOnly);
  // Leaving out "view" and "zzz" still leaves the hedge row; the next call leaves that out as
  // well, and nothing remains.
  EXPECT_TRUE(*store_->history().HasOtherDedupView(k, "zzz", now, kTTL));
  EXPECT_FALSE(*store_->history().HasOtherDedupView(k, "hedge:x", now, kTTL));
  ASSERT_TRUE(store_->history().PutDedup(D("s", "t", "view", now)));
  OrdinaryDedup seen = look();
  EXPECT_TRUE(seen.Seen);
  EXPECT_FALSE(seen.Committed);
  EXPECT_FALSE(seen.HedgeOnly);
  // Overwrites the fresh uncommitted row under the same key, which lifts its rating from 1 to 2.
  ASSERT_TRUE(store_->history().InsertHistoryDedup(TextItem("a", 1, "a"), D("s", "t", "view", now)));
  EXPECT_TRUE(look().Committed);
  // "%" and "_" in a view are literal.
  DedupKey odd{"s", "t2", "v"};
  // The first six characters are "hedge_", not "hedge:", so the row does not match and the rating
  // stays -1.
  ASSERT_TRUE(store_->history().PutDedup(D("s", "t2", "hedge_x", now)));
  EXPECT_FALSE(store_->history().LookupOrdinaryReceiveDedup(odd, now, kTTL)->HedgeOnly);
}

}  // namespace
}  // namespace kivo::store::testing
