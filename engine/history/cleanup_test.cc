// Count and age clean-up, the expiry sweep, and the storage budget with
// its eviction.
#include "engine/history/history_testutil_test.h"

namespace kivo::engine::history::testing {
namespace {

// Insert writes rows straight through db_, past the commit path, so a test can date a row as it
// likes and no clean-up or budget check runs on the way in. The byte count kept by hist_ does not
// see such rows until it is read again, which is why the budget tests reopen the history or call
// RefreshBytes after inserting.
class CleanupTest : public HistoryTest {
 protected:
  void SetCleanup(bool on, int64_t days, int64_t max_items, std::vector<std::string> excluded = {}) {
    hist_->SetCleanup(HistoryCleanupSettings{on, days, max_items, std::move(excluded)});
  }
  // Inserts rows directly (created at `created_ms`), as the database holds them.
  std::string Insert(int64_t created_ms, std::vector<std::string> tags = {}, int64_t size = 10) {
    // One counter serves the whole test process, so ids stay unique from one test to the next.
    static int n = 0;
    store::HistoryItem it;
    it.ID = fmt_id(++n);
    it.Kind = "text";
    it.OriginKind = "local_system";
    it.CreatedMs = created_ms;
    it.UpdatedMs = created_ms;
    it.TotalBytes = size;
    it.Tags = std::move(tags);
    store::HistoryPart p;
    p.Kind = "rep";
    p.MIME = "text/plain";
    p.Size = size;
    // The inline body really is `size` bytes long, in step with Size and TotalBytes, so the byte
    // totals the tests expect can be added up from the `size` arguments.
    p.Inline = store::Bytes(static_cast<size_t>(size), 'x');
    it.Parts.push_back(p);
    auto r = db_->history().InsertHistory(it);
    EXPECT_TRUE(r) << r.error().Text();
    return it.ID;
  }
  // Pads to a fixed 32 digits, so 7 becomes 31 zeros and a 7, and ids sort as text in the order
  // they were inserted.
  static std::string fmt_id(int n) {
    std::string s = std::to_string(n);
    return std::string(32 - s.size(), '0') + s;
  }
  // A failed read also counts as "does not exist".
  bool Exists(const std::string& id) { return static_cast<bool>(db_->history().GetHistory(id, 0, false)); }
};

// The pinned row is the oldest, so it would go first if its tag did not protect it. Five rows
// count against the limit of 3, and two removals (5, 4, 3) reach it. Were the pinned row counted
// as well, the count would start at 6 and ids[2] would go too.
TEST_F(CleanupTest, CountLimitSparesExcludedTagsAndDoesNotCountThem) {
  const int64_t t = clock_.NowMs() - 1000;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Insert(t + i));
  const std::string keep = Insert(t - 100, {"pin"});
  SetCleanup(true, 0, 3, {"pin"});
  hist_->CleanupHistory();
  EXPECT_FALSE(Exists(ids[0]));
  EXPECT_FALSE(Exists(ids[1]));
  EXPECT_TRUE(Exists(ids[2]));
  EXPECT_TRUE(Exists(keep));
  // One run gives one change, with the ids in the order of removal, oldest first.
  EXPECT_EQ(host_.changes, (std::vector<std::vector<std::string>>{{ids[0], ids[1]}}));
  EXPECT_EQ(host_.cleanups, std::vector<std::string>{"history_count_limit 2"});
}

// A row is due when its creation time is at or before now minus the retention: seven days is
// 604800000 ms, so a row of exactly that age goes and one a millisecond younger stays. The zero
// for max_items switches the count limit off, so age alone decides.
TEST_F(CleanupTest, RetentionCutsAtExactlyTheCutoff) {
  const int64_t cutoff = clock_.NowMs() - 7 * 86400000LL;
  const std::string at = Insert(cutoff);
  const std::string after = Insert(cutoff + 1);
  SetCleanup(true, 7, 0);
  hist_->CleanupHistory();
  EXPECT_FALSE(Exists(at));
  EXPECT_TRUE(Exists(after));
  EXPECT_EQ(host_.removals, std::vector<std::string>{at + " history_retention"});
}

// Removals by age lower the count that the limit is checked against. Four rows with a limit of 1:
// old1 and old2 go by age (4 to 2), mid is still one too many and goes by count (2 to 1), and
// young stays. An item that is both aged and over the limit is tallied under retention only.
TEST_F(CleanupTest, AgeDueItemsGoFirstAndCountTowardsTheLimit) {
  const int64_t now = clock_.NowMs();
  const std::string old1 = Insert(now - 10 * 86400000LL);
  const std::string old2 = Insert(now - 9 * 86400000LL);
  const std::string mid = Insert(now - 1000);
  const std::string young = Insert(now - 10);
  SetCleanup(true, 7, 1);
  hist_->CleanupHistory();
  EXPECT_FALSE(Exists(old1));
  EXPECT_FALSE(Exists(old2));
  EXPECT_FALSE(Exists(mid));
  EXPECT_TRUE(Exists(young));
  EXPECT_EQ(host_.cleanups, (std::vector<std::string>{"history_retention 2", "history_count_limit 1"}));
}

// A limit of 1 makes 300 of the 301 rows surplus. The first run stops at the default limit of 256
// and leaves 45, and the second takes the other 44.
TEST_F(CleanupTest, OneRunRemovesAtMost256) {
  const int64_t t = clock_.NowMs() - 100000;
  for (int i = 0; i < 301; ++i) Insert(t + i);
  SetCleanup(true, 0, 1);
  hist_->CleanupHistory();
  EXPECT_EQ(db_->history().HistoryTotals()->Items, 301 - 256);
  hist_->CleanupHistory();
  EXPECT_EQ(db_->history().HistoryTotals()->Items, 1);
  // The run works in commit-sized chunks but is one run: one change, one
  // audit summary each.
  EXPECT_EQ(host_.changes.size(), 2u);
  EXPECT_EQ(host_.changes[0].size(), 256u);
  EXPECT_EQ(host_.cleanups, (std::vector<std::string>{"history_count_limit 256", "history_count_limit 44"}));
}

TEST_F(CleanupTest, ARunGivenASmallLimitStopsThere) {
  // The start-up clean-up asks for one commit-sized chunk; the sweep takes
  // the rest of a backlog later.
  const int64_t old = clock_.NowMs() - 30 * 86400000LL;
  std::vector<std::string> aged;
  // Five rows more than the run may take, each a millisecond younger than the next older one, so
  // the rows left over must be the last five inserted.
  for (int i = 0; i < kCommitCleanupBatch + 5; ++i) aged.push_back(Insert(old + i));
  SetCleanup(true, 7, 0);
  hist_->CleanupHistory(kCommitCleanupBatch);
  EXPECT_EQ(db_->history().HistoryTotals()->Items, 5);
  EXPECT_FALSE(Exists(aged[kCommitCleanupBatch - 1]));
  EXPECT_TRUE(Exists(aged[kCommitCleanupBatch]));
  EXPECT_EQ(host_.cleanups, std::vector<std::string>{"history_retention " + std::to_string(kCommitCleanupBatch)});
}

// Both items carry the same creation time, so age cannot tell the new one from the old one. The
// commit has to keep its own item out of the candidates in some other way, or b could remove
// itself.
TEST_F(CleanupTest, ACommitSparesItsNewItemEvenInTheSameMillisecond) {
  SetCleanup(true, 0, 1);
  const std::string a = Commit(TextCommit("a"));
  // Drops the change of the first commit, so that the check below sees the second one alone.
  host_.changes.clear();
  const std::string b = Commit(TextCommit("b"));
  EXPECT_FALSE(Exists(a));
  EXPECT_TRUE(Exists(b));
  // The commit and the clean-up it causes are published as one change, the new id first and the
  // removed ones after it.
  EXPECT_EQ(host_.changes, (std::vector<std::vector<std::string>>{{b, a}}));
}

TEST_F(CleanupTest, ACommitLeavesAgedItemsToTheCleanupRuns) {
  // A backlog of aged items: a commit removes none of them (its write costs
  // what it costs on a fresh profile); a clean-up run takes them in chunks,
  // oldest first, and long ones end a chunk early without ending the run.
  const int64_t old = clock_.NowMs() - 30 * 86400000LL;
  const int backlog = 2 * kCommitCleanupBatch + 3;
  std::vector<std::string> aged;
  for (int i = 0; i < backlog; ++i) aged.push_back(Insert(old + i));
  // Each long row holds half of a chunk's byte limit, so a chunk can end on bytes well before it
  // has its full number of items.
  const int64_t big = kCommitCleanupBytes / 2;
  for (int i = 0; i < 4; ++i) aged.push_back(Insert(old + backlog + i, {}, big));
  SetCleanup(true, 7, 0);

  const std::string first = Commit(TextCommit("first"));
  // The whole backlog, the four long rows and the new item: nothing has been removed yet.
  EXPECT_EQ(db_->history().HistoryTotals()->Items, backlog + 4 + 1);
  EXPECT_EQ(host_.changes.back(), std::vector<std::string>{first});
  Commit(TextCommit("second"));
  for (const auto& id : aged) EXPECT_TRUE(Exists(id)) << id;
  EXPECT_TRUE(host_.removals.empty());

  hist_->CleanupHistory();
  for (const auto& id : aged) EXPECT_FALSE(Exists(id)) << id;
  EXPECT_TRUE(Exists(first));
  // The two committed items are all that is left, as they are far younger than seven days.
  EXPECT_EQ(db_->history().HistoryTotals()->Items, 2);
  // Every aged item was audited exactly once, in one summary for the run.
  EXPECT_EQ(host_.removals.size(), aged.size());
  EXPECT_EQ(host_.cleanups, std::vector<std::string>{"history_retention " + std::to_string(aged.size())});
}

// Five aged rows fill the limit of 5 and the commit makes six, so exactly one has to go. The other
// four are 30 days old under a retention of 7 and still stay, since a commit does not remove by
// age.
TEST_F(CleanupTest, ACommitStillRemovesWhatItsItemPutsOverTheCountLimit) {
  // Aged and over the limit: the commit takes the one item over the limit
  // (the oldest), not the aged backlog.
  const int64_t old = clock_.NowMs() - 30 * 86400000LL;
  std::vector<std::string> aged;
  for (int i = 0; i < 5; ++i) aged.push_back(Insert(old + i));
  SetCleanup(true, 7, 5);
  const std::string fresh = Commit(TextCommit("fresh"));
  EXPECT_FALSE(Exists(aged[0]));
  for (size_t i = 1; i < aged.size(); ++i) EXPECT_TRUE(Exists(aged[i])) << i;
  EXPECT_EQ(host_.changes.back(), (std::vector<std::string>{fresh, aged[0]}));
}

TEST_F(CleanupTest, OffOrMigratingRemovesNothingButExpiryStillRuns) {
  const int64_t t = clock_.NowMs() - 30 * 86400000LL;
  const std::string a = Insert(t);
  // The row is 30 days old and the retention is one day, so it is due in both runs below. Only the
  // switch, and then the migration, keeps it.
  SetCleanup(false, 1, 1);
  hist_->CleanupHistory();
  EXPECT_TRUE(Exists(a));
  SetCleanup(true, 1, 1);
  host_.migration = true;
  hist_->CleanupHistory();
  EXPECT_TRUE(Exists(a));
  host_.migration = false;

  const std::string e = Commit(TextCommit("expiring"));
  auto it = hist_->GetItem(e);
  // The update passes the revision just read, and sets the expiry one millisecond ahead of the
  // clock.
  ASSERT_TRUE(hist_->Update(UpdateItemRequest{e, it->revision, std::nullopt, clock_.NowMs() + 1}));
  // An item is still kept the millisecond before its expiry and is swept at the expiry time
  // itself. The sweep returns e alone, as the aged row has no expiry and age means nothing to it.
  EXPECT_TRUE(hist_->SweepExpired(clock_.NowMs()).empty());
  EXPECT_EQ(hist_->SweepExpired(clock_.NowMs() + 1), std::vector<std::string>{e});
}

// A backlog of several chunks is removed whole by one sweep, the earliest
// expiry first, with the stored byte total following every chunk.
TEST_F(CleanupTest, ASweepRemovesABacklogOfSeveralChunksWhole) {
  const int64_t now = clock_.NowMs();
  // Two full chunks and one item more: the sweep needs three rounds, and the short last one tells
  // it to stop.
  constexpr int kBacklog = 2 * store::kExpiryChunk + 1;
  std::vector<std::string> want;
  for (int i = 0; i < kBacklog; ++i) {
    const std::string id = Insert(now - 1000);
    auto it = hist_->GetItem(id);
    ASSERT_TRUE(it);
    // Expiries are one millisecond apart, from now + 1 to now + kBacklog, so the expected order is
    // fixed and the sweep time used below lies past all of them.
    ASSERT_TRUE(hist_->Update(UpdateItemRequest{id, it->revision, std::nullopt, now + 1 + i}));
    want.push_back(id);
  }
  // This row has no expiry, and its 7 bytes differ from the 10 of the others, so a wrong survivor
  // would show in the byte total.
  const std::string keep = Insert(now - 1000, {}, 7);
  hist_->RefreshBytes();
  ASSERT_EQ(hist_->Bytes(), 10 * kBacklog + 7);
  const auto swept = hist_->SweepExpired(now + 1 + kBacklog);
  ASSERT_EQ(swept.size(), want.size());
  EXPECT_EQ(swept, want);
  EXPECT_TRUE(Exists(keep));
  EXPECT_EQ(hist_->Bytes(), 7);
  EXPECT_TRUE(hist_->SweepExpired(now + 1 + kBacklog).empty());
}

// ---- storage budget ----

TEST_F(CleanupTest, AnImportFloorNeverOverridesASmallerUserLimit) {
  // The resource cap was raised by an import far above the user's limit.
  host_.max_stored = int64_t{20} << 30;
  // The smaller of the two values wins: 20 GiB against 2 GiB gives 2 GiB, and against 8 GiB gives
  // 8 GiB.
  host_.storage_limit = int64_t{2} << 30;
  EXPECT_EQ(hist_->BudgetLimit(), int64_t{2} << 30);
  host_.storage_limit = int64_t{8} << 30;
  EXPECT_EQ(hist_->BudgetLimit(), int64_t{8} << 30);
}

// Reserving nothing still enforces the limit. Four rows of 400 make 1600 against 900: removing a
// leaves 1200, b is passed over for its tag, and removing c leaves 800, which fits, so d stays.
TEST_F(CleanupTest, ReservingZeroEvictsOldestUnprotectedUntilUnderTheLimit) {
  const int64_t t = clock_.NowMs() - 1000;
  const std::string a = Insert(t, {}, 400);
  const std::string b = Insert(t + 1, {"keep"}, 400);
  const std::string c = Insert(t + 2, {}, 400);
  const std::string d = Insert(t + 3, {}, 400);
  OpenHistory();  // count the inserted bytes
  SetCleanup(true, 0, 0, {"keep"});
  host_.storage_limit = 900;
  EXPECT_TRUE(hist_->ReserveStored(0, false));
  EXPECT_FALSE(Exists(a));
  EXPECT_TRUE(Exists(b));
  EXPECT_FALSE(Exists(c));
  EXPECT_TRUE(Exists(d));
  EXPECT_EQ(hist_->Bytes(), 800);
  EXPECT_EQ(host_.removals, (std::vector<std::string>{a + " history_storage_limit", c + " history_storage_limit"}));
}

TEST_F(CleanupTest, ReservationsThatCannotFitEvictNothing) {
  const int64_t t = clock_.NowMs() - 1000;
  const std::string a = Insert(t, {}, 500);
  OpenHistory();
  SetCleanup(true, 0, 0);
  host_.storage_limit = 1000;
  // Larger than the whole limit: refused at once.
  EXPECT_FALSE(hist_->ReserveStored(1001, false));
  EXPECT_TRUE(Exists(a));
  // Without eviction (content imports): refused, history untouched.
  EXPECT_FALSE(hist_->TryReserveStored(501));
  EXPECT_TRUE(Exists(a));
  EXPECT_TRUE(hist_->TryReserveStored(500));
  EXPECT_EQ(hist_->Reserved(), 500);
  // The reservation has to be returned first, or its 500 bytes would still count in the checks
  // below.
  hist_->GiveBackStored(500);
  // With auto clean-up off the budget never deletes history.
  SetCleanup(false, 0, 0);
  EXPECT_FALSE(hist_->ReserveStored(600, false));
  EXPECT_TRUE(Exists(a));
  // On: the commit path may evict.
  SetCleanup(true, 0, 0);
  // 500 stored and 600 wanted make 1100, over the limit. Removing the row brings the total to 600.
  EXPECT_TRUE(hist_->ReserveStored(600, false));
  EXPECT_FALSE(Exists(a));
}

// 900 stored and 200 new bytes exceed 1000. With clean-up off the commit fails, but as retryable,
// since room may appear later; with it on, the old row makes way.
TEST_F(CleanupTest, CommitAgainstAFullBudget) {
  const int64_t t = clock_.NowMs() - 1000;
  const std::string old = Insert(t, {}, 900);
  OpenHistory();
  host_.storage_limit = 1000;
  SetCleanup(false, 0, 0);
  auto refused = hist_->Commit(Bg(), TextCommit(std::string(200, 'n')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), kResourceExhausted);
  EXPECT_EQ(refused.error().message(), "not enough storage for this history item");
  EXPECT_TRUE(refused.error().retryable());
  SetCleanup(true, 0, 0);
  const std::string id = Commit(TextCommit(std::string(200, 'n')));
  EXPECT_FALSE(Exists(old));
  EXPECT_TRUE(Exists(id));
  EXPECT_EQ(host_.removals, std::vector<std::string>{old + " history_storage_limit"});
}

// Unlike a full budget, this refusal is not retryable: no eviction makes an item smaller than the
// cap.
TEST_F(CleanupTest, AnItemExactlyAtTheHistoryCapFitsOneByteMoreDoesNot) {
  OpenHistory(/*cap=*/1000);
  auto over = hist_->Commit(Bg(), TextCommit(std::string(1001, 'o')));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the item is larger than the history allows");
  EXPECT_FALSE(over.error().retryable());
  EXPECT_TRUE(hist_->Commit(Bg(), TextCommit(std::string(1000, 'o'))));
}

TEST_F(CleanupTest, CommitRecordsKindExpiryAndNormalisedTags) {
  HistoryCommit c = TextCommit("x", {"b", "a", "b"});
  c.item_type = "url";
  c.expire_after_ms = 3600000;
  auto r = hist_->Commit(Bg(), c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  auto row = Row(r->history_id);
  EXPECT_EQ(row.Kind, "text");
  EXPECT_EQ(row.ExpiresMs, row.CreatedMs + 3600000);
  // A negative lifetime is stored as 0, the value of a row without expiry, and not as a time in
  // the past.
  c.expire_after_ms = -5;
  EXPECT_EQ(Row(Commit(c)).ExpiresMs, 0);
  // These are 4001 copies of one tag, which would merge into a single one. The refusal shows that
  // the number is checked before duplicates are dropped.
  c.tags = std::vector<std::string>(4001, "t");
  auto bad = hist_->Commit(Bg(), c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "too many tags");
}

// An adopting commit hands its blob to the received content as well as to the history row, so the
// file has two holders. Rolling back removes the row and the dedup record but leaves the file,
// which goes only when ReleaseAdopted drops the second hold.
TEST_F(CleanupTest, AdoptingCommitHoldsItsBlobsAndRollbackTakesItBack) {
  HistoryCommit c = TextCommit(std::string(300000, 'r'));
  c.adopt = true;
  c.dedup = DedupRecord{"peer", "t1", "v", "", 60000, 100};
  c.origin = HistoryOrigin{"remote_device", "dev", ""};
  auto r = hist_->Commit(Bg(), c);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->adopted_blobs.size(), 1u);
  EXPECT_EQ(r->adopted_paths[0], data_ + "/history/" + r->adopted_blobs[0] + "/data");
  host_.changes.clear();
  hist_->RollbackReceived(r->history_id, *c.dedup);
  EXPECT_FALSE(Exists(r->history_id));
  EXPECT_EQ(host_.changes, std::vector<std::vector<std::string>>{{r->history_id}});
  // The received content still reads its blob until it lets go.
  EXPECT_TRUE(std::filesystem::exists(r->adopted_paths[0]));
  hist_->ReleaseAdopted(r->adopted_blobs);
  EXPECT_FALSE(std::filesystem::exists(r->adopted_paths[0]));
  auto seen = db_->history().HasDedup(store::DedupKey{"peer", "t1", "v"}, clock_.NowMs(), 60000);
  ASSERT_TRUE(seen);
  // With the record gone, the same key counts as new again and is not taken for a duplicate.
  EXPECT_FALSE(*seen);
}

}  // namespace
}  // namespace kivo::engine::history::testing
